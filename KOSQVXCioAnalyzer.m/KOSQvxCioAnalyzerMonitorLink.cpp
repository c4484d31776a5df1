#include "KOSQvxCioAnalyzerMonitorLink.h"

#include <mutex>

namespace {

std::mutex gMutex;
KOSQvxCioAnalyzerMonitor* gMonitor = nullptr;  // one reference; guarded by gMutex

}  // namespace

bool KOSQvxCioAnalyzerMonitorLink::IsDebugMonitorActive()
{
  std::lock_guard lock(gMutex);
  return gMonitor && (gMonitor->IsAKindOf("KOSNuxDebugToolCacheMonitor") || gMonitor->IsAKindOf("KOSQvxTSTMonitor"));
}

KOSQvxCioAnalyzerMonitor* KOSQvxCioAnalyzerMonitorLink::GetMonitor()
{
  std::lock_guard lock(gMutex);
  if (gMonitor) gMonitor->AddRef();
  return gMonitor;
}

void KOSQvxCioAnalyzerMonitorLink::Send(KOSQvxCioAnalyzerMonitor* iMonitor, const KOSUnicodeString& iFirstUrl,
                                        const KOSUnicodeString& iTime, const KOSUnicodeString& iAction,
                                        const KOSUnicodeString& iSecondUrl, const KOSUnicodeString& iLast)
{
  iMonitor->OnCacheAccess(iFirstUrl, iTime, iAction, iSecondUrl, iLast);
}

void KOSQvxCioAnalyzerMonitorLink::AttachPendingMonitor(KOSQvxCioAnalyzerMonitor* iMonitor)
{
  KOSQvxCioAnalyzerMonitor* old = nullptr;
  {
    std::lock_guard lock(gMutex);
    if (iMonitor) iMonitor->AddRef();
    old = gMonitor;
    gMonitor = iMonitor;
  }
  if (old) old->Release();
}
