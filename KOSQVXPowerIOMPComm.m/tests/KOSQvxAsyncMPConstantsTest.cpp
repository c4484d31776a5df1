#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncServices.h"
#include "KOSTestProbe.h"

TEST(KOSQvxAsyncMPConstants, TimeOutsFromTheEnvironment)
{
  const std::string probe = kostest::ProgramBeside("kosqvx_xmltrace_probe");
  EXPECT_EQ(kostest::RunProbe(probe, {"mp"}, {{"QVX_TIME_OUT", "1000"}}).out, "wait=1000 timeout=5000 long=10000\n");
  EXPECT_EQ(kostest::RunProbe(probe, {"mp"}, {{"QVX_TIME_OUT", std::nullopt}}).out,
            "wait=3000 timeout=15000 long=30000\n");
}

TEST(KOSQvxAsyncMPConstants, RacingFirstCallsMakeOneState)
{
  std::vector<KOSQvxAsyncMPConstants*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = KOSQvxAsyncMPConstants::GetAsyncMPConstants(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(KOSQvxAsyncServices::IsAsyncMaster());
}

TEST(KOSQvxAsyncMPConstants, HelperKindsWaitLonger)
{
  auto* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  const auto waiting = c->GetWaitingTime();
  c->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_PLMQL);
  EXPECT_FALSE(KOSQvxAsyncServices::IsAsyncMaster());
  EXPECT_EQ(c->GetTimeOutTime(), 10 * waiting);
  c->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_ZOLTA);
}
