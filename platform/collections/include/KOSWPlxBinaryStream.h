#pragma once

#include "KOSIPlxBinaryStream.h"
#include "KOSUnicodeString.h"

// Factories of binary streams, and the holder that keeps one reference to a
// stream. A holder is used by one thread at a time.
class KOSWPlxBinaryStream {
 public:
  // Opens a file stream. iMode "rb" reads an existing file; "wb" creates or
  // truncates it (0666 before the umask). Files are opened close-on-exec and
  // never through a symbolic link at the last component (a planted link gives
  // E_ACCESSDENIED). oStream receives one reference on success and is null on
  // failure: E_INVALIDARG for another mode or an empty path, E_NOT_FOUND for a
  // missing file or directory, E_ACCESSDENIED, or E_FAIL.
  static HRESULT CreateFileStream(const KOSUnicodeString& iPath, const char* iMode, KOSIPlxBinaryStream*& oStream);

  // Opens a write stream that replaces iPath atomically: the bytes go to a new
  // temporary file beside iPath, and only a successful Close makes them the
  // content of iPath (fsync, rename over iPath, fsync of the directory). A
  // stream released without Close, a failed write or a crash leaves iPath as
  // it was and removes (or, after a crash, leaves) the temporary file, whose
  // name starts with "." + the file name + ".tmp". Codes as CreateFileStream.
  static HRESULT CreateAtomicFileStream(const KOSUnicodeString& iPath, KOSIPlxBinaryStream*& oStream);

  // Opens a memory stream: with (nullptr, -1) an empty one that grows as it is
  // written; otherwise one holding a copy of the iLength bytes of iBytes,
  // positioned at their start (it may be written too). oStream receives one
  // reference; E_INVALIDARG for a negative length with bytes or null bytes
  // with a positive length.
  static HRESULT CreateMemoryStream(const void* iBytes, std::int64_t iLength, KOSIPlxBinaryStream*& oStream);
  // The bytes of a memory stream made by CreateMemoryStream: valid until the
  // stream is written again or released. E_INVALIDARG for another stream.
  static HRESULT GetMemoryStreamBuffer(KOSIPlxBinaryStream* iStream, const void*& oBytes, std::int64_t& oLength);

  KOSWPlxBinaryStream() = default;
  // Takes over one reference of iStream (which may be null).
  explicit KOSWPlxBinaryStream(KOSIPlxBinaryStream* iStream) : _pStream(iStream) {}
  ~KOSWPlxBinaryStream() { Reset(); }
  KOSWPlxBinaryStream(const KOSWPlxBinaryStream&) = delete;
  KOSWPlxBinaryStream& operator=(const KOSWPlxBinaryStream&) = delete;

  KOSIPlxBinaryStream* Get() const { return _pStream; }
  bool IsValid() const { return _pStream != nullptr; }
  // Releases the held reference, if any, and takes over iStream's.
  void Reset(KOSIPlxBinaryStream* iStream = nullptr);

 private:
  KOSIPlxBinaryStream* _pStream = nullptr;  // one reference owned, or null
};
