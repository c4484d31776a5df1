// The helper-process platform's state, settings and helper table; the
// watchdog with its kill and cause-of-death files; a process proxy's bus
// channel against a peer process on the real bus.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSBusErrors.h"
#include "KOSComponentRegistry.h"
#include "KOSEnv.h"
#include "KOSICommMsg.h"
#include "KOSIQvxAsyncAccess.h"
#include "KOSIStreamMsg.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSTestChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

// POSIX leaves it to the program to declare this variable; posix_spawn below needs it to pass on
// the environment.
extern char** environ;

namespace {

using State = KOSQvxAsyncProcessConstants::State;

// Runs the probe in a process of its own, because the settings are read once per process, and
// turns its "key=value" lines into a map. Lines starting with "record " are collected in oRecords
// if given and dropped otherwise.
std::map<std::string, std::string> Settings(const kostest::EnvChanges& iEnv, std::string* oRecords = nullptr)
{
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_mpstate_probe"), {"settings"}, iEnv);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  std::map<std::string, std::string> values;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Tested before the split, so that a record containing '=' does not end up among the values.
    if (line.rfind("record ", 0) == 0) {
      if (oRecords) *oRecords += line + "\n";
      continue;
    }
    // Splits at the first '=' only, so a value may contain more of them; "log=" gives an empty
    // value and not a missing key.
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Every variable of the platform state, one row each: the values it
// changes (the other values are checked against the defaults).
TEST(KOSQvxAsyncMPConstants, EverySettingReadOnceFromTheEnvironment)
{
  // The probe prints "<pid>" in place of a number, so the expected text is the same for every run.
  // The timeout is 5 times and the long wait 10 times the waiting time: 3000 gives 15000 and
  // 30000.
  const std::map<std::string, std::string> defaults = {
      {"wait", "3000"},      {"timeout", "15000"},   {"long", "30000"},    {"expand", "300"},
      {"nb", "2"},           {"idle", "21600"},      {"watchwait", "3000"}, {"verbose", "0"},
      {"log", ""},           {"helpdebug", "0"},     {"timerdeact", "0"},  {"killdeact", "0"},
      {"flags", "1"},        {"private", "0"},       {"monitor", "0"},     {"waitin", ""},
      {"dump", ""},          {"appid", "ZOLTAAsyncMP_<pid>"}, {"words", "6"},
      {"args", "KOSAsyncProcess ZOLTAAsyncMP_<pid> $NAME <pid> $TRANSACTION_ID 0"},
  };
  // The probe's own path serves as an exec tool that is absolute and executable; it goes in front
  // of the command line, which grows from 6 to 7 words.
  const std::string self = kostest::ProgramBeside("kosqvx_mpstate_probe");
  // With ReplayPurify and 1000, wait is raised to 5000 and long follows with 50000, while timeout
  // stays at 5 x 1000; 7000 needs no raising. An empty value switches some variables on, such as
  // QVX_ASYNC_PROCESS_NOT_MUTE, but leaves others at their default, such as
  // QVX_ASYNC_WATCHKOS_VERBOSE.
  const struct Row {
    kostest::EnvChanges env;
    std::map<std::string, std::string> changed;
  } rows[] = {
      {{}, {}},
      {{{"QVX_TIME_OUT", "1000"}}, {{"wait", "1000"}, {"timeout", "5000"}, {"long", "10000"}}},
      {{{"QVX_TIME_OUT", "1000"}, {"ReplayPurify", "1"}},
       {{"wait", "5000"}, {"timeout", "5000"}, {"long", "50000"}, {"flags", "0"}, {"killdeact", "1"},
        {"timerdeact", "1"}}},
      {{{"QVX_TIME_OUT", "7000"}, {"ReplayPurify", ""}},
       {{"wait", "7000"}, {"timeout", "35000"}, {"long", "70000"}, {"flags", "0"}, {"killdeact", "1"},
        {"timerdeact", "1"}}},
      {{{"QVX_WAIT_IN_ASYNC_PROCESS", "here"}}, {{"waitin", "here"}}},
      {{{"QVX_ZOLTAMONITOR", ""}}, {{"monitor", "1"}}},
      {{{"QVX_ASYNC_NB_MILLISECONDS_BEFORE_SENDING_MESSAGE_EXPAND", "77"}}, {{"expand", "77"}}},
      {{{"QVX_ASYNC_PROCESS_MESSAGE_DUMP_FILE", "/x/dump"}}, {{"dump", "/x/dump"}}},
      {{{"QVX_NB_PROCESS_TO_START", "5"}}, {{"nb", "5"}}},
      {{{"QVX_ASYNC_PROCESS_MAX_TIME_IDLE_STATE", "9"}}, {{"idle", "9"}}},
      {{{"QVX_ASYNC_WATCHKOS_WAITING_TIME", "1234"}}, {{"watchwait", "1234"}}},
      {{{"QVX_ASYNC_WATCHKOS_WAITING_TIME", ""}}, {}},
      {{{"QVX_ASYNC_WATCHKOS_VERBOSE", "1"}}, {{"verbose", "1"}}},
      {{{"QVX_ASYNC_WATCHKOS_VERBOSE", ""}}, {}},
      {{{"QVX_ASYNC_WATCHKOS_LOG_FILE", "wk.log"}}, {{"log", "wk.log_<pid>"}}},
      {{{"QVX_HELP_DEBUG", "1"}}, {{"helpdebug", "1"}, {"killdeact", "1"}, {"timerdeact", "1"}}},
      {{{"QVX_ASYNC_WATCHKOS_DEACTIVATE_TIMER", ""}}, {{"timerdeact", "1"}}},
      {{{"QVX_ASYNC_WATCHKOS_NEVER_KILL", "1"}}, {{"killdeact", "1"}}},
      {{{"QVX_ASYNC_PROCESS_NOT_MUTE", ""}}, {{"flags", "0"}}},
      {{{"QVX_ASYNC_PROCESS_PRIVATE_BACKBONE", "1"}},
       {{"private", "1"}, {"args", "KOSAsyncProcess ZOLTAAsyncMP_<pid> $NAME <pid> $TRANSACTION_ID 1"}}},
      {{{"QVX_ASYNC_PROCESS_PRIVATE_BACKBONE", ""}}, {}},
      {{{"EXECTOOL_ASYNC", self}},
       {{"words", "7"}, {"args", self + " KOSAsyncProcess ZOLTAAsyncMP_<pid> $NAME <pid> $TRANSACTION_ID 0"}}},
  };
  for (const Row& row : rows) {
    std::string where = "row:";
    for (const auto& [name, value] : row.env) where += " " + name + "=" + value.value_or("(unset)");
    // Starting from all the defaults means that a variable changing a value not listed in its row
    // fails too.
    std::map<std::string, std::string> expected = defaults;
    for (const auto& [key, value] : row.changed) expected[key] = value;
    EXPECT_EQ(Settings(row.env), expected) << where;
  }
}

TEST(KOSQvxAsyncMPConstants, AnExecToolThatIsNoAbsoluteExecutableIsLeftOutWithARecord)
{
  kostest::TempDir dir;
  ASSERT_TRUE(kostest::WriteFile(dir.File("plain"), "not executable"));
  // One candidate for each reason to refuse: a bare name, a relative path, a missing file, a
  // directory, and a file without execute permission.
  const std::vector<std::string> tools = {"KOSAsyncProcess", "bin/sh", dir.File("missing"), dir.path(),
                                          dir.File("plain")};
  for (const std::string& tool : tools) {
    std::string records;
    const auto values = Settings({{"EXECTOOL_ASYNC", tool}}, &records);
    EXPECT_EQ(values.at("words"), "6") << tool;
    EXPECT_EQ(values.at("args"), "KOSAsyncProcess ZOLTAAsyncMP_<pid> $NAME <pid> $TRANSACTION_ID 0") << tool;
    // The refusal must leave a trace as well, since the command line alone looks as if no tool had
    // been given.
    EXPECT_NE(records.find("record QVX_MP_EXECTOOL "), std::string::npos) << tool << "\n" << records;
  }
}

// A fresh platform state for the tests that change it; the next test gets
// a fresh one too.
class FreshState : public ::testing::Test {
 protected:
  // The state is deleted first because an earlier test of this process may already have made one.
  // The pointer belongs to the class and is not deleted through this field.
  void SetUp() override
  {
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
    state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    ASSERT_NE(state, nullptr);
  }
  void TearDown() override { KOSQvxAsyncMPConstants::DeleteAsyncMPConstants(); }
  KOSQvxAsyncMPConstants* state = nullptr;
};

using KOSQvxAsyncMPConstantsState = FreshState;

TEST_F(KOSQvxAsyncMPConstantsState, TimeOutsOfHelpersAndTheirGrowth)
{
  const std::uint32_t wait = state->GetWaitingTime();
  ASSERT_EQ(state->GetTimeOutTime(), 5 * wait);
  std::vector<std::uint32_t> seen;
  // The factor starts at 5, so the first step gives 6 and the 25th, at index 24, gives 30. The
  // last five steps must change nothing.
  for (int i = 0; i < 30; ++i) {
    state->IncreaseTimeOut();
    seen.push_back(state->GetTimeOutTime() / wait);
  }
  EXPECT_EQ(seen.front(), 6u);
  EXPECT_EQ(seen[24], 30u);
  EXPECT_EQ(seen.back(), 30u) << "stops at 30 x the waiting time";
  // The answer depends on the current appli: for this one it is 10 times the waiting time,
  // whatever the growth before reached.
  state->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_PLMQL);
  EXPECT_EQ(state->GetTimeOutTime(), 10 * wait);
  EXPECT_FALSE(KOSQvxAsyncMPConstants::IsAsyncMaster());
  // 32 characters is the longest id accepted, and one more ends the process. EXPECT_DEATH runs
  // that call in a child, so the state here can still take the valid id next.
  EXPECT_DEATH(state->SetZOLTAAppId(std::string(33, 'Z')), "");
  EXPECT_EQ(state->SetZOLTAAppId(std::string(32, 'Z')), S_OK);
}

TEST_F(KOSQvxAsyncMPConstantsState, ConnectionParametersKeepWhatANullLeaves)
{
  // Null until the first parameters arrive, so callers have to test the pointer before using it.
  EXPECT_EQ(state->GetConnectionBinary(), nullptr);
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(state->SetConnectionParameters(KOSBinary(bytes, 3), "REPO", "http://h/", "c=1"), S_OK);
  // The bytes are replaced, from length 3 to 2, while the three null strings leave the repository,
  // url and content of the first call in place.
  EXPECT_EQ(state->SetConnectionParameters(KOSBinary(bytes, 2), nullptr, nullptr, nullptr), S_OK);
  ASSERT_NE(state->GetConnectionBinary(), nullptr);
  EXPECT_EQ(state->GetConnectionBinary()->GetLength(), 2u);
  EXPECT_EQ(state->GetRepositoryNameStr(), "REPO");
  std::string url, content;
  state->GetCookieInfo(url, content);
  EXPECT_EQ(url, "http://h/");
  EXPECT_EQ(content, "c=1");
  EXPECT_EQ(state->GetCookieUrl().ConvertToUTF8(), "http://h/");
}

TEST_F(KOSQvxAsyncMPConstantsState, HelperTableNamesIdsReservationsAndKinds)
{
  // Helper names are made of this host's process id and a running number, so two hosts do not
  // produce the same name.
  const std::string prefix = "ProcessAsyncMP_" + std::to_string(KOSGetProcessId()) + "_";
  int first = 0, second = 0;
  ASSERT_EQ(state->CreateProcess(first), S_OK);
  ASSERT_EQ(state->CreateProcess(second), S_OK);
  EXPECT_EQ(first, 1) << "the first transaction id of a process";
  EXPECT_EQ(second, 2);
  EXPECT_EQ(state->GetNumberOfProcesses(), 2);
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  state->RetrieveAllProcess(all);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->GetAppId(), prefix + "1");
  EXPECT_EQ(all[1]->GetAppId(), prefix + "2");
  EXPECT_EQ(all[0]->GetProcessFlags(), state->GetProcessFlags());
  EXPECT_EQ(all[0]->GetOperationState(), State::State_New);
  EXPECT_TRUE(all[0]->IsInitializing());
  // A new entry is initializing and reads as dead at the same time, so the dead mark alone does
  // not tell that a helper once ran.
  EXPECT_TRUE(all[0]->IsMarkAsDead());

  // Both entries are still in State_New, which cannot be reserved; moving one to State_Init below
  // makes it available.
  EXPECT_EQ(state->ReserveProcess(), nullptr) << "no helper is idle";
  all[1]->SetOperationState(State::State_Init);
  KOSQvxAsyncProcessImplZOLTA* reserved = state->ReserveProcess();
  ASSERT_EQ(reserved, all[1]);
  // Ids 1 and 2 went to the two creations. Had the failed reservation used one up, this would be
  // 4.
  EXPECT_EQ(reserved->GetCurrentTransactionId(), 3) << "a new id, and the failed reservation took none";
  // ReserveProcess, GetTask and GetTaskByPID hand out a counted reference that the caller must
  // release; RetrieveAllProcess is used here without any release.
  reserved->Release();

  KOSQvxAsyncProcessImplZOLTA* found = state->GetTask(3);
  EXPECT_EQ(found, all[1]);
  if (found) found->Release();
  EXPECT_EQ(state->GetTask(2), nullptr) << "the helper no longer holds its previous id";
  all[0]->SetPID(4242);
  found = state->GetTaskByPID(4242);
  EXPECT_EQ(found, all[0]);
  if (found) found->Release();
  EXPECT_EQ(state->GetTaskByPID(4243), nullptr);

  // Under this appli the lookup ignores the id, so 77, which no entry holds, still finds the first
  // one. The appli is set back afterwards.
  state->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_VVS);
  found = state->GetTask(77);
  EXPECT_EQ(found, all[0]) << "a helper's table answers its one entry whatever the id";
  if (found) found->Release();
  state->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_ZOLTA);

  // Removal stays strict: an id that no entry holds fails and leaves the table as it was.
  EXPECT_EQ(state->RemoveTask(77), E_FAIL);
  // Entries go by their current transaction id, not by the number in their name: 3 removes the
  // helper whose name ends in 2.
  EXPECT_EQ(state->RemoveTaskFromEnd(3), S_OK);
  EXPECT_EQ(state->RemoveTask(1), S_OK);
  EXPECT_EQ(state->GetNumberOfProcesses(), 0);
  ASSERT_EQ(state->CreateProcess(first), S_OK);
  state->RetrieveAllProcess(all);
  // The number in the name has its own counter: the third helper made gets 3, although transaction
  // ids 1 to 3 were already given out.
  EXPECT_EQ(all[0]->GetAppId(), prefix + "3") << "names never repeat";
  EXPECT_EQ(state->RemoveAllTasks(), S_OK);
  EXPECT_EQ(state->GetNumberOfProcesses(), 0);
}

TEST_F(KOSQvxAsyncMPConstantsState, DeletingMakesTheNextStateAndKeepsTheOldReadable)
{
  int id = 0;
  ASSERT_EQ(state->CreateProcess(id), S_OK);
  // Changed from the starting value, so that finding Appli_ZOLTA in the next state proves it did
  // not take over the old one's.
  state->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_GENERIC);
  KOSQvxAsyncProcessImplZOLTA* held = state->GetTask(id);
  ASSERT_NE(held, nullptr);
  KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  // Code still holding the old pointer may go on reading it after the deletion, but finds no
  // helpers there.
  EXPECT_EQ(state->GetNumberOfProcesses(), 0) << "the old table is emptied";
  EXPECT_EQ(state->GetWaitingTime(), 3000u) << "and the old state stays readable";
  KOSQvxAsyncMPConstants* next = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  ASSERT_NE(next, state);
  EXPECT_EQ(next->GetCurrentAppli(), KOSQvxAsyncProcessConstants::Appli_ZOLTA);
  // The transaction counter belongs to the state, so ids start again at 1 and may repeat ids given
  // out under the old state.
  EXPECT_EQ(next->GenerateNewTransactionID(), 1);
  EXPECT_EQ(held->GetAppId(), "ProcessAsyncMP_" + std::to_string(KOSGetProcessId()) + "_1")
      << "a proxy held by someone outlives its table";
  held->Release();
}

TEST(KOSQvxSysIsChildProcessAlive, AnExitedUnreapedChildReadsDead)
{
  // posix_spawn takes pointers to non-const characters, so the arguments are writable arrays and
  // not string literals.
  char sh[] = "/bin/sh", c[] = "-c", script[] = "exit 3";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped. Its process id then still exists, so
  // merely testing the id with a signal would report it as alive.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(KOSQvxSysIsChildProcessAlive(pid), 0);
  EXPECT_EQ(KOSQvxSysIsNonChildProcessAlive(pid), 0);
  EXPECT_NE(KOSQvxSysIsChildProcessAlive(KOSGetProcessId()), 0);
  int status = 0;
  // Reaping still works and gives status 3, so the checks above did not take the exit status away
  // from the parent.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// --- watchdog -------------------------------------------------------------

std::vector<std::string> Lines(const std::string& iText)
{
  // Splits at line ends; a final newline adds no empty last entry, and an empty text gives no
  // lines at all.
  std::vector<std::string> lines;
  std::istringstream in(iText);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A watchdog run in a process of its own: its output without the pid line.
std::vector<std::string> Watch(const std::string& iName, const std::vector<std::string>& iOps,
                               const kostest::EnvChanges& iEnv = {}, int* oPid = nullptr)
{
  // Each operation is passed as one argument and carried out in the given order by the same
  // process, so later ones see the effects of earlier ones.
  std::vector<std::string> args = {"watch", iName};
  args.insert(args.end(), iOps.begin(), iOps.end());
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_mpstate_probe"), args, iEnv);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<std::string> lines = Lines(r.out);
  // The pid line changes with each run, so it is removed before the lines are compared; tests that
  // need the number get it through oPid.
  if (!lines.empty() && lines[0].rfind("pid ", 0) == 0) {
    if (oPid) *oPid = std::stoi(lines[0].substr(4));
    lines.erase(lines.begin());
  }
  return lines;
}

// The kill file, the cause file and the bus name all derive from the helper name. Process id and
// counter keep tests from meeting each other's files.
std::string UniqueName(const char* iTag)
{
  static int sCounter = 0;
  return std::string("ProcessAsyncMP_") + iTag + std::to_string(KOSGetProcessId()) + "_" + std::to_string(++sCounter);
}

// The budget is the set time multiplied by a factor, 3 by default: 1000 gives 3000, feeding -1001
// leaves 1999, and -3000 more gives -1001, which answers "true 2". The second number is the
// reason: 0 for none, 1 for the kill file, 2 for the budget. With killing deactivated the reason
// is still told, but the answer stays false.
TEST(KOSQvxAsyncProcessWatchKOS, BudgetKillFileAndKillingSwitchesTable)
{
  using Env = kostest::EnvChanges;
  const struct Row {
    const char* what;
    Env env;
    std::vector<std::string> ops;
    std::vector<std::string> out;
  } rows[] = {
      {"budget used up by feeding", {},
       {"set:1000", "remaining", "feed:-1001", "remaining", "have", "feed:-3000", "remaining", "have"},
       {"3000", "1999", "false 0", "-1001", "true 2"}},
      {"factor 0 reacts only to the kill file", {{"QVX_ASYNC_TIMEOUT_INC", "0"}},
       {"set:1000", "remaining", "feed:-10", "have", "ask", "have"}, {"0", "false 0", "asked", "true 1"}},
      {"factor 1", {{"QVX_ASYNC_TIMEOUT_INC", "1"}}, {"set:5", "feed:-6", "have"}, {"true 2"}},
      {"killing deactivated", {{"QVX_ASYNC_WATCHKOS_NEVER_KILL", "1"}},
       {"set:10", "ask", "have", "feed:-100", "have"}, {"asked", "false 1", "false 2"}},
      {"kill file asked, seen and deleted", {},
       {"set:10", "asked", "delete", "ask", "asked", "have", "delete", "asked", "delete", "have"},
       {"no", "S_FALSE", "asked", "yes", "true 1", "S_OK", "no", "S_FALSE", "false 0"}},
  };
  // Some rows leave their kill file behind, so each row needs a new name; otherwise the next one
  // would find that order.
  for (const Row& row : rows) {
    std::vector<std::string> expected = row.out;
    EXPECT_EQ(Watch(UniqueName("W"), row.ops, row.env), expected) << row.what;
  }
}

TEST(KOSQvxAsyncProcessWatchKOS, VerboseLinesGoToTheLogFileOfTheProcessOrToTheOutput)
{
  kostest::TempDir dir;
  int pid = 0;
  // The configured name gets the process id appended, so the probe's pid is needed to find the
  // file.
  const auto out = Watch(UniqueName("V"), {"set:1000", "feed:5", "have"},
                         {{"QVX_ASYNC_WATCHKOS_VERBOSE", "1"}, {"QVX_ASYNC_WATCHKOS_LOG_FILE", dir.File("wk.log")}},
                         &pid);
  // With a log file given, the verbose lines stay out of the ordinary output.
  EXPECT_EQ(out, std::vector<std::string>{"false 0"});
  // The remaining time is 3 x 1000 plus the 5 fed, hence 3005.
  const std::vector<std::string> logged = {
      "WATCHKOS : Setting remaining time to 3000 ms", "WATCHKOS : Feeding the kos with 5 ms",
      "WATCHKOS : remainingTime (in s) 3005", "WATCHKOS : Checked, the process survives", "WATCHKOS : END"};
  EXPECT_EQ(Lines(kostest::ReadFile(dir.File("wk.log_" + std::to_string(pid)))), logged);
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("wk.log_" + std::to_string(pid)).c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> onOutput = logged;
  // Without a log file both kinds of line share the output: the probe prints its answer after the
  // check and before the closing END line.
  onOutput.insert(onOutput.end() - 1, "false 0");
  EXPECT_EQ(Watch(UniqueName("V"), {"set:1000", "feed:5", "have"}, {{"QVX_ASYNC_WATCHKOS_VERBOSE", "1"}}), onOutput);
  EXPECT_EQ(Watch(UniqueName("V"), {"set:1000", "feed:5", "have"}), std::vector<std::string>{"false 0"});
}

// A host-side proxy of the given name with its two file names set.
struct Proxy {
  // Created with new and given up through Release, because the object counts its references.
  explicit Proxy(const std::string& iName) : process(new KOSQvxAsyncProcessImplZOLTA(1, iName))
  {
    EXPECT_EQ(process->_SetKillFileName(), S_OK);
    EXPECT_EQ(process->SetCauseOfDeathFileName(), S_OK);
    watch = process->GetWatchKOS();
  }
  ~Proxy()
  {
    // GetWatchKOS gave a counted reference of its own, so the watchdog and the process are each
    // released once.
    watch->Release();
    process->Release();
  }
  // A copy would hold the same two pointers, and both destructors would release them.
  Proxy(const Proxy&) = delete;
  KOSQvxAsyncProcessImplZOLTA* process;
  KOSQvxAsyncProcessWatchKOS* watch;
};

TEST(KOSQvxAsyncProcessWatchKOS, CauseWordsAreReadOnceAndTheFileGoes)
{
  // The cause is the first word of the file: leading blanks and line ends are skipped, and the
  // word stops at the next blank or line end. A file with blanks only gives no cause.
  const struct Row {
    const char* written;
    bool got;
    std::string word;
  } rows[] = {
      {"ASYNC_Process_Death_NormalEnd more", true, "ASYNC_Process_Death_NormalEnd"},
      {"ASYNC_Process_Death_KilledByUser\nsecond line", true, "ASYNC_Process_Death_KilledByUser"},
      {"  \n\tLeadingBlanks", true, "LeadingBlanks"},
      {"", false, ""},
      {"   ", false, ""},
  };
  for (const Row& row : rows) {
    // A new proxy for each row, because a watchdog keeps the cause it has read and would repeat it
    // in the next row.
    Proxy proxy(UniqueName("C"));
    proxy.watch->PrintfCauseOfDeathMsg(row.written);
    const std::string file = proxy.watch->GetCauseOfDeathFileName();
    ASSERT_TRUE(std::filesystem::exists(file));
    KOSUnicodeString word;
    EXPECT_EQ(proxy.watch->GetCauseOfDeathMsg(word), row.got) << row.written;
    EXPECT_EQ(word.ConvertToUTF8(), row.word) << row.written;
    EXPECT_FALSE(std::filesystem::exists(file)) << "deleted once read";
    // The file is gone by now, so this answer comes from what the first read kept, including the
    // answer that there was no cause.
    EXPECT_EQ(proxy.watch->GetCauseOfDeathMsg(word), row.got) << "read again without a file";
    EXPECT_EQ(word.ConvertToUTF8(), row.word);
  }
  // A word beyond 63 characters keeps its first 63.
  Proxy proxy(UniqueName("C"));
  // 100 characters, well past the limit of 63; the cut must neither fail the read nor let " tail"
  // in.
  const std::string longWord(100, 'w');
  proxy.watch->PrintfCauseOfDeathMsg((longWord + " tail").c_str());
  KOSUnicodeString word;
  EXPECT_TRUE(proxy.watch->GetCauseOfDeathMsg(word));
  EXPECT_EQ(word.ConvertToUTF8(), std::string(63, 'w'));
  Proxy none(UniqueName("C"));
  EXPECT_FALSE(none.watch->GetCauseOfDeathMsg(word)) << "no file, no cause";
}

TEST(KOSQvxAsyncProcessWatchKOS, HostAndHelperProcessesMeetThroughTheTwoFiles)
{
  const std::string name = UniqueName("X");
  // This process plays the host and each Watch call a helper. Both use the same name, so they
  // arrive at the same two file paths without exchanging them.
  Proxy host(name);
  // The helper writes its cause; the host reads it after the helper ended.
  EXPECT_EQ(Watch(name, {"cause:ASYNC_Process_Death_NormalEnd"}), std::vector<std::string>{});
  KOSUnicodeString word;
  EXPECT_TRUE(host.watch->GetCauseOfDeathMsg(word));
  EXPECT_EQ(word.ConvertToUTF8(), kQvxDeathNormalEnd);
  // The host asks; the helper sees the order.
  ASSERT_EQ(host.watch->AskToSuicid(), S_OK);
  // The large time keeps the budget from running out, so "true 1" can only come from the kill
  // file.
  EXPECT_EQ(Watch(name, {"set:100000", "have"}), std::vector<std::string>{"true 1"});
  EXPECT_EQ(host.process->_DeleteKillFileMayBe(), S_OK);
  // The same question in a new helper process now answers no, because the order lived in the file
  // alone.
  EXPECT_EQ(Watch(name, {"set:100000", "have"}), std::vector<std::string>{"false 0"});
}

TEST(KOSQvxAsyncProcessWatchKOS, FilesArePrivateAndNeverFollowALink)
{
  // A fixed name here, so that the full paths can be written out in the checks below.
  Proxy proxy("ProcessAsyncMP_4242_1");
  std::string directory;
  ASSERT_EQ(KOSQvxAsyncProcessWatchKOS::HelperFilesDirectory(directory), S_OK);
  EXPECT_EQ(proxy.watch->GetKillFileName(), directory + "/ProcessAsyncMP_4242_1KillFile");
  EXPECT_EQ(proxy.watch->GetCauseOfDeathFileName(), directory + "/ProcessAsyncMP_4242_1CauseOfDeath");
  struct stat st{};
  // lstat does not follow links, so a link standing in for the directory would fail the check even
  // if it pointed to a real one.
  ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  ASSERT_EQ(proxy.watch->AskToSuicid(), S_OK);
  proxy.watch->PrintfCauseOfDeathMsg("word");
  for (const std::string& file : {proxy.watch->GetKillFileName(), proxy.watch->GetCauseOfDeathFileName()}) {
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // Both names have to be free before the links are planted, as symlink fails on an existing name.
  // Reading the cause below removes the other file.
  ASSERT_EQ(proxy.watch->DeleteKillFile(), S_OK);
  KOSUnicodeString word;
  ASSERT_TRUE(proxy.watch->GetCauseOfDeathMsg(word));

  // Links planted under both names: neither target is touched.
  kostest::TempDir dir;
  const std::string target = dir.File("precious");
  ASSERT_TRUE(kostest::WriteFile(target, "keep me whole"));
  for (const std::string& file : {proxy.watch->GetKillFileName(), proxy.watch->GetCauseOfDeathFileName()})
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0) << file;
  EXPECT_NE(proxy.watch->AskToSuicid(), S_OK);
  proxy.watch->PrintfCauseOfDeathMsg("ASYNC_Process_Death_NormalEnd");
  // The first proxy has already read "word" and would answer from memory; a new one has to go to
  // the file.
  Proxy reader("ProcessAsyncMP_4242_1");
  EXPECT_FALSE(reader.watch->GetCauseOfDeathMsg(word)) << "the link is not read either";
  EXPECT_EQ(kostest::ReadFile(target), "keep me whole");
  // The links must still be links: neither replaced by a real file nor deleted by the refused
  // calls. They are then removed, so that the fixed name is free for another run.
  for (const std::string& file : {proxy.watch->GetKillFileName(), proxy.watch->GetCauseOfDeathFileName()}) {
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ::unlink(file.c_str());
  }
}

TEST(KOSQvxAsyncProcessWatchKOS, AnUnsafeOrAGivenDirectory)
{
  kostest::TempDir dir;
  const std::string open = dir.File("open");
  // The permissions are opened by chmod in a second step, because the mode given to mkdir is
  // reduced by the umask.
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(KOSPutEnv(("KOS_HELPER_FILES_DIR=" + open).c_str()), 0);
  {
    auto* process = new KOSQvxAsyncProcessImplZOLTA(1, "ProcessAsyncMP_4242_9");
    // A directory that everyone may write to is refused, and no name is kept. The calls below then
    // answer without a path: asking fails, and nothing counts as asked.
    EXPECT_EQ(process->_SetKillFileName(), E_ACCESSDENIED);
    KOSQvxAsyncProcessWatchKOS* watch = process->GetWatchKOS();
    EXPECT_EQ(watch->GetKillFileName(), "");
    EXPECT_NE(watch->AskToSuicid(), S_OK);
    EXPECT_FALSE(watch->AskedToSuicid());
    watch->Release();
    process->Release();
  }
  // Only a path so far: the test does not create this directory, and setting both file names must
  // still succeed.
  const std::string given = dir.File("given");
  ASSERT_EQ(KOSPutEnv(("KOS_HELPER_FILES_DIR=" + given).c_str()), 0);
  {
    Proxy proxy("ProcessAsyncMP_4242_9");
    EXPECT_EQ(proxy.watch->GetKillFileName(), given + "/ProcessAsyncMP_4242_9KillFile");
  }
  // Emptied before later tests run, since the temporary directory goes away at the end of this
  // one.
  ASSERT_EQ(KOSPutEnv("KOS_HELPER_FILES_DIR="), 0);
  // Joined to the directory, this name would lead to its parent.
  auto* odd = new KOSQvxAsyncProcessImplZOLTA(1, "..");
  EXPECT_EQ(odd->_SetKillFileName(), E_INVALIDARG) << "a name that is no plain component makes no path";
  odd->Release();
}

// --- channel --------------------------------------------------------------

KOSICommMsg* Message(const char* iClass)
{
  // Makes a message by class name. The caller owns the reference and releases it; the cast from
  // void* holds because exactly this interface was asked for.
  void* p = nullptr;
  EXPECT_EQ(KOSInstantiateComponent(iClass, IID_KOSICommMsg, &p), S_OK) << iClass;
  return static_cast<KOSICommMsg*>(p);
}

// Builds the line the peer prints for a delivered message: Msg("P", "C", 5, 1, false) gives "msg P
// C 5 1 0", that is receiver, class, transaction id, count and request flag.
std::string Msg(const std::string& iTo, const char* iClass, int iId, int iCount, bool iRequest)
{
  return "msg " + iTo + " " + iClass + " " + std::to_string(iId) + " " + std::to_string(iCount) + " " +
         (iRequest ? "1" : "0");
}

// A second process on the bus that takes messages for the names it declares; it is driven by text
// commands and answers them with text.
struct Peer {
  Peer(const std::string& iBus, const std::vector<std::string>& iNames)
      : child(kostest::ProgramBeside("kosqvx_channel_probe"), {})
  {
    EXPECT_EQ(child.Command("open " + iBus), "= ok");
    for (const auto& name : iNames) EXPECT_EQ(child.Command("declare " + name), "= ok") << name;
  }
  // Loop waits until iCount messages were delivered; the lines printed.
  std::vector<std::string> Loop(std::size_t iCount = 1)
  {
    // Lines of earlier commands are dropped first, so the returned ones belong to this call.
    child.Events().clear();
    // One loop command may deliver fewer messages than wanted, so it is repeated; the bound of 20
    // ends the wait if some do not arrive.
    for (int i = 0; i < 20 && child.Events().size() < iCount; ++i) EXPECT_EQ(child.Command("loop 30000"), "= read");
    return child.Events();
  }
  kostest::Child child;
};

TEST(KOSQvxAsyncProcessChannel, CountsRollBackOnlyForARequestThatNeverLeft)
{
  const std::string name = UniqueName("B");
  Peer peer("default", {name});
  auto* proxy = new KOSQvxAsyncProcessImplZOLTA(5, name);
  ASSERT_EQ(proxy->IPCOpenBus(), S_OK);

  // This first message is no request: it is sent with count 1 and nobody waits for an answer.
  KOSICommMsg* ready = Message("KOSQvxPowerIOMPInstanciateAckMsg");
  EXPECT_EQ(proxy->IPCSend(ready), S_OK);
  ready->Release();
  EXPECT_EQ(peer.Loop(), std::vector<std::string>{Msg(name, "KOSQvxPowerIOMPInstanciateAckMsg", 5, 1, false)});

  // A request answered.
  EXPECT_EQ(peer.child.Command("answer 1"), "= ok");
  KOSICommMsg* connect = Message("KOSQvxPowerIOMPConnectMsg");
  EXPECT_EQ(proxy->IPCSend(connect), S_OK);
  // Write starts the peer's loop without waiting for its reply, so this process can go on to wait
  // for the answer. Reply() collects the rest afterwards.
  ASSERT_TRUE(peer.child.Write("loop 30000"));
  KOSICommMsg* answer = nullptr;
  EXPECT_EQ(proxy->IPCGetRequestAnswer(connect, &answer, 30000, true), S_OK);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->GetMessageClass(), "KOSQvxAsyncAckMsg");
  answer->Release();
  EXPECT_EQ(peer.child.Reply(), "= read");
  // Requests and other messages share one count per proxy, so the request after the first message
  // carries 2.
  EXPECT_EQ(peer.child.Events().back(), Msg(name, "KOSQvxPowerIOMPConnectMsg", 5, 2, true));

  // A request that arrived but was not answered in time keeps its count:
  // the peer took it, and the next message must follow it.
  EXPECT_EQ(peer.child.Command("answer 0"), "= ok");
  EXPECT_EQ(proxy->IPCSend(connect), S_OK);
  // Rollback is asked for here, yet the count stays at 3, because the message did leave.
  EXPECT_EQ(proxy->IPCGetRequestAnswer(connect, &answer, 100, true), KOSBB_E_TIMEOUT);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(proxy->GetSentCount(), 3u);
  // Changing the transaction id does not restart the count: the next message carries id 6 and
  // count 4.
  proxy->SetCurrentTransactionId(6);
  EXPECT_EQ(proxy->IPCSend(connect), S_OK);
  // The peer has not looped since the unanswered request was sent, so both messages are delivered
  // now, in sending order.
  EXPECT_EQ(peer.Loop(2), (std::vector<std::string>{Msg(name, "KOSQvxPowerIOMPConnectMsg", 5, 3, true),
                                                   Msg(name, "KOSQvxPowerIOMPConnectMsg", 6, 4, true)}));
  // With a waiting time of 0 the call only looks whether an answer is there and reports the
  // timeout at once.
  EXPECT_EQ(proxy->IPCGetRequestAnswer(connect, &answer, 0, false), KOSBB_E_TIMEOUT);

  // A request whose sending failed never left: with rollback the next
  // message carries its count again.
  auto* lonely = new KOSQvxAsyncProcessImplZOLTA(8, UniqueName("Nobody"));
  ASSERT_EQ(lonely->IPCOpenBus(), S_OK);
  EXPECT_EQ(lonely->IPCSend(connect), KOSBB_E_NO_PEER);
  EXPECT_EQ(lonely->GetSentCount(), 1u) << "the count is used whatever the outcome";
  EXPECT_EQ(lonely->IPCGetRequestAnswer(connect, &answer, 100, false), E_UNEXPECTED);
  EXPECT_EQ(lonely->GetSentCount(), 1u) << "no rollback asked";
  // This send takes count 2 and fails; the rollback below returns it to 1, so the first message
  // that gets through carries 2 and not 3.
  EXPECT_EQ(lonely->IPCSend(connect), KOSBB_E_NO_PEER);
  EXPECT_EQ(lonely->IPCGetRequestAnswer(connect, &answer, 100, true), E_UNEXPECTED);
  EXPECT_EQ(lonely->GetSentCount(), 1u) << "rolled back";
  lonely->SetAppId(name);  // now it reaches the peer, with count 2 as the next one
  EXPECT_EQ(lonely->IPCSend(connect), S_OK);
  EXPECT_EQ(peer.Loop(), std::vector<std::string>{Msg(name, "KOSQvxPowerIOMPConnectMsg", 8, 2, true)});
  // One message object served all the sends of both proxies, so it is released once, after the
  // last of them.
  connect->Release();
  lonely->Release();
  proxy->Release();
}

TEST(KOSQvxAsyncProcessChannel, IncomingCountsMustFollowEachOther)
{
  auto* proxy = new KOSQvxAsyncProcessImplZOLTA(1, "ProcessAsyncMP_1_1");
  // Only the last accepted count plus one is taken. After 1, both 3 and a second 1 are refused
  // without moving the stored count, so 2 is still accepted afterwards.
  EXPECT_EQ(proxy->CheckMessageCount(1), S_OK);
  EXPECT_EQ(proxy->CheckMessageCount(3), E_FAIL);
  EXPECT_EQ(proxy->GetReceivedCount(), 1u);
  EXPECT_EQ(proxy->CheckMessageCount(1), E_FAIL) << "a repeated count";
  EXPECT_EQ(proxy->CheckMessageCount(2), S_OK);
  EXPECT_EQ(proxy->GetReceivedCount(), 2u);
  proxy->Release();
}

TEST(KOSQvxAsyncProcessChannel, StateNamesAndAppIdBound)
{
  EXPECT_STREQ(KOSQvxAsyncProcessConstants::StateName(0), "State New");
  EXPECT_STREQ(KOSQvxAsyncProcessConstants::StateName(15), "State_WaitForAck");
  EXPECT_STREQ(KOSQvxAsyncProcessConstants::StateName(18), "State_Treating");
  // A number past the named states gives a fixed text and not null, so it can be printed as it is.
  EXPECT_STREQ(KOSQvxAsyncProcessConstants::StateName(19), "No string for this state. This has to be corrected.");
  EXPECT_STREQ(KOSQvxAsyncProcessConstants::TaskTypeWord(3), "PLMQL");
  EXPECT_STREQ(KOSQvxAsyncProcessConstants::TaskTypeWord(1), "Unknown");
  // A name of 32 characters is accepted and one of 33 ends the process; the death happens in a
  // child, so the proxy can still be released here.
  auto* proxy = new KOSQvxAsyncProcessImplZOLTA(1, std::string(32, 'p'));
  EXPECT_DEATH(proxy->SetAppId(std::string(33, 'p')), "");
  proxy->Release();
}

// The stream services of another library as a test stands for them: whether
// the class can be made, what its fill answers, and what it was told.
struct Services {
  bool exists = false;
  HRESULT fill = S_OK;
  std::string bytes;
  std::vector<std::string> calls;
};
// Global because the registry creates the services through a plain function without arguments.
// SetUp resets it, so no test sees the settings or calls of another.
Services gServices;

class TestStreamServices : public KOSIQvxAsyncAccess {
 public:
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override
  {
    if (iIID != IID_KOSIQvxAsyncAccess) return KOSIQvxAsyncAccess::QueryInterface(iIID, oInterface);
    // The pointer handed out is a counted reference, so it is added before the interface is
    // returned; other ids are left to the base class.
    AddRef();
    *oInterface = static_cast<KOSIQvxAsyncAccess*>(this);
    return S_OK;
  }
  HRESULT GetConnectionBuffer(const char* iRepository, KOSBinary& ioBuffer) override
  {
    // A buffer that already holds bytes is marked in the call list, so the expected "fill REPO"
    // also demands that it arrives empty.
    gServices.calls.push_back(std::string("fill ") + iRepository + (ioBuffer.IsEmpty() ? "" : " not empty"));
    // A failed fill leaves the buffer untouched, as no bytes were made.
    if (SUCCEEDED(gServices.fill)) ioBuffer.Set(gServices.bytes.data(), gServices.bytes.size());
    return gServices.fill;
  }
  HRESULT ConnectionBufferTaken(const char* iRepository) override
  {
    gServices.calls.push_back(std::string("taken ") + iRepository);
    return S_OK;
  }
};
// Null stands for a class that cannot be made, the case where the proxy has to use its stored
// bytes.
KOSBaseUnknown* MakeServices() { return gServices.exists ? new TestStreamServices : nullptr; }
// Registered while static objects are set up, so the class is known before any test runs.
KOSRegisterCreation sServices("KOSStreamAsyncServices", &MakeServices);

// A host proxy whose helper is a channel probe: the process id the proxy
// takes for its spawned helper is given.
struct KOSQvxConnectionRequest : FreshState {
  void SetUp() override
  {
    // The base goes first, so that the proxy below works with the fresh state; TearDown releases
    // in the opposite order.
    FreshState::SetUp();
    gServices = Services();
    name = UniqueName("R");
    peer = std::make_unique<Peer>("default", std::vector<std::string>{name});
    // Makes the peer print the content of a connection message as a "conn" line after its "msg"
    // line.
    EXPECT_EQ(peer->child.Command("show 1"), "= ok");
    proxy = new KOSQvxAsyncProcessImplZOLTA(3, name);
    ASSERT_EQ(proxy->IPCOpenBus(), S_OK);
    // The proxy compares this id with the process holding the name on the bus, and without a match
    // it sends nothing.
    proxy->SetPID(peer->child.Pid());
  }
  void TearDown() override
  {
    proxy->Release();
    peer.reset();
    FreshState::TearDown();
  }
  // Connects with the peer acknowledging; the peer's lines.
  std::vector<std::string> Acknowledged(bool iPrefetch, HRESULT iExpected = S_OK)
  {
    EXPECT_EQ(peer->child.Command("answer 1"), "= ok");
    peer->child.Events().clear();
    // The peer must be looping while IPCRequestConnect waits for the acknowledgement, so its reply
    // is read only after that call.
    EXPECT_TRUE(peer->child.Write("loop 30000"));
    EXPECT_EQ(proxy->IPCRequestConnect(iPrefetch, false), iExpected);
    EXPECT_EQ(peer->child.Reply(), "= read");
    return peer->child.Events();
  }
  void SetParameters(const std::string& iBytes, const char* iRepository)
  {
    state->SetConnectionParameters(KOSBinary(iBytes.data(), iBytes.size()), iRepository, "http://h/",
                                   "cookie-secret");
  }
  std::string name;
  std::unique_ptr<Peer> peer;
  KOSQvxAsyncProcessImplZOLTA* proxy = nullptr;
};

TEST_F(KOSQvxConnectionRequest, SentOnlyWithBytesARepositoryAndTheSpawnedProcessBehindTheName)
{
  // Nothing leaves without bytes or a repository, nor to a name that a
  // process other than the spawned one holds, nor before a spawn.
  EXPECT_EQ(proxy->IPCRequestConnect(false, false), S_FALSE) << "no bytes";
  SetParameters("bytes", "");
  EXPECT_EQ(proxy->IPCRequestConnect(false, false), S_FALSE) << "no repository";
  SetParameters("bytes", "REPO");
  const std::uint32_t timeOut = state->GetTimeOutTime();
  // This process exists but does not hold the name, and -1 stands for no spawned helper. Both are
  // refused before sending, so the count stays 0.
  for (int pid : {KOSGetProcessId(), -1}) {
    proxy->SetPID(pid);
    EXPECT_EQ(proxy->IPCRequestConnect(false, false), E_FAIL) << pid;
    EXPECT_EQ(proxy->GetSentCount(), 0u) << pid;
  }
  EXPECT_EQ(state->GetTimeOutTime(), timeOut) << "no helper was slow";

  // Behind the name is the spawned process: it gets the first message.
  proxy->SetPID(peer->child.Pid());
  proxy->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_VVS);
  // The second line shows the repository, the bytes, the prefetch flag, the word for the appli and
  // the cookie's url and content.
  EXPECT_EQ(Acknowledged(false), (std::vector<std::string>{Msg(name, "KOSQvxPowerIOMPConnectMsg", 3, 1, true),
                                                           "conn REPO bytes 0 VVS http://h/ cookie-secret"}));
  EXPECT_EQ(state->GetTimeOutTime(), timeOut);
}

TEST_F(KOSQvxConnectionRequest, AnUnacknowledgedRequestGrowsTheTimeOutByOneWaitingTimeUpToThirty)
{
  SetParameters("bytes", "REPO");
  const std::uint32_t wait = state->GetWaitingTime();
  ASSERT_EQ(state->GetTimeOutTime(), 5 * wait);
  // The peer takes the request and goes away without an answer, so the
  // answer wait fails at once.
  for (const std::uint32_t expected : {6 * wait, 30 * wait}) {
    if (expected == 30 * wait)
      while (state->GetTimeOutTime() < 30 * wait) state->IncreaseTimeOut();
    // Both commands are queued in advance: the peer takes the request, then exits without
    // answering.
    ASSERT_TRUE(peer->child.Write("loop 30000"));
    ASSERT_TRUE(peer->child.Write("exit"));
    EXPECT_EQ(proxy->IPCRequestConnect(false, false), E_FAIL);
    EXPECT_EQ(state->GetTimeOutTime(), expected);
    // The old peer has gone, so the name can be declared again. The proxy needs the new process
    // id, or the next request would be refused before sending and the timeout would not be put to
    // the test.
    peer = std::make_unique<Peer>("default", std::vector<std::string>{name});
    proxy->SetPID(peer->child.Pid());
  }
}

TEST_F(KOSQvxConnectionRequest, PrefetchTakesTheServicesBytesOrTheStoredOnes)
{
  SetParameters("stored", "REPO");
  // A missing component and a failed fill both fall back to the stored bytes. Only bytes that were
  // filled and used are reported back as taken.
  const struct Row {
    const char* name;
    bool exists;
    HRESULT fill;
    std::string sent;
    std::vector<std::string> calls;
  } rows[] = {
      {"no component", false, S_OK, "stored", {}},
      {"a failed fill", true, E_FAIL, "stored", {"fill REPO"}},
      {"fresh bytes", true, S_OK, "fresh", {"fill REPO", "taken REPO"}},
  };
  for (const Row& row : rows) {
    gServices.exists = row.exists;
    gServices.fill = row.fill;
    gServices.bytes = "fresh";
    gServices.calls.clear();
    const std::vector<std::string> lines = Acknowledged(true);
    ASSERT_EQ(lines.size(), 2u) << row.name;
    // The flag is 1 for prefetch, and the appli reads "Unknown" because this proxy was given none.
    EXPECT_EQ(lines[1], "conn REPO " + row.sent + " 1 Unknown http://h/ cookie-secret") << row.name;
    EXPECT_EQ(gServices.calls, row.calls) << row.name;
    // Fresh bytes replace the stored ones, so the old ones are put back before the next row.
    SetParameters("stored", "REPO");
  }
  // Fresh bytes are stored for the next connection without prefetch.
  gServices.exists = true;
  Acknowledged(true);
  // No prefetch this time, hence the flag 0, yet "fresh" is sent: the call before has stored it.
  EXPECT_EQ(Acknowledged(false).at(1), "conn REPO fresh 0 Unknown http://h/ cookie-secret");
}

// Each helper's bus is named after the whole rest of its name, so helpers
// 100 and 1000 of a 7-digit host never share one; without the private
// backbone every proxy opens the default bus.
TEST_F(KOSQvxAsyncMPConstantsState, PrivateBackboneGivesEachHelperItsBus)
{
  // The first name is the beginning of the second, so a bus name cut to a fixed length could be
  // the same for both.
  const std::string a = "ProcessAsyncMP_1234567_100", b = "ProcessAsyncMP_1234567_1000";
  for (bool privateBus : {true, false}) {
    state->SetPrivateBackbone(privateBus);
    // The private bus is the name without "ProcessAsyncMP". The peer declares both names on it, so
    // the second proxy can miss the peer only by being on another bus.
    Peer peer(privateBus ? "_1234567_100" : "default", {a, b});
    auto* first = new KOSQvxAsyncProcessImplZOLTA(1, a);
    auto* second = new KOSQvxAsyncProcessImplZOLTA(2, b);
    ASSERT_EQ(first->IPCOpenBus(), S_OK);
    ASSERT_EQ(second->IPCOpenBus(), S_OK);
    KOSICommMsg* ready = Message("KOSQvxPowerIOMPInstanciateAckMsg");
    EXPECT_EQ(first->IPCSend(ready), S_OK) << privateBus;
    // On its private bus the second proxy finds nobody under its name; on the default bus both
    // reach the peer.
    EXPECT_EQ(second->IPCSend(ready), privateBus ? KOSBB_E_NO_PEER : S_OK) << privateBus;
    ready->Release();
    std::vector<std::string> expected = {Msg(a, "KOSQvxPowerIOMPInstanciateAckMsg", 1, 1, false)};
    if (!privateBus) expected.push_back(Msg(b, "KOSQvxPowerIOMPInstanciateAckMsg", 2, 1, false));
    // Each proxy puts its own transaction id and count on the shared message: 1 and 2 as ids, both
    // with count 1.
    EXPECT_EQ(peer.Loop(expected.size()), expected) << privateBus;
    first->Release();
    second->Release();
  }
}

}  // namespace
