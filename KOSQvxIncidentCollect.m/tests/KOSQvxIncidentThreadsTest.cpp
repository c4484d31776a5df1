// The collector and the logged-error hook under threads.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "KOSQvxErrorExtensions.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxIncidentInhibitor.h"
#include "KOSQvxIncidentProbeRun.h"
#include "KOSQvxIncidentTestUtil.h"
#include "KOSTestTempDir.h"

using namespace kosincidenttest;

TEST(KOSQvxIncidentThreads, EightThreadsLoseNoIncidentAndGetUniqueTags)
{
  KOSIQvxIncidentCollector_var collector = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& cell : collector->GetCells()) cell->GetSource();
      collector->GetLastCell();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // One thread is inhibited throughout: the others are not.
      std::unique_ptr<KOSQvxIncidentInhibitor> inhibitor(t == 0 ? new KOSQvxIncidentInhibitor : nullptr);
      for (int i = 0; i < kEach; ++i) collector->AddIncident("K1", "C1", KOSErrorErrorType, "");
    });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  std::set<std::uint64_t> tags;
  int cells = 0;
  for (const auto& cell : collector->GetCells()) {
    ++cells;
    tags.insert(KOSQvxErrorExtensions::GetTag(*cell->GetError()));
  }
  EXPECT_EQ(cells, (kThreads - 1) * kEach);
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(cells));
  EXPECT_EQ(tags.count(0), 0u);
}

TEST(KOSQvxIncidentThreads, ErrorsLoggedOnThreadsKeepTheTraceWellFormed)
{
  kostest::TempDir tmp;
  const auto r = RunIncidentProbe({"start", "hookthreads", "stop"},
                                  {{"NUX_XML_TRACE", tmp.path()}, {"KOS_LOG_DIR", tmp.File("log")}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string dir = OnlySessionDir(tmp.path());
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(WellFormed(dir + "/NuxTrace.xml"));
  const std::string xml = kostest::ReadFile(dir + "/NuxTrace.xml");
  EXPECT_EQ(Count(xml, "Tag=\"KOSPlxLogError\""), 800);
  EXPECT_EQ(Count(xml, "Tag=\"Main\""), 200);
}
