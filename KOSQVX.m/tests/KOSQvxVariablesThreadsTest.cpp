// Switches asked for the first time by several threads at once, while the
// helper-process flags change: one answer for all, and no data race.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KOSQvxVariables.h"

namespace {

TEST(KOSQvxVariablesThreads, FirstCallsRace)
{
  constexpr int kThreads = 8;
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &answers] {
      using V = KOSQvxVariables;
      std::string& a = answers[t];
      for (int i = 0; i < 200; ++i) {
        V::CheckProviderSupportedForMP(t % 2 ? "PLM1" : "plm1", true);
        if (t == 0 && i == 100) V::DisableAsyncTasks();
        if (t == 1) V::SuspendAsyncTasks();
        V::CheckAsyncTasksAreAuthorizedForMP(false);
        V::CheckAsyncVVSIsAuthorizedForMP();
        V::LaunchRemoteProcessesOnStartUp();
      }
      a += std::to_string(V::CheckZOLTAExe()) + std::to_string(V::isUQTReplay()) +
           std::to_string(V::ReplayWithDepartmentConfiguration()) +
           std::to_string(V::CheckAsyncTasksAreAuthorizedForJOVQ(true)) + std::to_string(V::ActivatePerfoTrace()) +
           std::to_string(V::IsAsyncPlatformNotifiersOnIdle()) + std::to_string(QvxUseNewG7WycContainer());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), 1u);
  // Disabled for good, whatever the provider flag says now.
  EXPECT_EQ(KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true), S_OK);
  EXPECT_FALSE(KOSQvxVariables::CheckAsyncTasksAreAuthorizedForMP(true));
}

}  // namespace
