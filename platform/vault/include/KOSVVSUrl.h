#pragma once

#include "KOSPlxKeyString.h"
#include "KOSUnicodeString.h"

// The URL of a stream in a vault or in the cache: a protocol, a second key
// part, a path and a search part. Plain value, no locking.
class KOSVVSUrl {
 public:
  KOSVVSUrl() = default;
  KOSVVSUrl(const KOSPlxKeyString& iProtocol, const KOSPlxKeyString& iKey, const KOSUnicodeString& iPath)
      : _protocol(iProtocol), _key(iKey), _path(iPath)
  {
  }
  KOSVVSUrl(const KOSPlxKeyString& iProtocol, const KOSPlxKeyString& iKey, const KOSUnicodeString& iPath,
            const KOSUnicodeString& iSearch)
      : _protocol(iProtocol), _key(iKey), _path(iPath), _search(iSearch)
  {
  }

  const KOSPlxKeyString& GetProtocol() const { return _protocol; }
  const KOSPlxKeyString& GetKey() const { return _key; }
  const KOSUnicodeString& GetPath() const { return _path; }
  const KOSUnicodeString& GetSearchPart() const { return _search; }
  // Set once it has a protocol.
  bool IsSet() const { return !_protocol.IsEmpty(); }

  friend bool operator==(const KOSVVSUrl& a, const KOSVVSUrl& b)
  {
    return a._protocol == b._protocol && a._key == b._key && a._path == b._path && a._search == b._search;
  }

 private:
  KOSPlxKeyString _protocol;
  KOSPlxKeyString _key;
  KOSUnicodeString _path;
  KOSUnicodeString _search;
};
