/*
 * Connects the analysers to the transactions manager: one call asks whether a debugging monitor is
 * attached, another fetches the monitor and a third passes on the five texts of an access. Nothing
 * is kept between calls, so a monitor changed meanwhile is seen by the next lookup.
 */
#include "KOSQvxCioAnalyzerMonitorLink.h"

#include "KOSFatalCheck.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCuteIOTransactionsManager.h"

bool KOSQvxCioAnalyzerMonitorLink::IsDebugMonitorActive()
{
  return KOSQvxCacheServices::IsCacheToolDebugMonitorActive() == 1;
}

KOSIQvxCuteIOMonitor* KOSQvxCioAnalyzerMonitorLink::GetMonitor()
{
  KOSQvxCuteIOTransactionsManager* pTransactionManager = nullptr;
  KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(pTransactionManager);
  KOS_FATAL_CHECK(pTransactionManager);
  KOSIQvxCuteIOMonitor* monitor = nullptr;
  // A failed lookup gives the caller null and is not fatal here.
  if (FAILED(pTransactionManager->GetMonitor(monitor))) return nullptr;
  return monitor;
}

void KOSQvxCioAnalyzerMonitorLink::Send(KOSIQvxCuteIOMonitor* iMonitor, const KOSUnicodeString& iFirstUrl,
                                        const KOSUnicodeString& iTime, const KOSUnicodeString& iAction,
                                        const KOSUnicodeString& iSecondUrl, const KOSUnicodeString& iLast)
{
  iMonitor->OnCacheAccess(iFirstUrl, iTime, iAction, iSecondUrl, iLast);
}
