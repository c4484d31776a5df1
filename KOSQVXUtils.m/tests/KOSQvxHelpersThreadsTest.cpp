// The toolbox switches and the logger factory's tools pointer, reached from
// several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSEnv.h"
#include "KOSFunctionAddress.h"
#include "KOSIPLMNRCLoggerFactory.h"
#include "KOSQVXToolboxEnv.h"
#include "KOSQvxLoggerFakes.h"

namespace {

TEST(KOSQVXToolboxEnvThreads, ResetWhileOthersRead)
{
  // Set before any thread starts, so each rebuild by reset() finds "v" and no thread changes the
  // environment during the reads.
  KOSPutEnv("InternalOnly_DoNotUse_ForceIsLastVersion=v");
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const KOSQVXToolboxEnv& env = KOSQVXToolboxEnv::s();
        // Four threads of 500 rounds give 2000 only if neither flag is ever seen with another
        // value in the middle of a reset.
        if (env.GetConsistentDoubleFlag() == 1 && env.GetTypedListsFlag() == 1) ++seen;
        const KOSUnicodeString text = env.GetForceIsLastVersion();
        // Empty is accepted because the instance may have been built before the variable was set;
        // after the resets only "v" will do.
        EXPECT_TRUE(text.IsEmpty() || text == KOSUnicodeString("v"));
      }
    });
  threads.emplace_back([] {
    for (int i = 0; i < 500; ++i) KOSQVXToolboxEnv::reset();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.load(), 2000);
  EXPECT_EQ(KOSQVXToolboxEnv::s().GetForceIsLastVersion(), KOSUnicodeString("v"));
}

TEST(KOSIPLMNRCLoggerFactoryThreads, FirstLookupFromManyThreads)
{
  auto set = reinterpret_cast<void (*)(int, int, const char16_t*)>(
      KOSGetFunctionAddress("KOSPLMServicesItf", "KOSTestSetPLMAnswers"));
  // Stops here when the fixture library can't be reached, since the next step calls through this
  // pointer.
  ASSERT_NE(set, nullptr);
  set(1, 1, u"TST");
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads of 20 rounds give 160; one null logger leaves the total short.
      for (int i = 0; i < 20; ++i)
        if (KOSIPLMNRCLogger* logger = KOSIPLMNRCLoggerFactory::Create(KOSUnicodeString("Other"))) {
          ++made;
          logger->Release();
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 160);
}

}  // namespace
