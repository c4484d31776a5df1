/*
 * Settles on one cache directory for the process, holds it through a lock file and hands out
 * counted handles for directories below it or below the machine's shared root. The first request
 * builds the single instance: the main root is determined, then the main, a secondary persistent
 * and a transient candidate are tried in that order. The static calls take one mutex before they
 * touch the instance or its handle list. The exit callback deletes the instance, and requests
 * after that get null or an empty path.
 */
#include "KOSQvxCachingDirectory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>

#include "HLMSysPath.h"
#include "KOSDiskInfo.h"
#include "KOSEnv.h"
#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSILockBytes2.h"
#include "KOSPlxLogError.h"
#include "KOSPlxTextStream.h"
#include "KOSProcess.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCcIPCLock.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSSysLog.h"
#include "KOSUuid.h"
#include "KOSWPlxBinaryStream.h"

namespace {

constexpr std::uint16_t kInfoMagic = 0xB616;
constexpr std::uint16_t kInfoVersion = 0xAAAA;
// Takes of a lock file whose path named another file by the time it was
// held (its holder unlinked it meanwhile) before the candidate counts as busy.
constexpr int kLockAttempts = 8;

const KOSUnicodeString& SharedPrefix()
{
  // Never freed, so it remains usable while static objects are being destroyed at exit.
  static const KOSUnicodeString* const sPrefix = new KOSUnicodeString("SHARED_");
  return *sPrefix;
}
const KOSUnicodeString& LockedPrefix()
{
  static const KOSUnicodeString* const sPrefix = new KOSUnicodeString("LOCKED_");
  return *sPrefix;
}

// Guards the storage and the handles for every static call.
std::mutex& TheMutex()
{
  static std::mutex* const sMutex = new std::mutex;  // used until the process ends
  return *sMutex;
}

std::string U8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

std::string Normalized(const std::string& iPath) { return HLMSysPath(iPath).Normalized().Get(); }

// A name that becomes one directory below a root.
bool IsPlainComponent(const std::string& iName)
{
  // An empty name is accepted and stands for the root itself. A name such as a/b or .. is refused,
  // since it would lead to another level or out of the root.
  return iName.find('/') == std::string::npos && iName != "." && iName != "..";
}

// Each level below iBase made (or accepted) for this user only; a level that
// is a link or that others own or may use is refused.
HRESULT MakePrivateTree(const std::string& iBase, const std::vector<std::string>& iLevels)
{
  std::string path = iBase;
  for (const std::string& level : iLevels) {
    // With base /c and levels A and b this makes /c/A and then /c/A/b. It stops at the first
    // refusal and leaves the levels already made.
    path = KOSMakePath(path, level);
    const HRESULT hr = KOSMakePrivateDirectory(path);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Whether iPath still names the file that iLock holds.
bool HoldsThePath(KOSILockBytes2* iLock, const std::string& iPath)
{
  // Compares device and inode, since the path may have been unlinked and created anew while the
  // lock on the old file was awaited. lstat does not follow a link put in its place, and a path
  // that is gone counts as not held.
  KOSLockBytesStat held;
  struct stat st;
  if (FAILED(iLock->Stat(held)) || ::lstat(iPath.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == held.device && static_cast<std::uint64_t>(st.st_ino) == held.inode;
}

// The root of this machine's cache, decided once per process: a refused
// (remote) root stays refused, and is reported once.
const std::string& MachineRoot()
{
  static const std::string* const sRoot = [] {
    KOSUnicodeString path;
    unsigned char isLocal = 0;
    KOSQvxCacheServices::GetInitSettingsForPC(path, isLocal, KOSQvxPowerIOEnv::IsCacheDirSharedBetweenUQT());
    // An empty string records the refusal, and _ComputeMainRoot fails on it at every later
    // attempt.
    return new std::string(isLocal && !path.IsEmpty() ? Normalized(U8(path)) : std::string());
  }();
  return *sRoot;
}

std::string LastNameOfApp()
{
  // The result is used as a directory level: /opt/App gives App, while a name ending in a slash
  // leaves nothing and gives APP.
  std::string name = KOSGetAppName();
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name.empty() || name == "." || name == ".." ? std::string("APP") : name;
}

// Called between taking a lock and checking its path, so that a test can replace the file in just
// that gap. Null means no hook.
std::atomic<void (*)(const std::string&)> sLockTakenHook{nullptr};

KOSQvxCachingDirectory* sInstance = nullptr;  // guarded by TheMutex
bool sReleased = false;                       // guarded by TheMutex

}  // namespace

// ---- KOSQvxCachingDirectoryRef ----

KOSQvxCachingDirectoryRef::KOSQvxCachingDirectoryRef(const KOSQvxCachingDirectoryRef& iOther)
    : KOSPlxSharable(iOther),
      _path(iOther._path),
      _removalPath(iOther._removalPath),
      _transient(iOther._transient),
      _main(iOther._main),
      _secondaryPersistent(iOther._secondaryPersistent),
      _key(iOther._key),
      _parent(iOther._parent)
{
  // The copy needs its own reference, since each destructor releases the parent once.
  if (_parent) _parent->AddRef();
}

KOSQvxCachingDirectoryRef::~KOSQvxCachingDirectoryRef()
{
  // A transient directory is removed when its handle dies. The root's handle has a removal path
  // one level higher, so the process's own directory goes along with the suffix level inside it.
  if (_transient) {
    const KOSUnicodeString& target = _removalPath.IsEmpty() ? _path : _removalPath;
    if (!target.IsEmpty()) HLMSysPath(U8(target)).Remove(1);
  }
  // Released after the removal above, so a child's directory is dealt with before the parent's
  // handle can remove the whole tree.
  if (_parent) _parent->Release();
}

// ---- KOSQvxCachingDirectory ----

void KOSQvxCachingDirectory::SetLockTakenHookForTests(void (*iHook)(const std::string& iLockFile))
{
  sLockTakenHook = iHook;
}

KOSQvxCachingDirectory::~KOSQvxCachingDirectory()
{
  // The lock file goes while it is still held, and only when its path still
  // names it: a process that opened it meanwhile finds, once it holds it,
  // that the path names another file (or none) and takes the lock again.
  if (_lock) {
    // The unlink has to come before _ReleaseLock, which clears _lockPath.
    if (HoldsThePath(_lock, _lockPath)) ::unlink(_lockPath.c_str());
    _ReleaseLock();
  }
  // Children hold their family's root, so roots go last.
  for (auto it = _handles.rbegin(); it != _handles.rend(); ++it) (*it)->Release();
}

void KOSQvxCachingDirectory::_ReleaseLock()
{
  // Without a lock this does nothing, so it can be called on each failure path, even repeatedly.
  if (!_lock) return;
  _lock->Close(0);
  _lock->Release();
  _lock = nullptr;
  _lockPath.clear();
}

// The single gate to the instance; callers hold TheMutex. Action 0 creates it on demand, 1 only
// looks, 2 installs iPtr, 3 deletes it but lets a later 0 build a new one, and 4 deletes it for
// good, after which each action returns null.
void* KOSQvxCachingDirectory::_Access(char iAction, void* iPtr)
{
  if (sReleased) return nullptr;
  switch (iAction) {
    case 0:
      if (!sInstance) {
        auto* made = new KOSQvxCachingDirectory;
        // The main root must be known first, because the candidates derive from it. The instance
        // is published only when both steps succeeded, so no caller sees a half-built one.
        if (FAILED(made->_ComputeMainRoot()) || FAILED(made->_ChooseDirectory())) {
          delete made;  // tried again at the next call
          return nullptr;
        }
        sInstance = made;
        hlm::internal::v1::exit_callback(&KOSQvxCachingDirectory::_AtExit, 3);
      }
      return sInstance;
    case 1:
      return sInstance;
    case 2:
      sInstance = static_cast<KOSQvxCachingDirectory*>(iPtr);
      return sInstance;
    case 3:
    case 4:
      delete sInstance;
      sInstance = nullptr;
      sReleased = iAction == 4;
      return nullptr;
    default:
      return nullptr;
  }
}

int KOSQvxCachingDirectory::_AtExit(int)
{
  std::lock_guard<std::mutex> guard(TheMutex());
  _Access(4, nullptr);
  return 0;
}

HRESULT KOSQvxCachingDirectory::_ComputeMainRoot()
{
  _mainRoot = MachineRoot();
  if (_mainRoot.empty()) return E_FAIL;
  // Makes the handle of the shared root before any other, so that later shared handles find it as
  // their parent.
  return _GetRef(KOSUnicodeString(), true, true) ? S_OK : E_FAIL;
}

// S_OK means usable, S_FALSE a cache written with a newer version, and a failure an info file that
// can be neither read nor written. A missing info file is created here, so the check also marks a
// fresh directory.
HRESULT KOSQvxCachingDirectory::_IsCacheVersionReadable(const std::string& iCandidate)
{
  const KOSUnicodeString info(KOSMakePath(iCandidate, ".info"));
  KOSIPlxBinaryStream* raw = nullptr;
  HRESULT hr = KOSWPlxBinaryStream::CreateFileStream(info, "rb", raw);
  if (SUCCEEDED(hr)) {
    KOSWPlxBinaryStream in(raw);
    in.SetEndianness(KOSPlxEndiannessExplicit);
    // A file too short for its two items, or with another magic, reads as
    // usable; a file that cannot be read at all (a directory in its place)
    // is not.
    std::int64_t size = 0;
    hr = in.Get()->GetSize(size);
    if (SUCCEEDED(hr) && size < 4) return S_OK;
    std::uint16_t magic = 0;
    std::uint16_t version = 0;
    if (SUCCEEDED(hr)) in.ReadUShort(magic);
    if (SUCCEEDED(hr)) hr = in.ReadUShort(version);
    // Only a higher version under the right magic is turned away: 0xAAAB gives S_FALSE, while
    // 0xAAA9 and 0xAAAA give S_OK.
    if (SUCCEEDED(hr)) return magic == kInfoMagic && version > kInfoVersion ? S_FALSE : S_OK;
  } else if (hr == E_NOT_FOUND) {
    hr = KOSWPlxBinaryStream::CreateFileStream(info, "wb", raw);
    if (SUCCEEDED(hr)) {
      KOSWPlxBinaryStream out(raw);
      out.SetEndianness(KOSPlxEndiannessExplicit);  // the byte order of the cache's binary files
      out.WriteUShort(kInfoMagic);
      hr = out.WriteUShort(kInfoVersion);
      const HRESULT closed = out.Get()->Close();
      // An earlier write failure is kept; otherwise the result of the close counts, since data may
      // reach the disk only then.
      if (SUCCEEDED(hr)) hr = closed;
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_CC_INFOFILE",
                   "Unable to create a cache info file Please delete the cache folder and restart the session");
  return FAILED(hr) ? hr : E_FAIL;
}

// Returns 0 when the candidate was free and is now held by this object, and 1 when it is busy or
// its lock cannot be taken.
int KOSQvxCachingDirectory::_IsCacheNotOccupied(const std::string& iCandidate)
{
  // At most one lock is held at a time, so trying a candidate gives up the one before it.
  _ReleaseLock();
  // The lock file lies beside the directory, not in it: /c/root is guarded by /c/root.lock.
  const std::string path = iCandidate + ".lock";
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    KOSILockBytes2* lock = nullptr;
    if (FAILED(KOSQvxFileServices::TryLockFile(KOSUnicodeString(path), lock, 1))) return 1;
    if (auto hook = sLockTakenHook.load()) hook(path);
    if (HoldsThePath(lock, path)) {
      _lock = lock;
      _lockPath = path;
      return 0;
    }
    // The file just locked is no longer the one at the path, so holding it would exclude nobody.
    // It is let go and the path is tried again.
    lock->Close(0);
    lock->Release();
  }
  return 1;
}

HRESULT KOSQvxCachingDirectory::_ChooseDirectory()
{
  KOSUnicodeString temporaryRoot;
  const bool haveTemporaryRoot =
      SUCCEEDED(KOSQvxExposedCacheServices::GetRootCacheTempDirectory(temporaryRoot)) && !temporaryRoot.IsEmpty();
  const std::string suffix = U8(KOSQvxCacheServices::CacheSuffix());
  const std::string app = LastNameOfApp();
  std::string transientDir;

  if (!KOSQvxCacheServices::MustCacheBeTransient()) {
    // A candidate that cannot be read or written is passed over.
    if (_IsCacheVersionReadable(_mainRoot) == S_OK && _IsCacheNotOccupied(_mainRoot) == 0) {
      _chosenRoot = _mainRoot;
      _main = true;
    }
    if (_chosenRoot.empty()) {
      const std::string base = HLMSysPath(_mainRoot).GetParent().Get();
      // For a main root /c/root, application App and suffix s this is /c/MPPersistentCache/App/s.
      // It serves a process that finds the main root taken, and still keeps its content for later
      // sessions.
      const std::string candidate = KOSMakePath(KOSMakePath(KOSMakePath(base, "MPPersistentCache"), app), suffix);
      if (SUCCEEDED(MakePrivateTree(base, {"MPPersistentCache", app, suffix})) && _IsCacheNotOccupied(candidate) == 0 &&
          _IsCacheVersionReadable(candidate) == S_OK) {
        _chosenRoot = candidate;
        _secondaryPersistent = true;
      }
    }
  }
  if (_chosenRoot.empty()) {
    // The secondary candidate may have been locked and then rejected for its version; that lock
    // must not be kept.
    _ReleaseLock();
    const KOSUnicodeString forced = KOSQvxCacheServices::GetForceCachePath();
    // A forced path wins over the temporary root. With neither there is no place for a transient
    // cache, and the creation fails.
    const std::string base = !forced.IsEmpty() ? U8(forced) : haveTemporaryRoot ? U8(temporaryRoot) : std::string();
    if (base.empty()) return E_FAIL;
    // The process id alone can be reused after a process has died, so a random id is added to keep
    // the directory from meeting an old one.
    const std::string own = app + "#" + std::to_string(KOSGetProcessId()) + "#" + KOSUuid::NewRandom().ToString();
    transientDir = KOSMakePath(KOSMakePath(base, "MPTransientCache"), own);
    const std::string candidate = KOSMakePath(transientDir, suffix);
    // The base may be a common directory and is made in the ordinary way. The private rules apply
    // only to the levels below it.
    KOSMakeDirectoryTree(base);
    if (SUCCEEDED(MakePrivateTree(base, {"MPTransientCache", own, suffix})) && _IsCacheNotOccupied(candidate) == 0 &&
        _IsCacheVersionReadable(candidate) == S_OK) {
      MakePrivateTree(base, {"MPTransientCache", own, suffix});  // it may have been removed meanwhile
      _chosenRoot = candidate;
      _transient = true;
    }
  }
  if (_chosenRoot.empty()) {
    // No candidate can be used: no caching directory in this process.
    _ReleaseLock();
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_CC_NODIRECTORY",
                     [this] { return "No usable cache directory for the cache root " + _mainRoot; });
    return E_FAIL;
  }
  // Done before the root's handle is made, because handles build their paths from this string.
  _chosenRoot = Normalized(_chosenRoot);
  // Created now so that each later handle of the locked family finds it as parent. The pointer
  // belongs to the handle list and is not released here.
  KOSQvxCachingDirectoryRef* root = _GetRef(KOSUnicodeString(), false, true);
  KOS_NULL_CHECK(root);
  // Empty for a persistent cache, whose handles remove nothing anyway.
  root->_removalPath = KOSUnicodeString(transientDir);
  _WriteDebugLine();
  return S_OK;
}

void KOSQvxCachingDirectory::_WriteDebugLine()
{
  // The variable is read once per process. Unset or empty, it turns the debug line off.
  static const std::string* const sDirectory = [] {
    const char* value = KOSGetEnv("NUX_DEBUG_IPC_CACHE_INIT_PATH");
    return new std::string(value ? value : "");
  }();
  if (sDirectory->empty()) return;
  const std::string file = KOSMakePath(*sDirectory, "NUX_DEBUG_IPC_CACHE_INIT.txt");
  KOSQvxCcIPCLock guard{KOSUnicodeString(_mainRoot)};
  KOSMakeDirectoryTree(*sDirectory);
  KOSPlxTextStream out;
  if (FAILED(out.Open(file.c_str(), 1))) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_IPCCache",
                     [&file] { return "Could not open IPC debug file at path: " + file; });
    return;
  }
  // The formatted time takes 19 characters and a terminator, so 32 are enough.
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%d-%m-%Y %H:%M:%S", &local);
  // One write of the whole line, appended.
  const std::string line = std::string("[") + when + "][Process: " + std::to_string(KOSGetProcessId()) +
                           "] Cache directory initialized at path: " + _chosenRoot + "\n";
  out << std::string_view(line);
  out.Close();
}

// Finds or makes the handle for a name within one family. Streams has the key LOCKED_Streams or
// SHARED_Streams, so the same name can exist once in each. The pointer returned is borrowed from
// the list; null means a refused name, a missing root, or no such handle while iCreate is false.
KOSQvxCachingDirectoryRef* KOSQvxCachingDirectory::_GetRef(const KOSUnicodeString& iName, bool iShared, bool iCreate)
{
  const std::string name = U8(iName);
  if (!IsPlainComponent(name)) return nullptr;
  const KOSUnicodeString& prefix = iShared ? SharedPrefix() : LockedPrefix();
  const KOSUnicodeString key(U8(prefix) + name);
  KOSQvxCachingDirectoryRef* parent = nullptr;
  for (KOSQvxCachingDirectoryRef* handle : _handles) {
    if (handle->_key == key) return handle;
    // The bare prefix is the key of the family's root, whose name is empty.
    if (handle->_key == prefix) parent = handle;
  }
  if (!iCreate) return nullptr;
  const std::string& root = iShared ? _mainRoot : _chosenRoot;
  if (root.empty()) return nullptr;
  auto* handle = new KOSQvxCachingDirectoryRef;
  handle->_path = KOSUnicodeString(name.empty() ? root : KOSMakePath(root, name));
  // Shared directories are used by other processes too, so they are never marked for removal.
  handle->_transient = !iShared && _transient;
  handle->_main = _main;
  handle->_secondaryPersistent = _secondaryPersistent;
  handle->_key = key;
  handle->_parent = parent;
  // A child keeps its root's handle alive, so a transient tree is not removed while a caller still
  // holds a directory in it.
  if (parent) parent->AddRef();
  KOSMakeDirectoryTree(U8(handle->_path));
  // The list's own reference, given back by the destructor.
  handle->AddRef();
  _handles.push_back(handle);
  return handle;
}

KOSQvxCachingDirectoryRef* KOSQvxCachingDirectory::GetCacheDirectoryRef(const KOSUnicodeString& iName,
                                                                         unsigned char iShared)
{
  std::lock_guard<std::mutex> guard(TheMutex());
  auto* self = static_cast<KOSQvxCachingDirectory*>(_Access(0, nullptr));
  KOSQvxCachingDirectoryRef* handle = self ? self->_GetRef(iName, iShared != 0, true) : nullptr;
  // Taken while the mutex is still held, so the handle outlives the instance if the caller keeps
  // it. The caller must release it.
  if (handle) handle->AddRef();
  return handle;
}

// Asking for a path also creates the directory and its handle when they do not exist yet.
KOSUnicodeString KOSQvxCachingDirectory::GetCacheDirectoryPath(const KOSUnicodeString& iName, unsigned char iShared)
{
  std::lock_guard<std::mutex> guard(TheMutex());
  auto* self = static_cast<KOSQvxCachingDirectory*>(_Access(0, nullptr));
  KOSQvxCachingDirectoryRef* handle = self ? self->_GetRef(iName, iShared != 0, true) : nullptr;
  return handle ? handle->GetPath() : KOSUnicodeString();
}

KOSUnicodeString KOSQvxCachingDirectory::GetLockedRootCachePath()
{
  // Takes no lock itself: the called method locks the mutex, which is not recursive.
  return GetCacheDirectoryPath(KOSUnicodeString(), 0);
}

KOSUnicodeString KOSQvxCachingDirectory::GetStreamCachePath()
{
  std::lock_guard<std::mutex> guard(TheMutex());
  auto* self = static_cast<KOSQvxCachingDirectory*>(_Access(0, nullptr));
  // Looks without creating, so the path is empty until the unshared Streams directory has been
  // requested through one of the creating calls.
  KOSQvxCachingDirectoryRef* handle = self ? self->_GetRef(KOSUnicodeString("Streams"), false, false) : nullptr;
  return handle ? handle->GetPath() : KOSUnicodeString();
}
