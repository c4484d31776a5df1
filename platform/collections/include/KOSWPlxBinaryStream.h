#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KOSBinary.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSPlxArray.h"
#include "KOSPlxBinaryItems.h"
#include "KOSPlxKeyString.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

// Factories of binary streams, and the holder that keeps one reference to a
// stream and reads and writes typed items through it (encodings in
// KOSPlxBinaryItems.h). A holder is used by one thread at a time.
class KOSWPlxBinaryStream {
 public:
  // Opens a file stream. iMode "rb" reads an existing file; "wb" creates or
  // truncates it; "ab" creates it or writes at its end; "a+b" is "ab" that
  // may also read (from the start until a seek, while every write goes to the
  // end); "r+b" reads and writes an existing file in place. Created files get
  // 0666 before the umask. Readable file streams read ahead into a small
  // buffer, so small items cost no system call each. Files are opened close-on-exec and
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

  // Cuts or extends a writable file stream made by CreateFileStream to iSize
  // bytes (ftruncate); its position is not moved. E_INVALIDARG for another
  // stream or a negative size, E_ACCESSDENIED for a read-only one.
  static HRESULT SetFileStreamSize(KOSIPlxBinaryStream* iStream, std::int64_t iSize);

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
  // Releases the held reference, if any, and takes over iStream's; the state
  // becomes S_OK and the byte order the host's.
  void Reset(KOSIPlxBinaryStream* iStream = nullptr);

  // Byte order of the integer items that follow: S_OK, or E_INVALIDARG for a
  // value that is no KOSPlxEndianness (the order then stays as it was).
  HRESULT SetEndianness(KOSPlxEndianness iEndianness);
  KOSPlxEndianness GetEndianness() const { return _endianness; }

  // S_OK, or the first failure of an item since the stream was taken: an end
  // of stream inside an item, a count beyond the bytes left or text that is
  // not UTF-8 give E_FAIL; I/O errors give the stream's code; E_UNEXPECTED
  // when no stream is held. Once failed, every item fails without touching
  // the stream.
  HRESULT GetState() const { return _pStream ? _state : E_UNEXPECTED; }

  // Typed items. Each returns the state after it. A read that fails leaves its
  // output unchanged.
  HRESULT WriteUShort(std::uint16_t iValue);
  HRESULT WriteInt(std::int32_t iValue);
  HRESULT WriteSize(std::uint32_t iValue);
  HRESULT WriteInt64(std::int64_t iValue);
  HRESULT WriteSize64(std::uint64_t iValue);
  HRESULT WriteUInt64(std::uint64_t iValue);
  // Raw bytes, no count; E_INVALIDARG for a negative count or null bytes.
  HRESULT WriteBytes(const void* iBytes, std::int64_t iCount);
  HRESULT WriteUuid(const KOSUuid& iUuid);
  HRESULT WriteUuidArray(const KOSPlxArray<KOSUuid>& iUuids);
  // iMode 0 is the only string mode (E_INVALIDARG otherwise); a text of more
  // than 2^32 - 1 UTF-8 bytes is E_INVALIDARG.
  HRESULT WriteString(const KOSUnicodeString& iText, int iMode = 0);
  HRESULT WriteKeyString(const KOSPlxKeyString& iKey);
  // A byte buffer: its length, then its bytes; more than 2^32 - 1 bytes is
  // E_INVALIDARG.
  HRESULT WriteBinary(const KOSBinary& iValue);

  HRESULT ReadUShort(std::uint16_t& oValue);
  HRESULT ReadInt(std::int32_t& oValue);
  HRESULT ReadSize(std::uint32_t& oValue);
  HRESULT ReadInt64(std::int64_t& oValue);
  HRESULT ReadSize64(std::uint64_t& oValue);
  HRESULT ReadUInt64(std::uint64_t& oValue);
  // Exactly iCount bytes.
  HRESULT ReadBytes(void* oBytes, std::int64_t iCount);
  HRESULT ReadUuid(KOSUuid& oUuid);
  HRESULT ReadUuidArray(KOSPlxArray<KOSUuid>& oUuids);
  HRESULT ReadString(KOSUnicodeString& oText, int iMode = 0);
  HRESULT ReadKeyString(KOSPlxKeyString& oKey);
  HRESULT ReadBinary(KOSBinary& oValue);

 private:
  HRESULT _Put(const void* iBytes, std::size_t iCount);
  HRESULT _Get(void* oBytes, std::size_t iCount);
  template <typename U>
  HRESULT _PutUnsigned(U iValue);
  template <typename U>
  HRESULT _GetUnsigned(U& oValue);
  // Fails the state unless iCount bytes are left after the position.
  HRESULT _CheckLeft(std::uint64_t iCount);
  HRESULT _Fail(HRESULT iHR);
  HRESULT _ReadUTF8(std::string& oBytes, int iMode);

  KOSIPlxBinaryStream* _pStream = nullptr;  // one reference owned, or null
  HRESULT _state = S_OK;                     // first failure of an item, sticky
  KOSPlxEndianness _endianness = KOSPlxEndiannessHost;
};
