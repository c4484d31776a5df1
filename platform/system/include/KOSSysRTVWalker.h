#pragma once

#include <string>
#include <vector>

// Finds resource files in the runtime view: the resource roots, in order,
// are the entries of "$KOS_RESOURCE_ROOTS" (a ":" list), then
// "<own directory>/../share/KOSQVX" and "<own directory>/resources" (own
// directory: KOSOwnDirectory()). A walker lists, root by root, the files
// "<root>/<sub-directories...>/<name>" whose name matches a shell pattern
// (fnmatch; names in one directory in byte order). One walker per thread.
class KOSSysRTVWalker {
 public:
  KOSSysRTVWalker(std::vector<std::string> iSubDirectories, std::string iPattern);

  // The next match as a full path; false when there is none left.
  bool Next(std::string& oPath);

  // The resource roots as described above.
  static std::vector<std::string> Roots();

 private:
  std::vector<std::string> _matches;  // found at construction
  std::size_t _next = 0;
};
