/*
 * Collects the regular files that match a pattern under a list of root directories and hands them
 * out one path at a time. The constructor does the whole search, so later changes on disk don't
 * alter what Next returns.
 */
#include "KOSSysRTVWalker.h"

#include <algorithm>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSFunctionAddress.h"

std::vector<std::string> KOSSysRTVWalker::Roots()
{
  std::vector<std::string> roots;
  if (const char* list = KOSGetEnv("KOS_RESOURCE_ROOTS")) {
    std::string text = list;
    std::size_t begin = 0;
    // Empty parts are dropped, so "a::b" gives "a" and "b". After the last part begin is size + 1,
    // which ends the loop.
    while (begin <= text.size()) {
      std::size_t end = text.find(':', begin);
      if (end == std::string::npos) end = text.size();
      if (end > begin) roots.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  if (const std::string& own = KOSOwnDirectory(); !own.empty()) {
    roots.push_back(own + "/../share/KOSQVX");
    roots.push_back(own + "/resources");
  }
  return roots;
}

KOSSysRTVWalker::KOSSysRTVWalker(std::vector<std::string> iSubDirectories, std::string iPattern)
{
  for (const std::string& root : Roots()) {
    std::string dir = root;
    for (const std::string& sub : iSubDirectories) dir = KOSMakePath(dir, sub);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) continue;
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(listing))
      if (::fnmatch(iPattern.c_str(), entry->d_name, FNM_PERIOD) == 0) names.emplace_back(entry->d_name);
    ::closedir(listing);
    // readdir promises no order; sorting makes the result repeatable within a root, while the
    // roots keep their own order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = KOSMakePath(dir, name);
      struct stat st;
      // stat follows links, so a link to a regular file is accepted.
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) _matches.push_back(path);
    }
  }
}

bool KOSSysRTVWalker::Next(std::string& oPath)
{
  if (_next >= _matches.size()) return false;
  oPath = _matches[_next++];
  return true;
}
