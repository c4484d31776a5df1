// The text stream's writers of key strings and variants (compact JSON).

#include <cmath>
#include <string>

#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxTextStream.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Builds compact JSON in _out by recursion and passes it to the stream in chunks. Value hands over
// _out once it reaches kChunk, and the destructor writes the remainder, so the writer must be
// destroyed before anything else goes to the stream, or the output would be out of order.
class JsonWriter {
 public:
  explicit JsonWriter(KOSPlxTextStream& ioStream) : _stream(ioStream) {}
  ~JsonWriter() { _stream.WriteRaw(_out); }

  void Value(const KOSPlxAny& iValue)
  {
    switch (iValue.GetKind()) {
      case KOSPlxKind::Int: {
        int v = 0;
        iValue.TryGetInt(v);
        _out += std::to_string(v);
        break;
      }
      case KOSPlxKind::Int64: {
        std::int64_t v = 0;
        iValue.TryGetInt64(v);
        _out += std::to_string(v);
        break;
      }
      case KOSPlxKind::Double: {
        double v = 0;
        iValue.TryGetDouble(v);
        // AppendDouble would write "nan" or "inf", which JSON lacks. It writes 3.0 as "3.0", so a
        // double stays distinct from the integer 3.
        if (std::isfinite(v)) KOSPlxTextStream::AppendDouble(_out, v);
        else _out += "null";
        break;
      }
      case KOSPlxKind::Boolean: {
        unsigned char v = 0;
        iValue.TryGetBoolean(v);
        _out += v ? "true" : "false";
        break;
      }
      case KOSPlxKind::String:
        String(iValue.AsString()->ConvertToUTF8());
        break;
      case KOSPlxKind::Identifier: {
        KOSPlxKeyString key;
        iValue.TryGetKeyString(key);
        String(key.GetUTF8());
        break;
      }
      case KOSPlxKind::List: {
        _out.push_back('[');
        const int n = iValue.Size();
        // List positions start at 1, so the last element is at n.
        for (int i = 1; i <= n; ++i) {
          if (i > 1) _out.push_back(',');
          Value(*iValue.At(i));
        }
        _out.push_back(']');
        break;
      }
      case KOSPlxKind::Map: {
        _out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : iValue.MapItems()) {
          if (!first) _out.push_back(',');
          first = false;
          String(key.GetUTF8());
          _out.push_back(':');
          Value(value);
        }
        _out.push_back('}');
        break;
      }
      default:  // no JSON form: void, bytes, UUID, enumeration, object
        _out += "null";
    }
    // Nested values pass this check too, so a large list or map leaves in parts, possibly before
    // its closing bracket. A single string is still built whole.
    if (_out.size() >= kChunk) {
      _stream.WriteRaw(_out);
      _out.clear();
    }
  }

 private:
  // AppendJsonStringBody escapes but adds no quotes, so they are added here for values and map
  // keys alike.
  void String(std::string_view iUTF8)
  {
    _out.push_back('"');
    KOSPlxTextStream::AppendJsonStringBody(_out, iUTF8);
    _out.push_back('"');
  }

  KOSPlxTextStream& _stream;
  std::string _out;  // written to the stream in chunks
};

}  // namespace

KOSPlxTextStream& KOSPlxTextStream::operator<<(const KOSPlxKeyString& iKey) { return *this << std::string_view(iKey.GetUTF8()); }

KOSPlxTextStream& KOSPlxTextStream::operator<<(const KOSPlxAny& iValue)
{
  // The temporary writer dies at the end of this statement, which flushes its remainder before the
  // stream is returned. Its output goes through WriteRaw and so gets no XML escaping.
  if (IsOpened()) JsonWriter(*this).Value(iValue);
  return *this;
}
