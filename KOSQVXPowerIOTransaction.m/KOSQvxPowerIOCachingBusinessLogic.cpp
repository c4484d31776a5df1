/*
 * Owns the stream-cache engine of the process and gives other code guarded access to it.
 * GetPowerIOEngine makes the logic once; its constructor runs Init, which takes the cache
 * directory, registers the vault sites, builds the engine and checks it, rebuilding a private
 * cache that fails. Calls that need the engine lock _mutex and then ask _IsAccessible, which
 * refuses them after a failed Init or once _Shutdown has released the engine. Nested calls take
 * the mutex again, so it must stay recursive.
 */
#include "KOSQvxPowerIOCachingBusinessLogic.h"

#include <atomic>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "KOSAsyncTrace.h"
#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"
#include "KOSFunctionAddress.h"
#include "KOSIQvxPowerIOCache.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCachingDirectory.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

constexpr long kNotAccessible = E_ACCESSDENIED;

// Set on the thread that runs the singleton's first start, so that a call
// back into GetPowerIOEngine from it fails a named check instead of waiting
// for itself inside the one-time initialisation.
thread_local bool tStarting = false;

// The singleton once made (never made by the exit and unload hooks).
std::atomic<KOSQvxPowerIOCachingBusinessLogic*> gLogic{nullptr};

// Allocated and never freed, so the mutex outlives static destruction and can still be locked late
// in the process end. Factory() is kept the same way.
std::mutex& FactoryMutex()
{
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

KOSQvxPowerIOCachingBusinessLogic::EngineFactory& Factory()
{
  static auto* factory = new KOSQvxPowerIOCachingBusinessLogic::EngineFactory;
  return *factory;
}

KOSIQvxPowerIOCache* BuiltInEngine(const KOSQvxPowerIOCachingBusinessLogic::EngineChoice& iChoice)
{
  if (iChoice.concurrent) return new (std::nothrow) KOSQvxCcPowerIOCache(iChoice.cachePath, iChoice.siteId);
  // The single-process engine ("PIOV1") goes here once it is built, made from
  // iChoice.siteName, iChoice.siteId (as both of its site identifiers) and
  // iChoice.cachePath. Until then a start without the concurrent engine has
  // no engine: its calls answer as after a shutdown.
  return nullptr;
}

void Trace(const std::string& iLine)
{
  KOSAsync::Trace trace("PIO");
  trace.StartNewTrace(KOSAsync::TraceInfo) << iLine.c_str() << KOSAsync::EoT();
}

// Removes the directory iPath and what it holds without following a link:
// only an absolute path, and (iRoot not empty) only one strictly below iRoot.
bool RemoveCacheTree(const std::string& iPath, const std::string& iRoot)
{
  namespace fs = std::filesystem;
  if (iPath.empty() || iPath.front() != '/') return false;
  const fs::path path = fs::path(iPath).lexically_normal();
  if (!iRoot.empty()) {
    const fs::path root = fs::path(iRoot).lexically_normal();
    const fs::path relative = path.lexically_relative(root);
    // For root /c, the path /c/Streams gives "Streams" and passes, while /c itself gives "." and
    // /d gives "../d", which are both refused. Both paths were normalised first, so /c/../d is
    // seen as /d.
    if (relative.empty() || *relative.begin() == ".." || relative == ".") return false;
  }
  struct stat status {};
  // A path that does not exist counts as removed; another lstat error is a failure.
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  std::error_code ec;
  // lstat describes a link itself, so a link is removed here and the tree it points to stays.
  if (S_ISLNK(status.st_mode) || !S_ISDIR(status.st_mode)) return fs::remove(path, ec);
  fs::remove_all(path, ec);
  return !ec;
}

using NetworkParametersFunction = void (*)();

}  // namespace

// Takes effect at the next _BuildEngine, not on an engine already running. The previous factory is
// returned so that the caller can put it back; an empty one brings back BuiltInEngine.
KOSQvxPowerIOCachingBusinessLogic::EngineFactory KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
    EngineFactory iFactory)
{
  std::lock_guard lock(FactoryMutex());
  EngineFactory previous = std::move(Factory());
  Factory() = std::move(iFactory);
  return previous;
}

KOSQvxPowerIOCachingBusinessLogic* KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine()
{
  if (tStarting) KOSFatalCheckFailed("!re-entrant GetPowerIOEngine during Init", __FILE__, __LINE__);
  // Never deleted: other libraries may hold the pointer until the process ends.
  static KOSQvxPowerIOCachingBusinessLogic* const logic = [] {
    tStarting = true;
    auto* made = new (std::nothrow) KOSQvxPowerIOCachingBusinessLogic();
    tStarting = false;
    // Published only after the constructor, and so Init, has returned: the exit and unload hooks
    // never meet a half-started logic. If the allocation failed, the null is kept for later calls
    // too. A failed Init still gives a pointer, whose guarded calls refuse.
    gLogic.store(made);
    if (made) hlm::internal::v1::exit_callback(&KOSQvxPowerIOCachingBusinessLogic::_AtExit, 1);
    return made;
  }();
  return logic;
}

KOSQvxPowerIOCachingBusinessLogic& KOSQvxPowerIOCachingBusinessLogic::Get()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = GetPowerIOEngine();
  KOS_NULL_CHECK(logic);
  return *logic;
}

KOSQvxPowerIOCachingBusinessLogic::KOSQvxPowerIOCachingBusinessLogic() { Init(); }

KOSQvxPowerIOCachingBusinessLogic::~KOSQvxPowerIOCachingBusinessLogic()
{
  _ReleaseCachingDirectory();
  _LSIds.RemoveAll();
  _DLIds.RemoveAll();
  _ReleaseEngine();
}

int KOSQvxPowerIOCachingBusinessLogic::_AtExit(int)
{
  if (KOSQvxPowerIOCachingBusinessLogic* logic = gLogic.load()) logic->_Shutdown();
  return 0;
}

void KOSQvxPowerIOCachingBusinessLogic::_AtUnload()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = gLogic.load();
  if (!logic) return;
  std::lock_guard lock(logic->_mutex);
  if (logic->_pCacheEngine) logic->_Shutdown();
}

// The unload hook: the exit callbacks normally ran first and left nothing to do.
__attribute__((destructor)) void KOSQvxCachingLogicUnloadHook() { KOSQvxPowerIOCachingBusinessLogic::_AtUnload(); }

// Transactions are cleared first, while the engine, the sites and the directory are still in
// place. Afterwards the null engine pointer makes _IsAccessible refuse.
void KOSQvxPowerIOCachingBusinessLogic::_Shutdown()
{
  std::lock_guard lock(_mutex);
  KOSQvxCuteIOTransactionsManager::GetInstance().ClearAllTransactions();
  _pAutoTransactionToInform = nullptr;
  _ReleaseEngine();
  _VaultSitesHolder.UnregisterAll();
  _ReleaseCachingDirectory();
}

void KOSQvxPowerIOCachingBusinessLogic::_ReleaseEngine()
{
  if (_pCacheEngine) _pCacheEngine->Release();
  _pCacheEngine = nullptr;
}

void KOSQvxPowerIOCachingBusinessLogic::_ReleaseCachingDirectory()
{
  if (_pCachingDirectory) _pCachingDirectory->Release();
  _pCachingDirectory = nullptr;
}

// _PowerIOSiteId must be looked up before this call, since the choice carries it to the engine.
void KOSQvxPowerIOCachingBusinessLogic::_BuildEngine(bool iConcurrent, const KOSUnicodeString& iPath)
{
  _ReleaseEngine();
  EngineChoice choice;
  choice.concurrent = iConcurrent;
  choice.cachePath = iPath;
  choice.siteName = "PowerIOCache";
  choice.siteId = _PowerIOSiteId;
  EngineFactory factory;
  {
    // The factory is copied under its mutex and called outside it, so a factory may itself call
    // SetEngineFactory without blocking.
    std::lock_guard lock(FactoryMutex());
    factory = Factory();
  }
  _pCacheEngine = factory ? factory(choice) : BuiltInEngine(choice);
  if (_pCacheEngine) _pCacheEngine->AddRef();
}

bool KOSQvxPowerIOCachingBusinessLogic::_RegisterCacheSite(const KOSUnicodeString& iPath,
                                                           const KOSUnicodeString& iStrategy,
                                                           const KOSUnicodeString& iComponent, bool iShared,
                                                           bool iDelete)
{
  std::uint32_t version = 0;
  KOSQvxPowerIOUtilsPrivate::GetCacheVersion(version);
  KOSVVSUnicodeStringHashtable properties(5);
  properties.Put("FVS.SessionCacheHead", iPath);
  properties.Put("FVS.Schema", iStrategy);
  // Only a private cache asks for the lock; other processes work on a shared one. In the next line
  // a version of 7 becomes "#7#".
  properties.Put("FVS.LockRequired", iShared ? "FALSE" : "TRUE");
  properties.Put("FVS.IndexVersion", "#" + std::to_string(version) + "#");
  properties.Put("FVS.DeleteCache", iDelete ? "TRUE" : "FALSE");
  return SUCCEEDED(_VaultSitesHolder.RegisterVaultSite("PowerIOCache", "PowerIOCache", iComponent, properties));
}

// Runs from the constructor and again from UQTResetPLMCache. A step the cache cannot do without
// sets _InitFailed and returns when it fails, which closes the logic even if the engine was
// already built.
void KOSQvxPowerIOCachingBusinessLogic::Init()
{
  if (!KOSQvxAsyncServices::IsAsyncMaster()) KOSFatalCheckFailed("KOSQVX_ASYNC_MASTER", __FILE__, __LINE__);

  const KOSUnicodeString strategy = KOSQvxPowerIOEnv::GetProtocolName();
  const KOSUnicodeString component =
      strategy.Compare("AW") == 0 ? "KOSFVSsessionCacheFileInFileVSCpt" : "KOSFVSPowerIOCacheFileVSCpt";
  const bool concurrent = KOSQvxPowerIOEnv::IsNewPowerIOActive();
  const bool shared = KOSQvxPowerIOEnv::IsPowerIOCacheShared();
  _concurrent = concurrent;

  _ReleaseCachingDirectory();
  _pCachingDirectory = KOSQvxCachingDirectory::GetCacheDirectoryRef("Streams", shared ? 1 : 0);
  const KOSUnicodeString path = _pCachingDirectory ? _pCachingDirectory->GetPath() : KOSUnicodeString();
  if (path.IsEmpty()) {
    // Without a path the engine would work (and remove) relative to the
    // working directory: the start fails here.
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_Init_001",
                     "KOSQvxPowerIOCachingBusinessLogic::KOSQvxPowerIOCachingBusinessLogic StreamCacheDir is empty!!");
    _InitFailed = true;
    return;
  }
  const std::string cachePath = path.ConvertToUTF8();

  bool deleteCache = false;
  // Deletion is decided only for a private cache without the concurrent engine; otherwise
  // deleteCache stays false. A missing, unreadable or empty Index directory gives TRUE. If there
  // are entries, the index check decides: -1 gives TRUE and 0 gives FALSE.
  if (!shared) {
    if (!concurrent) {
      const std::filesystem::path index = std::filesystem::path(cachePath) / "Index";
      std::error_code ec;
      std::filesystem::directory_iterator entries(index, ec);
      if (ec || entries == std::filesystem::directory_iterator())
        deleteCache = true;
      else
        deleteCache = KOSQvxPowerIOUtilsPrivate::CheckTagdbIndices(index.string(), "Index_Main") < 0;
    }
    Trace(std::string("Cache of streams deletion, _DeleteCache=") + (deleteCache ? "TRUE" : "FALSE"));
  }
  _CacheEmptyAtInit = deleteCache;

  if (!_RegisterCacheSite(path, strategy, component, shared, deleteCache)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_Init_002", [&] {
      return "KOSQvxPowerIOCachingBusinessLogic::Init could not register vault site " + component.ConvertToUTF8() +
             " - KOSQvxPowerIOCachingBusinessLogic is deactivated and will be unusable!";
    });
    _InitFailed = true;
    return;
  }

  Trace("PIO Cache has been initialized at " + cachePath);
  _VaultSitesHolder.GetVaultIdentifier("PowerIOCache", _PowerIOSiteId);
  _BuildEngine(concurrent, path);

  if (_pCacheEngine) {
    // The check runs with iFullCheck 1, and again with 0 only if it answered 1; coherency is asked
    // only after a 0. For example 1, then 0, then a coherency answer of 1 leaves 1, and a private
    // cache is rebuilt.
    long answer = CheckCacheIntegrity(1);
    if (answer == 1) answer = CheckCacheIntegrity(0);
    if (answer == 0) answer = CheckCacheCoherency();
    if (answer != 0 && shared) {
      // Other processes live on this cache (a lock time-out reads as a
      // failure too): it is never removed from here.
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_Init_005", [&] {
        return "KOSQvxPowerIOCachingBusinessLogic::Init the check of the shared cache " + cachePath + " answered " +
               std::to_string(answer) + " - the cache is kept";
      });
    } else if (answer != 0) {
      // The sites and the engine go before the directory is touched, so that neither works on
      // files being removed.
      _VaultSitesHolder.UnregisterAll();
      _ReleaseEngine();  // its files go: it is built again on the new tree
      const std::string root = KOSQvxCachingDirectory::GetLockedRootCachePath().ConvertToUTF8();
      // The cache must lie below a known locked root. If not, nothing is removed here, and only
      // the registration below still asks for the deletion, through FVS.DeleteCache.
      if (!root.empty() && RemoveCacheTree(cachePath, root)) {
        std::error_code ec;
        std::filesystem::create_directories(cachePath, ec);
      }
      if (!_RegisterCacheSite(path, strategy, component, shared, true)) {
        KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_Init_003", [&] {
          return "KOSQvxPowerIOCachingBusinessLogic::Init could not register vault site " + component.ConvertToUTF8() +
                 " (With DeleteCache = TRUE) - KOSQvxPowerIOCachingBusinessLogic is deactivated and will be unusable!";
        });
        _InitFailed = true;
        return;
      }
      _PowerIOSiteId = -1;
      _VaultSitesHolder.GetVaultIdentifier("PowerIOCache", _PowerIOSiteId);
      // Without this reset CheckCacheCoherency would take the new engine for one already checked
      // and not ask it.
      _CoherencyChecked = false;
      _BuildEngine(concurrent, path);
    }
  }

  KOSVVSUnicodeStringHashtable params(5);
  _VaultSitesHolder.RegisterVaultSite("QarLink", "qarlinkvault", "FVSQarlinkVaultSiteCpt", params);

  KOSUnicodeString temporaryRoot;
  // The temporary root feeds the TemporaryCache site, from which CreateUrlInTemporaryCache makes
  // its URLs, so a failure here closes the whole logic.
  if (FAILED(KOSQvxExposedCacheServices::GetRootCacheTempDirectory(temporaryRoot)) || temporaryRoot.IsEmpty()) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_Init_004", [&] {
      return "KOSQvxPowerIOCachingBusinessLogic::Init GetRootCacheTempDirectory failed... TemporaryCachePath = " +
             temporaryRoot.ConvertToUTF8() +
             " - KOSQvxPowerIOCachingBusinessLogic is deactivated and will be unusable!";
    });
    _InitFailed = true;
    return;
  }
  KOSVVSUnicodeStringHashtable temporary(5);
  temporary.Put("FVS.SessionCacheHead",
                (std::filesystem::path(temporaryRoot.ConvertToUTF8()) / "TemporaryCache").string());
  temporary.Put("FVS.UnCryptOnCloneUrl", "No");
  temporary.Put("LifeCycleBehaviour", "Transient");
  _VaultSitesHolder.RegisterVaultSite("TemporaryCache", "TemporaryCacheFile", "KOSFVSsessionCacheFileVSCpt", temporary);

  KOSQvxCacheServices::StoreInitialCacheSetting();
  KOSQvxCacheServices::SetCacheIsInitialized();

  // Looked up once per process, so a second Init reuses the address, or the null. A missing
  // function is logged but does not fail the start.
  static const NetworkParametersFunction networkParameters = reinterpret_cast<NetworkParametersFunction>(
      KOSGetFunctionAddress("KOSAsyncStreamFoundation", "InitializeNetworkParametersSettings"));
  if (networkParameters)
    networkParameters();
  else
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_NetworkParameters",
                     "Network parameters could not be initialized because function address has not been found...");
}

bool KOSQvxPowerIOCachingBusinessLogic::_IsAccessible() const
{
  // Tested first because Init can fail after the engine was built; the engine pointer alone would
  // then allow access.
  if (_InitFailed) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_NotAccessible",
                     "The PLM Cache has not been properly initialized, it can't be accessed!");
    return false;
  }
  if (_pCacheEngine) return true;
  KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_Shutdown",
                   "Trying to access PLM Cache after shutdown, this is forbidden!");
  return false;
}

long KOSQvxPowerIOCachingBusinessLogic::CheckCacheIntegrity(unsigned char iFullCheck)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->CheckCacheIntegrity(iFullCheck);
}

// The engine is asked once per start, and an answer other than 0 becomes 1 for the caller. Later
// calls skip the engine and report only _IdReservationFlag, which GetDLId and GetLSId set. A call
// that answers 1 also creates an incident.
long KOSQvxPowerIOCachingBusinessLogic::CheckCacheCoherency()
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  long answer = 0;
  if (!_CoherencyChecked) {
    answer = _pCacheEngine->CheckCacheCoherency(false);
    _CoherencyChecked = true;
  }
  if (!_IdReservationFlag && answer == 0) return 0;
  KOSQvxPowerIOUtilsPrivate::CreateIncidentError("CIO_Open_Index_Error");
  Trace("CHECK Cache Coherency FAIL !! ");
  return 1;
}

unsigned char KOSQvxPowerIOCachingBusinessLogic::IsCacheEmptyAtInit()
{
  std::lock_guard lock(_mutex);
  return _CacheEmptyAtInit ? 1 : 0;
}

long KOSQvxPowerIOCachingBusinessLogic::GetVaultSiteIdentifier(const KOSUnicodeString& iKey, int& oId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _VaultSitesHolder.GetVaultIdentifier(iKey, oId);
}

// Drops the running cache and starts a new one under a single hold of the lock, so no other locked
// call meets the state in between. The access check comes first, so a logic whose start failed is
// not reset.
void KOSQvxPowerIOCachingBusinessLogic::UQTResetPLMCache(const KOSUnicodeString& iPath)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return;
  _ReleaseEngine();
  _pAutoTransactionToInform = nullptr;
  _TransacCount = 0;
  _IdReservationFlag = _CacheEmptyAtInit = false;
  _PowerIOSiteId = -1;
  _CoherencyChecked = false;
  _VaultSitesHolder.UnregisterAll();
  _ReleaseCachingDirectory();
  KOSAsync::Trace::Flush();
  const KOSUnicodeString target = iPath.IsEmpty() ? KOSQvxCachingDirectory::GetStreamCachePath() : iPath;
  // No root is given, so the path only has to be absolute; it need not lie below the cache root.
  RemoveCacheTree(target.ConvertToUTF8(), std::string());
  Init();
}

long KOSQvxPowerIOCachingBusinessLogic::_OnPowerIOLockBytesModif(const KOSQvxResourceReference& iRef,
                                                                 KOSUuid& ioSessionId, unsigned char iCreation)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return iCreation == 1 ? _pCacheEngine->OnPowerIOLockByteCreation(iRef, ioSessionId)
                        : _pCacheEngine->OnPowerIOLockByteDeletion(iRef, ioSessionId);
}

// The engine counts through the pointer to _TransacCount. With an auto transaction waiting, the
// first start brings the count to 1, and OnStartTransaction then starts a nested one, bringing it
// to 2. It has removed itself by then, so the nested call informs nobody.
long KOSQvxPowerIOCachingBusinessLogic::StartTransaction()
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  const long result = _pCacheEngine->StartTransaction(&_TransacCount);
  if (result >= 0 && _pAutoTransactionToInform) _pAutoTransactionToInform->OnStartTransaction();
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::EndTransaction()
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->EndTransaction(&_TransacCount);
}

int KOSQvxPowerIOCachingBusinessLogic::GetTransactionCounter()
{
  std::lock_guard lock(_mutex);
  return _TransacCount;
}
