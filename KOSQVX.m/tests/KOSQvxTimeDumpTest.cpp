/*
 * Checks the times that a KOSQvxTimeDump writes when it ends and the timer it holds meanwhile. Two
 * tests run a "timedump" step in a child through RunDump and match the shape of the line with
 * IsTimesLine, since the numbers vary. The third creates dumps in the test process itself, where
 * live timers can be counted before and after.
 */
#include "KOSQvxTimeDump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KOSQvxProbeRun.h"
#include "KOSSysTime.h"
#include "KOSTestProbe.h"

namespace {

// These three variables are not in the list RunSwitchesProbe clears, so they are removed here,
// ahead of the caller's own settings.
kosqvxtest::ProbeRun RunDump(const std::string& iName, const kostest::EnvChanges& iEnv)
{
  kostest::EnvChanges env{{"JOVQ_REPLAY", std::nullopt}, {"QVX_MP_TRACE", std::nullopt},
                          {"QVX_ASYNC_MIKOS_MASK", std::nullopt}};
  env.insert(env.end(), iEnv.begin(), iEnv.end());
  return kosqvxtest::RunSwitchesProbe({"timedump=" + iName}, env, kostest::ProgramBeside("kosqvx_objects_probe"));
}

// "<prefix><n> ms; CPU = <m>ms" with whole numbers n and m.
bool IsTimesLine(const std::string& iLine, const std::string& iPrefix)
{
  if (iLine.compare(0, iPrefix.size(), iPrefix) != 0) return false;
  const std::string rest = iLine.substr(iPrefix.size());
  const auto middle = rest.find(" ms; CPU = ");
  // For "12 ms; CPU = 3ms" middle is 2 and the separator is 11 long, so cpu starts at 13 and has
  // 16 - 2 - 13 = 1 character. The size test keeps that subtraction from wrapping below zero.
  if (middle == std::string::npos || middle == 0 || rest.size() < middle + 13) return false;
  const std::string elapsed = rest.substr(0, middle);
  const std::string cpu = rest.substr(middle + 11, rest.size() - middle - 13);
  return rest.compare(rest.size() - 2, 2, "ms") == 0 && !cpu.empty() &&
         elapsed.find_first_not_of("0123456789") == std::string::npos &&
         cpu.find_first_not_of("0123456789") == std::string::npos;
}

TEST(KOSQvxTimeDump, TheEndWritesALevel513MonitorLine)
{
  const auto run = RunDump("Load", {{"QVX_MP_TRACE", "S"}});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  ASSERT_EQ(run.answers.size(), 1u) << run.result.out;
  const std::string& line = run.answers[0];
  // After the two-character direction.
  EXPECT_EQ(line.find("[MP Async - Dev_System ; "), 2u) << line;
  const auto message = line.find("; P: NONE] : ");
  // The 13 added below is the length of the text searched for, so the message starts right after
  // it.
  ASSERT_NE(message, std::string::npos) << line;
  EXPECT_TRUE(IsTimesLine(line.substr(message + 13), "PCS ASYNC Load ; Time = ")) << line;
}

TEST(KOSQvxTimeDump, QueryReplaysAlsoGetTheTimesOnTheStandardOutput)
{
  struct Case {
    const char* name;
    bool replay;
    bool printed;
  };
  // Printing needs both a replay and a query name: the last two rows each lack one of them.
  const Case cases[] = {
      {"Run PLMQL query", true, true},
      {"JOVQ step", true, true},
      {"Plain step", true, false},
      {"Run PLMQL query", false, false},
  };
  for (const Case& c : cases) {
    kostest::EnvChanges env;
    if (c.replay) env.emplace_back("JOVQ_REPLAY", "1");
    const auto run = RunDump(c.name, env);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
    if (!c.printed) {
      EXPECT_EQ(run.result.out, "") << c.name;
      continue;
    }
    const std::string& out = run.result.out;
    // Reads the raw output because splitting into answers would lose the line ends. The size test
    // comes first so that cutting one character off both ends is valid.
    ASSERT_TRUE(out.size() > 2 && out.front() == '\n' && out.back() == '\n') << c.name << ": [" << out << "]";
    const std::string line = out.substr(1, out.size() - 2);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "exactly two lines: [" << out << "]";
    EXPECT_TRUE(IsTimesLine(line, std::string("PCS_ASYNC ") + c.name + " ; Time = ")) << line;
  }
}

TEST(KOSQvxTimeDump, EachDumpFreesItsTimer)
{
  const std::size_t before = KOSCountLiveTimes();
  // The dump is destroyed at the end of each pass, so a timer that was not freed would show up 200
  // times in the count.
  for (int i = 0; i < 200; ++i) KOSQvxTimeDump dump("step");
  EXPECT_EQ(KOSCountLiveTimes(), before);

  KOSQvxTimeDump dump("wait");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The bound lies below the 30 ms slept, which leaves room for rounding in the clock.
  EXPECT_GE(dump.GetElapsedTime(), 25u);
  // This dump is still in scope and holds one timer.
  EXPECT_EQ(KOSCountLiveTimes(), before + 1);
}

}  // namespace
