#pragma once

#include <string>

#include "KOSHResult.h"
#include "KOSVVSUrl.h"

// Conversions between "PW" URLs (files of this machine) and native paths.
// A "PW" URL names a file by its path part alone; its key and search parts
// carry nothing. Any thread.
class KOSVVSUrlUtils {
 public:
  // The native path of a "PW" URL for the operating system iOperatingSystem
  // (KOSGetOperatingSystem's text; every system here is POSIX): its path with
  // "\" turned to "/", runs of "/" made one and a final "/" dropped (the root
  // stays "/"). E_INVALIDARG for another protocol.
  static HRESULT FromUrlToNativeFilePath(const KOSVVSUrl& iUrl, const std::string& iOperatingSystem,
                                         KOSUnicodeString& oPath);
  // The "PW" URL of a native path (no key, no search part).
  static HRESULT FromNativeFilePathToUrl(const KOSUnicodeString& iPath, KOSVVSUrl& oUrl);
};
