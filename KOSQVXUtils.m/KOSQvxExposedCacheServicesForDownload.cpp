/*
 * Runs each DLId operation inside its own automatic transaction, and returns E_FAIL without
 * calling it when the transaction is not held.
 */
#include "KOSQvxExposedCacheServicesForDownload.h"

#include "KOSHResult.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

long KOSQvxExposedCacheServicesForDownload::ReserveDLId(KOSUuid& oId)
{
  KOSQvxPowerIOAutoTransaction guard;
  // The guard is destroyed after the return value is computed, so the call completes before the
  // guard ends.
  return guard.Held() ? guard->GetDLId(oId) : E_FAIL;
}

long KOSQvxExposedCacheServicesForDownload::AddDLId(KOSUuid& iId)
{
  KOSQvxPowerIOAutoTransaction guard;
  return guard.Held() ? guard->AddDLId(iId) : E_FAIL;
}

long KOSQvxExposedCacheServicesForDownload::DetachDLId(KOSUuid& iId)
{
  KOSQvxPowerIOAutoTransaction guard;
  return guard.Held() ? guard->DetachDLId(iId) : E_FAIL;
}

long KOSQvxExposedCacheServicesForDownload::ReleaseDLId(KOSUuid& iId)
{
  KOSQvxPowerIOAutoTransaction guard;
  return guard.Held() ? guard->ReleaseDLId(iId) : E_FAIL;
}
