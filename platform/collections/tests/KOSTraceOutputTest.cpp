/*
 * Checks trace channels, performance probes and the leak tracker from outside, by running a child
 * program and judging its exit status, trace file or standard output. The switches are environment
 * variables, so a separate process per case lets each start with its own settings.
 */
#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "HLMSysTrace.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// Runs the child with iMode; the switches of this file are unset unless
// iEnv sets them. Returns the exit status (-1 when it did not exit).
int RunChild(const std::string& iMode, kostest::EnvChanges iEnv, std::string* oOut = nullptr)
{
  kostest::EnvChanges env = {{"KOS_TRACE_CHANNELS", std::nullopt},
                             {"KOS_TRACE_FILE", std::nullopt},
                             {"KOS_PERF_PROBES", std::nullopt}};
  // The caller's entries follow the unset defaults, so they have to win where a name occurs twice.
  env.insert(env.end(), iEnv.begin(), iEnv.end());
  const kostest::ProbeResult r = kostest::RunProbe(kostest::ProgramBeside("kos_trace_child"), {iMode}, env);
  if (oOut) *oOut = r.out;
  return r.exited ? r.exitCode : -1;
}

std::vector<std::string> Lines(const std::string& iText)
{
  std::vector<std::string> out;
  std::istringstream in(iText);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(HLMSysTrace, LinesFromFourThreadsArriveWhole)
{
  kostest::TempDir dir;
  const std::string file = dir.File("trace.txt");
  ASSERT_EQ(RunChild("channels", {{"KOS_TRACE_CHANNELS", "OTHER, TESTCH"}, {"KOS_TRACE_FILE", file}}), 0);
  std::map<int, int> perThread;
  const std::vector<std::string> lines = Lines(kostest::ReadFile(file));
  for (const std::string& line : lines) {
    char severity = 0;
    int fileLine = -1, thread = -1, i = -1, used = 0;
    // %n stores the number of characters consumed and does not count as a conversion, so a full
    // match gives 4 although five values are filled.
    ASSERT_EQ(std::sscanf(line.c_str(), "TESTCH [%c] file.cpp(%d): thread %d line %d %n", &severity, &fileLine,
                          &thread, &i, &used),
              4)
        << line;
    const std::string tail = line.substr(static_cast<std::size_t>(used));
    // The child picks the severity by i % 3, so i = 4 must show W and a tail of 22 times y.
    EXPECT_EQ(severity, "EWI"[i % 3]) << line;
    EXPECT_EQ(tail, i % 3 == 0 ? std::string(30, 'x') : i % 3 == 1 ? std::string(22, 'y') : "z") << line;
    // Both numbers come from the same thread index, so a difference means that two lines were
    // mixed.
    EXPECT_EQ(fileLine, thread) << line;
    ++perThread[thread];
  }
  EXPECT_EQ(lines.size(), 2000u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(perThread[t], 500);
}

// "SOMETHING TESTCHX" contains TESTCH as the start of a longer name, so names have to match whole.
TEST(HLMSysTrace, ChannelOffGivesNull)
{
  // The child exits 4 when TESTCH gives no handle.
  EXPECT_EQ(RunChild("channels", {{"KOS_TRACE_CHANNELS", "SOMETHING TESTCHX"}}), 4);
  EXPECT_EQ(RunChild("channels", {}), 4);
  // In this process no channel was switched on.
  EXPECT_EQ(HLMSysTraceCreate__("TESTCH"), nullptr);
  EXPECT_EQ(HLMSysTraceCreate__(nullptr), nullptr);
}

TEST(KOSPlxPerfProbe, WritesOnlyWhenOn)
{
  struct Row {
    std::string value;
    bool writes;
  };
  // Values that are not recognised, such as "maybe", count as off, like an empty one.
  const Row rows[] = {{"1", true}, {"On", true}, {"0", false}, {"", false}, {"maybe", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    kostest::TempDir dir;
    const std::string file = dir.File("trace.txt");
    ASSERT_EQ(RunChild("probes", {{"KOS_PERF_PROBES", row.value}, {"KOS_TRACE_FILE", file}}), 0);
    const std::vector<std::string> lines = Lines(kostest::ReadFile(file));
    if (!row.writes) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "PerfProbe long __cdecl KOSTest::Work(void) [tagA] ";
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const std::string rest = lines[0].substr(head.size());
    // At least one digit and the three characters of " us".
    ASSERT_GE(rest.size(), 4u);
    EXPECT_EQ(rest.substr(rest.size() - 3), " us");
    // The first character that is no digit must be the space of the unit: for "12 us" that is
    // index 2, which is 5 - 3.
    EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - 3) << lines[0];
  }
}

TEST(KOSPlxMlkTracker, PrintsEachCounterThroughItsCallback)
{
  std::string out;
  ASSERT_EQ(RunChild("tracker", {}, &out), 0);
  // The second line comes from the counter without a callback, and a count of 0 is printed too.
  EXPECT_EQ(out, "Quorvex KOSWidget 3\nOther KOSGadget 0\n");
}

}  // namespace
