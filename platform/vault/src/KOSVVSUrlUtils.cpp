/*
 * Turns URLs of protocol PW into native file paths with single forward slashes, and wraps a native
 * path unchanged in such a URL.
 */
#include "KOSVVSUrlUtils.h"

HRESULT KOSVVSUrlUtils::FromUrlToNativeFilePath(const KOSVVSUrl& iUrl, const std::string&, KOSUnicodeString& oPath)
{
  if (!(iUrl.GetProtocol() == KOSPlxKeyString("PW"))) return E_INVALIDARG;
  std::string path;
  for (char c : iUrl.GetPath().ConvertToUTF8()) {
    if (c == '\\') c = '/';
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path += c;
  }
  // The size test keeps the root: "//" becomes "/", while "/a//b/" becomes "/a/b".
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  oPath = KOSUnicodeString(path.c_str());
  return S_OK;
}

HRESULT KOSVVSUrlUtils::FromNativeFilePathToUrl(const KOSUnicodeString& iPath, KOSVVSUrl& oUrl)
{
  oUrl = KOSVVSUrl(KOSPlxKeyString("PW"), KOSPlxKeyString(""), iPath);
  return S_OK;
}
