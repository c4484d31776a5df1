#include "KOSFunctionAddress.h"

#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

const std::string& KOSOwnDirectory()
{
  // Never destroyed: exit callbacks (which may run after the static
  // destructors) still find resources through it.
  static const std::string& dir = *new std::string([] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&KOSOwnDirectory), &info) == 0 || info.dli_fname == nullptr)
      return std::string();
    std::string path = info.dli_fname;
    if (path.empty() || path.front() != '/') {
      // A program linked statically with this code: dladdr gives argv[0].
      char self[4096];
      const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (n <= 0) return std::string();
      path.assign(self, static_cast<std::size_t>(n));
    }
    return path.substr(0, path.rfind('/'));
  }());
  return dir;
}

void* KOSGetFunctionAddress(const char* iLibrary, const char* iFunction)
{
  if (iLibrary == nullptr || iFunction == nullptr || *iLibrary == '\0' || *iFunction == '\0') return nullptr;
  if (std::strchr(iLibrary, '/') != nullptr || std::strstr(iLibrary, "..") != nullptr) return nullptr;
  const std::string& dir = KOSOwnDirectory();
  if (dir.empty()) return nullptr;
  const std::string path = dir + "/lib" + iLibrary + ".so";
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return ::dlsym(handle, iFunction);
}
