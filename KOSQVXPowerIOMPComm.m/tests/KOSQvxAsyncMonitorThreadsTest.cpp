/*
 * Launches a probe program in a process of its own with NUX_XML_TRACE pointing at a temporary
 * directory, then judges the run by its exit status, its printed lines and the trace files left
 * behind. The first test maps the thread ids printed on the output to the ids in file names and
 * line fields. The second lets eight first traces race and expects a single monitor. Both tests
 * also fail if a ThreadSanitizer report shows up in the error output.
 */
#include <gtest/gtest.h>

// GCC 12 warns inside <regex> at -O2 (a false positive in std::function).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <string>

#include "KOSQvxMonitorProbeRun.h"

namespace {

TEST(KOSQvxAsyncMonitorThreads, HelperEventsFillOneFilePerThread)
{
  kostest::TempDir base;
  const auto r = kosmontest::RunProbe({"getpid", "events:4:1000:VVS Async", "event:VVS Async",
                                       "thread:event:Lib Async", "atexit"},
                                      {{"NUX_XML_TRACE", base.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;

  std::string pid;
  std::map<std::string, std::string> shownAs;  // thread id -> id its lines print
  for (const auto& line : kosmontest::Lines(r.out)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("pid=(\\d+)"))) pid = m[1];
    // The alias part is optional: "thread=12 alias=7" stores 12 -> 7, while plain "thread=12"
    // stores 12 -> 12.
    if (std::regex_match(line, m, std::regex("thread=(\\d+)( alias=(\\d+))?")))
      shownAs[m[1]] = m[3].matched ? m[3].str() : m[1].str();
  }
  ASSERT_EQ(shownAs.size(), 4u) << r.out;
  EXPECT_NE(r.out.find("atexit traces_open=0 monitor=0\n"), std::string::npos) << r.out;

  const auto files = kosmontest::Entries(base.path(), "Session_NUX_", ".traces");
  ASSERT_EQ(files.size(), 4u);
  // The probe's pid is part of the pattern, so a file of another process would not match; the one
  // captured group is the thread id.
  const std::regex name("Session_NUX_\\d\\d-\\d\\d-\\d\\d_h\\d\\dm\\d\\ds\\d\\d_ZOLTA_" + pid + "_AT_(\\d+)\\.traces");
  std::set<std::string> seen;
  const std::regex clock("\\d\\d:\\d\\d:\\d\\d");
  for (const auto& file : files) {
    std::smatch m;
    const std::string leaf = std::filesystem::path(file).filename().string();
    ASSERT_TRUE(std::regex_match(leaf, m, name)) << leaf;
    const std::string tid = m[1];
    ASSERT_EQ(shownAs.count(tid), 1u) << leaf;
    seen.insert(tid);
    const auto lines = kosmontest::Lines(kostest::ReadFile(file));
    ASSERT_EQ(lines.size(), 1000u) << leaf;
    for (int i = 0; i < 1000; ++i) {
      const auto f = kosmontest::SepFields(lines[i]);
      ASSERT_EQ(f.size(), 13u) << lines[i];
      const std::string n = std::to_string(i);
      // Fields 3 and 6 differ from run to run, so they are copied from the line itself; field 6 is
      // matched against the clock pattern afterwards.
      const std::vector<std::string> expected{n,     "513", "QVS", f[3], "MT Async", n, f[6], "Info",
                                              "VVS Async: line " + n, shownAs[tid], pid, "0",
                                              i == 0 ? "" : "NO_FILE"};
      ASSERT_EQ(f, expected) << leaf;
      ASSERT_TRUE(std::regex_match(f[6], clock)) << f[6];
    }
  }
  // Two files carrying the same thread id would leave fewer than four entries here.
  EXPECT_EQ(seen.size(), 4u);

  const auto nodes = kosmontest::SessionNodes(base.path());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["Info"], "VVS Async: 422.5txt5000000000true");
  EXPECT_EQ(nodes[1]["Info"], "Lib Async: from a thread");
}

TEST(KOSQvxAsyncMonitorThreads, RacingFirstTracesMakeOneMonitor)
{
  kostest::TempDir base;
  const auto r = kosmontest::RunProbe({"race:8", "exists", "atexit"}, {{"NUX_XML_TRACE", base.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "monitor=1\natexit traces_open=0 monitor=0\n");
  EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
  // One file holding all eight nodes shows that the racing threads shared one monitor.
  EXPECT_EQ(kosmontest::Entries(base.path(), "Session_NUX_").size(), 1u);
  EXPECT_EQ(kosmontest::SessionNodes(base.path()).size(), 8u);
}

}  // namespace
