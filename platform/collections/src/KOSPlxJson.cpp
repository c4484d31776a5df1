#include "KOSPlxJson.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "KOSPlxAny.h"

namespace {

// Builds the variant while the reader walks the text; open containers wait on
// an explicit stack.
class Builder {
 public:
  bool Null() { return Add(KOSPlxAny()); }
  bool Bool(bool iValue) { return Add(KOSPlxAny(iValue)); }
  bool Int(int iValue) { return Add(KOSPlxAny(iValue)); }
  bool Uint(unsigned iValue)
  {
    if (iValue <= static_cast<unsigned>(std::numeric_limits<int>::max())) return Add(KOSPlxAny(static_cast<int>(iValue)));
    return Add(KOSPlxAny(static_cast<long>(iValue)));
  }
  bool Int64(std::int64_t iValue)
  {
    if (iValue >= std::numeric_limits<int>::min() && iValue <= std::numeric_limits<int>::max())
      return Add(KOSPlxAny(static_cast<int>(iValue)));
    return Add(KOSPlxAny(static_cast<long>(iValue)));
  }
  bool Uint64(std::uint64_t iValue)
  {
    if (iValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Int64(static_cast<std::int64_t>(iValue));
    return Add(KOSPlxAny(static_cast<double>(iValue)));
  }
  bool Double(double iValue) { return Add(KOSPlxAny(iValue)); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not asked for
  bool String(const char* iText, rapidjson::SizeType iLength, bool)
  {
    if (!CheckNoSurrogate(iText, iLength)) return false;
    return Add(KOSPlxAny(KOSUnicodeString(std::string_view(iText, iLength))));
  }
  bool StartObject() { return Open(true); }
  bool Key(const char* iText, rapidjson::SizeType iLength, bool)
  {
    if (!CheckNoSurrogate(iText, iLength)) return false;
    Frame& top = _stack.back();
    top.key = KOSPlxKeyString(std::string_view(iText, iLength));
    if (top.value.MapFind(top.key)) {
      _reason = "the key \"" + std::string(iText, iLength) + "\" appears twice in one object";
      return false;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  KOSPlxAny& Root() { return _root; }
  const std::string& Reason() const { return _reason; }

 private:
  struct Frame {
    KOSPlxAny value;  // the map or list being filled
    KOSPlxKeyString key;  // the key of the next member of a map
    bool isMap;
  };

  bool Open(bool iMap)
  {
    if (_stack.size() >= static_cast<std::size_t>(KOSPlxJson::kMaxDepth)) {
      _reason = "nesting deeper than " + std::to_string(KOSPlxJson::kMaxDepth) + " levels";
      return false;
    }
    Frame frame{KOSPlxAny(), KOSPlxKeyString(), iMap};
    if (iMap) frame.value.MakeEmptyMap();
    else frame.value.BuildDefaultValue(KOSPlxKind::Void, true, KOSPlxKind::Void);
    _stack.push_back(std::move(frame));
    return true;
  }

  bool Close()
  {
    KOSPlxAny done(std::move(_stack.back().value));
    _stack.pop_back();
    return Add(std::move(done));
  }

  bool Add(KOSPlxAny&& iValue)
  {
    if (_stack.empty()) {
      _root = std::move(iValue);
      return true;
    }
    Frame& top = _stack.back();
    const HRESULT hr = top.isMap ? top.value.MapSetValue(top.key, std::move(iValue)) : top.value.Append(std::move(iValue));
    if (FAILED(hr)) _reason = "the value could not be stored";
    return SUCCEEDED(hr);
  }

  // The reader turns a lone "\uDC00"-style escape into the bytes of a
  // surrogate, which is no character; UTF-8 holds one only as ED A0..BF.
  bool CheckNoSurrogate(const char* iText, std::size_t iLength)
  {
    const void* at = iText;
    std::size_t left = iLength;
    while ((at = std::memchr(at, '\xED', left)) != nullptr) {
      const char* p = static_cast<const char*>(at);
      const std::size_t offset = static_cast<std::size_t>(p - iText);
      if (offset + 1 < iLength && static_cast<unsigned char>(p[1]) >= 0xA0) {
        _reason = "a lone surrogate in a string";
        return false;
      }
      at = p + 1;
      left = iLength - offset - 1;
    }
    return true;
  }

  KOSPlxAny _root;
  std::vector<Frame> _stack;
  std::string _reason;  // why the builder stopped the reader
};

// The text between two pointers, read as RapidJSON reads a zero-terminated
// text: a zero comes back at the end, so no copy is needed to terminate it.
class BoundedStream {
 public:
  using Ch = char;
  BoundedStream(const char* iBegin, std::size_t iLength) : _begin(iBegin), _at(iBegin), _end(iBegin + iLength) {}
  Ch Peek() const { return _at < _end ? *_at : '\0'; }
  Ch Take() { return _at < _end ? *_at++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(_at - _begin); }
  Ch* PutBegin() { return nullptr; }  // the reader writes only into its own buffer
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* _begin;
  const char* _at;
  const char* _end;
};

constexpr unsigned kFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

}  // namespace

HRESULT KOSPlxJson::parse(const KOSPlxUTF8String& iText, KOSPlxAny& oValue)
{
  return _Parse(iText.c_str(), iText.GetLength(), oValue);
}

HRESULT KOSPlxJson::parse(std::string_view iText, KOSPlxAny& oValue)
{
  return _Parse(iText.data(), iText.size(), oValue);
}

HRESULT KOSPlxJson::ParseLargeJsonString(const char* iText, KOSPlxAny& oValue)
{
  if (!iText) {
    oValue.Unset();
    _error = KOSPlxUTF8String("no text");
    _errorOffset = 0;
    return E_INVALIDARG;
  }
  return _Parse(iText, std::strlen(iText), oValue);
}

HRESULT KOSPlxJson::_Parse(const char* iText, std::size_t iLength, KOSPlxAny& oValue)
{
  _error = KOSPlxUTF8String();
  _errorOffset = 0;
  oValue.Unset();

  // The reader stops at a zero byte as at the end of the text, so a zero
  // byte before iLength is refused after the parse.
  BoundedStream in(iText, iLength);
  rapidjson::Reader reader;
  Builder builder;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(in, builder);
  if (result.IsError()) {
    _errorOffset = result.Offset();
    std::string why = result.Code() == rapidjson::kParseErrorTermination ? builder.Reason()
                                                                          : rapidjson::GetParseError_En(result.Code());
    _error = KOSPlxUTF8String(why + " (at offset " + std::to_string(_errorOffset) + ")");
    return E_FAIL;
  }
  if (in.Tell() != iLength) {
    _errorOffset = in.Tell();
    _error = KOSPlxUTF8String("a zero byte in the text (at offset " + std::to_string(_errorOffset) + ")");
    return E_FAIL;
  }
  oValue = std::move(builder.Root());
  return S_OK;
}
