#pragma once

#include <string>

#include "KOSHResult.h"
#include "KOSPlxUTF8String.h"
#include "KOSUnicodeString.h"

// Reads a text file as UTF-8 lines or whole. Bytes come back as they are in
// the file (invalid UTF-8 included; a byte-order mark is kept). One thread
// uses a reader at a time.
class KOSPlxTextFileReader {
 public:
  KOSPlxTextFileReader() = default;
  // Opens iPath; IsOpened() and GetOpenResult() tell how it went.
  explicit KOSPlxTextFileReader(const KOSUnicodeString& iPath) { Open(iPath); }
  ~KOSPlxTextFileReader() { Close(); }
  KOSPlxTextFileReader(const KOSPlxTextFileReader&) = delete;
  KOSPlxTextFileReader& operator=(const KOSPlxTextFileReader&) = delete;

  // Opens iPath for reading (closing an earlier file): S_OK, E_NOT_FOUND for
  // a missing file, E_ACCESSDENIED, E_INVALIDARG for an empty path, E_FAIL.
  HRESULT Open(const KOSUnicodeString& iPath);
  bool IsOpened() const { return _fd >= 0; }
  HRESULT GetOpenResult() const { return _openResult; }
  void Close();

  // The next line without its LF or CR LF: S_OK; S_FALSE at the end of the
  // file (oLine empty); a negative code when not opened or on a read error.
  // A last line without a line end is still a line; a lone CR stays in it.
  HRESULT ReadLine(KOSPlxUTF8String& oLine);
  // Everything from the current place to the end: S_OK, or a negative code
  // (oText then empty).
  HRESULT ReadAll(KOSPlxUTF8String& oText);

 private:
  // Refills the buffer: bytes now held, 0 at the end, negative code.
  long _Fill();

  int _fd = -1;
  HRESULT _openResult = E_UNEXPECTED;
  std::string _buffer;      // bytes read and not yet handed out start at _next
  std::size_t _next = 0;
};
