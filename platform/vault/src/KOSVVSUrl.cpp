#include "KOSVVSUrl.h"

#include <string>
#include <string_view>
#include <utility>

#include "KOSBaseUnknown.h"

namespace {

// Characters written "%XX" in each part, besides "%" itself.
constexpr std::string_view kProtocolSpecials = ":/?";
constexpr std::string_view kKeySpecials = "/?";
// A '/' can stay as it is in a path, because the parser ends the key at the first '/' and looks
// for no other.
constexpr std::string_view kPathSpecials = "?";
constexpr std::string_view kSearchSpecials = "";

// Appends to ioOut without clearing it, so that ConvertToString can build the URL piece by piece.
// '%' is escaped in every part, or Unescape could not reverse the text: "50%" becomes "50%25".
void Escape(const std::string& iText, std::string_view iSpecials, std::string& ioOut)
{
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : iText) {
    if (c == '%' || iSpecials.find(static_cast<char>(c)) != std::string_view::npos) {
      ioOut += '%';
      ioOut += kHex[c >> 4];
      ioOut += kHex[c & 15];
    } else {
      ioOut += static_cast<char>(c);
    }
  }
}

int HexValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fails on a '%' without two hex digits after it, and then oOut holds only what was decoded so
// far. "a%2Fb" gives "a/b".
bool Unescape(std::string_view iText, std::string& oOut)
{
  oOut.clear();
  for (std::size_t i = 0; i < iText.size(); ++i) {
    if (iText[i] != '%') {
      oOut += iText[i];
      continue;
    }
    // The second digit must lie inside the text: "%4" has size 2 and i + 2 is 2, so it is refused.
    if (i + 2 >= iText.size()) return false;
    const int hi = HexValue(iText[i + 1]), lo = HexValue(iText[i + 2]);
    if (hi < 0 || lo < 0) return false;
    oOut += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

// The parse result is dropped, so malformed text gives a default-constructed URL and no error.
KOSVVSUrl::KOSVVSUrl(const KOSUnicodeString& iText) { BuildFromString(iText, *this); }

HRESULT KOSVVSUrl::BuildFromString(const KOSUnicodeString& iText, KOSVVSUrl& oUrl)
{
  oUrl = KOSVVSUrl();
  const std::string text = iText.ConvertToUTF8();
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return E_INVALIDARG;
  const std::size_t keyStart = sep + 3;
  const std::size_t keyEnd = text.find('/', keyStart);
  if (keyEnd == std::string::npos) return E_INVALIDARG;
  const std::size_t query = text.find('?', keyEnd + 1);
  const std::string_view all(text);
  std::string protocol, key, path, search;
  if (!Unescape(all.substr(0, sep), protocol) || !Unescape(all.substr(keyStart, keyEnd - keyStart), key) ||
      !Unescape(all.substr(keyEnd + 1, query == std::string::npos ? std::string::npos : query - keyEnd - 1), path) ||
      (query != std::string::npos && !Unescape(all.substr(query + 1), search)))
    return E_INVALIDARG;
  oUrl = KOSVVSUrl(KOSPlxKeyString(protocol), KOSPlxKeyString(key), KOSUnicodeString(path), KOSUnicodeString(search));
  return S_OK;
}

HRESULT KOSVVSUrl::ConvertToString(KOSUnicodeString& oText) const
{
  oText = KOSUnicodeString();
  if (!IsSet()) return E_FAIL;
  std::string text;
  Escape(_protocol.GetUTF8(), kProtocolSpecials, text);
  text += "://";
  Escape(_key.GetUTF8(), kKeySpecials, text);
  text += '/';
  Escape(_path.ConvertToUTF8(), kPathSpecials, text);
  if (!_search.IsEmpty()) {
    text += '?';
    Escape(_search.ConvertToUTF8(), kSearchSpecials, text);
  }
  oText = KOSUnicodeString(text);
  return S_OK;
}

// A URL that is not set gives an empty text, since ConvertToString clears its output before it
// fails.
KOSUnicodeString KOSVVSUrl::ToUnicodeString() const
{
  KOSUnicodeString text;
  ConvertToString(text);
  return text;
}

std::uint32_t KOSVVSUrl::ComputeHashKey() const
{
  std::uint32_t h = _protocol.GetHashKey();
  h = h * 16777619u ^ _key.GetHashKey();
  h = h * 16777619u ^ _path.ComputeHashKey();
  h = h * 16777619u ^ _search.ComputeHashKey();
  return h;
}

HRESULT KOSVVSUrlToVoidPtrHashMap::Put(const KOSVVSUrl& iUrl, void* iValue)
{
  auto [it, added] = _map.insert_or_assign(KOSVVSUrlKey(iUrl), iValue);
  (void)it;
  return added ? S_OK : S_FALSE;
}

// A stored null also gives nullptr, so only the result tells it from an absent URL.
HRESULT KOSVVSUrlToVoidPtrHashMap::Get(const KOSVVSUrl& iUrl, void*& oValue) const
{
  const auto it = _map.find(KOSVVSUrlKey(iUrl));
  oValue = it == _map.end() ? nullptr : it->second;
  return it == _map.end() ? E_FAIL : S_OK;
}

HRESULT KOSVVSUrlToVoidPtrHashMap::Remove(const KOSVVSUrl& iUrl)
{
  return _map.erase(KOSVVSUrlKey(iUrl)) ? S_OK : S_FALSE;
}

KOSVVSUrlToBaseUnknownVarHashMap::~KOSVVSUrlToBaseUnknownVarHashMap()
{
  for (auto& [key, value] : _map)
    if (value) value->Release();
}

KOSVVSUrlToBaseUnknownVarHashMap::KOSVVSUrlToBaseUnknownVarHashMap(const KOSVVSUrlToBaseUnknownVarHashMap& iOther)
    : _map(iOther._map)
{
  // The map copy duplicated only the pointers, so each non-null one needs a reference of its own
  // for this map's destructor to release.
  for (auto& [key, value] : _map)
    if (value) value->AddRef();
}

KOSVVSUrlToBaseUnknownVarHashMap& KOSVVSUrlToBaseUnknownVarHashMap::operator=(
    const KOSVVSUrlToBaseUnknownVarHashMap& iOther)
{
  if (this == &iOther) return *this;
  KOSVVSUrlToBaseUnknownVarHashMap copy(iOther);
  std::swap(_map, copy._map);
  return *this;  // the old values go with `copy`
}

HRESULT KOSVVSUrlToBaseUnknownVarHashMap::Put(const KOSVVSUrl& iUrl, KOSBaseUnknown* iValue)
{
  // The new reference is taken before the old one is released; otherwise putting the same pointer
  // again could destroy the object.
  if (iValue) iValue->AddRef();
  // try_emplace leaves an existing entry alone, so it->second is still the old value to release.
  auto [it, added] = _map.try_emplace(KOSVVSUrlKey(iUrl), iValue);
  if (added) return S_OK;
  if (it->second) it->second->Release();
  it->second = iValue;
  return S_FALSE;
}

HRESULT KOSVVSUrlToBaseUnknownVarHashMap::Get(const KOSVVSUrl& iUrl, KOSBaseUnknown*& oValue) const
{
  const auto it = _map.find(KOSVVSUrlKey(iUrl));
  oValue = it == _map.end() ? nullptr : it->second;
  // The caller receives its own reference and must release it.
  if (oValue) oValue->AddRef();
  return it == _map.end() ? E_FAIL : S_OK;
}

HRESULT KOSVVSUrlToBaseUnknownVarHashMap::Remove(const KOSVVSUrl& iUrl)
{
  const auto it = _map.find(KOSVVSUrlKey(iUrl));
  if (it == _map.end()) return S_FALSE;
  if (it->second) it->second->Release();
  _map.erase(it);
  return S_OK;
}
