// The logger factory, each case in a probe process of its own (the PLM
// connection tools are looked up once per process) with its own logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

struct LoggerRun {
  kostest::ProbeResult result;
  std::vector<std::string> lines;
  int reports = 0;  // ">> ASSERT ON" records in the probe's logs
};

// Runs the probe from iDirectory (beside the fixture library when it is the
// build's directory) with its logs in a directory of their own.
LoggerRun RunProbe(const std::string& iProgram, const std::vector<std::string>& iSteps)
{
  kostest::TempDir logs;
  LoggerRun run;
  run.result = kostest::RunProbe(iProgram, iSteps, {{"KOS_LOG_DIR", logs.path()}, {"KOS_DEVELOPMENT_STAGE", "0"}});
  std::string out = run.result.out;
  for (std::size_t nl; (nl = out.find('\n')) != std::string::npos; out.erase(0, nl + 1))
    run.lines.push_back(out.substr(0, nl));
  for (const char* name : {"/error.log", "/abend.log"}) {
    const std::string text = kostest::ReadFile(logs.path() + name);
    for (std::size_t at = 0; (at = text.find(">> ASSERT ON", at)) != std::string::npos; ++at) ++run.reports;
  }
  return run;
}

const std::string& Probe()
{
  static const std::string path = kostest::ProgramBeside("kosqvx_logger_probe");
  return path;
}

// A copy of the probe alone in a fresh directory, where no fixture library lies.
std::string LonelyProbe(const kostest::TempDir& iDir)
{
  const std::string copy = iDir.File("kosqvx_logger_probe");
  std::filesystem::copy_file(Probe(), copy);
  return copy;
}

TEST(KOSIPLMNRCLoggerFactory, KnownRepositoriesNeverAskTheTools)
{
  const LoggerRun run = RunProbe(Probe(), {"create=PLM1", "create=TST", "calls"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  EXPECT_EQ(run.lines, (std::vector<std::string>{"KOSPLMxNRCLogger", "KOSPLMDebugNRCLogger", "0"}));
  EXPECT_EQ(run.reports, 0);
}

TEST(KOSIPLMNRCLoggerFactory, TheToolsChooseTheClass)
{
  const LoggerRun run = RunProbe(Probe(), {"create=Other", "answers=1,1,TST", "create=Other", "answers=1,1,Neither",
                                     "create=Other", "answers=1,0,PLM1", "create=Other", "answers=1,2,PLM1",
                                     "create=Other", "answers=1,1,PLM1", "create=Other"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  EXPECT_EQ(run.lines, (std::vector<std::string>{"KOSPLMxNRCLogger", "set", "KOSPLMDebugNRCLogger", "set", "null",
                                                 "set", "null", "set", "null", "set", "KOSPLMxNRCLogger"}));
  EXPECT_EQ(run.reports, 0);  // an answer of neither is no fault
}

TEST(KOSIPLMNRCLoggerFactory, MissingLibraryIsReportedAndLookedUpAgain)
{
  kostest::TempDir dir;
  const LoggerRun run = RunProbe(LonelyProbe(dir), {"create=Other", "create=Other", "create=TST",
                                              "copy=" + kostest::ProgramBeside("libKOSPLMServicesItf.so"),
                                              "answers=1,1,TST", "create=Other"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  EXPECT_EQ(run.lines, (std::vector<std::string>{"null", "null", "KOSPLMDebugNRCLogger", "copied", "set",
                                                 "KOSPLMDebugNRCLogger"}));
  EXPECT_EQ(run.reports, 2);
}

TEST(KOSIPLMNRCLoggerFactory, NoToolsGivenIsReportedAndAskedAgain)
{
  const LoggerRun run = RunProbe(Probe(), {"answers=0,1,PLM1", "create=Other", "answers=1,1,PLM1", "create=Other"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  EXPECT_EQ(run.lines, (std::vector<std::string>{"set", "null", "set", "KOSPLMxNRCLogger"}));
  EXPECT_EQ(run.reports, 1);
}

TEST(KOSIPLMNRCLoggerFactory, AClassThatCannotBeCreatedIsReported)
{
  // Without the fakes nothing is registered under the two class names.
  kostest::TempDir dir;
  const std::string bare = dir.File("kosqvx_logger_bare_probe");
  std::filesystem::copy_file(kostest::ProgramBeside("kosqvx_logger_bare_probe"), bare);
  const LoggerRun run = RunProbe(bare, {"create=PLM1", "create=TST"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  EXPECT_EQ(run.lines, (std::vector<std::string>{"null", "null"}));
  EXPECT_EQ(run.reports, 2);
}

}  // namespace
