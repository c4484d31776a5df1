#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HLMSysTrace.h"
#include "KOSTestTempDir.h"

extern char** environ;

namespace {

std::string ChildPath()
{
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + "kos_trace_child";
}

// Runs the child with iMode and extra environment entries; its standard
// output goes to iStdout. Returns the exit status.
int RunChild(const std::string& iMode, const std::vector<std::string>& iEnv, const std::string& iStdout)
{
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("KOS_TRACE", 0) == 0 || entry.rfind("KOS_PERF", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), iEnv.begin(), iEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = ChildPath(), mode = iMode;
  char* argv[] = {path.data(), mode.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, iStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  ASSERT_EQ(RunChild("channels", {"KOS_TRACE_CHANNELS=OTHER, TESTCH", "KOS_TRACE_FILE=" + file}, dir.File("out")), 0);
  std::map<int, int> perThread;
  const std::vector<std::string> lines = Lines(kostest::ReadFile(file));
  for (const std::string& line : lines) {
    char severity = 0;
    int fileLine = -1, thread = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "TESTCH [%c] file.cpp(%d): thread %d line %d %n", &severity, &fileLine,
                          &thread, &i, &used),
              4)
        << line;
    const std::string tail = line.substr(static_cast<std::size_t>(used));
    EXPECT_EQ(severity, "EWI"[i % 3]) << line;
    EXPECT_EQ(tail, i % 3 == 0 ? std::string(30, 'x') : i % 3 == 1 ? std::string(22, 'y') : "z") << line;
    EXPECT_EQ(fileLine, thread) << line;
    ++perThread[thread];
  }
  EXPECT_EQ(lines.size(), 2000u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(perThread[t], 500);
}

TEST(HLMSysTrace, ChannelOffGivesNull)
{
  kostest::TempDir dir;
  // The child exits 4 when TESTCH gives no handle.
  EXPECT_EQ(RunChild("channels", {"KOS_TRACE_CHANNELS=SOMETHING"}, dir.File("out")), 4);
  EXPECT_EQ(RunChild("channels", {}, dir.File("out")), 4);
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
  const Row rows[] = {{"1", true}, {"On", true}, {"0", false}, {"", false}, {"maybe", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    kostest::TempDir dir;
    const std::string file = dir.File("trace.txt");
    ASSERT_EQ(RunChild("probes", {"KOS_PERF_PROBES=" + row.value, "KOS_TRACE_FILE=" + file}, dir.File("out")), 0);
    const std::vector<std::string> lines = Lines(kostest::ReadFile(file));
    if (!row.writes) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "PerfProbe long __cdecl KOSTest::Work(void) [tagA] ";
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const std::string rest = lines[0].substr(head.size());
    ASSERT_GE(rest.size(), 4u);
    EXPECT_EQ(rest.substr(rest.size() - 3), " us");
    EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - 3) << lines[0];
  }
}

TEST(KOSPlxMlkTracker, PrintsEachCounterThroughItsCallback)
{
  kostest::TempDir dir;
  ASSERT_EQ(RunChild("tracker", {}, dir.File("out")), 0);
  EXPECT_EQ(kostest::ReadFile(dir.File("out")), "Quorvex KOSWidget 3\nOther KOSGadget 0\n");
}

}  // namespace
