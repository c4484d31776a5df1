// The cache-access analysers: inert without a debugging monitor, shared per
// session with one, the monitor's texts, the manager's life, and the trace
// lines of the development stage in a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "KOSQvxCacheAnalyzer.h"
#include "KOSQvxCacheSessionAnalyzer.h"
#include "KOSQvxCioStatCacheSnapshot.h"
#include "KOSQvxCuteIOAnalysersManager.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSSysTime.h"
#include "KOSTestCacheMonitor.h"
#include "KOSTestProbe.h"
#include "KOSVVSUrl.h"

namespace {

constexpr auto kSL = KOSQvxCioTypeOfCache_SelectiveLoading;
constexpr auto kXM = KOSQvxCioTypeOfCache_ExtendedMemory;
constexpr auto kPC = KOSQvxCioTypeOfCache_PersistentCache;
constexpr auto kVault = KOSQvxCioTypeOfCache_VaultCache;
// A value the analysers have no name for; its accesses are expected to read "Unknown".
const auto kThree = static_cast<KOSQvxCioTypeOfCache>(3);

KOSVVSUrl Url(const char* iText) { return KOSVVSUrl(KOSUnicodeString(iText)); }

// Every kind of access once, through iAnalyzer.
void AccessOnce(KOSQvxCacheAnalyzer& iAnalyzer)
{
  iAnalyzer.Hit(Url("PW:///a"), Url("AW:///c/a"), kPC);
  iAnalyzer.Injected(Url("PW:///a"), Url("VLT://s/a"), Url("AW:///c/a"), kPC, kXM, 10, 100);
  iAnalyzer.Missed(Url("PW:///b"), kSL);
  iAnalyzer.Removed(Url("VLT://s/a"), Url("AW:///c/a"), kVault);
  iAnalyzer.WriteCuteIoReport();
}

class KOSQvxCacheAnalyzerTest : public ::testing::Test {
 protected:
  // The time zone and the clock are both fixed, so the time text of an access can be compared
  // exactly. The 250000 beside the seconds does not show in that text.
  void SetUp() override
  {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const HLMSysTimeOfDay fixed{1772600767, 250000};  // 2026/03/04 05:06:07 UTC
    KOSSysSetFixedTimeOfDay(&fixed);
  }
  // The transactions manager outlives the test, so the monitor is detached here; otherwise the
  // next test would start with it attached.
  void TearDown() override
  {
    Attach(nullptr);
    KOSSysSetFixedTimeOfDay(nullptr);
  }
  // Attaches iMonitor in place of the one before; the test keeps its own
  // reference until the end.
  template <class Monitor>
  Monitor* Attach(Monitor* iMonitor)
  {
    KOSQvxCuteIOTransactionsManager& manager = KOSQvxCuteIOTransactionsManager::GetInstance();
    if (iMonitor)
      manager.SetMonitor(iMonitor);
    else
      manager.DestroyMonitor();
    // The previous monitor is released only after the manager has been given the new one or told
    // to drop the old. Until then the reference from its creation belongs to the fixture, which is
    // why a test can read monitor->accesses without a reference of its own.
    if (_monitor) _monitor->Release();
    _monitor = iMonitor;
    return iMonitor;
  }
  // A bare nullptr gives the template no type to deduce, so this overload names one and lands in
  // the DestroyMonitor branch.
  void Attach(std::nullptr_t) { Attach<KOSIQvxCuteIOMonitor>(nullptr); }

  KOSBaseUnknown* _monitor = nullptr;
};

// Three separate reasons for recording nothing: no monitor, a monitor that is not of the debugging
// kind, and a null session even though a debugging monitor is attached.
TEST_F(KOSQvxCacheAnalyzerTest, WithoutADebuggingMonitorEveryAnalyserIsInert)
{
  const struct {
    const char* name;
    KOSTestPlainMonitor* monitor;
    KOSUuid session;
  } cases[] = {
      {"no monitor", nullptr, KOSUuid()},
      {"a monitor of another kind", new KOSTestPlainMonitor, KOSUuid()},
      {"a null session", new KOSTestCacheMonitor, KOSUuid::Null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(c.monitor);
    KOSQvxCacheAnalyzer analyzer(c.session);
    AccessOnce(analyzer);
    const KOSQvxCioStatCacheSnapshot snapshot(c.session);
    EXPECT_EQ(0u, snapshot.GetNbHit() + snapshot.GetNbInjected() + snapshot.GetNbMissed() + snapshot.GetNbRemoved());
    EXPECT_EQ(0u, analyzer.GetNbHit() + analyzer.GetNbInjected() + analyzer.GetNbMissed() + analyzer.GetNbRemoved());
    // Values no access would produce, so the checks below show that a failing call leaves both
    // outputs alone.
    int elapsed = -7, size = -9;
    EXPECT_EQ(E_FAIL, snapshot.GetElapsedTimeAndStreamSizeFromInjectedAction(kPC, kXM, elapsed, size));
    EXPECT_EQ(E_FAIL, analyzer.GetElapsedTimeAndStreamSizeFromInjectedAction(kPC, kXM, elapsed, size));
    EXPECT_EQ(-7, elapsed);
    EXPECT_EQ(-9, size);
    if (c.monitor) {
      EXPECT_TRUE(c.monitor->accesses.empty());
    }
  }
}

TEST_F(KOSQvxCacheAnalyzerTest, AnalysersOfOneSessionShareItsCountsAndInjectionTotals)
{
  Attach(new KOSTestCacheMonitor);
  // The test relies on two default-made ids being different; equal ones would make the last check
  // below fail.
  const KOSUuid session, other;
  // Made before the first access on purpose: it must later report the same counts as a snapshot
  // made afterwards.
  const KOSQvxCioStatCacheSnapshot snapshot(session);
  {
    KOSQvxCacheAnalyzer first(session), second(session);
    first.Hit(Url("PW:///a"), Url("AW:///c/a"), kPC);
    EXPECT_EQ(1u, second.GetNbHit());
    // The totals add up per pair across both analysers: 10 + 5 = 15 for the time and 100 + 50 =
    // 150 for the size. The third injection has another pair, so it raises the injected count to 3
    // but leaves these totals alone.
    first.Injected(Url("PW:///a"), Url("VLT://s/a"), Url("AW:///c/a"), kPC, kXM, 10, 100);
    second.Injected(Url("PW:///b"), Url("VLT://s/b"), Url("AW:///c/b"), kPC, kXM, 5, 50);
    second.Injected(Url("PW:///b"), Url("VLT://s/b"), Url("AW:///c/b"), kVault, kPC, 1, 2);
    second.Missed(Url("PW:///z"), kSL);
    second.Removed(Url("VLT://s/b"), Url("AW:///c/b"), kPC);
    second.Removed(Url("VLT://s/a"), Url("AW:///c/a"), kPC);
  }
  // The session's counts outlive its analysers.
  const KOSQvxCioStatCacheSnapshot later(session);
  for (const KOSQvxCioStatCacheSnapshot* s : {&snapshot, &later}) {
    EXPECT_EQ(1u, s->GetNbHit());
    EXPECT_EQ(3u, s->GetNbInjected());
    EXPECT_EQ(1u, s->GetNbMissed());
    EXPECT_EQ(2u, s->GetNbRemoved());
    int elapsed = -7, size = -9;
    EXPECT_EQ(S_OK, s->GetElapsedTimeAndStreamSizeFromInjectedAction(kPC, kXM, elapsed, size));
    EXPECT_EQ(15, elapsed);
    EXPECT_EQ(150, size);
    // The pair the other way round has no record and leaves the outputs.
    elapsed = -7, size = -9;
    EXPECT_EQ(S_OK, s->GetElapsedTimeAndStreamSizeFromInjectedAction(kXM, kPC, elapsed, size));
    EXPECT_EQ(-7, elapsed);
    EXPECT_EQ(-9, size);
  }
  const KOSQvxCioStatCacheSnapshot elsewhere(other);
  EXPECT_EQ(0u, elsewhere.GetNbHit() + elsewhere.GetNbInjected() + elsewhere.GetNbMissed() + elsewhere.GetNbRemoved());
}

TEST_F(KOSQvxCacheAnalyzerTest, EachAccessGivesTheMonitorItsFiveTexts)
{
  auto* monitor = Attach(new KOSTestCacheMonitor);
  // The braces matter: with parentheses around KOSUuid() this would declare a function instead of
  // an analyser.
  KOSQvxCacheAnalyzer analyzer{KOSUuid()};
  AccessOnce(analyzer);
  analyzer.Missed(Url("PW:///b"), kThree);
  analyzer.Injected(Url("PW:///a"), Url("VLT://s/a"), Url("AW:///c/a"), kThree, KOSQvxCioTypeOfCache_LocalVault, 0, 0);
  const std::string t = "2026/03/04 05:06:07";
  // Each row holds first URL, time, action, second URL and last text. An injection puts the
  // searched URL first, the source second and the cached one last. A miss has just one URL and
  // repeats it, and "N/A" fills the last place for all but injections. The comparison also fixes
  // the order and the number of accesses: four from AccessOnce, then two more.
  const std::vector<KOSTestPlainMonitor::Access> expected = {
      {"PW:///a", t, "Found Url in Persistent Cache", "AW:///c/a", "N/A"},
      {"PW:///a", t, "Inject Url from Persistent Cache into eXtended Memory", "VLT://s/a", "AW:///c/a"},
      {"PW:///b", t, "Url not Found in Selective Loading", "PW:///b", "N/A"},
      {"VLT://s/a", t, "Remove Url in Neris Vault Cache", "AW:///c/a", "N/A"},
      {"PW:///b", t, "Url not Found in Unknown", "PW:///b", "N/A"},
      {"PW:///a", t, "Inject Url from Unknown into LocalVault", "VLT://s/a", "AW:///c/a"},
  };
  EXPECT_EQ(expected, monitor->accesses);
  EXPECT_STREQ("Upload Cache", KOSQvxCioTypeOfCacheName(KOSQvxCioTypeOfCache_UploadCache));
}

using KOSQvxCacheAnalyzerDeathTest = KOSQvxCacheAnalyzerTest;

// The manager's uses and tables, from a fresh start; true when all held.
bool ManagerLifeHolds()
{
  const KOSUuid session, other;
  KOSQvxCuteIOAnalysersManager *manager = nullptr, *again = nullptr;
  KOSQvxCuteIOAnalysersManager::GetCuteIOAnalysersManager(manager);
  KOSQvxCuteIOAnalysersManager::GetCuteIOAnalysersManager(again);
  KOSQvxCacheSessionAnalyzer *a = nullptr, *b = nullptr, *c = nullptr;
  bool right = manager == again && manager->GetCioCacheSessionAnalyser(session, a) == S_OK &&
               manager->GetCioCacheSessionAnalyser(session, b) == S_OK && a && a == b &&
               manager->GetCioCacheSessionAnalyser(other, c) == S_OK && c && c != a;
  manager->DestroyManager();
  again->DestroyManager();  // the last use: the table goes, the analysers stay
  // The pointer is still valid because analysers are kept in a list that is never freed. That also
  // means the new analyser cannot reuse this address, so b != a below is a sound check.
  a->Hit(Url("PW:///a"), Url("AW:///c/a"), kPC);
  KOSQvxCuteIOAnalysersManager::GetCuteIOAnalysersManager(manager);
  right = right && manager->GetCioCacheSessionAnalyser(session, b) == S_OK && b && b != a && a->GetNbHit() == 1 &&
          b->GetNbHit() == 0;
  manager->DestroyManager();
  return right;
}

// In a child of its own, so that no earlier analyser holds a use.
TEST_F(KOSQvxCacheAnalyzerDeathTest, TheManagerLivesWhileUsedAndItsAnalysersOutliveIt)
{
  // Needed because making a session analyser without a monitor stops the process.
  Attach(new KOSTestCacheMonitor);
  // The exit code carries the result out of the child: 0 when all held, 1 otherwise. _Exit ends it
  // without running static destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(ManagerLifeHolds() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// No monitor is attached here, so the constructor's check fails in the child. The manager was
// taken in the parent, whose use is given back at the end.
TEST_F(KOSQvxCacheAnalyzerDeathTest, AnAnalyserWithoutAMonitorStopsTheProcess)
{
  KOSQvxCuteIOAnalysersManager* manager = nullptr;
  KOSQvxCuteIOAnalysersManager::GetCuteIOAnalysersManager(manager);
  KOSQvxCacheSessionAnalyzer* analyser = nullptr;
  EXPECT_DEATH(manager->GetCioCacheSessionAnalyser(KOSUuid(), analyser), "Fatal check failed: \"_CioMonitor\"");
  manager->DestroyManager();
}

// The probe's accesses, as the development stage traces them.
std::string ExpectedTrace()
{
  std::string out =
      "CuteIO: Found URL in Persistent Cache Cache\n    URL searched: PW:///doc/find\n    URL cached:AW:///D1/D2/cached\n";
  for (int i = 0; i < 2; ++i)
    out += "CuteIO: Inject stream in  eXtended Memory Cache\n    URL to find: PW:///doc/find\n"
           "    URL source: VLT://site/doc/source\n    URL cached:AW:///D1/D2/cached\n";
  for (int i = 0; i < 3; ++i) out += "CuteIO: URL not found in Unknown Cache\n    URL searched: PW:///doc/find\n";
  for (int i = 0; i < 4; ++i)
    out += "CuteIO: Remove stream in  Upload Cache Cache\n    URL source: VLT://site/doc/source\n"
           "    URL cached:AW:///D1/D2/cached\n";
  // The four counts differ, so a swapped line would show: "Nb Cached Stream" carries the 2
  // injections and "Nb Searched stream" the 1 hit.
  return out +
         "***********************************\n"
         "* CuteIO: Report of Cached access *\n"
         "* Nb streams not found in cache: 3\n"
         "* Nb Cached Stream: 2\n"
         "* Nb Searched stream: 1\n"
         "* Nb Removed stream: 4\n"
         "***********************************\n";
}

// Output needs both switches: the stage set to 1 and the channel listed, alone or among others.
// With the stage at 0 even the channel "*" prints nothing.
TEST(KOSQvxCacheAnalyzerTrace, TheDevelopmentStageWritesEachAccessAndTheReportOnStdout)
{
  const struct {
    const char* stage;     // "KOS_DEVELOPMENT_STAGE", null: unset
    const char* channels;  // "KOS_TRACE_CHANNELS", null: unset
    std::string out;
  } cases[] = {
      {"1", "TraceQvxCuteIO", ExpectedTrace()},
      {"1", "OTHER,TraceQvxCuteIO", ExpectedTrace()},
      {nullptr, "TraceQvxCuteIO", ""},
      {"0", "*", ""},
      {"1", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage ? c.stage : "-") + " " + (c.channels ? c.channels : "-"));
    kostest::EnvChanges env;
    // An empty optional stands for an unset variable, so that settings of the surrounding shell do
    // not decide the case.
    env.emplace_back("KOS_DEVELOPMENT_STAGE", c.stage ? std::optional<std::string>(c.stage) : std::nullopt);
    env.emplace_back("KOS_TRACE_CHANNELS", c.channels ? std::optional<std::string>(c.channels) : std::nullopt);
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_cio_analyzer_probe"), {}, env);
    // The probe exits with 3 on a wrong count, so the cases that expect no output still prove that
    // counting works without the trace.
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(c.out, r.out);
  }
}

}  // namespace
