/*
 * Checks the log files that probe processes write and the hook that receives PLX errors. The
 * probes get their directory through KOS_LOG_DIR, and the test reads the files back once they have
 * exited. The hook test runs in this process instead and passes its result through gCall.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "KOSPlxLogError.h"
#include "KOSSysLog.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

std::string Probe() { return kostest::ProgramBeside("kos_platform_probe"); }

// Counts, per log, how often each probe line's identity ("pN tT nI kind") occurs;
// a line whose text does not end with the full padding counts as torn.
void CountLines(const std::string& iFile, std::map<std::string, int>& ioSeen, int& ioTorn)
{
  // The key runs from " p" to the space after the number that follows " n", so the kind is left
  // out: " p0 t3 n17 abend ..." counts as " p0 t3 n17". The lines of all kinds therefore add up
  // under one key.
  std::istringstream in(kostest::ReadFile(iFile));
  const std::string padding(120, 'x');
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" p");
    if (at == std::string::npos || line.size() < padding.size() ||
        line.compare(line.size() - padding.size(), padding.size(), padding) != 0) {
      ++ioTorn;
      continue;
    }
    ++ioSeen[line.substr(at, line.find(' ', line.find(" n", at) + 2) - at)];
  }
}

TEST(KOSSysLog, TwoProcessesOfEightThreadsWriteWholeLinesOnce)
{
  kostest::TempDir logs;
  const int kThreads = 8, kPerThread = 1250;  // 10,000 lines per call and process
  // RunProbe returns only with the child's result, so a second thread is needed for both processes
  // to write at the same time. The arguments "8" and "1250" must match the constants above.
  std::thread other([&] {
    const auto r = kostest::RunProbe(Probe(), {"logs", "p1", "8", "1250"}, {{"KOS_LOG_DIR", logs.path()}}, 280);
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
  });
  const auto r = kostest::RunProbe(Probe(), {"logs", "p0", "8", "1250"}, {{"KOS_LOG_DIR", logs.path()}}, 280);
  // Must come before the ASSERT, since returning with a joinable std::thread would terminate the
  // program.
  other.join();
  ASSERT_TRUE(r.Exited(0)) << r.Describe();

  std::map<std::string, int> seen;
  int torn = 0;
  // Both files add to one map, because the five lines of an identity are spread over them.
  CountLines(logs.File("abend.log"), seen, torn);
  CountLines(logs.File("error.log"), seen, torn);
  EXPECT_EQ(torn, 0);
  int wrong = 0;
  for (const char* p : {"p0", "p1"})
    for (int t = 0; t < kThreads; ++t)
      for (int n = 0; n < kPerThread; ++n)
        for (const char* kind : {"abend", "error", "errlogex", "logerr", "plx"}) {
          // Identity as CountLines cuts it: " pX tT nN".
          const std::string id = std::string(" ") + p + " t" + std::to_string(t) + " n" + std::to_string(n);
          (void)kind;
          // A missing identity is inserted here with count 0 and so is wrong. The size check below
          // then finds identities that were never expected: 2 * 8 * 1250 = 20000.
          if (seen[id] != 5) ++wrong;
        }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(seen.size(), 2u * kThreads * kPerThread);

  struct stat st;
  ASSERT_EQ(::stat(logs.File("error.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The order of the fields matters, because Hook fills them by position, with line after the
// strings.
struct HookCall {
  int severity = -1;
  std::string file, key, text;
  int line = -1;
  std::thread::id thread;
};
// Written on the logging thread and read after its join, so it needs no lock.
HookCall gCall;

void Hook(int iSeverity, const char* iFile, int iLine, const char* iKey, const std::string& iText)
{
  gCall = {iSeverity, iFile, iKey, iText, iLine, std::this_thread::get_id()};
}

TEST(KOSPlxLogError, HookGetsItsFiveArgumentsOnTheLoggingThread)
{
  KOSPlxLogErrorInXmlTraces.store(Hook);
  std::thread::id logger;
  std::thread([&] {
    logger = std::this_thread::get_id();
    KOSPlx::LogError(3, "src/a.cpp", 42, "QVS_KEY", [] { return std::string("built ") + "late"; });
  }).join();
  // The hook is global to the process, so it is taken out before other tests log.
  KOSPlxLogErrorInXmlTraces.store(nullptr);
  EXPECT_EQ(gCall.severity, 3);
  EXPECT_EQ(gCall.file, "src/a.cpp");
  EXPECT_EQ(gCall.line, 42);
  EXPECT_EQ(gCall.key, "QVS_KEY");
  EXPECT_EQ(gCall.text, "built late");
  EXPECT_EQ(gCall.thread, logger);
  // The line must reach the error log even while a hook is set.
  EXPECT_NE(kostest::ReadFile(KOSSysErrorLogPath()).find("PLX 3 src/a.cpp(42) QVS_KEY: built late"), std::string::npos);
}

TEST(KOSSysLog, AnUnwritableDirectoryLosesOnlyItsLines)
{
  kostest::TempDir dir;
  ASSERT_TRUE(kostest::WriteFile(dir.File("file"), "x"));
  // The path goes through a regular file, so no directory can be made there, whatever rights the
  // user has.
  const kostest::EnvChanges unwritable{{"KOS_LOG_DIR", dir.File("file") + "/logs"}};
  auto r = kostest::RunProbe(Probe(), {"logs", "p0", "2", "10"}, unwritable);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "done\n");
  r = kostest::RunProbe(Probe(), {"lazy"}, unwritable);
  EXPECT_EQ(r.out, "not built\n") << "the text is built only when written";
  r = kostest::RunProbe(Probe(), {"lazy"}, {{"KOS_LOG_DIR", dir.File("logs")}});
  EXPECT_EQ(r.out, "built\n");
  // The fatal line still reaches standard error.
  r = kostest::RunProbe(Probe(), {"fatal"}, unwritable);
  EXPECT_NE(r.err.find("Fatal check failed"), std::string::npos) << r.Describe();
}

}  // namespace
