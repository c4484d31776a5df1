/*
 * Exercises the process services against the real system: threads are started, a library is
 * opened, and shell children are spawned, killed and reaped. Expected values come from direct
 * system calls where possible, so a service is compared with what the kernel says. Some state
 * belongs to the whole process, namely the main thread's identity and the named arguments, so
 * tests that change it put it back before they end. The liveness test depends on a strict order of
 * kill, wait without reaping, and reap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "HLMSysTSArgs.h"
#include "KOSFunctionAddress.h"
#include "KOSProcess.h"
#include "KOSStackTrace.h"
#include "KOSSysErrors.h"
#include "KOSThreads.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; SpawnShell passes it on so that the shell inherits
// the environment.
extern char** environ;

namespace {

TEST(KOSProcess, IdentityAndLevel)
{
  EXPECT_EQ(KOSGetProcessId(), static_cast<int>(::getpid()));
  // The expected name is fixed here, so renaming the test program breaks this check and not the
  // service.
  EXPECT_EQ(KOSGetAppName(), "kos_platform_process_tests");
  KOSZOLTALevelInfo level;
  EXPECT_EQ(KOSGetZOLTALevelInfo(level), S_OK);
  EXPECT_FALSE(level.text.empty());
  EXPECT_EQ(KOSAdmMainEnv::GetOS().rfind("Linux ", 0), 0u) << KOSAdmMainEnv::GetOS();
}

// Body stores what the new thread sees of itself, and the test reads it after Join.
class RecordingThread : public KOSThreads {
 public:
  using KOSThreads::KOSThreads;
  int Body() override
  {
    seenSelf = GetCurrentThread() == this;
    seenId = GetCurrentThreadId();
    onMain = IsMainThread();
    return 7;
  }
  // The flags start opposite to the expected results, so a body that did not run fails the test.
  std::atomic<bool> seenSelf{false}, onMain{true};
  std::atomic<unsigned int> seenId{0};
};

TEST(KOSThreads, RunsTheBodyOnItsOwnThreadAndJoins)
{
  EXPECT_TRUE(KOSThreads::IsMainThread()) << "the test body runs on the first thread";
  EXPECT_EQ(KOSThreads::GetCurrentThread(), nullptr);
  RecordingThread thread("worker");
  // Joining before Run is not an error but gives S_FALSE; a second Run on the same object is
  // refused.
  EXPECT_EQ(thread.Join(), S_FALSE);
  ASSERT_EQ(thread.Run(0), S_OK);
  EXPECT_EQ(thread.Run(0), E_UNEXPECTED);
  EXPECT_EQ(thread.Join(), S_OK);
  EXPECT_EQ(thread.GetExitCode(), 7);
  EXPECT_TRUE(thread.seenSelf);
  EXPECT_FALSE(thread.onMain);
  EXPECT_EQ(thread.seenId.load(), thread.GetThreadId());
  EXPECT_NE(thread.GetThreadId(), KOSThreads::GetCurrentThreadId());
}

TEST(KOSThreads, AHostCanNameAnotherMainThread)
{
  struct Namer : KOSThreads {
    // The comma operator makes the thread name itself main first and then ask, so exit code 1
    // means the change is visible at once.
    int Body() override { return SetMainThread(), IsMainThread() ? 1 : 0; }
  } namer;
  namer.Run();
  namer.Join();
  EXPECT_EQ(namer.GetExitCode(), 1);
  EXPECT_FALSE(KOSThreads::IsMainThread());
  // The named id outlives its thread: namer has been joined and is still reported as main.
  EXPECT_EQ(KOSThreads::GetMainThreadId(), namer.GetThreadId());
  KOSThreads::SetMainThread();  // give it back for the other tests
  EXPECT_TRUE(KOSThreads::IsMainThread());
}

TEST(KOSFunctionAddress, FindsAFunctionBesideUsAndRefusesOtherPlaces)
{
  using Add = int (*)(int, int);
  // The name is given without prefix, suffix or directory. The cast must match the function's
  // signature, since the lookup by name cannot check it.
  auto add = reinterpret_cast<Add>(KOSGetFunctionAddress("kos_platform_testlib", "KOSTestLibAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(KOSGetFunctionAddress("kos_platform_testlib", "NoSuchFunction"), nullptr);
  EXPECT_EQ(KOSGetFunctionAddress("kos_no_such_library", "KOSTestLibAdd"), nullptr);
  for (const char* name : {"../bin/kos_platform_testlib", "sub/kos_platform_testlib", "..", ""})
    EXPECT_EQ(KOSGetFunctionAddress(name, "KOSTestLibAdd"), nullptr) << name;
}

// Inlining would merge this frame into its caller, and its name could then be absent from the
// trace.
__attribute__((noinline)) std::string NamedFrameForTheStackTest()
{
  const KOSBasicStackTrace stack = KOSStackTrace();
  return stack.Print(0, 99);
}

TEST(KOSStackTrace, AStackTakenInANamedFunctionNamesIt)
{
  const std::string text = NamedFrameForTheStackTest();
  EXPECT_NE(text.find("NamedFrameForTheStackTest"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("#0 ", 0), 0u) << text;
  const KOSBasicStackTrace stack = KOSStackTrace();
  // The first newline being the last character proves that exactly one line was printed.
  EXPECT_EQ(stack.Print(0, 1).find('\n'), stack.Print(0, 1).size() - 1) << "at most iMax lines";
  EXPECT_EQ(stack.Print(static_cast<int>(stack.Size()), 99), "");
}

pid_t SpawnShell(const char* iScript)
{
  // The argv of posix_spawn takes non-const char pointers, hence the local arrays and the string
  // copy.
  char sh[] = "/bin/sh", c[] = "-c";
  std::string script = iScript;
  char* argv[] = {sh, c, script.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Blocks until the child iPid has ended, without reaping it.
void WaitEndedNotReaped(pid_t iPid)
{
  siginfo_t info{};
  // A fatal failure here leaves only this helper; the calling test goes on.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(iPid), &info, WEXITED | WNOWAIT), 0);
}

// The first child that /proc lists for iPid, waited for (a loaded machine
// may take long to start it); -1 when none appeared in 60 s.
int FirstChildOf(pid_t iPid)
{
  // This lists children of the process's main thread, which is the one that forks in a shell.
  const std::string path = "/proc/" + std::to_string(iPid) + "/task/" + std::to_string(iPid) + "/children";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is opened anew in each round to get a fresh list; while it is empty, the extraction
    // fails and the loop sleeps.
    std::ifstream in(path);
    int child = -1;
    if (in >> child) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

TEST(KOSProcess, AliveAnswersForChildrenZombiesAndOthers)
{
  EXPECT_NE(KOSSysIsProcessAlive(static_cast<int>(::getpid()), 0), 0);
  EXPECT_NE(KOSSysIsProcessAlive(1, 0), 0) << "another user's process (EPERM) is alive";
  // To kill, 0 and -1 mean a process group and a broadcast, not one process, so they must read as
  // not alive.
  EXPECT_EQ(KOSSysIsProcessAlive(0, 0), 0);
  EXPECT_EQ(KOSSysIsProcessAlive(-1, 0), 0);

  // A running child, then the same child ended but not reaped.
  const pid_t running = SpawnShell("exec sleep 600");
  // A pid that is not positive must not reach kill below, where -1 would signal many processes.
  // Because of exec, the pid is that of sleep itself.
  ASSERT_GT(running, 0);
  EXPECT_NE(KOSSysIsProcessAlive(running, 0), 0);
  ASSERT_EQ(::kill(running, SIGKILL), 0);
  WaitEndedNotReaped(running);
  EXPECT_EQ(::kill(running, 0), 0) << "the kernel still answers for an unreaped child";
  EXPECT_EQ(KOSSysIsProcessAlive(running, 0), 0);
  EXPECT_EQ(KOSSysIsProcessAlive(running, 0), 0) << "asking does not reap it";
  int status = 0;
  ASSERT_EQ(::waitpid(running, &status, 0), running) << "still there for its reaper";
  EXPECT_EQ(KOSSysIsProcessAlive(running, 0), 0) << "reaped";

  // A zombie of another parent: sleep 600 never reaps the child it inherits.
  const pid_t parent = SpawnShell("true & exec sleep 600");
  ASSERT_GT(parent, 0);
  const int zombie = FirstChildOf(parent);
  ASSERT_GT(zombie, 0);
  siginfo_t unused{};
  // It is not our child, so waitid fails and cannot be what tells the service that it is a zombie.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &unused, WEXITED | WNOHANG | WNOWAIT), -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The child may still be running when it is first listed, so its end is polled for.
  while (KOSSysIsProcessAlive(zombie, 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(KOSSysIsProcessAlive(zombie, 0), 0) << "a zombie of another process reads as dead";
  EXPECT_EQ(::kill(zombie, 0), 0) << "though the kernel still answers for it";
  EXPECT_NE(KOSSysIsProcessAlive(parent, 0), 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, &status, 0);
}

TEST(KOSSysErrors, CodeTexts)
{
  static_assert(KOSHRFromErrno(EIO) != E_ACCESSDENIED);
  static_assert(KOSErrnoFromHR(KOSHRFromErrno(ENOENT)) == ENOENT && KOSErrnoFromHR(E_ACCESSDENIED) == 0);
  // An errno of 0 still maps to a failure, so an error path that finds no errno set does not turn
  // into success.
  static_assert(KOSHRFromErrno(0) == E_FAIL && FAILED(KOSHRFromErrno(EIO)));
  // The low digits carry the error number: EIO is 5 on Linux and gives 0x80FF0005, while
  // 0x80030002 reads as the lock file base plus error 2.
  const struct {
    HRESULT code;
    const char* text;
  } rows[] = {
      {E_ACCESSDENIED, "E_ACCESSDENIED: access denied (0x80070005)"},
      {E_FAIL, "E_FAIL: unspecified failure (0x80004005)"},
      {KOS_S_EMPTY_LIST, "KOS_S_EMPTY_LIST: empty list accepted (0x00040B40)"},
      {KOSHRFromErrno(EIO), "system error: Input/output error (0x80FF0005)"},
      {KOSMakeHR(0x80030002u), "KOS_E_LOCKFILE_BASE: a cache lock file did not open, error 2 (0x80030002)"},
      {KOSMakeHR(0x80ABCDEFu), "Unknown error 0x80ABCDEF"},
  };
  for (const auto& row : rows) EXPECT_EQ(KOSSysHRText(row.code), row.text);
}

}  // namespace

namespace {

TEST(HLMSysTSArgs, SetReadReplaceAndRemove)
{
  // The old content shows that a lookup which finds nothing also clears the output.
  KOSUnicodeString value = "stale";
  EXPECT_EQ(HLMSysTSGetArg("kos-test-arg", value), S_FALSE);
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_EQ(HLMSysTSAddArg("kos-test-arg", KOSUnicodeString("one")), S_OK);
  EXPECT_EQ(HLMSysTSAddArg("kos-test-arg", KOSUnicodeString("two")), S_OK);
  EXPECT_EQ(HLMSysTSGetArg("kos-test-arg", value), S_OK);
  EXPECT_EQ(value, KOSUnicodeString("two"));
  EXPECT_EQ(HLMSysTSResetArg("kos-test-arg"), S_OK);
  // Removing an argument that is already gone still succeeds.
  EXPECT_EQ(HLMSysTSResetArg("kos-test-arg"), S_OK);
  EXPECT_EQ(HLMSysTSGetArg("kos-test-arg", value), S_FALSE);
  // The cast gives both list elements the same type, without which the loop's list type could not
  // be deduced.
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(HLMSysTSGetArg(bad, value), E_INVALIDARG);
    EXPECT_EQ(HLMSysTSAddArg(bad, value), E_INVALIDARG);
    EXPECT_EQ(HLMSysTSResetArg(bad), E_INVALIDARG);
  }
}

TEST(HLMSysTSArgs, MainArgumentsAreThoseOfTheProcess)
{
  const std::vector<std::string>& arguments = GetMainArguments();
  ASSERT_FALSE(arguments.empty());
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is compared.
  EXPECT_EQ(arguments.front().substr(arguments.front().rfind('/') + 1), KOSGetAppName());
  EXPECT_EQ(&GetMainArguments(), &arguments);  // read once
}

}  // namespace
