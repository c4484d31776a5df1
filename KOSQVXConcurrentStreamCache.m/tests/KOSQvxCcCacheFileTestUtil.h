#pragma once

// Cache files for tests: a new cache URL of the registered site with a file
// behind it, and the path of a cache URL's file.

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "KOSTestTempDir.h"
#include "KOSVvsCacheUtil.h"

namespace kostest {

inline std::string CcCachePath(const KOSVVSUrl& iUrl)
{
  KOSUnicodeString dir, name, path;
  KOSFVSArchiveEntryId entry;
  EXPECT_EQ(S_OK, KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, entry));
  EXPECT_EQ(S_OK, KOSVvsCacheUtil::GetArchivePath(dir, name, path));
  return path.ConvertToUTF8();
}

// A new cache URL whose file exists; its path in oPath.
inline KOSVVSUrl CcCacheFile(std::string* oPath = nullptr)
{
  KOSVVSUrl url;
  EXPECT_EQ(S_OK, KOSVvsCacheUtil::CreateUrlFromUrlPattern(KOSVVSUrl("v", "", KOSUnicodeString("s")), url));
  const std::string path = CcCachePath(url);
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  EXPECT_TRUE(WriteFile(path, "bytes"));
  if (oPath) *oPath = path;
  return url;
}

}  // namespace kostest
