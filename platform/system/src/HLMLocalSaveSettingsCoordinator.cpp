#include "HLMLocalSaveSettingsCoordinator.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "HLMSysPath.h"
#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSProcess.h"
#include "KOSSysErrors.h"
#include "KOSSysSettingController.h"
#include "KOSTime.h"

namespace {

std::mutex gNameMutex;
std::string gProcessNameForTest;  // guarded by gNameMutex

class LocalSaveSetting : public KOSSysSettingController {
 public:
  LocalSaveSetting() : KOSSysSettingController("LocalSave") {}
  using KOSSysSettingController::ReadAttr;
};

std::string LocalSaveRoot()
{
  if (const char* root = KOSGetEnv("KOS_LOCALSAVE_ROOT"); root && *root == '/') return root;
  KOSUnicodeString stored;
  if (LocalSaveSetting().ReadAttr("Root", stored) == 1 && stored[0] == u'/') return stored.ConvertToUTF8();
  if (const char* state = KOSGetEnv("XDG_STATE_HOME"); state && *state == '/')
    return std::string(state) + "/KOSQVX/LocalSave";
  const char* home = KOSGetEnv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/KOSQVX/LocalSave";
}

bool IsPlainName(const std::string& iName)
{
  return !iName.empty() && iName != "." && iName != ".." && iName.find('/') == std::string::npos &&
         iName.find('\0') == std::string::npos;
}

}  // namespace

HLMLocalSaveSettingsCoordinator::HLMLocalSaveSettingsCoordinator()
{
  {
    std::lock_guard lock(gNameMutex);
    _processName = gProcessNameForTest;
  }
  if (_processName.empty()) _processName = KOSGetAppName();
  if (!IsPlainName(_processName)) _processName = "UnknownProcess";
  _root = LocalSaveRoot() + "/" + _processName;
}

void HLMLocalSaveSettingsCoordinator::SetProcessNameForTest(const std::string& iName)
{
  std::lock_guard lock(gNameMutex);
  gProcessNameForTest = iName;
}

KOSUnicodeString HLMLocalSaveSettingsCoordinator::GetProcessName() const { return KOSUnicodeString(_processName); }

HRESULT HLMLocalSaveSettingsCoordinator::_MakeRoot() const
{
  const HLMSysPath appRoot(_root);
  const HLMSysPath localSaveRoot = appRoot.GetParent();
  const HLMSysPath above = localSaveRoot.GetParent();
  if (!above.IsDirectory())
    if (const HRESULT hr = above.MakeDirectory(true); FAILED(hr) && !above.IsDirectory()) return hr;
  if (const HRESULT hr = KOSMakePrivateDirectory(localSaveRoot.Get()); FAILED(hr)) return hr;
  return KOSMakePrivateDirectory(_root);
}

HRESULT HLMLocalSaveSettingsCoordinator::GetImageList(KOSListValKOSUnicodeString& oPaths)
{
  oPaths.RemoveAll();
  if (const HRESULT hr = _MakeRoot(); FAILED(hr)) return hr;
  KOSDirectoryReader reader;
  if (const HRESULT hr = reader.Open(_root); FAILED(hr)) return hr;
  std::vector<std::string> names;
  std::string name;
  HRESULT hr;
  while ((hr = reader.Next(name)) == S_OK) {
    if (!IsPlainName(name)) continue;
    struct stat info;
    const std::string path = _root + "/" + name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) names.push_back(name);
  }
  if (FAILED(hr)) return hr;
  std::sort(names.begin(), names.end());
  for (const std::string& entry : names) oPaths.Append(KOSUnicodeString(_root + "/" + entry));
  return S_OK;
}

HRESULT HLMLocalSaveSettingsCoordinator::CreateImage(KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString();
  if (const HRESULT hr = _MakeRoot(); FAILED(hr)) return hr;
  const KOSTime now = KOSTime::GetCurrentLocalTime();
  // A name taken by another process (or an earlier image of this one) in the
  // same second moves the new one to the next free second.
  for (int ahead = 0; ahead < 3600; ++ahead) {
    KOSTime::Parts parts;
    if (const HRESULT hr = (now + ahead).GetParts(KOSTime::Local, parts); FAILED(hr)) return hr;
    const std::string path = _root + "/" + _processName + "_" + std::to_string(parts.year) + "_" +
                             std::to_string(parts.month) + "_" + std::to_string(parts.day) + "_" +
                             std::to_string(parts.hour) + "_" + std::to_string(parts.minute) + "_" +
                             std::to_string(parts.second);
    if (::mkdir(path.c_str(), 0700) == 0) {
      oPath = KOSUnicodeString(path);
      return S_OK;
    }
    if (errno != EEXIST) return KOSHRFromErrno(errno);
  }
  return KOSHRFromErrno(EEXIST);
}

bool HLMLocalSaveSettingsCoordinator::_IsImagePath(const KOSUnicodeString& iPath, std::string& oPath) const
{
  oPath = iPath.ConvertToUTF8();
  std::string directory, name;
  if (FAILED(KOSSplitPath(oPath, directory, name))) return false;
  return IsPlainName(name) && HLMSysPath(directory).Normalized().Get() == HLMSysPath(_root).Normalized().Get();
}

HRESULT HLMLocalSaveSettingsCoordinator::SelectImage(const KOSUnicodeString& iPath)
{
  std::string path;
  struct stat info;
  if (!_IsImagePath(iPath, path) || ::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return E_INVALIDARG;
  _selected = iPath;
  return S_OK;
}

HRESULT HLMLocalSaveSettingsCoordinator::DeleteImage(const KOSUnicodeString& iPath)
{
  std::string path;
  if (!_IsImagePath(iPath, path)) return E_INVALIDARG;
  const HRESULT hr = HLMSysPath(path).Remove(1);
  if (hr == KOSHRFromErrno(ENOENT)) return S_OK;
  if (SUCCEEDED(hr) && iPath == _selected) _selected = KOSUnicodeString();
  return hr;
}
