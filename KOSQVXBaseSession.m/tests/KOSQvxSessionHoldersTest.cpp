// The record mode, the maintenance managers and the workspace capability are
// decided once per process: every row runs in a child of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

const std::string& Probe()
{
  static const std::string path = kostest::ProgramBeside("kosqvx_session_probe");
  return path;
}

// Runs the steps in a child whose settings (and fake managers' store) live
// in iConfig; iEnv adds variables.
kostest::ProbeResult Steps(const std::string& iConfig, const std::vector<std::string>& iSteps,
                           kostest::EnvChanges iEnv = {})
{
  std::vector<std::string> args{"steps"};
  args.insert(args.end(), iSteps.begin(), iSteps.end());
  iEnv.push_back({"XDG_CONFIG_HOME", iConfig});
  iEnv.push_back({"KOS_TEST_MANAGER_DIR", iConfig});
  for (const char* name : {"NoQuenzel2406", "ForceOnline", "ForceOffline"}) {
    bool given = false;
    for (const auto& change : iEnv) given = given || change.first == name;
    if (!given) iEnv.push_back({name, std::nullopt});
  }
  return kostest::RunProbe(Probe(), args, iEnv);
}

TEST(QvxPLMMaintenanceManagerFactory, ResolveModeOneProcessPerRow)
{
  const struct {
    const char* what;
    std::vector<std::string> steps;
    kostest::EnvChanges env;
    const char* mode;
  } rows[] = {
      {"1 as asked", {"reason=0", "resolve=:1"}, {}, "1"},
      {"5 as asked", {"resolve=:5"}, {}, "5"},
      {"6 as asked", {"resolve=:6"}, {}, "6"},
      {"7 as asked", {"resolve=:7"}, {}, "7"},
      {"3 with a path", {"resolve=/data/rec:3"}, {}, "3"},
      {"3 without a path", {"resolve=:3"}, {}, "1"},
      {"0 under NoQuenzel2406", {"reason=0", "pref=2", "resolve=:0"}, {{"NoQuenzel2406", ""}}, "1"},
      {"0 with local save off", {"pref=2", "resolve=:0"}, {}, "1"},
      {"0 under ForceOnline", {"reason=0", "pref=2", "resolve=:0"}, {{"ForceOnline", "1"}}, "5"},
      {"0 under ForceOffline", {"reason=0", "resolve=:0"}, {{"ForceOffline", "1"}}, "6"},
      {"0 with preference 2", {"reason=0", "pref=2", "resolve=:0"}, {}, "6"},
      {"0 with preference 1", {"reason=0", "pref=1", "resolve=:0"}, {}, "5"},
      {"0 with preference 9", {"reason=0", "pref=9", "resolve=:0"}, {}, "5"},
      {"0 without preference", {"reason=0", "resolve=:0"}, {}, "5"},
  };
  for (const auto& row : rows) {
    kostest::TempDir config;
    const kostest::ProbeResult r = Steps(config.path(), row.steps, row.env);
    ASSERT_TRUE(r.Exited(0)) << row.what << "\n" << r.Describe();
    EXPECT_EQ(r.out, std::string("mode=") + row.mode + "\n") << row.what << "\n" << r.Describe();
  }
}

TEST(QvxSessionCoordinatorInstance, ManagersStoreTheirModeAndMarkTheOfflineArgument)
{
  kostest::TempDir config;
  {
    // Nothing stored: the resolved mode is 5, and the online fake stores 1.
    const kostest::ProbeResult r = Steps(config.path(), {"reason=0", "pref", "install=0", "pref", "offline-arg", "calls"});
    EXPECT_EQ(r.out,
              "pref=none\n"
              "install=00000000 mode=5\n"
              "pref=1\n"
              "offline=0\n"
              "calls init=1 mode=2 reporter=0 set=0 has=0 get=0\n")
        << r.Describe();
  }
  {
    // The offline fake stores 2 and sets "offline"; a default manager
    // installed afterwards removes it and leaves the preference alone.
    const kostest::ProbeResult r =
        Steps(config.path(), {"reason=0", "install=6", "pref", "offline-arg", "install=1", "offline-arg", "pref"});
    EXPECT_EQ(r.out,
              "install=00000000 mode=6\n"
              "pref=2\n"
              "offline=1\n"
              "install=00000000 mode=1\n"
              "offline=0\n"
              "pref=2\n")
        << r.Describe();
  }
  {
    // A new process resolves what the offline fake stored.
    const kostest::ProbeResult r = Steps(config.path(), {"reason=0", "resolve=:0", "manager"});
    EXPECT_EQ(r.out, "mode=6\nmanager=6\n") << r.Describe();
  }
}

TEST(QvxSessionCoordinatorInstance, FailingInitFallsBackToTheDefaultManager)
{
  kostest::TempDir config;
  // The offline fake first sets "offline"; the failing offline-auto fake
  // removes it and the default manager takes its place.
  const kostest::ProbeResult r = Steps(config.path(), {"install=6", "offline-arg", "install=7", "offline-arg", "calls"},
                                       {{"KOS_TEST_MANAGER_FAIL", "7"}});
  EXPECT_EQ(r.out,
            "install=00000000 mode=6\n"
            "offline=1\n"
            "install=00000000 mode=1\n"
            "offline=0\n"
            "calls init=2 mode=2 reporter=0 set=0 has=0 get=0\n")
      << r.Describe();
}

TEST(QvxSessionCoordinatorInstance, ReporterIsKeptAndHandedToEachManager)
{
  kostest::TempDir config;
  const kostest::ProbeResult r = Steps(config.path(), {"reporter=a", "install=5", "reporter=null", "reporter=b",
                                                       "install=6", "calls"});
  EXPECT_EQ(r.out,
            "reporter=00000000 held=a\n"  // no manager yet: kept only
            "install=00000000 mode=5\n"
            "reporter=80070057 held=a\n"  // null refused, the earlier one stays
            "reporter=00000000 held=b\n"
            "install=00000000 mode=6\n"
            "calls init=2 mode=4 reporter=3 set=0 has=0 get=0\n")  // a at install, b, b at install
      << r.Describe();
}

TEST(KOSQvxServicesForSIMHardLink, AnsweredByLocalSaveStateAndTheVault)
{
  const struct {
    std::vector<std::string> steps;
    const char* out;
  } rows[] = {
      // Never asked while local save is active.
      {{"reason=0", "hardlink-vault", "hardlink"}, "hardlink=0000 asked=0\n"},
      // Asked while it is off; false for good once the vault said no.
      {{"hardlink-vault", "hardlink"}, "hardlink=1100 asked=3\n"},
      // Decided at the first call: local save put aside later changes nothing.
      {{"reason=0", "hardlink-vault", "hardlink", "reason=3", "hardlink"}, "hardlink=0000 asked=0\nhardlink=0000 asked=0\n"},
  };
  for (const auto& row : rows) {
    kostest::TempDir config;
    const kostest::ProbeResult r = Steps(config.path(), row.steps);
    EXPECT_EQ(r.out, row.out) << r.Describe();
  }
}

// The capability lists come from the settings; the name from the first
// argument the process was started with.
TEST(KOSQvxSessionMngtToolbox, CapabilityOneProcessPerArgumentVector)
{
  kostest::TempDir config;
  std::filesystem::create_directories(config.File("KOSQVX"));
  std::ofstream(config.File("KOSQVX/WorkspaceCapabilities"))
      << "LocalSaveHosts=alpha,saver\nNavigationHosts=viewer\n";
  const struct {
    const char* argv0;  // "-": no arguments at all
    std::vector<std::string> steps;
    const char* out;
  } rows[] = {
      {"-", {"name", "capability=0", "capability=1"}, "name=UnknownProcess\ncapability=00000001\ncapability=00000001\n"},
      {"/opt/suite/bin/saver.exe", {"name", "capability=0", "capability=1"},
       "name=saver\ncapability=00000000\ncapability=00000001\n"},
      {"viewer", {"capability=0", "capability=1"}, "capability=00000001\ncapability=00000000\n"},
      {"/opt/suite/saver2", {"capability=0", "capability=1"}, "capability=00000001\ncapability=00000001\n"},
      {"Saver", {"capability=0"}, "capability=00000001\n"},  // names match exactly
      {"viewer", {"capability=2", "emulate-navigation", "capability=2"}, "capability=00000001\ncapability=00000000\n"},
      {"viewer", {"capability=3"}, "capability=80070057\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"exec-as", row.argv0};
    args.insert(args.end(), row.steps.begin(), row.steps.end());
    const kostest::ProbeResult r = kostest::RunProbe(Probe(), args, {{"XDG_CONFIG_HOME", config.path()}});
    ASSERT_TRUE(r.Exited(0)) << row.argv0 << "\n" << r.Describe();
    EXPECT_EQ(r.out, row.out) << row.argv0 << "\n" << r.Describe();
  }
}

}  // namespace
