/*
 * Manages the identifiers that local saves hold in the cache and reports which kind of cache is in
 * use. Each identifier operation opens its own KOSQvxPowerIOAutoTransaction, answers E_FAIL when
 * that is not held, and otherwise forwards to the cache logic through the guard. Adding an
 * identifier also records it as the file locker's context, and releasing it uses that same
 * identifier to unlock the local files. The two state checks use the engine directly, without a
 * transaction.
 */
#include "KOSQvxExposedCacheServicesForLocalSave.h"

#include <cstdio>
#include <string>

#include "KOSHResult.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSVVSEnv.h"
#include "KOSVVSLocalFileLocker.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// The error log's records keep the lines their texts have always had.
constexpr const char* kSource = "KOSQvxExposedCacheServicesForLocalSave";
constexpr int kStreamFailedLine = 130;
constexpr int kUnlockFailedLine = 133;

void LogUnlockRecord(int iLine, const char* iText, const KOSUuid& iId)
{
  KOSPlx::LogError(2, kSource, iLine, "QVSULOCK01", [&] { return std::string(iText) + iId.ToString(); });
}

// Tests the process kind first: outside the master, making the logic would
// end the process in its start-up.
long Check(KOSQvxExposedCacheServicesForLocalSave::Instanciation& oState)
{
  using Services = KOSQvxExposedCacheServicesForLocalSave;
  if (!KOSQvxAsyncServices::IsAsyncMaster()) return E_FAIL;
  KOSQvxPowerIOCachingBusinessLogic* logic = KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine();
  if (!logic) return E_FAIL;
  // oState is written only once an engine was obtained, so after E_FAIL the caller's value is
  // unchanged. A main cache counts as rebuilt only when IsCacheEmptyAtInit() answers exactly 1.
  if (!logic->IsMainCache())
    oState = Services::FallbackCache;
  else
    oState = logic->IsCacheEmptyAtInit() == 1 ? Services::MainCacheRebuilt : Services::MainCache;
  return S_OK;
}

}  // namespace

long KOSQvxExposedCacheServicesForLocalSave::ReserveLsId(KOSUuid& oId)
{
  // The guard lives until the return expression has been evaluated, so the forwarded call runs
  // inside the transaction.
  KOSQvxPowerIOAutoTransaction guard;
  return guard.Held() ? guard->GetLSId(oId) : E_FAIL;
}

long KOSQvxExposedCacheServicesForLocalSave::AddLSId(KOSUuid& iId)
{
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return E_FAIL;
  const long result = guard->AddLSId(iId);
  // An identifier the cache does not know (1) still names the image's context.
  if (result >= 0) KOSVVSLocalFileLocker::RecordLockingContext(iId);
  return result;
}

long KOSQvxExposedCacheServicesForLocalSave::DetachLSId(KOSUuid& iId)
{
  KOSQvxPowerIOAutoTransaction guard;
  return guard.Held() ? guard->DetachLSId(iId) : E_FAIL;
}

long KOSQvxExposedCacheServicesForLocalSave::IsLsIdBelongs(KOSUuid& iId)
{
  KOSQvxPowerIOAutoTransaction guard;
  return guard.Held() ? guard->IsLSIdReserved(iId) : E_FAIL;
}

// The cache gives up the identifier first, and a failure there leaves the file locks untouched. A
// failure in a later step does not put the identifier back.
long KOSQvxExposedCacheServicesForLocalSave::ReleaseLSId(KOSUuid& iId)
{
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return E_FAIL;
  long hr = guard->ReleaseLSId(iId);
  if (FAILED(hr)) return hr;
  KOSUnicodeString managed;
  hr = KOSVVSFileDescriptionServices::RetrieveManagedDirectory(managed);
  if (FAILED(hr)) {
    // Cut to 32 bits so that the comparison with the unsigned codes holds whatever the width or
    // sign of long. With no managed directory these three codes mean there are no files to unlock,
    // and 1 is a success code distinct from S_OK.
    const auto code = static_cast<std::uint32_t>(hr);
    if ((code == 0x80040A46u || code == 0x80040A47u || code == 0x80040A48u) && managed.IsEmpty()) return 1;
    return hr;
  }
  KOSVVSLocalFileLocker locker;
  KOSVVSLocalFileLocker::Errors errors;
  if (KOSVVSEnv::env().IsDebugActivated())
    std::fprintf(stderr, "  LocalSave requesting FDs unlock for image UUid %s\n ", iId.ToString().c_str());
  hr = locker.UnlockLocalFilesFromContext(iId, errors);
  // Passed on before hr is tested, so single errors reach the collector even when the unlock as a
  // whole succeeded.
  if (errors.Size() > 0) {
    KOSIQvxIncidentCollector_var collector = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
    for (const KOSPlxSR<KOSError>& error : errors)
      if (collector) collector->CollectError(error.get(), KOSUnicodeString());
  }
  if (FAILED(hr)) {
    LogUnlockRecord(kUnlockFailedLine, "failed to unlock local storages from image", iId);
    return hr;
  }
  hr = locker.StreamToLockFile(1);
  if (FAILED(hr)) LogUnlockRecord(kStreamFailedLine, "failed to stream local storage unlocks from image", iId);
  return hr;
}

// Releases each context's reference under each lock identifier: 2 contexts and 3 identifiers make
// 6 calls. The first failure ends the work before the flush, while an empty list goes straight to
// it. Positions in iCtxs start at 1.
long KOSQvxExposedCacheServicesForLocalSave::ReleaseUrlLSId(KOSPlxList<KOSQvxCioUrlUsageSavingCtx>& iCtxs)
{
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return E_FAIL;
  KOSPlxArray<KOSUuid> ids = guard->GetAllLocalSaveLockIds();
  for (int c = 1; c <= iCtxs.Size(); ++c) {
    const KOSQvxCioUrlUsageSavingCtx* ctx = iCtxs.Get(c);
    if (!ctx) return E_FAIL;
    for (KOSUuid& id : ids)
      if (FAILED(guard->ReleaseUrlLSId(ctx->GetSDRefToOpen(), id))) return E_FAIL;
  }
  return guard->FlushCache(0);
}

long KOSQvxExposedCacheServicesForLocalSave::CheckPowerIO(Instanciation& oState) { return Check(oState); }

long KOSQvxExposedCacheServicesForLocalSave::FullCheckPowerIO(Instanciation& oState) { return Check(oState); }
