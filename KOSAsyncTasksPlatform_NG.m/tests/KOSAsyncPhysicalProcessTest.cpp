// Physical-task and service cases that need a process of their own: the
// trace-root switch, the component-services tools found beside the library,
// the services after the tasks manager's exit deletion, a monitor warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;

const std::string& Probe()
{
  static const std::string path = kostest::ProgramBeside("kosasync_physical_probe");
  return path;
}

// A copy of the probe in iDir, with the tools fixture beside it under the
// PLM services library's name when iWithTools.
std::string ProbeIn(const kostest::TempDir& iDir, bool iWithTools)
{
  const std::string copy = iDir.File("kosasync_physical_probe");
  fs::copy_file(Probe(), copy);
  if (iWithTools)
    fs::copy_file(kostest::ProgramBeside("libkosasync_component_services_fixture.so"),
                  iDir.File("libKOSPLMServicesItf.so"));
  return copy;
}

TEST(KOSAsyncPhysicalProcess, TraceRootComesFromTheSwitch)
{
  const struct {
    std::optional<std::string> value;
    std::string line;
  } cases[] = {
      {std::nullopt, "E_FAIL []\n"},
      {"", "E_FAIL []\n"},
      {"relative/dir", "E_FAIL []\n"},
      {"/abs/traces", "S_OK [/abs/traces]\n"},
  };
  for (const auto& c : cases) {
    const kostest::ProbeResult r = kostest::RunProbe(Probe(), {"root"}, {{"KOS_VVS_TRACE_DIRECTORY", c.value}});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, c.line) << c.value.value_or("(unset)");
  }
}

TEST(KOSAsyncPhysicalProcess, ComponentServicesToolsAreFoundBesideTheLibraryOnly)
{
  {
    // The build's own PLM services fixture has no such function.
    const kostest::ProbeResult r = kostest::RunProbe(Probe(), {"tools"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, "none\n");
  }
  {
    kostest::TempDir dir;
    const kostest::ProbeResult r = kostest::RunProbe(ProbeIn(dir, false), {"tools"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, "none\n");
  }
  {
    kostest::TempDir dir;
    const kostest::ProbeResult r = kostest::RunProbe(ProbeIn(dir, true), {"tools", "tools"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out,
              "tools same create;flags=0x1;result=0x80004005;release;\n"
              "tools same create;flags=0x1;result=0x80004005;release;create;flags=0x1;result=0x80004005;release;\n");
  }
}

TEST(KOSAsyncPhysicalProcess, StartPassesItsOutcomeToTheRecorderWhenTheToolsAreThere)
{
  {
    kostest::TempDir dir;
    const kostest::ProbeResult r = kostest::RunProbe(ProbeIn(dir, true), {"task"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, "task 0 create;flags=0x2000000000000;result=0x00000000;release;\n");
  }
  {
    kostest::TempDir dir;
    const kostest::ProbeResult r = kostest::RunProbe(ProbeIn(dir, false), {"task"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, "task 0 -\n");
  }
}

TEST(KOSAsyncPhysicalProcess, AfterTheManagersExitDeletionEveryServiceIsRefused)
{
  const kostest::ProbeResult r = kostest::RunProbe(Probe(), {"task", "atexit"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();  // no service made the manager again
  EXPECT_EQ(r.out, "task 0 -\nregistered\ndenied 27 of 27 status -7 destroyed 1\n");
}

TEST(KOSAsyncPhysicalProcess, ContextOfTheCallbackIsRefusedWithAMonitorWarning)
{
  const kostest::ProbeResult r = kostest::RunProbe(Probe(), {"context"}, {{"QVX_MP_TRACE", "D"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.out.find("VORNA: Cannot modify AsyncTaskContext struct when already used\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("context 0x80004005\n"), std::string::npos) << r.out;
}

}  // namespace
