/*
 * Checks bus names and application ids, and prepares the directory that belongs to a bus.
 */
#include "KOSBusNames.h"

#include <unistd.h>

#include "KOSEnv.h"
#include "KOSFile.h"

namespace KOSBus {

bool IsPlainName(const std::string& iName)
{
  if (iName.empty() || iName.size() > 255 || iName == "." || iName == "..") return false;
  for (char c : iName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

HRESULT BusDirectory(const std::string& iBusName, std::string& oDirectory)
{
  // The name becomes a path component below, so a separator or ".." must be refused before any
  // path is built.
  if (!IsPlainName(iBusName)) return E_INVALIDARG;
  std::string root;
  const char* runtime = KOSGetEnv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to the temp directory, where the uid keeps
  // users' roots apart.
  if (runtime && runtime[0] == '/') {
    root = KOSMakePath(runtime, "kos-bus");
  } else {
    std::string temp;
    const HRESULT hr = KOSGetTempDirectory(temp);
    if (FAILED(hr)) return hr;
    root = KOSMakePath(temp, "kos-bus-" + std::to_string(::getuid()));
  }
  // The root comes first because the bus directory is made inside it. oDirectory is written only
  // once both succeed.
  HRESULT hr = KOSMakePrivateDirectory(root);
  if (FAILED(hr)) return hr;
  const std::string directory = KOSMakePath(root, iBusName);
  hr = KOSMakePrivateDirectory(directory);
  if (FAILED(hr)) return hr;
  oDirectory = directory;
  return S_OK;
}

}  // namespace KOSBus
