// Real helper processes started by the host's proxy: spawn, ready message,
// end through the kill file (and by force when the helper ignores it or
// hangs), cause of death, and no orphan when the host is killed. The waiting
// time is small (set before the platform state is made).

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "HLMSysCPUResourceManager.h"
#include "KOSBusErrors.h"
#include "KOSBinary.h"
#include "KOSCommunicatorFactory.h"
#include "KOSEnv.h"
#include "KOSICommMsg.h"
#include "KOSIMessageReceiver.h"
#include "KOSMsgCatalog.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplAsync.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxPowerIOMPReportMsgs.h"
#include "KOSTestChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

// What the test's report receiver saw of the ready messages.
struct Ready {
  std::string className;
  int transactionId = 0;
  int count = 0;
  int pid = 0;
  int senderPid = 0;
};
std::vector<Ready> gReady;
int gConnectedNotices = 0;

// Stands for the host's message handler until it is built: the ready
// message moves its proxy on, as the handler will.
class ReportReceiver : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    void* p = nullptr;
    if (SUCCEEDED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPProcessIsConnectedMsg, &p))) {
      static_cast<KOSIQvxPowerIOMPProcessIsConnectedMsg*>(p)->Release();
      ++gConnectedNotices;
      KOSQvxAsyncProcessImplZOLTA* proxy = KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetTaskByPID(
          iMessage->GetSenderPid());
      if (proxy) {
        proxy->MarkAsConnected();
        if (proxy->GetOperationState() == State::State_WaitForConnect) proxy->SetOperationState(State::State_Init);
        proxy->Release();
      }
      return S_OK;
    }
    if (FAILED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPInstanciateAckMsg, &p))) return S_OK;
    auto* ready = static_cast<KOSIQvxPowerIOMPInstanciateAckMsg*>(p);
    Ready seen;
    seen.className = iMessage->GetMessageClass();
    ready->GetTransactionId(seen.transactionId);
    ready->GetMessageCount(seen.count);
    ready->GetProcessPid(seen.pid);
    seen.senderPid = iMessage->GetSenderPid();
    ready->Release();
    gReady.push_back(seen);
    KOSQvxAsyncProcessImplZOLTA* proxy = KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetTask(seen.transactionId);
    if (proxy) {
      proxy->SetOperationState(proxy->GetOperationState() == State::State_WaitForAck ? State::State_WaitForConnect
                                                                                      : State::State_Init);
      proxy->Release();
    }
    return S_OK;
  }

 protected:
  ~ReportReceiver() override = default;
};
KOSIMessageReceiver* MakeReports() { return new ReportReceiver; }

class KOSQvxHelperProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    KOSPutEnv("QVX_TIME_OUT=1000");
    KOSPutEnv("QVX_ASYNC_WATCHKOS_WAITING_TIME=3000");
    KOSPutEnv("KOS_DEVELOPMENT_STAGE=1");
    KOSQvxAsyncProcessImplZOLTA::SetReceiverMakers(&MakeReports, nullptr, nullptr);
  }
  void SetUp() override
  {
    KOSPutEnv("KOS_HELPER_FAULT=");
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
    state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    gReady.clear();
    gConnectedNotices = 0;
  }
  void TearDown() override { KOSQvxAsyncMPConstants::DeleteAsyncMPConstants(); }

  KOSQvxAsyncProcessImplZOLTA* NewProxy()
  {
    int id = 0;
    EXPECT_EQ(state->CreateProcess(id), S_OK);
    return state->GetTask(id);
  }
  std::vector<std::string> Arguments() const
  {
    std::vector<std::string> arguments;
    state->GetProcessDefaultArguments(arguments);
    return arguments;
  }
  // Loop waits on iProxy until iDone, at most 60 s (a loaded machine).
  template <class Done>
  bool WaitUntil(KOSQvxAsyncProcessImplZOLTA* iProxy, Done iDone)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!iDone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      iProxy->IPCWaitForMessage(false);
    }
    return true;
  }

  KOSQvxAsyncMPConstants* state = nullptr;
};

// The words the helper runs with, from /proc.
std::vector<std::string> CommandLine(int iPid)
{
  std::ifstream in("/proc/" + std::to_string(iPid) + "/cmdline");
  std::vector<std::string> words;
  std::string word;
  while (std::getline(in, word, '\0')) words.push_back(word);
  return words;
}

bool Gone(int iPid) { return ::kill(iPid, 0) != 0 && errno == ESRCH; }

// First: reservations are never given back, so only the first start asks.
TEST_F(KOSQvxHelperProcess, AStartRefusedACPUReservationSpawnsNothing)
{
  HLMSysCPUResourceManager::SetForTests(true, false);
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  EXPECT_EQ(proxy->Begin(Arguments(), false), E_FAIL);
  EXPECT_EQ(proxy->GetPID(), -1);
  EXPECT_TRUE(proxy->IsMarkAsDead());
  HLMSysCPUResourceManager::SetForTests(false, false);
  proxy->Release();
}

TEST_F(KOSQvxHelperProcess, BeginSpawnsTheHelperWhoseFirstMessageIsTheReadyMessage)
{
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  ASSERT_NE(proxy, nullptr);
  ASSERT_EQ(proxy->Begin(Arguments(), false), S_OK);
  EXPECT_EQ(proxy->GetOperationState(), State::State_WaitForAck) << "full-async Begin does not wait";
  EXPECT_FALSE(proxy->IsMarkAsDead());
  const int pid = proxy->GetPID();
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(WaitUntil(proxy, [] { return !gReady.empty(); }));
  EXPECT_EQ(gReady[0].className, "KOSQvxPowerIOMPInstanciateAckMsg");
  EXPECT_EQ(gReady[0].count, 1);
  EXPECT_EQ(gReady[0].transactionId, 1);
  EXPECT_EQ(gReady[0].pid, pid);
  EXPECT_EQ(gReady[0].senderPid, pid);
  EXPECT_EQ(proxy->GetOperationState(), State::State_WaitForConnect);

  // Read once the helper has spoken: the spawn returns while the child is
  // still inside its exec, when /proc shows it with no words at all. The
  // helper lives on until it is ended below.
  const std::string host = std::to_string(KOSGetProcessId());
  std::vector<std::string> words = CommandLine(pid);
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[0].substr(words[0].rfind('/') + 1), "KOSAsyncProcess");
  EXPECT_EQ(words[0][0], '/') << "the helper runs by its absolute path";
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
            (std::vector<std::string>{"ZOLTAAsyncMP_" + host, "ProcessAsyncMP_" + host + "_1", host, "1", "0"}));

  // A second proxy shares the first one's registration.
  EXPECT_EQ(KOSQvxAsyncProcessImplZOLTA::RegistrationCount(), 1);
  KOSQvxAsyncProcessImplZOLTA* second = NewProxy();
  ASSERT_EQ(second->Begin(Arguments(), false), S_OK);
  EXPECT_EQ(KOSQvxAsyncProcessImplZOLTA::RegistrationCount(), 2);

  // End: the kill file ends the helper, which says why; it is reaped.
  EXPECT_EQ(proxy->End(), S_OK);
  EXPECT_TRUE(proxy->IsMarkAsDead());
  EXPECT_TRUE(Gone(pid));
  KOSQvxAsyncProcessWatchKOS* watch = proxy->GetWatchKOS();
  KOSUnicodeString cause;
  EXPECT_TRUE(watch->GetCauseOfDeathMsg(cause));
  EXPECT_EQ(cause.ConvertToUTF8(), kQvxDeathKilledByUser);
  watch->Release();
  EXPECT_EQ(proxy->End(), S_FALSE) << "ended once";
  EXPECT_EQ(KOSQvxAsyncProcessImplZOLTA::RegistrationCount(), 1);

  // The second helper's ready message still reaches the shared receivers.
  ASSERT_TRUE(WaitUntil(second, [] { return gReady.size() >= 2; }));
  EXPECT_EQ(gReady[1].pid, second->GetPID());
  EXPECT_EQ(second->End(), S_OK);
  EXPECT_EQ(KOSQvxAsyncProcessImplZOLTA::RegistrationCount(), 0);
  second->Release();
  proxy->Release();
}

TEST_F(KOSQvxHelperProcess, AProxyNeverStartedEndsWithSFalseAndAStaleKillFileGoesBeforeASpawn)
{
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  EXPECT_EQ(proxy->End(), S_FALSE);
  EXPECT_EQ(proxy->GetSentCount(), 0u) << "nothing sent";
  // A kill file left from an earlier helper of that name.
  proxy->_SetKillFileName();
  KOSQvxAsyncProcessWatchKOS* watch = proxy->GetWatchKOS();
  ASSERT_EQ(watch->AskToSuicid(), S_OK);
  ASSERT_EQ(proxy->Begin(Arguments(), false), S_OK);
  EXPECT_FALSE(watch->AskedToSuicid());
  ASSERT_TRUE(WaitUntil(proxy, [] { return !gReady.empty(); }));
  bool alive = false;
  proxy->IsAlive(alive);
  EXPECT_TRUE(alive) << "the helper was not ended by the stale file";
  EXPECT_EQ(proxy->End(), S_OK);
  watch->Release();
  proxy->Release();
}

TEST_F(KOSQvxHelperProcess, LaunchingStartsOneHelperAtATimeAndReplacesRemovedOnes)
{
  // A host that is not master-connected replaces no helper that died.
  state->SetMasterConnectionStatus(true);
  ASSERT_EQ(state->LaunchProcessIfNeeded(), S_OK);
  ASSERT_EQ(state->GetNumberOfProcesses(), 1);
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  state->RetrieveAllProcess(all);
  EXPECT_EQ(all[0]->GetOperationState(), State::State_WaitForAck);
  EXPECT_EQ(state->LaunchProcessIfNeeded(), S_FALSE) << "one helper is still starting";
  EXPECT_EQ(state->GetNumberOfProcesses(), 1);
  ASSERT_TRUE(WaitUntil(all[0], [] { return !gReady.empty(); }));
  const int first = all[0]->GetPID();
  // Removed with its end, and replaced.
  EXPECT_EQ(state->RemoveProcessAndLaunchAgain(all[0]->GetCurrentTransactionId(), true, false), S_OK);
  EXPECT_TRUE(Gone(first));
  state->RetrieveAllProcess(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0]->GetPID(), first);
  EXPECT_EQ(all[0]->GetAppId(), "ProcessAsyncMP_" + std::to_string(KOSGetProcessId()) + "_2");
  ASSERT_TRUE(WaitUntil(all[0], [] { return gReady.size() >= 2; }));
  all[0]->SetOperationState(State::State_KillNoRespawn);
  EXPECT_EQ(state->RemoveProcessAndLaunchAgain(all[0]->GetCurrentTransactionId(), true, false), S_OK);
  EXPECT_EQ(state->GetNumberOfProcesses(), 0) << "no replacement for KillNoRespawn";
}

TEST_F(KOSQvxHelperProcess, AHelperThatNeverSaysItIsReadyIsEndedAfterTwentyWaitingTimes)
{
  KOSPutEnv("KOS_HELPER_FAULT=no-ready");
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy->Begin(Arguments(), true), E_FAIL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20 * 1000));
  EXPECT_TRUE(Gone(proxy->GetPID())) << "ended and reaped";
  EXPECT_TRUE(gReady.empty());
  proxy->Release();
}

// Whether the helper never said it is ready or could not be spawned at all,
// the proxy is ended, reaped and taken out of the table.
TEST_F(KOSQvxHelperProcess, AFailedStartIsEndedAndLeavesTheTable)
{
  KOSPutEnv("QVX_TIME_OUT=100");  // twenty waits for the missing ready message
  KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOSPutEnv("QVX_TIME_OUT=1000");
  const struct Row {
    const char* what;
    const char* fault;
    std::vector<std::string> arguments;
  } rows[] = {
      {"no ready message", "no-ready", Arguments()},
      {"a spawn that cannot run", "", {"/nonexistent/KOSAsyncProcess", "$NAME"}},
  };
  for (const Row& row : rows) {
    KOSPutEnv((std::string("KOS_HELPER_FAULT=") + row.fault).c_str());
    EXPECT_EQ(state->LaunchProcess(1, row.arguments, true), E_FAIL) << row.what;
    EXPECT_EQ(state->GetNumberOfProcesses(), 0) << row.what;
    EXPECT_EQ(KOSQvxAsyncProcessImplZOLTA::RegistrationCount(), 0) << row.what;
    // No child left, running or unreaped.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << row.what;
    EXPECT_EQ(errno, ECHILD) << row.what;
  }
  EXPECT_TRUE(gReady.empty());
}

TEST_F(KOSQvxHelperProcess, AHungHelperIsEndedByForce)
{
  KOSPutEnv("KOS_HELPER_FAULT=hang");
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  ASSERT_EQ(proxy->Begin(Arguments(), true), S_OK) << "it said it is ready before it hung";
  const int pid = proxy->GetPID();
  EXPECT_EQ(proxy->End(), E_FAIL) << "no death was seen in the flush";
  EXPECT_TRUE(Gone(pid)) << "SIGTERM is ignored, SIGKILL is not";
  proxy->Release();
}

// Ending by itself is the normal end, which the host may leave unreplaced;
// the catalog gives each cause word a text.
TEST_F(KOSQvxHelperProcess, AHelperIdleForItsLimitEndsByItselfWithTheNormalEnd)
{
  KOSPutEnv("QVX_ASYNC_PROCESS_MAX_TIME_IDLE_STATE=2");
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  const HRESULT begun = proxy->Begin(Arguments(), true);
  KOSPutEnv("QVX_ASYNC_PROCESS_MAX_TIME_IDLE_STATE=");
  ASSERT_EQ(begun, S_OK);
  ASSERT_TRUE(WaitUntil(proxy, [proxy] {
    bool alive = true;
    proxy->IsAlive(alive);
    return !alive;
  })) << "ended within the test's deadline";
  KOSQvxAsyncProcessWatchKOS* watch = proxy->GetWatchKOS();
  KOSUnicodeString cause;
  EXPECT_TRUE(watch->GetCauseOfDeathMsg(cause));
  EXPECT_EQ(cause.ConvertToUTF8(), kQvxDeathNormalEnd);
  watch->Release();
  EXPECT_EQ(proxy->End(), S_FALSE) << "seen dead: nothing to end, only reaped";
  proxy->Release();
  for (const char* word : {kQvxDeathNormalEnd, kQvxDeathKilledByUser}) {
    const std::string text = KOSMsgCatalog::BuildMessage("KOSQvxAsyncProcessErrors", word).ConvertToUTF8();
    EXPECT_FALSE(text.empty()) << word;
    EXPECT_NE(text, word);
  }
}

// The helper acknowledges the connection message through its receiving
// stage and says it is connected, once.
TEST_F(KOSQvxHelperProcess, TheHelperSaysItIsConnectedOnceAfterItsFirstConnection)
{
  state->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  ASSERT_EQ(proxy->Begin(Arguments(), false), S_OK);
  ASSERT_TRUE(WaitUntil(proxy, [] { return !gReady.empty(); }));
  ASSERT_EQ(proxy->GetOperationState(), State::State_WaitForConnect);
  EXPECT_EQ(proxy->IPCRequestConnect(false, true), S_OK);
  EXPECT_TRUE(proxy->IsConnected());
  EXPECT_EQ(proxy->GetOperationState(), State::State_Init);
  EXPECT_EQ(proxy->IPCRequestConnect(true, true), S_OK) << "acknowledged again; connected, so no wait";
  EXPECT_EQ(proxy->End(), S_OK);  // its last messages are read before its death is seen
  EXPECT_EQ(gConnectedNotices, 1);
  proxy->Release();
}

TEST_F(KOSQvxHelperProcess, KillingTheHostEndsItsHelper)
{
  kostest::Child host(kostest::ProgramBeside("kosqvx_helper_host_probe"), {});
  std::string line;
  ASSERT_TRUE(host.ReadLine(line, 60000));
  ASSERT_EQ(line.rfind("helper ", 0), 0u) << line;
  const int helper = std::stoi(line.substr(7));
  const std::string appId = line.substr(line.find(' ', 7) + 1);
  std::string directory;
  ASSERT_EQ(KOSQvxAsyncProcessWatchKOS::HelperFilesDirectory(directory), S_OK);
  const std::filesystem::path causeFile = std::filesystem::path(directory) / (appId + "CauseOfDeath");
  ASSERT_TRUE(host.Kill(SIGKILL));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (KOSSysIsProcessAlive(helper, 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(KOSSysIsProcessAlive(helper, 0), 0) << "no orphan helper";
  // Nobody reads it now: the helper's last word says it ended for its host.
  std::ifstream in(causeFile);
  std::string cause;
  std::getline(in, cause);
  EXPECT_EQ(cause, "ASYNC_Process_Death_HostEnded") << causeFile;
  std::error_code ec;
  std::filesystem::remove(causeFile, ec);
}

// The helper's receiving stage takes an order only from its host: another
// local process sending the next count of the helper's transaction gets no
// acknowledgement, and the host's message with that count still passes.
TEST_F(KOSQvxHelperProcess, AHelperTakesOrdersOnlyFromItsHost)
{
  state->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  ASSERT_EQ(proxy->Begin(Arguments(), false), S_OK);
  ASSERT_TRUE(WaitUntil(proxy, [] { return !gReady.empty(); }));
  kostest::Child stranger(kostest::ProgramBeside("kosqvx_channel_probe"), {});
  ASSERT_EQ(stranger.Command("open default"), "= ok");
  const std::string order = "send " + proxy->GetAppId() + " KOSQvxPowerIOMPConnectMsg " +
                            std::to_string(proxy->GetCurrentTransactionId()) + " " +
                            std::to_string(proxy->GetSentCount() + 1) + " 3000";
  EXPECT_EQ(stranger.Command(order, 60000), "= err 800705B4") << "the requester's time-out: no acknowledgement";
  EXPECT_EQ(proxy->IPCRequestConnect(false, true), S_OK) << "the count was not taken";
  EXPECT_TRUE(proxy->IsConnected());
  EXPECT_EQ(proxy->End(), S_OK);
  EXPECT_EQ(gConnectedNotices, 1) << "the stranger's connection was not handled";
  proxy->Release();
}

// Every file under iRoot, read whole.
std::string AllFiles(const std::string& iRoot)
{
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(iRoot, ec))
    if (entry.is_regular_file(ec)) all += kostest::ReadFile(entry.path().string());
  return all;
}

// Without the full-asynchronous connection, Begin waits for the ready
// message; the connection message reaches the helper; with every trace on,
// neither the connection bytes nor the cookie is written anywhere.
TEST(KOSQvxHelperHost, FullSyncConnectionAndNoSecretInAnyTrace)
{
  kostest::TempDir traces;
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_helper_host_probe"), {"connect"},
                                   {{"QVX_FULL_SYNC_CONNECTION", "1"},
                                    {"QVX_TIME_OUT", "1000"},
                                    {"QVX_ASYNC_WATCHKOS_WAITING_TIME", "3000"},
                                    {"QVX_MP_TRACE", "SFCD"},
                                    {"QVX_ASYNC_MONITORING_VERBOSE", "1"},
                                    {"QVX_ASYNC_PROCESS_NOT_MUTE", "1"},
                                    {"NUX_XML_TRACE", traces.path()},
                                    {"QVX_ASYNC_MIKOS_MASK", ""},
                                    {"QVX_ASYNC_WATCHKOS_LOG_FILE", traces.File("watch.log")},
                                    {"QVX_ASYNC_WATCHKOS_VERBOSE", "1"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.err.find("begin 00000000 2\nconnect 00000000\nend 00000000\n"), std::string::npos)
      << "Begin returned in State_Init\n" << r.err;
  const std::string written = r.out + r.err + AllFiles(traces.path());
  EXPECT_NE(written.find("Connection parameters sent to the process "), std::string::npos) << "traces are on";
  for (const char* secret : {"bytes-secret", "cookie-secret"})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
}

TEST(KOSQvxAsyncProcessImplAsync, AHelperHasADefaultBudgetOf64800000Ms)
{
  KOSQvxAsyncProcessImplAsync* self = KOSQvxAsyncProcessImplAsync::GetInstance();
  KOSQvxAsyncProcessWatchKOS* watch = self->GetWatchKOS();
  std::uint64_t left = 0;
  watch->GetRemainingTime(left);
  EXPECT_EQ(left, 64800000u);
  EXPECT_EQ(self->GetPID(), KOSGetProcessId());
  EXPECT_EQ(self->GetCurrentTransactionId(), 0);
  watch->Release();
  KOSQvxAsyncProcessImplAsync::DeleteInstance();
  EXPECT_NE(KOSQvxAsyncProcessImplAsync::GetInstance(), nullptr);
  KOSQvxAsyncProcessImplAsync::DeleteInstance();
}

// Last: the variable stays set in this process once put.
TEST_F(KOSQvxHelperProcess, AHelperThatIgnoresItsKillFileIsEndedAllTheSame)
{
  KOSPutEnv("QVX_ASYNC_WATCHKOS_NEVER_KILL=1");
  KOSQvxAsyncProcessImplZOLTA* proxy = NewProxy();
  ASSERT_EQ(proxy->Begin(Arguments(), true), S_OK);
  const int pid = proxy->GetPID();
  proxy->End();
  EXPECT_TRUE(Gone(pid));
  proxy->Release();
}

}  // namespace
