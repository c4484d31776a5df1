#include "KOSPlxJson.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "KOSPlxAny.h"
#include "KOSPlxShortTexts.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Pair = std::pair<KOSPlxKeyString, KOSPlxAny>;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when one of the 8 bytes of w needs more than a copy inside a string:
// a quote, a backslash, a control character or a byte of a longer sequence.
inline bool NeedsCare(std::uint64_t w)
{
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t t = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w;
  return (t & kHighs) != 0;
}

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Eight digits at a time: numbers' digits are a large part of a text.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kEightAtOnce = true;
#else
constexpr bool kEightAtOnce = false;
#endif

inline std::uint64_t Load8(const char* p)
{
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Whether the eight bytes are all '0' to '9': each byte's high nibble is 3,
// also after adding 6 (a carry out of a byte only follows a failing byte).
inline bool EightDigits(std::uint64_t x)
{
  constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
  return ((x & high) | (((x + 0x0606060606060606ull) & high) >> 4)) == 0x3333333333333333ull;
}

// The value of eight digits, the first at the lowest address.
inline std::uint64_t EightDigitsValue(std::uint64_t x)
{
  x -= 0x3030303030303030ull;
  x = x * 10 + (x >> 8);  // bytes 0, 2, 4, 6: pairs of digits
  constexpr std::uint64_t mask = 0x000000FF000000FFull;
  return ((x & mask) * (100 + (1000000ull << 32)) + ((x >> 16) & mask) * (1 + (10000ull << 32))) >> 32;
}

// Skips the digits at p; oValue takes their value modulo 2^64 (exact up to
// 19 digits).
inline const char* ReadDigits(const char* p, const char* iEnd, std::uint64_t& oValue)
{
  std::uint64_t v = 0;
  if constexpr (kEightAtOnce)
    while (iEnd - p >= 8) {
      const std::uint64_t x = Load8(p);
      if (!EightDigits(x)) break;
      v = v * 100000000u + EightDigitsValue(x);
      p += 8;
    }
  for (; p < iEnd && IsDigit(*p); ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  oValue = v;
  return p;
}

// Whether the iLength bytes at a and b are the same; keys are mostly short,
// and two overlapping loads compare them without a call.
inline bool SameBytes(const char* a, const char* b, std::size_t iLength)
{
  auto load8 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto load4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (iLength >= 8 && iLength <= 16)
    return ((load8(a) ^ load8(b)) | (load8(a + iLength - 8) ^ load8(b + iLength - 8))) == 0;
  if (iLength >= 4 && iLength < 8)
    return ((load4(a) ^ load4(b)) | (load4(a + iLength - 4) ^ load4(b + iLength - 4))) == 0;
  return std::memcmp(a, b, iLength) == 0;
}

// Reads one JSON text into a variant without recursion: open containers keep
// their members on two shared stacks until they close, so each list or map is
// built once at its final size.
class Reader {
 public:
  Reader(const char* iText, std::size_t iLength, KOSPlxJsonVisitor* iVisitor)
      : _begin(iText),
        _at(iText),
        _end(iText + iLength),
        _visitor(iVisitor),
        _visitDepth(iVisitor ? static_cast<std::size_t>(std::max(iVisitor->MaxDepth(), 0)) : 0),
        _closeDepth(iVisitor ? static_cast<std::size_t>(std::max(iVisitor->MaxCloseDepth(), 0)) : 0),
        _emptiesLeftOut(iVisitor && iVisitor->EmptiesLeftOut())
  {
  }

  bool Run(KOSPlxAny& oValue);
  std::size_t Offset() const { return static_cast<std::size_t>(_at - _begin); }
  const std::string& Reason() const { return _reason; }

 private:
  using Frame = KOSPlxJsonVisitor::Level;
  static constexpr std::size_t kScanKeys = 16;  // objects up to this size find a duplicate by scanning

  bool Fail(const char* iWhy)
  {
    _reason = iWhy;
    return false;
  }
  void SkipBlanks()
  {
    // Most tokens follow one another without a blank: one test for them.
    if (_at < _end && static_cast<unsigned char>(*_at) > ' ') return;
    while (_at < _end && (*_at == ' ' || *_at == '\n' || *_at == '\r' || *_at == '\t')) ++_at;
  }
  bool Literal(const char* iWord, std::size_t iLength)
  {
    if (static_cast<std::size_t>(_end - _at) < iLength || std::memcmp(_at, iWord, iLength) != 0)
      return Fail("invalid value");
    _at += iLength;
    return true;
  }
  bool Scalar(KOSPlxAny& oValue);
  bool String();  // into _units
  bool Escape(std::size_t& ioCount);
  bool Number(KOSPlxAny& oValue);
  // Inline: it runs once per member, and its rare paths are apart.
  __attribute__((always_inline)) inline bool Key();
  bool Add(KOSPlxAny&& iValue);
  void LeaveOut();
  bool Open(bool iMap);
  bool Close();
  // Keys repeat: the raw text of recent keys without escapes maps to their
  // interned key, so a repeated key is neither decoded nor looked up again.
  static constexpr std::size_t kCachedKeys = 64, kCachedKeyLength = 64;
  struct KeySlot {
    std::string text;  // as in the JSON text, checked when it was first read
    KOSPlxKeyString key;
  };
  // Key's rare paths, apart so that the common one stays small.
  __attribute__((noinline)) bool NewKey(KeySlot& ioPlaced);
  __attribute__((noinline)) bool KeyInLargeObject(std::size_t iMembers);
  __attribute__((noinline)) bool KeyTwice();
  static std::size_t Slot(const char* iText, std::size_t iLength)
  {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < iLength; ++i) h = (h ^ static_cast<unsigned char>(iText[i])) * 16777619u;
    return h % kCachedKeys;
  }
  // The key at _at from the caches, past its closing quote; false (nothing
  // read) when it is in neither. The key last read at the same depth and
  // member position is tried first: objects of one kind repeat their keys in
  // order, and that test needs no search for the quote and no hash.
  bool CachedKey(KOSPlxKeyString& oKey, KeySlot& ioPlaced)
  {
    const char* const raw = _at + 1;
    const std::size_t left = static_cast<std::size_t>(_end - raw);
    const std::size_t placed = ioPlaced.text.size();
    if (!ioPlaced.key.IsEmpty() && left > placed && raw[placed] == '"' &&
        SameBytes(raw, ioPlaced.text.data(), placed)) {
      oKey = ioPlaced.key;
      _at = raw + placed + 1;
      return true;
    }
    const void* quote = std::memchr(raw, '"', left < kCachedKeyLength + 1 ? left : kCachedKeyLength + 1);
    if (!quote) return false;
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(quote) - raw);
    const KeySlot& slot = _keys[Slot(raw, length)];
    if (slot.text.size() != length || slot.key.IsEmpty() || !SameBytes(slot.text.data(), raw, length))
      return false;
    ioPlaced.text = slot.text;
    ioPlaced.key = slot.key;
    oKey = slot.key;
    _at = raw + length + 1;
    return true;
  }
  // The length of the string at _at when it is short and holds only plain
  // ASCII (no escape), else kNotPlain.
  static constexpr std::size_t kNotPlain = ~std::size_t(0);
  std::size_t PlainLength() const
  {
#if defined(__SSE2__)
    if (_end - _at < 17) return kNotPlain;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_at + 1));
    const __m128i care = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                      _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(care));
    if (mask == 0) return kNotPlain;
    const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
    return _at[1 + first] == '"' ? first : kNotPlain;
#else
    return kNotPlain;
#endif
  }
  char16_t* Room(std::size_t iCount, std::size_t iMore)
  {
    if (iCount + iMore > _units.size()) _units.resize((iCount + iMore) * 2);
    return _units.data() + iCount;
  }

  const char* const _begin;
  const char* _at;
  const char* const _end;
  std::string _reason;
  std::u16string _units;  // the last string read, _unitCount units long
  std::size_t _unitCount = 0;
  std::vector<Frame> _stack;
  // By level: the keys of a large object, once it has them.
  std::vector<std::unique_ptr<std::unordered_set<KOSPlxKeyString>>> _keySets;
  std::vector<KOSPlxAny> _values;  // members of the open arrays
  std::vector<Pair> _pairs;  // members of the open objects
  KeySlot _keys[kCachedKeys];
  // By depth and member position (hashed): the key read there last.
  static constexpr std::size_t kPlacedKeys = 256;
  KeySlot _placed[kPlacedKeys];
  KOSPlxShortTexts _texts;  // string values that repeat
  KOSPlxAny _root;
  bool _hasRoot = false;
  KOSPlxJsonVisitor* const _visitor;
  const std::size_t _visitDepth;
  const std::size_t _closeDepth;
  const bool _emptiesLeftOut;
};

bool Reader::Run(KOSPlxAny& oValue)
{
  for (;;) {
    SkipBlanks();
    if (_at == _end) return Fail(_stack.empty() && !_hasRoot ? "the text is empty" : "a value was expected");
    const char c = *_at;
    if (c == '{' || c == '[') {
      const std::size_t depth = _stack.size();
      if (!Open(c == '{')) return false;
      if (_stack.size() > depth) continue;  // its first member comes next
    } else if (!_stack.empty() && _stack.size() > _visitDepth) {
      // Shown to no visitor: read into its place in the open container.
      if (Frame& top = _stack.back(); top.isObject) {
        _pairs.emplace_back(top.key, KOSPlxAny());
        if (!Scalar(_pairs.back().second)) return false;
      } else {
        _values.emplace_back();
        if (!Scalar(_values.back())) return false;
      }
    } else {
      KOSPlxAny value;
      if (!Scalar(value) || !Add(std::move(value))) return false;
    }
    // Separators and ends of containers up to the next value.
    for (;;) {
      if (_stack.empty()) {
        SkipBlanks();
        if (_at != _end) return Fail(*_at == '\0' ? "a zero byte in the text" : "text after the value");
        oValue = std::move(_root);
        return true;
      }
      Frame& top = _stack.back();
      SkipBlanks();
      if (_at == _end) return Fail(top.isObject ? "',' or '}' was expected" : "',' or ']' was expected");
      if (*_at == ',') {
        ++_at;
        if (top.isObject && !Key()) return false;
        break;
      }
      if (*_at != (top.isObject ? '}' : ']')) return Fail(top.isObject ? "',' or '}' was expected" : "',' or ']' was expected");
      ++_at;
      if (!Close()) return false;
    }
  }
}

bool Reader::Open(bool iMap)
{
  if (_stack.size() >= static_cast<std::size_t>(KOSPlxJson::kMaxDepth)) {
    _reason = "nesting deeper than " + std::to_string(KOSPlxJson::kMaxDepth) + " levels";
    return false;
  }
  ++_at;
  _stack.push_back(Frame{iMap, iMap ? _pairs.size() : _values.size(), KOSPlxKeyString(), 0});
  SkipBlanks();
  if (_at < _end && *_at == (iMap ? '}' : ']')) {
    ++_at;
    return Close();
  }
  return !iMap || Key();
}

bool Reader::Close()
{
  Frame& top = _stack.back();
  KOSPlxAny done;
  if (top.isObject) {
    using Closing = KOSPlxJsonVisitor::Closing;
    Closing closing = Closing::Keep;
    const std::size_t depth = _stack.size() - 1;  // the containers around it
    if (depth > 0 && depth <= _closeDepth)
      closing = _visitor->Close(KOSPlxJsonVisitor::Path(_stack.data(), depth, _pairs.data(), top.start, _values.size()),
                                _pairs.data() + top.start, _pairs.data() + _pairs.size());
    if (closing == Closing::LeaveOut) {
      _pairs.resize(top.start);
      _stack.pop_back();
      LeaveOut();
      return true;
    }
    if (closing == Closing::Empty || (_emptiesLeftOut && top.leftOut > 0 && top.leftOut == _pairs.size() - top.start))
      done.MakeEmptyMap();
    else
      done = KOSPlxAny::FromPairs(_pairs.data() + top.start, _pairs.data() + _pairs.size());
    _pairs.resize(top.start);
  } else {
    done = KOSPlxAny::FromElements(_values.data() + top.start, _values.data() + _values.size());
    _values.resize(top.start);
  }
  _stack.pop_back();
  return Add(std::move(done));
}

bool Reader::Add(KOSPlxAny&& iValue)
{
  if (_visitor && _stack.size() <= _visitDepth &&
      !_visitor->Visit(KOSPlxJsonVisitor::Path(_stack.data(), _stack.size(), _pairs.data(), _pairs.size(), _values.size()),
                       iValue) &&
      !_stack.empty()) {
    LeaveOut();
    return true;
  }
  if (_stack.empty()) {
    _root = std::move(iValue);
    _hasRoot = true;
  } else if (Frame& top = _stack.back(); top.isObject) {
    _pairs.emplace_back(top.key, std::move(iValue));
  } else {
    _values.push_back(std::move(iValue));
  }
  return true;
}

// A value left out: an object keeps its key with an unset value, an array
// goes without it.
void Reader::LeaveOut()
{
  if (Frame& top = _stack.back(); top.isObject) {
    _pairs.emplace_back(top.key, KOSPlxAny());
    ++top.leftOut;
  }
}

// A member's key and its colon; a key seen before in the object is refused.
inline bool Reader::Key()
{
  SkipBlanks();
  if (_at == _end || *_at != '"') return Fail("a name in quotes was expected");
  Frame& top = _stack.back();
  const std::size_t members = _pairs.size() - top.start;
  KeySlot& placed = _placed[(_stack.size() * 16 + members) % kPlacedKeys];
  if (!CachedKey(top.key, placed) && !NewKey(placed)) return false;
  if (members >= kScanKeys) {
    if (!KeyInLargeObject(members)) return false;
  } else {
    const Pair* const end = _pairs.data() + _pairs.size();
    for (const Pair* pair = _pairs.data() + top.start; pair != end; ++pair)
      if (pair->first == top.key) return KeyTwice();
  }
  SkipBlanks();
  if (_at == _end || *_at != ':') return Fail("':' was expected");
  ++_at;
  return true;
}

// A key in neither cache: decoded, interned and kept in both.
bool Reader::NewKey(KeySlot& ioPlaced)
{
  Frame& top = _stack.back();
  const char* const raw = _at + 1;
  if (!String()) return false;
  top.key = KOSPlxKeyString::FromUnits(std::u16string_view(_units.data(), _unitCount));
  const std::size_t length = static_cast<std::size_t>(_at - 1 - raw);
  if (length <= kCachedKeyLength && !std::memchr(raw, '\\', length)) {
    KeySlot& slot = _keys[Slot(raw, length)];
    slot.text.assign(raw, length);
    slot.key = top.key;
    ioPlaced = slot;
  }
  return true;
}

// Objects past kScanKeys members find a duplicate in a set of their keys.
bool Reader::KeyInLargeObject(std::size_t iMembers)
{
  Frame& top = _stack.back();
  if (_keySets.size() < _stack.size()) _keySets.resize(_stack.size());
  std::unique_ptr<std::unordered_set<KOSPlxKeyString>>& keys = _keySets[_stack.size() - 1];
  if (!keys || iMembers == kScanKeys) {
    // First time past the scanned size for this object.
    keys = std::make_unique<std::unordered_set<KOSPlxKeyString>>();
    for (std::size_t i = top.start; i < _pairs.size(); ++i) keys->insert(_pairs[i].first);
  }
  if (keys->insert(top.key).second) return true;
  return KeyTwice();
}

bool Reader::KeyTwice()
{
  _reason = "the key \"" + _stack.back().key.GetUTF8() + "\" appears twice in one object";
  return false;
}

bool Reader::Scalar(KOSPlxAny& oValue)
{
  switch (*_at) {
    case '"': {
      const std::size_t plain = PlainLength();
      if (plain != kNotPlain) {
        if (const KOSPlxAny* kept = _texts.Find(_at + 1, plain)) {
          oValue = *kept;
          _at += plain + 2;
          return true;
        }
      }
      if (!String()) return false;
      oValue = KOSPlxAny(KOSUnicodeString(std::u16string_view(_units.data(), _unitCount)));
      if (plain != kNotPlain) _texts.Keep(oValue);
      return true;
    }
    case 't':
      oValue = KOSPlxAny(true);
      return Literal("true", 4);
    case 'f':
      oValue = KOSPlxAny(false);
      return Literal("false", 5);
    case 'n': return Literal("null", 4);
    case '\0': return Fail("a zero byte in the text");
    default: return Number(oValue);
  }
}

// The string at _at (its opening quote) into _units, checked: valid UTF-8,
// no control character, known escapes, surrogates only in pairs.
bool Reader::String()
{
  ++_at;
  std::size_t n = 0;
  for (;;) {
#if defined(__SSE2__)
    // 16 bytes at a time: all are widened, the plain ones before the first
    // that needs care are kept. A signed compare below 0x20 also finds the
    // bytes from 0x80 up.
    while (_end - _at >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_at));
      const __m128i care = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                        _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
      char16_t* out = Room(n, 16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(care));
      const unsigned plain = mask == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(mask));
      n += plain;
      _at += plain;
      if (mask != 0) break;
    }
#endif
    while (_end - _at >= 8) {
      std::uint64_t w;
      std::memcpy(&w, _at, 8);
      if (NeedsCare(w)) break;
      char16_t* out = Room(n, 8);
      for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(_at[i]);
      n += 8;
      _at += 8;
    }
    if (_at == _end) return Fail("a string is not terminated");
    const auto c = static_cast<unsigned char>(*_at);
    if (c == '"') {
      ++_at;
      _unitCount = n;
      return true;
    }
    if (c == '\\') {
      if (!Escape(n)) return false;
      continue;
    }
    if (c < 0x20) return Fail("a control character in a string");
    if (c < 0x80) {
      *Room(n, 1) = c;
      ++n;
      ++_at;
      continue;
    }
    // A longer sequence: the lead byte says its length and the range of the
    // second byte, which excludes overlong forms, surrogates and values
    // beyond U+10FFFF.
    const std::size_t left = static_cast<std::size_t>(_end - _at);
    auto u = [&](std::size_t i) { return i < left ? static_cast<unsigned char>(_at[i]) : 0u; };
    auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
    char32_t code;
    std::size_t length;
    if (c >= 0xC2 && c <= 0xDF && cont(u(1))) {
      code = ((c & 0x1Fu) << 6) | (u(1) & 0x3Fu);
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (u(1) < lo || u(1) > hi || !cont(u(2))) return Fail("invalid UTF-8 in a string");
      code = ((c & 0x0Fu) << 12) | ((u(1) & 0x3Fu) << 6) | (u(2) & 0x3Fu);
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (u(1) < lo || u(1) > hi || !cont(u(2)) || !cont(u(3))) return Fail("invalid UTF-8 in a string");
      code = ((c & 0x07u) << 18) | ((u(1) & 0x3Fu) << 12) | ((u(2) & 0x3Fu) << 6) | (u(3) & 0x3Fu);
      length = 4;
    } else {
      return Fail("invalid UTF-8 in a string");
    }
    char16_t* out = Room(n, 2);
    if (code >= 0x10000) {
      out[0] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out[1] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      n += 2;
    } else {
      out[0] = static_cast<char16_t>(code);
      n += 1;
    }
    _at += length;
  }
}

bool Reader::Escape(std::size_t& ioCount)
{
  auto hex4 = [this](const char* iAt, char32_t& oUnit) {
    if (_end - iAt < 4) return false;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = iAt[i];
      const int d = IsDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      v = (v << 4) | static_cast<char32_t>(d);
    }
    oUnit = v;
    return true;
  };
  if (_end - _at < 2) return Fail("a string is not terminated");
  char16_t unit;
  switch (_at[1]) {
    case '"': unit = u'"'; break;
    case '\\': unit = u'\\'; break;
    case '/': unit = u'/'; break;
    case 'b': unit = u'\b'; break;
    case 'f': unit = u'\f'; break;
    case 'n': unit = u'\n'; break;
    case 'r': unit = u'\r'; break;
    case 't': unit = u'\t'; break;
    case 'u': {
      char32_t first;
      if (!hex4(_at + 2, first)) return Fail("invalid escape in a string");
      if (first >= 0xDC00 && first <= 0xDFFF) return Fail("a lone surrogate in a string");
      if (first >= 0xD800 && first <= 0xDBFF) {
        char32_t second;
        if (_end - _at < 12 || _at[6] != '\\' || _at[7] != 'u' || !hex4(_at + 8, second) || second < 0xDC00 ||
            second > 0xDFFF)
          return Fail("a lone surrogate in a string");
        char16_t* out = Room(ioCount, 2);
        out[0] = static_cast<char16_t>(first);
        out[1] = static_cast<char16_t>(second);
        ioCount += 2;
        _at += 12;
        return true;
      }
      *Room(ioCount, 1) = static_cast<char16_t>(first);
      ++ioCount;
      _at += 6;
      return true;
    }
    default: return Fail("invalid escape in a string");
  }
  *Room(ioCount, 1) = unit;
  ++ioCount;
  _at += 2;
  return true;
}

// A number: an integer literal is an Int when it fits 32 bits, an Int64 when
// it fits 64, else a Double; a fraction or an exponent gives a Double. Doubles
// are the nearest value to the text; a magnitude below the smallest subnormal
// reads as a signed zero, one beyond the largest double is refused.
bool Reader::Number(KOSPlxAny& oValue)
{
  const char* const start = _at;
  const char* p = _at;
  const bool negative = p < _end && *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  std::uint64_t intValue = 0;  // exact when the integer part has at most 19 digits
  if (p < _end && *p == '0') {
    ++p;
  } else if (p < _end && IsDigit(*p)) {
    p = ReadDigits(p, _end, intValue);
  } else {
    return Fail(negative ? "invalid number" : "invalid value");
  }
  const char* const intEnd = p;
  const char* fraction = nullptr;
  if (p < _end && *p == '.') {
    fraction = ++p;
    if (p == _end || !IsDigit(*p)) {
      _at = p;
      return Fail("a digit was expected after the decimal point");
    }
    std::uint64_t ignored = 0;
    p = ReadDigits(p, _end, ignored);
  }
  std::int64_t exponent = 0;
  bool hasExponent = false;
  if (p < _end && (*p == 'e' || *p == 'E')) {
    hasExponent = true;
    ++p;
    bool minus = false;
    if (p < _end && (*p == '+' || *p == '-')) minus = *p++ == '-';
    if (p == _end || !IsDigit(*p)) {
      _at = p;
      return Fail("a digit was expected in the exponent");
    }
    for (; p < _end && IsDigit(*p); ++p)
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    if (minus) exponent = -exponent;
  }
  _at = p;

  if (!fraction && !hasExponent) {
    const std::size_t count = static_cast<std::size_t>(intEnd - digits);
    if (count <= 18) {
      std::int64_t v = static_cast<std::int64_t>(intValue);
      if (negative) v = -v;
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) oValue = KOSPlxAny(static_cast<int>(v));
      else oValue = KOSPlxAny(static_cast<long>(v));
      return true;
    }
    std::int64_t v = 0;
    if (std::from_chars(start, intEnd, v).ec == std::errc()) {
      oValue = KOSPlxAny(static_cast<long>(v));
      return true;
    }
  }
  // Up to 15 significant digits and a power of ten up to 22: both are exact
  // doubles, so one multiplication or division rounds correctly.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  {
    // The integer part has no leading zero: all its digits are significant
    // unless it is "0" (past 15 of them the value is not used).
    std::uint64_t mantissa = intValue;
    const std::size_t intDigits = static_cast<std::size_t>(intEnd - digits);
    int significant = *digits == '0' ? 0 : static_cast<int>(std::min<std::size_t>(intDigits, 16));
    std::int64_t scale = exponent;
    if (fraction) {
      const char* f = fraction;
      while (f < p && IsDigit(*f) && significant <= 15) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*f - '0');
        significant += mantissa != 0;
        --scale;
        ++f;
      }
      if (f < p && IsDigit(*f)) significant = 16;  // more digits than the fast path takes
    }
    if (significant <= 15 && scale >= -22 && scale <= 22) {
      double d = static_cast<double>(mantissa);
      d = scale < 0 ? d / kPowers[-scale] : d * kPowers[scale];
      oValue = KOSPlxAny(negative ? -d : d);
      return true;
    }
  }
  double d = 0;
  const std::from_chars_result r = std::from_chars(start, p, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range either way: the decimal magnitude tells which.
    std::int64_t magnitude = exponent;
    if (*digits != '0') {
      magnitude += intEnd - digits;
    } else if (fraction) {
      const char* f = fraction;
      while (f < p && *f == '0') ++f;
      magnitude -= f - fraction;
    }
    if (magnitude > 0) {
      _at = start;
      return Fail("a number too big for a double");
    }
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p) {
    _at = start;
    return Fail("invalid number");
  }
  oValue = KOSPlxAny(d);
  return true;
}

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
  Reader reader(iText ? iText : "", iText ? iLength : 0, _visitor);
  if (!reader.Run(oValue)) {
    _errorOffset = reader.Offset();
    _error = KOSPlxUTF8String(reader.Reason() + " (at offset " + std::to_string(_errorOffset) + ")");
    return E_FAIL;
  }
  return S_OK;
}
