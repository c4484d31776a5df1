/*
 * Looks up a function in a library lying beside the one that holds this code, and answers a fixed
 * host level of 1.
 */
#include "KOSQvxSwitchesPlatform.h"

#include <dlfcn.h>

#include <string>

void* KOSQvxSwitchesPlatform::GetFunctionAddress(const char* iLibrary, const char* iFunction)
{
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&KOSQvxSwitchesPlatform::GetFunctionAddress), &info) == 0 || !info.dli_fname)
    return nullptr;
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return nullptr;
  // From /opt/x/libA.so and the name B this makes /opt/x/libB.so. The handle stays open, which
  // keeps the returned address valid.
  path = path.substr(0, slash + 1) + "lib" + iLibrary + ".so";
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle ? ::dlsym(handle, iFunction) : nullptr;
}

HRESULT KOSQvxSwitchesPlatform::GetHostLevelSecond(int& oValue)
{
  oValue = 1;
  return S_OK;
}
