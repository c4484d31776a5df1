#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KOSHResult.h"
#include "KOSPlxUTF8String.h"
#include "KOSUnicodeString.h"

class KOSPlxAny;
class KOSPlxKeyString;

// Writes UTF-8 text to a file, the standard error stream or memory. Lines are
// indented by a number of spaces written before the first character of each
// line; XML escaping, while on, writes & < > " ' as entities (and control
// characters that XML forbids as U+FFFD). Variants are written as compact
// JSON; JSON mode also writes non-finite doubles as null. Bytes of text are
// written as given: the stream does not check UTF-8.
// A stream that is not opened swallows everything written to it. One thread
// uses a stream at a time.
class KOSPlxTextStream {
 public:
  KOSPlxTextStream() = default;
  // Opens on iUTF8Path as Open does.
  explicit KOSPlxTextStream(const char* iUTF8Path) { Open(iUTF8Path); }
  // Flushes and closes.
  ~KOSPlxTextStream();
  KOSPlxTextStream(const KOSPlxTextStream&) = delete;
  KOSPlxTextStream& operator=(const KOSPlxTextStream&) = delete;

  // Opens for writing on a UTF-8 path, created or truncated (close-on-exec,
  // never through a symbolic link), or on the standard error stream when the
  // path is "stderr"; closes what was open before. S_OK, or a code (E_NOT_FOUND,
  // E_ACCESSDENIED, E_INVALIDARG for an empty path, E_FAIL) and the stream
  // stays unopened.
  HRESULT Open(const char* iUTF8Path);
  // Open with a mode: 0 creates or truncates, as above; 1 creates or appends
  // (every write goes to the end, so whole lines of several writers never
  // overwrite each other). E_INVALIDARG for another mode.
  HRESULT Open(const char* iUTF8Path, int iMode);
  // Starts an empty memory stream (closing what was open): S_OK.
  HRESULT StartMemory();
  bool IsOpened() const { return _target != Target::None; }
  // The text written to a memory stream; empty for other streams.
  KOSUnicodeString ToString() const;
  KOSPlxUTF8String ToUTF8String() const;
  // Hands buffered bytes to the file or stderr: S_OK, or the code of the first
  // failed write since the stream was opened.
  HRESULT flush();
  // Flushes and ends the stream (a memory stream drops its text): the result
  // of the flush. The stream is then unopened; its modes stay as they were.
  HRESULT Close();

  // Indentation in spaces, never below 0.
  void IncreaseIndentation(int iBy = 2);
  void DecreaseIndentation(int iBy = 2);
  int GetIndentation() const { return _indentation; }
  void SetXmlEscaping(bool iOn) { _xmlEscaping = iOn; }
  bool IsXmlEscaping() const { return _xmlEscaping; }
  // In JSON mode a non-finite double is written as null; variants are written
  // as compact JSON in either mode.
  void SetJsonMode(bool iOn) { _jsonMode = iOn; }
  bool IsJsonMode() const { return _jsonMode; }
  // Kept for callers that ask for it: every double is already written in its
  // shortest text that reads back to the same value, so this changes nothing.
  void ActivateConsistentDoubleStream(bool iOn) { _consistentDouble = iOn; }

  KOSPlxTextStream& operator<<(const char* iUTF8);  // null writes nothing
  KOSPlxTextStream& operator<<(std::string_view iUTF8);
  KOSPlxTextStream& operator<<(char iByte);
  KOSPlxTextStream& operator<<(const KOSUnicodeString& iText);
  KOSPlxTextStream& operator<<(const KOSPlxKeyString& iKey);
  KOSPlxTextStream& operator<<(const KOSPlxUTF8String& iText) { return *this << iText.view(); }
  KOSPlxTextStream& operator<<(int iValue);
  KOSPlxTextStream& operator<<(long iValue);
  KOSPlxTextStream& operator<<(long long iValue) { return *this << static_cast<long>(iValue); }
  // Shortest text that reads back to the same double, with ".0" added when it
  // has neither fraction nor exponent; "nan", "inf", "-inf" (null in JSON mode).
  KOSPlxTextStream& operator<<(double iValue);
  // Compact JSON (UTF-8, keys in map order); kinds without a JSON form are null.
  KOSPlxTextStream& operator<<(const KOSPlxAny& iValue);
  KOSPlxTextStream& operator<<(KOSPlxTextStream& (*iManipulator)(KOSPlxTextStream&)) { return iManipulator(*this); }

  // The double text of operator<< (outside JSON mode), appended to ioOut.
  static void AppendDouble(std::string& ioOut, double iValue);
  // A JSON string body of UTF-8 text (quotes and reverse solidus escaped,
  // control characters as \b \f \n \r \t or \u00XX), appended to ioOut.
  static void AppendJsonStringBody(std::string& ioOut, std::string_view iUTF8);

  // Appends bytes that need neither escaping nor indentation (no line feed);
  // used by the JSON writers.
  void WriteRaw(std::string_view iBytes);

 private:
  enum class Target { None, File, StdErr, Memory };

  void _Write(std::string_view iText);  // escaping and indentation
  void _Put(std::string_view iText);    // indentation only
  void _FlushIfFull();

  Target _target = Target::None;
  int _fd = -1;                // the file's descriptor (File only)
  std::string _buffer;         // memory text, or bytes not yet written
  HRESULT _writeResult = S_OK; // first failed write since opening
  int _indentation = 0;
  bool _atLineStart = true;
  bool _xmlEscaping = false;
  bool _jsonMode = false;
  bool _consistentDouble = false;
};

// Switches a stream to JSON mode.
KOSPlxTextStream& json_mode(KOSPlxTextStream& ioStream);
