// Environment switches: each case is a fresh child process (switches are read
// once per process) whose printed answers are compared with a table.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KOSProcess.h"
#include "HLMSysNetwork.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxProbeRun.h"
#include "KOSQvxSessionMngtToolbox.h"
#include "KOSQvxVariables.h"
#include "KOSTestTempDir.h"

namespace {

using kosqvxtest::ProbeRun;
using kosqvxtest::RunSwitchesProbe;
using Expected = std::map<std::string, std::string>;

// Serves both as the file name of the program to copy and as the executable name to list for a
// capability, so the two uses have to stay equal.
const char* const kProbeName = "kosqvx_switches_probe";

// One row of a table and one child process. The expected map names just the accessors the row is
// about; the others go unchecked.
struct Case {
  const char* name;
  kostest::EnvChanges env;
  std::vector<std::string> steps;
  Expected expected;  // checked against the last print
};

// A name missing from the print ends this comparison, because the assertion returns from this
// function, but RunCases still goes on to its next case.
void ExpectPrint(const std::map<std::string, std::string>& iPrinted, const Expected& iExpected)
{
  for (const auto& [key, value] : iExpected) {
    auto it = iPrinted.find(key);
    ASSERT_NE(it, iPrinted.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
}

void RunCases(const std::vector<Case>& iCases)
{
  for (const Case& c : iCases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = RunSwitchesProbe(c.steps, c.env);
    // A failed assertion here returns from RunCases, so the remaining rows of the table are not
    // run. The second one also guards back(), which needs at least one print.
    ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
    ASSERT_FALSE(run.prints.empty()) << run.result.Describe();
    ExpectPrint(run.prints.back(), c.expected);
  }
}

bool Contains(const std::vector<std::string>& iTexts, const std::string& iPart)
{
  for (const std::string& text : iTexts)
    if (text.find(iPart) != std::string::npos) return true;
  return false;
}

// An error record of severity 0 from the switches' source: "0 <file>(<line>) <key>: <text>".
void ExpectRecord(const std::string& iRecord, const std::string& iKeyAndText)
{
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(iRecord.rfind("0 ", 0), 0u) << iRecord;
  EXPECT_NE(iRecord.find("KOSQvxVariables.cpp("), std::string::npos) << iRecord;
  // Compares the end of the record. The minimum keeps the start position from wrapping when the
  // record is shorter than the text: with 5 characters against 20 it is 5 - 5 = 0, and the
  // comparison fails with the record shown instead of substr throwing.
  EXPECT_EQ(iRecord.substr(iRecord.size() - std::min(iRecord.size(), iKeyAndText.size())), iKeyAndText) << iRecord;
}

// The release number of the installed level, shifted by iDelta, as text. A delta of 0 gives the
// QVX_NO_ASYNC value that forbids asynchronous tasks, and 1 gives a number that doesn't.
std::string LevelSecond(int iDelta)
{
  KOSZOLTALevelInfo level;
  EXPECT_EQ(KOSGetZOLTALevelInfo(level), S_OK);
  return std::to_string(level.release + iDelta);
}

// The answers with no switch set and no main application. Some are 1 because their switch turns
// the feature off, as QVX_DO_NOT_USE_MEMORY_BUFFER does. QvxUseNewG7WycContainer is absent because
// its answer also depends on a library beside the program, which has its own test.
const Expected kPlainDefaults = {
    {"ActivatePerfoTrace", "0"},      {"CachePerServer", "0"},
    {"CancelOnStartReentranceAndWait", "1"}, {"DoNotCallArchivesSessionDirectly", "0"},
    {"ForceAsyncPlatformStart", "0"}, {"IsFullAsyncConnection", "1"},
    {"IsMemoryBufferActivated", "1"}, {"LaunchProcessAtConnect", "0"},
    {"LoadWithPipeline", "0"},        {"ReplaceMpWithMt", "0"},
    {"SharedFileInCache", "0"},       {"SharedFilePacketCutter", "0"},
    {"IsAsyncPlatformNotifiersOnIdle", "0"}, {"IsExternalAuthentificationActivated", "1"},
    {"QvxUseWycTrevol", "0"},         {"isUQTReplay", "0"},
};

TEST(KOSQvxVariables, PlainSwitches)
{
  // Many switches count by presence alone: QVX_LAUNCH_PROCESS_AT_CONNECT set to "0" still gives 1,
  // and an empty value is enough for QVX_LOAD_WITH_PIPELINE. Two look at the value. VVS_PERFOLOG
  // must read as 1, so "01" works while "2", "yes" and an empty text give 0. QVX_CACHE_PER_SERVER
  // takes a boolean word, and one it doesn't know, such as "maybe", gives the default 0.
  RunCases({
      {"unset", {}, {"print"}, kPlainDefaults},
      {"all set",
       {{"VVS_PERFOLOG", "1"}, {"QVX_CACHE_PER_SERVER", "yes"}, {"NO_QVX_REMOVE_WAIT_DEADLOCK", ""},
        {"QVX_DO_NOT_CALL_ARCHIVES_SESSION_DIRECTLY", "ON"}, {"QVX_TST_SIMULATE_ZOLTA", ""},
        {"QVX_FULL_SYNC_CONNECTION", "0"}, {"QVX_DO_NOT_USE_MEMORY_BUFFER", ""},
        {"QVX_LAUNCH_PROCESS_AT_CONNECT", "0"}, {"QVX_LOAD_WITH_PIPELINE", ""}, {"QVX_REPLACE_MP_BY_MT", ""},
        {"QVX_LISTOFSHAREDFILE", ""}, {"QVX_SHAREDFILETASKS", ""}, {"wycTrevol", ""}},
       {"print"},
       {{"ActivatePerfoTrace", "1"}, {"CachePerServer", "1"}, {"CancelOnStartReentranceAndWait", "0"},
        {"DoNotCallArchivesSessionDirectly", "1"}, {"ForceAsyncPlatformStart", "1"}, {"IsFullAsyncConnection", "0"},
        {"IsMemoryBufferActivated", "0"}, {"LaunchProcessAtConnect", "1"}, {"LoadWithPipeline", "1"},
        {"ReplaceMpWithMt", "1"}, {"SharedFileInCache", "1"}, {"SharedFilePacketCutter", "1"},
        {"QvxUseWycTrevol", "1"}, {"QvxUseNewG7WycContainer", "1"}}},
      {"perfolog 01", {{"VVS_PERFOLOG", "01"}}, {"print"}, {{"ActivatePerfoTrace", "1"}}},
      {"perfolog 2", {{"VVS_PERFOLOG", "2"}}, {"print"}, {{"ActivatePerfoTrace", "0"}}},
      {"perfolog word", {{"VVS_PERFOLOG", "yes"}}, {"print"}, {{"ActivatePerfoTrace", "0"}}},
      {"perfolog empty", {{"VVS_PERFOLOG", ""}}, {"print"}, {{"ActivatePerfoTrace", "0"}}},
      {"boolean word takes the default", {{"QVX_CACHE_PER_SERVER", "maybe"}}, {"print"}, {{"CachePerServer", "0"}}},
      {"Cloud", {{"Cloud", ""}}, {"print"}, {{"IsExternalAuthentificationActivated", "0"}}},
      {"no external authentication", {{"NO_HLMPLMBO_EXTAUTH", "0"}}, {"print"},
       {{"IsExternalAuthentificationActivated", "0"}}},
      {"notifiers in an application", {}, {"app=plain", "print"}, {{"IsAsyncPlatformNotifiersOnIdle", "1"}}},
      {"notifiers disabled", {{"QVX_ZEBRINOX_DISABLE", ""}}, {"app=plain", "print"},
       {{"IsAsyncPlatformNotifiersOnIdle", "0"}}},
      {"replay needs all three", {{"VKM_UQT_IN", "a"}, {"VKM_UQT_OUT", "b"}}, {"print"}, {{"isUQTReplay", "0"}}},
      {"replay", {{"VKM_UQT_IN", "a"}, {"VKM_UQT_OUT", "b"}, {"VKM_UQT_TMP", "c"}}, {"print"},
       {{"isUQTReplay", "1"}}},
  });
}

TEST(KOSQvxVariables, LaterEnvironmentChangesAreNotSeen)
{
  // The first print makes the accessors read their switches, and the changes come after it.
  // Installing the application would turn IsAsyncPlatformNotifiersOnIdle to 1 if it were worked
  // out afresh, as the table above shows, so that answer has to be kept from the first print as
  // well.
  const ProbeRun run = RunSwitchesProbe({"print", "putenv=VVS_PERFOLOG=1", "putenv=NO_QVX_REMOVE_WAIT_DEADLOCK=1",
                                         "putenv=Cloud=1", "putenv=VKM_UQT_IN=1", "putenv=VKM_UQT_OUT=1",
                                         "putenv=VKM_UQT_TMP=1", "putenv=KOSGraphicPath=/vyt", "app=plain", "print"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  ASSERT_EQ(run.prints.size(), 2u);
  // Compares the complete maps, so an accessor added to the probe's print is covered here too.
  EXPECT_EQ(run.prints[0], run.prints[1]);
}

// Helper processes are allowed when the process simulates the host and the
// provider is supported.
const kostest::EnvChanges kHost = {{"QVX_TST_SIMULATE_ZOLTA", ""}};
// The flag 1 makes the provider check store its result. Without this step the MP answer is 0, as
// the "provider not stored" row shows.
const std::vector<std::string> kStore = {"provider=PLM1:1", "print"};

TEST(KOSQvxVariables, Authorisation)
{
  // The answers build on one another. The JOVQ one falls to 0 in a helper process or through
  // QVX_NO_ASYNC. The MP one needs that and also a stored provider, with tasks neither disabled
  // nor suspended. The VVS one needs the host on top, and VVS, PLMQL and generic each have a
  // switch that turns off that kind alone.
  const Expected allowed = {{"CheckAsyncTasksAreAuthorizedForJOVQ", "1"}, {"CheckAsyncTasksAreAuthorizedForMP", "1"},
                            {"CheckAsyncVVSIsAuthorizedForMP", "1"},      {"CheckAsyncPLMQLIsAuthorizedForMP", "1"},
                            {"CheckAsyncGenericIsAuthorizedForMP", "1"},  {"LaunchRemoteProcessesOnStartUp", "1"},
                            {"DisconnectAsyncProcessWhenMasterDisconnects", "1"}};
  const Expected forbidden = {{"CheckAsyncTasksAreAuthorizedForJOVQ", "0"}, {"CheckAsyncTasksAreAuthorizedForMP", "0"},
                              {"CheckAsyncVVSIsAuthorizedForMP", "0"},      {"CheckAsyncPLMQLIsAuthorizedForMP", "0"},
                              {"CheckAsyncGenericIsAuthorizedForMP", "0"},  {"LaunchRemoteProcessesOnStartUp", "0"},
                              {"DisconnectAsyncProcessWhenMasterDisconnects", "0"}};
  // Takes its argument by value, so the lists passed in stay as they are. It adds the host
  // simulation and the disconnect switch, which the "allowed" row needs for its answers to be 1
  // throughout.
  auto with = [](kostest::EnvChanges iEnv) {
    iEnv.insert(iEnv.begin(), kHost.begin(), kHost.end());
    iEnv.emplace_back("QVX_ASYNC_DISCONNECT_IN_ORDER", "");
    return iEnv;
  };
  const kostest::EnvChanges replay = {{"VKM_UQT_IN", "a"}, {"VKM_UQT_OUT", "b"}, {"VKM_UQT_TMP", "c"}};
  kostest::EnvChanges replayNoAsync = replay;
  // In a replay the variable forbids tasks even though this text is no level number. Outside one,
  // a number other than the installed release leaves them allowed.
  replayNoAsync.emplace_back("QVX_NO_ASYNC", "anything");

  // A replay without QVX_NO_ASYNC keeps the MP answer at 1 and stops only the launch at start-up.
  // The "not the host" row leaves out the simulation, and there the MP and disconnect answers stay
  // 1 while the VVS and launch answers fall to 0.
  RunCases({
      {"allowed", with({}), kStore, allowed},
      {"no async equal to the level", with({{"QVX_NO_ASYNC", LevelSecond(0)}}), kStore, forbidden},
      {"no async another number", with({{"QVX_NO_ASYNC", LevelSecond(1)}}), kStore, allowed},
      {"no async in a replay", with(replayNoAsync), kStore, forbidden},
      {"replay alone", with(replay), kStore,
       {{"CheckAsyncTasksAreAuthorizedForMP", "1"}, {"LaunchRemoteProcessesOnStartUp", "0"}}},
      {"no VVS", with({{"QVX_NO_ASYNC_VVS", ""}}), kStore,
       {{"CheckAsyncVVSIsAuthorizedForMP", "0"}, {"CheckAsyncPLMQLIsAuthorizedForMP", "1"}}},
      {"no PLMQL", with({{"QVX_NO_ASYNC_PLMQL", ""}}), kStore,
       {{"CheckAsyncPLMQLIsAuthorizedForMP", "0"}, {"CheckAsyncGenericIsAuthorizedForMP", "1"}}},
      {"no generic", with({{"QVX_NO_ASYNC_GENERIC", ""}}), kStore,
       {{"CheckAsyncGenericIsAuthorizedForMP", "0"}, {"CheckAsyncVVSIsAuthorizedForMP", "1"}}},
      {"no disconnect in order", kHost, kStore, {{"DisconnectAsyncProcessWhenMasterDisconnects", "0"}}},
      {"provider not stored", with({}), {"print"},
       {{"CheckAsyncTasksAreAuthorizedForJOVQ", "1"}, {"CheckAsyncTasksAreAuthorizedForMP", "0"},
        {"CheckAsyncVVSIsAuthorizedForMP", "0"}, {"LaunchRemoteProcessesOnStartUp", "0"}}},
      {"disabled", with({}), {"provider=PLM1:1", "disable", "print"},
       {{"CheckAsyncTasksAreAuthorizedForJOVQ", "1"}, {"CheckAsyncTasksAreAuthorizedForMP", "0"},
        {"CheckAsyncGenericIsAuthorizedForMP", "0"}, {"DisconnectAsyncProcessWhenMasterDisconnects", "0"}}},
      {"suspended", with({}), {"provider=PLM1:1", "suspend", "print"},
       {{"CheckAsyncTasksAreAuthorizedForMP", "0"}, {"CheckAsyncVVSIsAuthorizedForMP", "0"}}},
      {"not the host", {{"QVX_ASYNC_DISCONNECT_IN_ORDER", ""}}, kStore,
       {{"CheckZOLTAExe", "0"}, {"CheckAsyncTasksAreAuthorizedForMP", "1"}, {"CheckAsyncVVSIsAuthorizedForMP", "0"},
        {"LaunchRemoteProcessesOnStartUp", "0"}, {"DisconnectAsyncProcessWhenMasterDisconnects", "1"}}},
      {"helper process", with({}), {"master=0", "provider=PLM1:1", "print"}, forbidden},
  });
}

TEST(KOSQvxVariables, HelperProcessNeverReadsNoAsync)
{
  // The master's first pass reads the variable: a change made while the
  // process was a helper is what it sees.
  const ProbeRun run = RunSwitchesProbe(
      {"master=0", "provider=PLM1:1", "print", "putenv=QVX_NO_ASYNC=" + LevelSecond(1), "master=1", "print"},
      {{"QVX_NO_ASYNC", LevelSecond(0)}});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  ASSERT_EQ(run.prints.size(), 2u);
  EXPECT_EQ(run.prints[0].at("CheckAsyncTasksAreAuthorizedForJOVQ"), "0");
  // The value at the start equals the level and would have given 0, so a 1 shows that the variable
  // was first read after the change. Had the helper read it during the first print, the old value
  // would have been kept.
  EXPECT_EQ(run.prints[1].at("CheckAsyncTasksAreAuthorizedForJOVQ"), "1");
}

TEST(KOSQvxVariables, OfflineCheck)
{
  // Compared with the end of the record, so it has to match the logged text exactly, language
  // included.
  const std::string record = "FORCEPLMQL: PLMQL force en cas asynchrone";
  {
    SCOPED_TRACE("skipped");
    // The argument 1 skips the offline check: the answer is 1 in offline mode 6, and no record is
    // written.
    const ProbeRun run = RunSwitchesProbe({"offline-mode=6", "jovq=1"});
    EXPECT_EQ(run.answers, (std::vector<std::string>{"jovq 1"})) << run.result.Describe();
    EXPECT_FALSE(Contains(run.errors, "FORCEPLMQL"));
  }
  {
    SCOPED_TRACE("offline mode");
    // The same process answers 0 in mode 7 and then 1 in mode 1, so the mode is looked at on each
    // call, unlike the environment switches. One refusal leaves one record.
    const ProbeRun run = RunSwitchesProbe({"offline-mode=7", "jovq=0", "offline-mode=1", "jovq=0"});
    EXPECT_EQ(run.answers, (std::vector<std::string>{"jovq 0", "jovq 1"})) << run.result.Describe();
    ASSERT_EQ(run.errors.size(), 1u);
    ExpectRecord(run.errors[0], record);
  }
  {
    SCOPED_TRACE("initialisation pending, then done");
    // In mode 5 the answer depends on the initialisation: it is refused while that is pending and
    // allowed once it is done, with no change of mode in between.
    const ProbeRun run = RunSwitchesProbe({"offline-mode=5", "jovq=0", "offline-init=1", "jovq=0"});
    EXPECT_EQ(run.answers, (std::vector<std::string>{"jovq 0", "jovq 1"})) << run.result.Describe();
  }
}

TEST(KOSQvxVariables, ProviderSupported)
{
  // A supported name gives 0, a null name gives the failure 0x80004005, and an unsupported one
  // gives 1. The lower-case "plm1" is unsupported, so names are compared with regard to case.
  const ProbeRun run = RunSwitchesProbe({"provider=TST:0", "provider=PLMxT:0", "provider=PLM1:1", "print",
                                         "provider=-:1", "print", "provider=plm1:0", "print", "provider=plm1:1",
                                         "print", "provider=TST:1", "print"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  EXPECT_EQ(run.answers, (std::vector<std::string>{"provider 0x00000000", "provider 0x00000000", "provider 0x00000000",
                                                   "provider 0x80004005", "provider 0x00000001",
                                                   "provider 0x00000001", "provider 0x00000000"}));
  std::vector<std::string> flags;
  for (const auto& print : run.prints) flags.push_back(print.at("CheckAsyncTasksAreAuthorizedForMP"));
  // The flags follow the five prints. PLM1 with flag 1 stores a yes; the null name leaves it in
  // place, and so does plm1 with flag 0, which only asks. With flag 1, plm1 stores a no, and TST
  // then replaces it with a yes, so the last stored result counts.
  EXPECT_EQ(flags, (std::vector<std::string>{"1", "1", "1", "0", "1"}));
}

TEST(KOSQvxVariables, CheckZOLTAExe)
{
  // A record is written when the executable check and the kind of main application disagree, one
  // text for each direction. Agreement leaves no record, and neither does a simulated host.
  const std::string interactive =
      "QVS_CheckZOLTAExe_Interactive: CheckZOLTAExe returned FALSE but we are in context of an interactive "
      "application. If we change .exe check, this behavior will be modified!";
  const std::string notInteractive =
      "QVS_CheckZOLTAExe_NotInteractive: CheckZOLTAExe returned TRUE but we are NOT in context of an interactive "
      "application. If we change .exe check, this behavior will be modified!";
  // Being listed for either capability makes the check answer 1, so the rows use both lists.
  const std::string cap0 = std::string("register=0:") + kProbeName;
  const std::string cap1 = std::string("register=1:") + kProbeName;
  struct Row {
    const char* name;
    bool simulate;
    std::vector<std::string> steps;
    const char* answer;
    std::string record;  // the one error record expected, or empty for none
  } rows[] = {
      {"simulated, interactive", true, {"app=interactive"}, "1", ""},
      {"simulated, plain application", true, {"app=plain"}, "1", ""},
      {"simulated, listed, no application", true, {cap0}, "1", ""},
      {"unlisted, interactive", false, {"app=interactive"}, "0", interactive},
      {"unlisted, plain application", false, {"app=plain"}, "0", ""},
      {"capability 0, plain application", false, {cap0, "app=plain"}, "1", notInteractive},
      {"capability 1, no application", false, {cap1}, "1", notInteractive},
      {"capability 1, interactive", false, {cap1, "app=interactive"}, "1", ""},
      {"other name listed", false, {"register=0:someone_else", "app=interactive"}, "0", interactive},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> steps = row.steps;
    // Must be the last step, because the registration and the application have to be in place
    // before the print asks CheckZOLTAExe.
    steps.push_back("print");
    kostest::EnvChanges env;
    // Presence alone turns the simulation on, so the value "0" does not switch it off.
    if (row.simulate) env.emplace_back("QVX_TST_SIMULATE_ZOLTA", "0");
    const ProbeRun run = RunSwitchesProbe(steps, env);
    ASSERT_EQ(run.prints.size(), 1u) << run.result.Describe();
    EXPECT_EQ(run.prints[0].at("CheckZOLTAExe"), row.answer);
    if (row.record.empty()) {
      // This is the common start of both record keys, so either of them fails the row, while
      // unrelated error records are let through.
      EXPECT_FALSE(Contains(run.errors, "QVS_CheckZOLTAExe")) << run.errors.size();
    } else {
      // Guards the index below and also rules out a second record beside the expected one.
      ASSERT_EQ(run.errors.size(), 1u);
      ExpectRecord(run.errors[0], row.record);
    }
  }
}

TEST(KOSQvxVariables, CapabilityListsFromTheSettingsFile)
{
  kostest::TempDir config;
  std::filesystem::create_directories(config.File("KOSQVX"));
  // The probe's name stands in the second list alone, after a comma with blanks on both sides. It
  // is found there, so the blanks are not part of the names.
  ASSERT_TRUE(kostest::WriteFile(config.File("KOSQVX/WorkspaceCapabilities"),
                                 std::string("# hosts\nNavigationHosts = viewer\nLocalSaveHosts = designer , ") +
                                     kProbeName + "\n"));
  const ProbeRun run = RunSwitchesProbe({"capability=0", "capability=1", "app=interactive", "print"},
                                        {{"XDG_CONFIG_HOME", config.path()}});
  // Capability 0 is granted through the list that holds the probe; capability 1 gets 0x00000001
  // because the other list names just "viewer".
  EXPECT_EQ(run.answers, (std::vector<std::string>{"capability 0x00000000", "capability 0x00000001"}))
      << run.result.Describe();
  ASSERT_EQ(run.prints.size(), 1u);
  EXPECT_EQ(run.prints[0].at("CheckZOLTAExe"), "1");
  // The probe is listed and the application is interactive, so the two checks agree and no record
  // is due.
  EXPECT_TRUE(run.errors.empty());
}

TEST(KOSQvxVariables, ReplayWithDepartmentConfiguration)
{
  // The answer is 1 when KOS_DEVELOPMENT_STAGE is set, KOSGraphicPath contains "vyt" or "nux", and
  // TEST_INDUS_PERFO is absent. The name may stand in a later entry of the path, as in
  // "/opt/a:/opt/vyt/res", but "/opt/VYT" doesn't match because case counts. An empty
  // TEST_INDUS_PERFO is already enough to give 0.
  RunCases({
      {"vyt", {{"KOS_DEVELOPMENT_STAGE", "1"}, {"KOSGraphicPath", "/opt/a:/opt/vyt/res"}}, {"print"},
       {{"ReplayWithDepartmentConfiguration", "1"}}},
      {"nux", {{"KOS_DEVELOPMENT_STAGE", "1"}, {"KOSGraphicPath", "/opt/nux"}}, {"print"},
       {{"ReplayWithDepartmentConfiguration", "1"}}},
      {"neither", {{"KOS_DEVELOPMENT_STAGE", "1"}, {"KOSGraphicPath", "/opt/VYT:/opt/other"}}, {"print"},
       {{"ReplayWithDepartmentConfiguration", "0"}}},
      {"no graphic path", {{"KOS_DEVELOPMENT_STAGE", "1"}}, {"print"}, {{"ReplayWithDepartmentConfiguration", "0"}}},
      {"performance test",
       {{"KOS_DEVELOPMENT_STAGE", "1"}, {"KOSGraphicPath", "/opt/vyt"}, {"TEST_INDUS_PERFO", ""}},
       {"print"},
       {{"ReplayWithDepartmentConfiguration", "0"}}},
      {"production stage", {{"KOSGraphicPath", "/opt/vyt"}}, {"print"}, {{"ReplayWithDepartmentConfiguration", "0"}}},
  });
}

TEST(KOSQvxVariables, UnitTestComment)
{
  // The first comment stays until a reset. In the second row a null comment follows the reset and
  // doesn't take the free place, so "third" still gets in.
  RunCases({
      {"first set wins", {}, {"comment=first", "comment=second", "print"}, {{"UTComment", "[first]"}}},
      {"reset lets a new one in", {}, {"comment=first", "comment-reset", "comment-null", "comment=third", "print"},
       {{"UTComment", "[third]"}}},
      {"reset empties", {}, {"comment=first", "comment-reset", "print"}, {{"UTComment", "[]"}}},
  });
}

// The container library is looked up beside the program: the probe copied
// alone into a directory of its own runs without it.
TEST(KOSQvxVariables, NewContainerFollowsTheContainerLibrary)
{
  // Has to outlive the loop, since the copied program is started from this directory.
  kostest::TempDir alone;
  const std::string copy = alone.File("copied_probe.bin");
  std::filesystem::copy_file(kostest::ProgramBeside(kProbeName), copy);
  // Gives the owner the right to execute the copy, whatever mode it was created with.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // The new container is used when the library is missing, whatever the project variable says.
  // With the library present it takes NEW_G7_CONTAINERS_PROJECT or wycTrevol, and both count by
  // presence, so the value "0" gives 1.
  struct Row {
    const char* name;
    bool withLibrary;
    kostest::EnvChanges env;
    const char* expected;
  } rows[] = {
      {"library, project unset", true, {}, "0"},
      {"library, project set", true, {{"NEW_G7_CONTAINERS_PROJECT", "0"}}, "1"},
      {"library, trevol", true, {{"wycTrevol", ""}}, "1"},
      {"no library, project unset", false, {}, "1"},
      {"no library, project set", false, {{"NEW_G7_CONTAINERS_PROJECT", ""}}, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty program name makes RunSwitchesProbe choose the probe beside the test, where the
    // library is.
    const ProbeRun run = RunSwitchesProbe({"print"}, row.env, row.withLibrary ? std::string() : copy);
    ASSERT_EQ(run.prints.size(), 1u) << run.result.Describe();
    EXPECT_EQ(run.prints[0].at("QvxUseNewG7WycContainer"), row.expected);
  }
}

TEST(KOSQvxVariables, WcslenCountsUtf16Units)
{
  EXPECT_EQ(KOSQvx::wcslen(u""), 0u);
  EXPECT_EQ(KOSQvx::wcslen(u"abc"), 3u);
  // The accented letter takes one UTF-16 unit and the emoji, which lies above U+FFFF, takes a
  // surrogate pair: 1 + 2 = 3.
  EXPECT_EQ(KOSQvx::wcslen(u"\u00e9\U0001F600"), 3u);
}

// The session storage stand-ins.

TEST(KOSQvxSessionServices, WorkspaceCapabilities)
{
  kostest::TempDir alone;
  const std::string copy = alone.File("copied_probe.bin");
  std::filesystem::copy_file(kostest::ProgramBeside(kProbeName), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // The program file is "copied_probe.bin" but is registered as "copied_probe", so the match
  // ignores the extension. Capability 2 is refused until emulate-navigation and granted after it,
  // which is why it is asked twice. The value 3 is no known capability and gives 0x80070057, the
  // invalid argument code.
  const ProbeRun run = RunSwitchesProbe({"register=0:copied_probe", "capability=0", "capability=1", "capability=2",
                                         "emulate-navigation", "capability=2", "capability=3"},
                                        {}, copy);
  EXPECT_EQ(run.answers, (std::vector<std::string>{"capability 0x00000000", "capability 0x00000001",
                                                   "capability 0x00000001", "capability 0x00000000",
                                                   "capability 0x80070057"}))
      << run.result.Describe();
}

// The name comes from the first argument of the process (a process without
// any is "UnknownProcess": the session tests start one).
TEST(KOSQvxSessionServices, ExecutableNameFromTheFirstArgument)
{
  // This is the file name of the test program itself, without its directory, so renaming the test
  // target means changing this text.
  EXPECT_EQ(KOSQvxSessionMngtToolbox::GetExecutableName(), KOSUnicodeString("kosqvx_switches_tests"));
}

TEST(KOSQvxSessionServices, OfflineInitDone)
{
  // Runs in the test process, not in a child, so the modes set below stay for tests that run
  // later. Before a mode is set here, the answer is expected to be true.
  EXPECT_TRUE(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone());
  HLMSysSetNetworkStateForTest(1);  // offline modes can switch only with a network
  for (int mode : {6, 7}) {
    KOSQvxOnlineOfflineSwitch::SetModeForTest(mode);
    // The flag is set to done, yet modes 6 and 7 answer false, so the flag has no say in them.
    KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(true);
    EXPECT_FALSE(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone()) << mode;
  }
  // In mode 5 the answer follows the flag: true, because the loop left it set, then false once it
  // is cleared.
  KOSQvxOnlineOfflineSwitch::SetModeForTest(5);
  EXPECT_TRUE(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone());
  KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(false);
  EXPECT_FALSE(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone());
  // Mode 1 answers true although the flag is still cleared, so the process ends the test with the
  // same answer it began with.
  KOSQvxOnlineOfflineSwitch::SetModeForTest(1);
  EXPECT_TRUE(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone());
  HLMSysSetNetworkStateForTest(-1);
}

}  // namespace
