// Child program of the analysers' tests: one session's accesses with a
// debugging monitor attached (1 hit, 2 injections, 3 misses, 4 removals),
// then the report. It prints nothing itself; it exits 3 when a count is wrong.
#include "KOSQvxCacheAnalyzer.h"
#include "KOSQvxCioStatCacheSnapshot.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSTestCacheMonitor.h"
#include "KOSVVSUrl.h"

int main()
{
  auto* monitor = new KOSTestCacheMonitor;
  KOSQvxCuteIOTransactionsManager::GetInstance().SetMonitor(monitor);
  monitor->Release();
  const KOSUuid session("0f1e2d3c-4b5a-4978-8877-665544332211");
  const KOSVVSUrl find(KOSUnicodeString("PW:///doc/find")), source(KOSUnicodeString("VLT://site/doc/source")),
      cached(KOSUnicodeString("AW:///D1/D2/cached"));
  {
    KOSQvxCacheAnalyzer analyzer(session);
    analyzer.Hit(find, cached, KOSQvxCioTypeOfCache_PersistentCache);
    for (int i = 0; i < 2; ++i)
      analyzer.Injected(find, source, cached, KOSQvxCioTypeOfCache_VaultCache, KOSQvxCioTypeOfCache_ExtendedMemory, 1,
                        2);
    for (int i = 0; i < 3; ++i) analyzer.Missed(find, static_cast<KOSQvxCioTypeOfCache>(3));
    for (int i = 0; i < 4; ++i) analyzer.Removed(source, cached, KOSQvxCioTypeOfCache_UploadCache);
  }
  const KOSQvxCioStatCacheSnapshot snapshot(session);
  snapshot.WriteCuteIoReport();
  const bool right = snapshot.GetNbHit() == 1 && snapshot.GetNbInjected() == 2 && snapshot.GetNbMissed() == 3 &&
                     snapshot.GetNbRemoved() == 4;
  KOSQvxCuteIOTransactionsManager::GetInstance().DestroyMonitor();
  return right ? 0 : 3;
}
