#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "KOSHResult.h"
#include "KOSPlxKeyString.h"
#include "KOSUnicodeString.h"

class KOSBaseUnknown;

// The URL of a stream in a vault or in the cache: a protocol, a second key
// part, a path and a search part. Plain value, no locking.
//
// Its text is protocol "://" key "/" path, then "?" search when there is one
// ("AW:///D1/D2/name" for a cache file). A part's "%" and the characters that
// end it ("://" or "/" of the protocol and key, "?" of every part but the
// search) are written "%XX" (upper-case hex of each byte), so every URL reads
// back from its text as it was.
class KOSVVSUrl {
 public:
  KOSVVSUrl() = default;
  // From the text form; a text that is not one gives an unset URL.
  explicit KOSVVSUrl(const KOSUnicodeString& iText);
  KOSVVSUrl(const KOSPlxKeyString& iProtocol, const KOSPlxKeyString& iKey, const KOSUnicodeString& iPath)
      : _protocol(iProtocol), _key(iKey), _path(iPath)
  {
  }
  KOSVVSUrl(const KOSPlxKeyString& iProtocol, const KOSPlxKeyString& iKey, const KOSUnicodeString& iPath,
            const KOSUnicodeString& iSearch)
      : _protocol(iProtocol), _key(iKey), _path(iPath), _search(iSearch)
  {
  }

  // Reads the text form into oUrl: S_OK; E_INVALIDARG (oUrl unset) when it
  // has no "://", an empty protocol or a "%" not followed by two hex digits.
  static HRESULT BuildFromString(const KOSUnicodeString& iText, KOSVVSUrl& oUrl);

  const KOSPlxKeyString& GetProtocol() const { return _protocol; }
  const KOSPlxKeyString& GetKey() const { return _key; }
  const KOSUnicodeString& GetPath() const { return _path; }
  const KOSUnicodeString& GetSearchPart() const { return _search; }
  // Set once it has a protocol.
  bool IsSet() const { return !_protocol.IsEmpty(); }

  // The text form into oText: S_OK; E_FAIL with an empty text for an unset URL.
  HRESULT ConvertToString(KOSUnicodeString& oText) const;
  // The text form (empty for an unset URL).
  KOSUnicodeString ToUnicodeString() const;
  // A hash of the four parts; equal URLs hash alike.
  std::uint32_t ComputeHashKey() const;

  friend bool operator==(const KOSVVSUrl& a, const KOSVVSUrl& b)
  {
    return a._protocol == b._protocol && a._key == b._key && a._path == b._path && a._search == b._search;
  }
  friend bool operator!=(const KOSVVSUrl& a, const KOSVVSUrl& b) { return !(a == b); }

 private:
  KOSPlxKeyString _protocol;
  KOSPlxKeyString _key;
  KOSUnicodeString _path;
  KOSUnicodeString _search;
};

template <>
struct std::hash<KOSVVSUrl> {
  std::size_t operator()(const KOSVVSUrl& iUrl) const noexcept { return iUrl.ComputeHashKey(); }
};

// A URL used as a hash key. Plain value.
class KOSVVSUrlKey {
 public:
  explicit KOSVVSUrlKey(const KOSVVSUrl& iUrl) : _url(iUrl), _hash(iUrl.ComputeHashKey()) {}
  const KOSVVSUrl& GetUrl() const { return _url; }
  std::uint32_t GetHashKey() const { return _hash; }
  friend bool operator==(const KOSVVSUrlKey& a, const KOSVVSUrlKey& b) { return a._hash == b._hash && a._url == b._url; }

 private:
  KOSVVSUrl _url;
  std::uint32_t _hash;
};

template <>
struct std::hash<KOSVVSUrlKey> {
  std::size_t operator()(const KOSVVSUrlKey& iKey) const noexcept { return iKey.GetHashKey(); }
};

// URL to pointer map (pointers not owned). One thread at a time.
class KOSVVSUrlToVoidPtrHashMap {
 public:
  // Puts or replaces the value of iUrl: S_OK when new, S_FALSE when replaced.
  HRESULT Put(const KOSVVSUrl& iUrl, void* iValue);
  // S_OK with the value; E_FAIL (oValue null) when absent.
  HRESULT Get(const KOSVVSUrl& iUrl, void*& oValue) const;
  // S_OK when removed; S_FALSE when absent.
  HRESULT Remove(const KOSVVSUrl& iUrl);
  int Size() const { return static_cast<int>(_map.size()); }

 private:
  std::unordered_map<KOSVVSUrlKey, void*> _map;
};

// URL to component map holding one reference on each value. One thread at a time.
class KOSVVSUrlToBaseUnknownVarHashMap {
 public:
  KOSVVSUrlToBaseUnknownVarHashMap() = default;
  ~KOSVVSUrlToBaseUnknownVarHashMap();
  // Copies share the values (a reference each).
  KOSVVSUrlToBaseUnknownVarHashMap(const KOSVVSUrlToBaseUnknownVarHashMap& iOther);
  KOSVVSUrlToBaseUnknownVarHashMap& operator=(const KOSVVSUrlToBaseUnknownVarHashMap& iOther);

  // Puts or replaces (releasing the old value): S_OK when new, S_FALSE when replaced.
  HRESULT Put(const KOSVVSUrl& iUrl, KOSBaseUnknown* iValue);
  // S_OK with the value and one reference for the caller; E_FAIL (null) when absent.
  HRESULT Get(const KOSVVSUrl& iUrl, KOSBaseUnknown*& oValue) const;
  // S_OK when removed (its reference released); S_FALSE when absent.
  HRESULT Remove(const KOSVVSUrl& iUrl);
  int Size() const { return static_cast<int>(_map.size()); }

 private:
  std::unordered_map<KOSVVSUrlKey, KOSBaseUnknown*> _map;
};
