#pragma once

#include <string>

#include "KOSUnicodeString.h"

// The path of a file, as text ("/" separated). A plain copyable value.
class KOSPlxFilePath {
 public:
  KOSPlxFilePath() = default;
  explicit KOSPlxFilePath(const KOSUnicodeString& iPath) : _path(iPath) {}
  // From UTF-8; a null pointer gives the empty path.
  explicit KOSPlxFilePath(const char* iUTF8Path) : _path(iUTF8Path) {}

  const KOSUnicodeString& GetText() const { return _path; }
  std::string GetUTF8() const { return _path.ConvertToUTF8(); }
  bool IsEmpty() const { return _path.IsEmpty(); }

  friend bool operator==(const KOSPlxFilePath& a, const KOSPlxFilePath& b) { return a._path == b._path; }

 private:
  KOSUnicodeString _path;
};
