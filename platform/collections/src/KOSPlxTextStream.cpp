/*
 * Collects UTF-8 text in a buffer for a file, standard error or memory. Text operators pass
 * through _Write, which applies XML escaping when it is on, and then _Put, which indents each
 * line; numbers go through WriteRaw and skip the escaping. File and standard error buffers are
 * flushed once they reach kFlushAt, while a memory buffer is kept as the result. The first write
 * failure stays in _writeResult, and flush and Close report it. Without an open target, output is
 * dropped.
 */
#include "KOSPlxTextStream.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "KOSPlxPosix.h"

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

// XML 1.0 admits no control character but tab, line feed and carriage return.
bool IsXmlForbidden(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Returns null for a character that needs no entity, which _Write uses as its test.
const char* XmlEntity(char c)
{
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return nullptr;
  }
}

}  // namespace

KOSPlxTextStream::~KOSPlxTextStream() { Close(); }

HRESULT KOSPlxTextStream::Open(const char* iUTF8Path) { return Open(iUTF8Path, 0); }

HRESULT KOSPlxTextStream::Open(const char* iUTF8Path, int iMode)
{
  Close();
  // Mode 0 truncates an existing file and mode 1 appends to it. The previous target is already
  // closed when bad arguments are refused.
  if (!iUTF8Path || !*iUTF8Path || (iMode != 0 && iMode != 1)) return E_INVALIDARG;
  // This exact text selects the standard error descriptor; a file of that name needs another
  // spelling, such as "./stderr".
  if (std::strcmp(iUTF8Path, "stderr") == 0) {
    _target = Target::StdErr;
  } else {
    int fd;
    do {
      // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
      fd = ::open(iUTF8Path, O_WRONLY | O_CREAT | (iMode == 1 ? O_APPEND : O_TRUNC) | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return KOSPlxPosix::FromErrno(errno);
    _fd = fd;
    _target = Target::File;
  }
  _writeResult = S_OK;
  _atLineStart = true;
  return S_OK;
}

HRESULT KOSPlxTextStream::StartMemory()
{
  Close();
  _target = Target::Memory;
  _writeResult = S_OK;
  _atLineStart = true;
  return S_OK;
}

KOSUnicodeString KOSPlxTextStream::ToString() const
{
  // For the other targets the buffer holds only what has not been flushed yet, so they give an
  // empty string.
  return _target == Target::Memory ? KOSUnicodeString(std::string_view(_buffer)) : KOSUnicodeString();
}

KOSPlxUTF8String KOSPlxTextStream::ToUTF8String() const
{
  return _target == Target::Memory ? KOSPlxUTF8String(_buffer) : KOSPlxUTF8String();
}

HRESULT KOSPlxTextStream::flush()
{
  if ((_target == Target::File || _target == Target::StdErr) && !_buffer.empty()) {
    const HRESULT hr = KOSPlxPosix::WriteAll(_target == Target::File ? _fd : STDERR_FILENO, _buffer.data(), _buffer.size());
    // Only the first failure is recorded. The buffer is emptied either way, so failed bytes are
    // not written again by a later flush.
    if (FAILED(hr) && SUCCEEDED(_writeResult)) _writeResult = hr;
    _buffer.clear();
  }
  return _writeResult;
}

HRESULT KOSPlxTextStream::Close()
{
  if (_target == Target::None) return S_OK;
  // The flush must come first because it still needs _fd and _target. An error from closing is
  // returned only if the writes succeeded.
  HRESULT hr = flush();
  if (_target == Target::File) {
    const HRESULT closed = KOSPlxPosix::CloseFd(_fd);
    if (SUCCEEDED(hr)) hr = closed;
    _fd = -1;
  }
  _buffer.clear();
  _buffer.shrink_to_fit();
  _target = Target::None;
  return hr;
}

void KOSPlxTextStream::IncreaseIndentation(int iBy) { _indentation = std::max(0, _indentation + iBy); }

// The level stops at 0: 2 decreased by 4 gives 0, and a later increase by 2 gives 2.
void KOSPlxTextStream::DecreaseIndentation(int iBy) { _indentation = std::max(0, _indentation - iBy); }

void KOSPlxTextStream::_FlushIfFull()
{
  if (_target != Target::Memory && _buffer.size() >= kFlushAt) flush();
}

void KOSPlxTextStream::_Put(std::string_view iText)
{
  while (!iText.empty()) {
    // Indentation is added only when a line gets its first character, so blank lines carry no
    // trailing spaces. At a line start with indentation 2, "a\n\nb" becomes "  a\n\n  b".
    if (_atLineStart && _indentation > 0 && iText.front() != '\n') _buffer.append(static_cast<std::size_t>(_indentation), ' ');
    const std::size_t lf = iText.find('\n');
    const std::size_t take = lf == std::string_view::npos ? iText.size() : lf + 1;
    _buffer.append(iText.data(), take);
    _atLineStart = lf != std::string_view::npos;
    iText.remove_prefix(take);
  }
  _FlushIfFull();
}

void KOSPlxTextStream::WriteRaw(std::string_view iBytes)
{
  if (_target == Target::None || iBytes.empty()) return;
  // Indents only before the first byte. The bytes are not searched for line feeds, and the stream
  // counts as being inside a line afterwards.
  if (_atLineStart && _indentation > 0) _buffer.append(static_cast<std::size_t>(_indentation), ' ');
  _atLineStart = false;
  _buffer.append(iBytes);
  _FlushIfFull();
}

void KOSPlxTextStream::_Write(std::string_view iText)
{
  if (_target == Target::None) return;
  if (!_xmlEscaping) return _Put(iText);
  // run is the start of the stretch not yet written. For "a<b" the calls to _Put receive "a",
  // "&lt;" and, after the loop, "b". A forbidden control character is replaced by U+FFFD.
  std::size_t run = 0;
  for (std::size_t i = 0; i < iText.size(); ++i) {
    const char c = iText[i];
    const char* entity = XmlEntity(c);
    const bool forbidden = IsXmlForbidden(static_cast<unsigned char>(c));
    if (!entity && !forbidden) continue;
    _Put(iText.substr(run, i - run));
    _Put(entity ? std::string_view(entity) : std::string_view("\xEF\xBF\xBD"));
    run = i + 1;
  }
  _Put(iText.substr(run));
}

KOSPlxTextStream& KOSPlxTextStream::operator<<(const char* iUTF8)
{
  if (iUTF8) _Write(iUTF8);
  return *this;
}

KOSPlxTextStream& KOSPlxTextStream::operator<<(std::string_view iUTF8)
{
  _Write(iUTF8);
  return *this;
}

KOSPlxTextStream& KOSPlxTextStream::operator<<(char iByte)
{
  _Write(std::string_view(&iByte, 1));
  return *this;
}

KOSPlxTextStream& KOSPlxTextStream::operator<<(const KOSUnicodeString& iText)
{
  // The test spares the conversion when the text would be dropped anyway.
  if (_target != Target::None) _Write(iText.ConvertToUTF8());
  return *this;
}

KOSPlxTextStream& KOSPlxTextStream::operator<<(int iValue) { return *this << static_cast<long>(iValue); }

KOSPlxTextStream& KOSPlxTextStream::operator<<(long iValue)
{
  // The longest 64-bit value, -9223372036854775808, takes 20 characters. to_chars adds no
  // terminator, so the length comes from the end pointer.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, iValue).ptr;
  WriteRaw(std::string_view(text, static_cast<std::size_t>(end - text)));
  return *this;
}

void KOSPlxTextStream::AppendDouble(std::string& ioOut, double iValue)
{
  if (std::isnan(iValue)) {
    ioOut += "nan";
    return;
  }
  if (std::isinf(iValue)) {
    ioOut += iValue < 0 ? "-inf" : "inf";
    return;
  }
  // to_chars picks the shortest text that reads back as the same double. 3.0 comes out as "3" and
  // gets ".0" below, while 1e+30 already has an "e" and stays as it is.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, iValue).ptr;
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  ioOut += written;
  // Integral values keep a mark of their kind, so that they read back as doubles.
  if (written.find_first_of(".e") == std::string_view::npos) ioOut += ".0";
}

KOSPlxTextStream& KOSPlxTextStream::operator<<(double iValue)
{
  if (_target == Target::None) return *this;
  // JSON has no notation for nan or the infinities, so they become null.
  if (_jsonMode && !std::isfinite(iValue)) {
    WriteRaw("null");
    return *this;
  }
  std::string text;
  AppendDouble(text, iValue);
  WriteRaw(text);
  return *this;
}

void KOSPlxTextStream::AppendJsonStringBody(std::string& ioOut, std::string_view iUTF8)
{
  static const char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < iUTF8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(iUTF8[i]);
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 sequences whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    ioOut.append(iUTF8.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': ioOut += "\\\""; break;
      case '\\': ioOut += "\\\\"; break;
      case '\b': ioOut += "\\b"; break;
      case '\f': ioOut += "\\f"; break;
      case '\n': ioOut += "\\n"; break;
      case '\r': ioOut += "\\r"; break;
      case '\t': ioOut += "\\t"; break;
      default:
        ioOut += "\\u00";
        ioOut.push_back(kHex[c >> 4]);
        ioOut.push_back(kHex[c & 15]);
    }
  }
  ioOut.append(iUTF8.data() + run, iUTF8.size() - run);
}

KOSPlxTextStream& json_mode(KOSPlxTextStream& ioStream)
{
  ioStream.SetJsonMode(true);
  return ioStream;
}
