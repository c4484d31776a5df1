/*
 * Keeps saved images, one directory each, in a directory named after the process. CreateImage
 * makes a directory under an unlisted name, has the caller's function fill it, and _Publish
 * renames it to a name built from the local time. GetImageList returns the published directories
 * and clears abandoned unlisted ones on the way. Both call _MakeRoot first, so the store need not
 * exist beforehand. SelectImage and DeleteImage accept only paths directly inside that directory.
 */
#include "HLMLocalSaveSettingsCoordinator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
std::function<void(const std::string&)> gCreationGate;  // guarded by gNameMutex

// A new image is made under this prefix, which listings skip, and renamed
// into place once its maker holds it: a listing never finds it half made.
// Its maker holds the directory itself (flock) until then, so a listing can
// tell an abandoned one (its maker died) from one being made.
constexpr const char kUnlistedPrefix[] = ".new_";
// Shared by every coordinator in the process, so two threads never try the same unlisted name; the
// process id in the name separates processes.
std::atomic<unsigned> gUnlistedCounter{0};

bool IsUnlisted(const std::string& iName) { return iName.rfind(kUnlistedPrefix, 0) == 0; }

// Takes the hold of the directory open at iFd, and checks that iPath still
// names it (a listing may have removed it as abandoned before the hold).
bool HoldDirectory(int iFd, const std::string& iPath)
{
  // Never waits. The lock belongs to this open of the directory, so a listing in the same process,
  // which opens it again, is refused too.
  if (::flock(iFd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held, named;
  // While iFd is open its inode number cannot be reused, so equal device and inode prove that the
  // path still names the held directory.
  return ::fstat(iFd, &held) == 0 && ::lstat(iPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

class LocalSaveSetting : public KOSSysSettingController {
 public:
  LocalSaveSetting() : KOSSysSettingController("LocalSave") {}
  using KOSSysSettingController::ReadAttr;
};

// The first usable source wins: KOS_LOCALSAVE_ROOT, the stored "Root" setting, XDG_STATE_HOME,
// then HOME. The first three count only when they start with "/". With only HOME=/home/u set, the
// result is /home/u/.local/state/KOSQVX/LocalSave.
std::string LocalSaveRoot()
{
  if (const char* root = KOSGetEnv("KOS_LOCALSAVE_ROOT"); root && *root == '/') return root;
  KOSUnicodeString stored;
  // An empty setting needs no test of its own: index 0 of an empty text gives 0, which is not "/".
  if (LocalSaveSetting().ReadAttr("Root", stored) == 1 && stored[0] == u'/') return stored.ConvertToUTF8();
  if (const char* state = KOSGetEnv("XDG_STATE_HOME"); state && *state == '/')
    return std::string(state) + "/KOSQVX/LocalSave";
  const char* home = KOSGetEnv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/KOSQVX/LocalSave";
}

// Accepts a name that stays one path component. A zero character is refused because c_str() would
// end the path there, and the system would see another name than the one checked.
bool IsPlainName(const std::string& iName)
{
  return !iName.empty() && iName != "." && iName != ".." && iName.find('/') == std::string::npos &&
         iName.find('\0') == std::string::npos;
}

}  // namespace

// The name is fixed here; a later SetProcessNameForTest reaches only coordinators constructed
// after it.
HLMLocalSaveSettingsCoordinator::HLMLocalSaveSettingsCoordinator()
{
  {
    std::lock_guard lock(gNameMutex);
    _processName = gProcessNameForTest;
  }
  if (_processName.empty()) _processName = KOSGetAppName();
  // The name serves as a directory and as the start of each image name, so one with a slash cannot
  // be used.
  if (!IsPlainName(_processName)) _processName = "UnknownProcess";
  _root = LocalSaveRoot() + "/" + _processName;
}

void HLMLocalSaveSettingsCoordinator::SetProcessNameForTest(const std::string& iName)
{
  std::lock_guard lock(gNameMutex);
  gProcessNameForTest = iName;
}

void HLMLocalSaveSettingsCoordinator::SetCreationGateForTest(std::function<void(const std::string&)> iGate)
{
  std::lock_guard lock(gNameMutex);
  gCreationGate = std::move(iGate);
}

KOSUnicodeString HLMLocalSaveSettingsCoordinator::GetProcessName() const { return KOSUnicodeString(_processName); }

// For a root of /s/KOSQVX/LocalSave/app, /s/KOSQVX is made as an ordinary directory tree, then
// LocalSave and app as private directories, parent first.
HRESULT HLMLocalSaveSettingsCoordinator::_MakeRoot() const
{
  const HLMSysPath appRoot(_root);
  const HLMSysPath localSaveRoot = appRoot.GetParent();
  const HLMSysPath above = localSaveRoot.GetParent();
  // The second IsDirectory covers another process making the directory between the check and the
  // call: the failure counts only if it is still absent.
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
  // S_OK means a name was read. Any other success code ends the loop normally, and a failure is
  // returned below with oPaths still empty.
  while ((hr = reader.Next(name)) == S_OK) {
    if (!IsPlainName(name)) continue;
    if (IsUnlisted(name)) {
      _RemoveAbandoned(name);
      continue;
    }
    struct stat info;
    const std::string path = _root + "/" + name;
    // lstat does not follow links, so a symbolic link to a directory is not listed; an entry that
    // vanished since it was read is skipped.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) names.push_back(name);
  }
  if (FAILED(hr)) return hr;
  // This is byte order, not time order: the numbers in the names are not padded, so "_10_" comes
  // before "_9_".
  std::sort(names.begin(), names.end());
  for (const std::string& entry : names) oPaths.Append(KOSUnicodeString(_root + "/" + entry));
  return S_OK;
}

void HLMLocalSaveSettingsCoordinator::_RemoveAbandoned(const std::string& iName) const
{
  const std::string path = _root + "/" + iName;
  // A plain file or a symbolic link with the prefix fails to open here and is left alone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Held by us: its maker is gone (or lost it to us and starts again).
  if (HoldDirectory(fd, path)) HLMSysPath(path).Remove(1);
  ::close(fd);
}

HRESULT HLMLocalSaveSettingsCoordinator::CreateImage(KOSUnicodeString& oPath, const Prepare& iPrepare)
{
  oPath = KOSUnicodeString();
  if (const HRESULT hr = _MakeRoot(); FAILED(hr)) return hr;
  // A listing that takes the unlisted directory in the instant before its
  // hold removes it; the next name is tried then.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string unlisted = _root + "/" + kUnlistedPrefix + std::to_string(::getpid()) + "_" +
                                 std::to_string(gUnlistedCounter.fetch_add(1));
    if (::mkdir(unlisted.c_str(), 0700) != 0) {
      // For example, a directory left by a dead process that had the same process id; the next
      // counter value gives a new name.
      if (errno == EEXIST) continue;
      return KOSHRFromErrno(errno);
    }
    const int fd = ::open(unlisted.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A listing removed the directory between mkdir and open, so another name is tried.
      if (errno == ENOENT) continue;
      const HRESULT hr = KOSHRFromErrno(errno);
      HLMSysPath(unlisted).Remove(1);
      return hr;
    }
    if (!HoldDirectory(fd, unlisted)) {
      ::close(fd);
      continue;
    }
    std::function<void(const std::string&)> gate;
    {
      // The gate is copied so that it runs without the lock; one that set a new gate or
      // constructed a coordinator would otherwise block on gNameMutex.
      std::lock_guard lock(gNameMutex);
      gate = gCreationGate;
    }
    if (gate) gate(unlisted);
    // Without a prepare function the image is published empty.
    HRESULT hr = iPrepare ? iPrepare(KOSUnicodeString(unlisted)) : S_OK;
    // The hold stays with the descriptor through the rename, or through the removal after a
    // failure. Closing earlier would let a listing take the directory while it still has its
    // unlisted name.
    if (SUCCEEDED(hr)) hr = _Publish(unlisted, oPath);
    if (FAILED(hr)) HLMSysPath(unlisted).Remove(1);
    ::close(fd);
    return hr;
  }
  return E_FAIL;
}

HRESULT HLMLocalSaveSettingsCoordinator::_Publish(const std::string& iUnlisted, KOSUnicodeString& oPath) const
{
  // Read once, so that each step of the loop is exactly one second past the same start.
  const KOSTime now = KOSTime::GetCurrentLocalTime();
  // A name taken by another process (or an earlier image of this one) in the
  // same second moves the new one to the next free second.
  for (int ahead = 0; ahead < 3600; ++ahead) {
    KOSTime::Parts parts;
    if (const HRESULT hr = (now + ahead).GetParts(KOSTime::Local, parts); FAILED(hr)) return hr;
    // Numbers are written without leading zeros: process "app" at 09:07:02 on 5 March 2024 gives
    // app_2024_3_5_9_7_2, and if that is taken, app_2024_3_5_9_7_3.
    const std::string path = _root + "/" + _processName + "_" + std::to_string(parts.year) + "_" +
                             std::to_string(parts.month) + "_" + std::to_string(parts.day) + "_" +
                             std::to_string(parts.hour) + "_" + std::to_string(parts.minute) + "_" +
                             std::to_string(parts.second);
    // The check for a taken name and the rename are one step. A plain rename would silently
    // replace an existing empty directory.
    if (::renameat2(AT_FDCWD, iUnlisted.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      oPath = KOSUnicodeString(path);
      return S_OK;
    }
    if (errno != EEXIST) return KOSHRFromErrno(errno);
  }
  return KOSHRFromErrno(EEXIST);
}

// Compares the text of the parent directory after normalizing, without touching the disk, so the
// image need not exist. oPath is written even when the answer is false.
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
  // The image must exist as a real directory, not a link; on failure the earlier selection stays.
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
  // An image that is already gone counts as deleted.
  if (hr == KOSHRFromErrno(ENOENT)) return S_OK;
  if (SUCCEEDED(hr) && iPath == _selected) _selected = KOSUnicodeString();
  return hr;
}
