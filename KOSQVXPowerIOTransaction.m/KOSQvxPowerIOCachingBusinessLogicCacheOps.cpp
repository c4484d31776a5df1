// The cache operations of the caching business logic: each runs the guarded
// frame of the logic (lock, access check, the engine) and some add their own
// steps.
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxPowerIOCache.h"
#include "KOSPLMCacheUtils.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCachingDirectory.h"
#include "KOSQvxCioTransferCtx.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxMetaDataCacheServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSQvxPowerIOLockBytes.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSQvxVVSURLConnectionHolder.h"
#include "KOSQvxVariables.h"
#include "HLMSysTrace.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

constexpr long kNotAccessible = E_ACCESSDENIED;
constexpr long kNoDiskSpace = KOSMakeHR(0x80030070u);
constexpr long kArchiveFull = KOSMakeHR(0x80044248u);
constexpr long kUnexpected = E_UNEXPECTED;
constexpr int kConnectionCreated = KOSIQvxCioNotifier::CachedConnectionCreated;
constexpr int kCachedInSL = KOSIQvxCioNotifier::CachedInSL;

KOSQvxResourceReference ReferenceOf(const KOSQvxCioUrlUsageCtx& iCtx)
{
  KOSVVSUrl url;
  int ws = 0;
  KOSUnicodeString lateType;
  iCtx.GetUrlToBeOpened(url, ws);
  iCtx.GetStreamDescriptorLateType(lateType);
  return KOSQvxResourceReference(url, ws, lateType);
}

// The notifier attached to iCtx's transaction (one reference), or null.
KOSIQvxCioNotifier* NotifierOf(const KOSQvxCioUrlUsageCtx& iCtx)
{
  KOSUuid uuid;
  KOSIQvxCioNotifier* notifier = nullptr;
  if (SUCCEEDED(iCtx.GetUuid(uuid))) KOSQvxCuteIOTransactionsManager::GetInstance().GetAttachedNotifier(uuid, notifier);
  return notifier;
}

// A null notifier wants nothing, so callers need no test of their own before they notify.
bool Wants(const KOSIQvxCioNotifier* iNotifier, int iBit)
{
  return iNotifier && (iNotifier->GetContextNotificationMode() & iBit) != 0;
}

// Names met during the walk are tested, but not the directory it starts from. GetStreamsSizeOnDisk
// relies on this to count one folder that lies below a skipped one.
bool Skipped(const std::string& iName) { return iName == "ConcurrentStreamCache" || iName == "#AW"; }

// Bytes under iDir, names to skip left out at every depth; links are sized,
// never followed.
unsigned long long SizeUnder(const std::filesystem::path& iDir)
{
  std::error_code ec;
  std::filesystem::directory_iterator entries(iDir, ec);
  // A directory that is missing or cannot be opened counts as 0 bytes instead of failing the sum,
  // so callers may name folders that do not exist.
  if (ec) return 0;
  unsigned long long total = 0;
  for (const auto& entry : entries) {
    if (Skipped(entry.path().filename().string())) continue;
    struct stat status {};
    // An entry can vanish between the listing and this call; it then adds nothing.
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    total += S_ISDIR(status.st_mode) ? SizeUnder(entry.path()) : static_cast<unsigned long long>(status.st_size);
  }
  return total;
}

}  // namespace

long KOSQvxPowerIOCachingBusinessLogic::DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                                                   const KOSPlxArray<KOSQvxResourceReference>& iTargets)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->DuplicateIndexedUrlInCache(iSources, iTargets);
}

long KOSQvxPowerIOCachingBusinessLogic::FindInCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCachedUrl,
                                                    unsigned char& oUnderTransfer) const
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->FindUrl(iRef, oCachedUrl, oUnderTransfer);
}

long KOSQvxPowerIOCachingBusinessLogic::FlushCache(unsigned char iSynchronous)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  KOSQvxMetaDataCacheServices::CleanPartial();
  return _pCacheEngine->FlushCache(iSynchronous);
}

long KOSQvxPowerIOCachingBusinessLogic::FlushCacheTransaction()
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->FlushCacheTransaction();
}

long KOSQvxPowerIOCachingBusinessLogic::GetCacheStats(unsigned long long& oFound, unsigned long long& oDownloaded,
                                                      unsigned long long& oCacheSize)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // std::uint64_t need not be unsigned long long (it is unsigned long on 64-bit Linux), so the
  // outputs may not bind to the engine's reference parameters; locals carry the values. The
  // outputs are zeroed before the call but stay untouched when access is refused.
  std::uint64_t found = 0, downloaded = 0, size = 0;
  oFound = oDownloaded = oCacheSize = 0;
  const long result = _pCacheEngine->GetCacheStats(found, downloaded, size);
  oFound = found;
  oDownloaded = downloaded;
  oCacheSize = size;
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, long long& oSize,
                                                            unsigned char& oByteExact) const
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // The same detour for the signed size. Only oSize gets a starting value; oByteExact is left to
  // the engine.
  std::int64_t size = 0;
  oSize = 0;
  const long result = _pCacheEngine->GetSizeOfStreamByte(iRef, size, oByteExact);
  oSize = size;
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef,
                                                             unsigned int& oSizeKB) const
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  oSizeKB = 0;
  return _pCacheEngine->GetSizeOfStreamKByte(iRef, oSizeKB);
}

void KOSQvxPowerIOCachingBusinessLogic::InhibitCleaner(unsigned char iInhibit)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return;
  _pCacheEngine->InhibitCleaner(iInhibit);
}

long KOSQvxPowerIOCachingBusinessLogic::IsLSIdReserved(KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->IsLSIdReserved(iId);
}

long KOSQvxPowerIOCachingBusinessLogic::IsUrlBelongingToCache(const KOSQvxResourceReference& iRef) const
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // The engine's yes becomes 0 and its no becomes 1, so the answer must not be read as a boolean;
  // refused access is neither of the two.
  return _pCacheEngine->isUrlBelongingToCache(iRef) ? 0 : 1;
}

long KOSQvxPowerIOCachingBusinessLogic::ReleaseDLId(KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->ReleaseDLId(iId);
}

long KOSQvxPowerIOCachingBusinessLogic::ReleaseLSId(KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // Detached before the release, because DetachLSId removes an id only while the engine still
  // calls it valid. The other way round it could stay in _LSIds and be passed to later commits.
  DetachLSId(iId);
  return _pCacheEngine->ReleaseLSId(iId, _CoherencyChecked);
}

long KOSQvxPowerIOCachingBusinessLogic::ReleaseUrlLSId(const KOSQvxResourceReference& iRef, KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->ReleaseUrlLSId(iRef, iId);
}

long KOSQvxPowerIOCachingBusinessLogic::RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->RemoveAnEntryFromSession(iRef);
}

long KOSQvxPowerIOCachingBusinessLogic::TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef,
                                                                const KOSVVSUrl& iUrl)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  return _pCacheEngine->TryToRemoveUrlFromCache(iRef, iUrl);
}

long KOSQvxPowerIOCachingBusinessLogic::CreateUrl(KOSQvxCioUrlUsageCtx& iCtx, KOSVVSUrl& oCachedUrl)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // The last argument is the one FindOrCreateUrl fills from iAsync: 1 here, but 0 in
  // FindOrCreateUrlAndConnection, whose caller writes the stream itself.
  return _pCacheEngine->CreateUrlIntoCache(ReferenceOf(iCtx), oCachedUrl, 1);
}

long KOSQvxPowerIOCachingBusinessLogic::CommitUrlEntry(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCachedUrl,
                                                       eLockType iLock)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // eLockLSIds passes the ids gathered by AddLSId and eLockDLIds those gathered by AddDLId.
  // Another value gives an empty list, so the entry is committed without lock ids.
  const KOSPlxArray<KOSUuid> ids = iLock == eLockLSIds ? _LSIds : iLock == eLockDLIds ? _DLIds : KOSPlxArray<KOSUuid>();
  return _pCacheEngine->CommitUrlEntryAndLock(iRef, iCachedUrl, ids);
}

long KOSQvxPowerIOCachingBusinessLogic::GetDLId(KOSUuid& oId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  const long result = _pCacheEngine->GetDLId(oId);
  // From here on CheckCacheCoherency answers 1 even if the engine finds nothing wrong, until
  // UQTResetPLMCache clears the flag. GetLSId does the same.
  if (result == 1) _IdReservationFlag = true;
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::GetLSId(KOSUuid& oId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  const long result = _pCacheEngine->GetLSId(oId);
  if (result == 1) _IdReservationFlag = true;
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::AddDLId(KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // Locate answers 0 for an id that is not in the list, so an id is not added twice. A null id is
  // passed over, and the call still answers 0.
  if (!iId.IsNull() && _DLIds.Locate(iId) == 0) _DLIds.Append(iId);
  return 0;
}

long KOSQvxPowerIOCachingBusinessLogic::DetachDLId(KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  _DLIds.RemoveValue(iId);
  return 0;
}

long KOSQvxPowerIOCachingBusinessLogic::AddLSId(KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  // Here 0 from the engine means valid. Another answer refuses the id with 1, whereas AddDLId
  // tests only for null.
  if (_pCacheEngine->IsAValidLsId(iId) != 0) return 1;
  if (_LSIds.Locate(iId) == 0) _LSIds.Append(iId);
  return 0;
}

long KOSQvxPowerIOCachingBusinessLogic::DetachLSId(KOSUuid& iId)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  if (_pCacheEngine->IsAValidLsId(iId) != 0) return 1;
  _LSIds.RemoveValue(iId);
  return 0;
}

KOSPlxArray<KOSUuid> KOSQvxPowerIOCachingBusinessLogic::GetAllLocalSaveLockIds()
{
  std::lock_guard lock(_mutex);
  // Returned by value, so the caller works on a copy taken under the lock. There is no access
  // check, so the list can be read after a shutdown too.
  return _LSIds;
}

KOSUnicodeString KOSQvxPowerIOCachingBusinessLogic::GetStreamCachePath()
{
  std::lock_guard lock(_mutex);
  // The directory is held from Init until _Shutdown, so an empty path tells that no cache is open;
  // the three queries below answer 0 in the same case.
  return _pCachingDirectory ? _pCachingDirectory->GetPath() : KOSUnicodeString();
}

unsigned char KOSQvxPowerIOCachingBusinessLogic::IsMainCache()
{
  std::lock_guard lock(_mutex);
  return _pCachingDirectory ? _pCachingDirectory->IsMainCache() : 0;
}

unsigned char KOSQvxPowerIOCachingBusinessLogic::IsSecondaryPersistentCache()
{
  std::lock_guard lock(_mutex);
  return _pCachingDirectory ? _pCachingDirectory->IsSecondaryPersistentCache() : 0;
}

unsigned char KOSQvxPowerIOCachingBusinessLogic::IsTransietCache()
{
  std::lock_guard lock(_mutex);
  return _pCachingDirectory ? _pCachingDirectory->IsTransientCache() : 0;
}

// Answers 0 when the stream is in the cache, 1 when an entry was made for it, or an error.
// oTransferCtx must come in null, or a context the caller already holds would be overwritten. It
// is allocated before the lookup, so the caller also receives it, and has to dispose of it, when
// the lookup or the creation fails.
long KOSQvxPowerIOCachingBusinessLogic::FindOrCreateUrl(KOSQvxCioUrlUsageCtx& iCtx, KOSQvxCioTransferCtx*& oTransferCtx,
                                                        unsigned char iAsync, unsigned char& oUnderTransfer)
{
  if (oTransferCtx) return E_FAIL;
  KOSPlxPerfProbe probe("FindOrCreateUrl");
  // One hold of the lock covers lookup and creation, so no other thread of this logic can add the
  // same entry in between.
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  const KOSQvxResourceReference reference = ReferenceOf(iCtx);
  oTransferCtx = new KOSQvxCioTransferCtx(&iCtx);
  KOSVVSUrl cachedUrl;
  const long found = _pCacheEngine->FindUrl(reference, cachedUrl, oUnderTransfer);
  // A failing lookup (a reference without identifier, an unreadable index)
  // is the caller's to handle, never the end of the process.
  if (found < 0) return found;
  if (found == 0) {
    oTransferCtx->SetRelativeUrlFoundInCache(cachedUrl);
    return 0;
  }
  const long created = _pCacheEngine->CreateUrlIntoCache(reference, cachedUrl, iAsync);
  if (created >= 0) {
    oTransferCtx->SetDestinationUrl(&cachedUrl);
    return 1;
  }
  // A full disk and a full archive each raise their own incident before the code is passed on. A
  // plain E_FAIL is logged and becomes E_UNEXPECTED, so it cannot be confused with the E_FAIL for
  // a non-null oTransferCtx.
  if (created == kNoDiskSpace) {
    KOSQvxPowerIOUtilsPrivate::CreateIncidentError("CIO_Cache_Space_Error");
    return kNoDiskSpace;
  }
  if (created == kArchiveFull) {
    KOSQvxPowerIOUtilsPrivate::CreateIncidentError("CIO_Archive_Space_Error");
    return kArchiveFull;
  }
  if (created == E_FAIL) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "POWERIOBL01", "CreateUrlIntoCache failed with an unexpected behavior");
    return kUnexpected;
  }
  // Any other failure: a stream without destination is no created stream.
  return created;
}

// Gives the context a writable connection to a cached URL. A reference with a URL is looked up,
// and one without gets a new URL from the temporary cache; an entry is created if none was found,
// and then the connection is opened.
long KOSQvxPowerIOCachingBusinessLogic::FindOrCreateUrlAndConnection(KOSQvxCioUrlUsageSavingCtx& iCtx,
                                                                     KOSVVSUrl& ioCachedUrl)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  {
    KOSQvxVVSURLConnectionHolder* holder = nullptr;
    iCtx.GetURLConnectionHolder(holder);
    KOSVVSURLConnection* held = nullptr;
    const bool holds = holder && SUCCEEDED(holder->GetConnection(held)) && held;
    if (holder) holder->Release();
    // A context that already has a connection needs nothing more; ioCachedUrl is not filled in
    // then.
    if (holds) return 0;
  }
  KOSQvxResourceReference copy = iCtx.GetSDRefToOpen();
  long result = 1;
  bool found = false;
  if (copy.GetVVSUrl().IsSet()) {
    unsigned char underTransfer = 0;
    if (_pCacheEngine->FindUrl(copy, ioCachedUrl, underTransfer) == 0) {
      result = 0;
      found = true;
    }
  } else {
    KOSVVSUrl newUrl;
    if (FAILED(CreateUrlInTemporaryCache(newUrl)))
      KOSFatalCheckFailed("SUCCEEDED(CreateUrlInTemporaryCache(NewUrl))", __FILE__, __LINE__);
    // The entry is made for the reference the context now carries, the one
    // its connection and its later commit name.
    copy = KOSQvxResourceReference(newUrl, copy.GetWMStamp(), copy.GetLateType());
    iCtx._SetReference(copy);
  }
  // The starting 1 never gets out: the engine's answer replaces it after a miss, and a good answer
  // is then replaced by that of the connection. A success therefore does not tell whether the
  // entry was found or new.
  if (!found) result = _pCacheEngine->CreateUrlIntoCache(copy, ioCachedUrl, 0);
  // The caller writes the stream through this connection.
  if (result >= 0) result = _CreateUrlConnection(iCtx, ioCachedUrl, true);
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::CreateUrlConnection(const KOSQvxCioUrlUsageCtx& iCtx,
                                                            const KOSVVSUrl& iCachedUrl)
{
  return _CreateUrlConnection(iCtx, iCachedUrl, false);
}

// Opens iCachedUrl, wraps its bytes and puts the wrapped connection into the context's holder. The
// notifier carries one reference, which has to be released on each return after it was fetched; it
// hears of the outcome only if its mode asks for CachedConnectionCreated.
long KOSQvxPowerIOCachingBusinessLogic::_CreateUrlConnection(const KOSQvxCioUrlUsageCtx& iCtx,
                                                             const KOSVVSUrl& iCachedUrl, bool iWritable)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  KOSIQvxCioNotifier* notifier = NotifierOf(iCtx);
  KOSVVSURLConnection connection;
  const int mode = iWritable ? 1 : 0;
  // The direct way through KOSVvsCacheUtil is taken only for the AW protocol, and only while
  // DoNotCallArchivesSessionDirectly is off. A mode of 1 asks for writing.
  long result =
      KOSQvxPowerIOEnv::GetProtocolName().Compare("AW") == 0 && !KOSQvxVariables::DoNotCallArchivesSessionDirectly()
          ? KOSVvsCacheUtil::OpenConnection(iCachedUrl, connection, mode)
          : KOSVVSUrlAndStreamManager::OpenConnection(iCachedUrl, connection, mode);
  if (FAILED(result)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Virtual Vault could not open a Connection to this Url");
    if (Wants(notifier, kConnectionCreated))
      notifier->CtxError(&iCtx, KOSIQvxCioNotifier::CachedConnectionCreated, static_cast<int>(result));
    if (notifier) notifier->Release();
    return result;
  }
  KOSILockBytes2* bytes = connection.GetILockBytes2();
  if (!bytes) KOSFatalCheckFailed("ILB", __FILE__, __LINE__);
  KOSQvxPowerIOLockBytes* wrapper = new KOSQvxPowerIOLockBytes(ReferenceOf(iCtx), bytes);
  const KOSVVSUrl sourceUrl = connection.GetUrl();
  if (!sourceUrl.IsSet()) KOSFatalCheckFailed("SUCCEEDED(connectionTmp.GetUrl(srcUrl))", __FILE__, __LINE__);
  auto* cached = new KOSQvxPowerIOURLCachedConnection(ReferenceOf(iCtx));
  cached->InitWith(sourceUrl, wrapper);
  // On success the holder has the connection and it must not be deleted here; if the holder
  // refuses it, it is still ours and is deleted below.
  result = iCtx.InitializeConnectionHolder(cached, true);
  if (FAILED(result)) {
    if (Wants(notifier, kConnectionCreated))
      notifier->CtxError(&iCtx, KOSIQvxCioNotifier::CachedConnectionCreated, static_cast<int>(result));
    delete cached;
  } else if (Wants(notifier, kConnectionCreated)) {
    notifier->CtxSuccessful(&iCtx, KOSIQvxCioNotifier::CachedConnectionCreated);
  }
  if (notifier) notifier->Release();
  // This method's references to wrapper and bytes end here, on success and failure alike. What the
  // connection needs afterwards must rest on references taken by the objects themselves.
  wrapper->Release();
  bytes->Release();
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::CreateUrlInTemporaryCache(KOSVVSUrl& oUrl) const
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  int site = -1;
  // Init registers this site as its last one, and a failure to find its directory closes the
  // logic, so the access check above also covers this lookup's precondition.
  _VaultSitesHolder.GetVaultIdentifier("TemporaryCache", site);
  return KOSVVSUrlAndStreamManager::CreateUrlForUrlInCache(site, KOSVVSUrl(), oUrl);
}

long KOSQvxPowerIOCachingBusinessLogic::InjectUrlIntoCacheAndReindex(KOSQvxCioUrlUsageCtx& iCtx,
                                                                     const KOSVVSUrl& iDataUrl,
                                                                     const KOSQvxResourceReference& iNewRef)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  KOSIQvxCioNotifier* notifier = NotifierOf(iCtx);
  const KOSUnicodeString protocol = iDataUrl.GetProtocol().GetString();
  // Data under a protocol other than PW or AW ends in a fatal check before the engine touches the
  // cache.
  if (!(protocol.Compare("PW") == 0 || protocol.Compare("AW") == 0))
    KOSFatalCheckFailed("iDataUrl.GetProtocol().Compare(\"PW\") == 2 || iDataUrl.GetProtocol().Compare(\"AW\") == 2",
                        __FILE__, __LINE__);
  const long result = _pCacheEngine->InjectUrlIntoCacheAndReindex(ReferenceOf(iCtx), iNewRef, iDataUrl);
  if (Wants(notifier, kCachedInSL)) {
    if (FAILED(result))
      notifier->CtxError(&iCtx, KOSIQvxCioNotifier::CachedInSL, static_cast<int>(result));
    else
      notifier->CtxSuccessful(&iCtx, KOSIQvxCioNotifier::CachedInSL);
  }
  if (notifier) notifier->Release();
  return result;
}

long KOSQvxPowerIOCachingBusinessLogic::Clean(unsigned long long& oCacheSize)
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  oCacheSize = 0;
  _pCacheEngine->Clean();
  std::uint64_t found = 0, downloaded = 0, size = 0;
  // Read after the cleaning, so oCacheSize is what is left and not what was removed.
  _pCacheEngine->GetCacheStats(found, downloaded, size);
  oCacheSize = size;
  KOSQvxMetaDataCacheServices::CleanAll();
  return 0;
}

// Without the concurrent engine this is a Clean whose size is dropped. With it, the engine clears
// the cache and may fail; the metadata cache is cleaned even then, before the error is returned.
long KOSQvxPowerIOCachingBusinessLogic::ClearWholeCache()
{
  std::lock_guard lock(_mutex);
  if (!_IsAccessible()) return kNotAccessible;
  const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace();
  if (trace) trace->Info(__FILE__, __LINE__, "KOSQvxPowerIOCachingBusinessLogic::ClearWholeCache");
  if (!_concurrent) {
    unsigned long long size = 0;
    const long cleaned = Clean(size);
    return cleaned == kNotAccessible ? kNotAccessible : 0;
  }
  // The size is computed only when there is a trace, since it walks the whole tree, here with
  // _mutex held.
  if (trace) trace->Info(__FILE__, __LINE__, "Streams size on disk before cache clear: %llu", GetStreamsSizeOnDisk());
  const long result = _pCacheEngine->ClearWholeCache();
  KOSQvxMetaDataCacheServices::CleanAll();
  if (FAILED(result)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache_Clear",
                     "Cache clear failed. Make sure a cache transaction is not running.");
    return result;
  }
  if (trace) trace->Info(__FILE__, __LINE__, "Streams size on disk after cache clear: %llu", GetStreamsSizeOnDisk());
  return 0;
}

unsigned long long KOSQvxPowerIOCachingBusinessLogic::GetStreamsSizeOnDisk()
{
  // The held handle's path, so that a shared cache (which has no locked
  // "Streams" handle) is measured too.
  std::string root;
  {
    // Only the path is read under the lock. The walk can be long and, unless the caller already
    // holds the mutex, does not keep other cache calls waiting.
    std::lock_guard lock(_mutex);
    if (_pCachingDirectory) root = _pCachingDirectory->GetPath().ConvertToUTF8();
  }
  if (root.empty()) return 0;
  const std::filesystem::path base(root);
  // SizeUnder skips ConcurrentStreamCache, so its FilesToRemove folder is added on its own. With
  // 100 bytes of streams, 60 directly in ConcurrentStreamCache and 40 in FilesToRemove, the answer
  // is 140.
  return SizeUnder(base) + SizeUnder(base / "ConcurrentStreamCache" / "FilesToRemove");
}
