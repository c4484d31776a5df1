// The common receiving stage in the host, fed by a peer process on the real
// bus that stands for a helper: what passes, what is dropped, what is
// acknowledged, and deliveries nested in a handling.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KOSCommunicatorFactory.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIStreamMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSComponentRegistry.h"
#include "KOSQvxPowerIOMPMsgHandler.h"
#include "KOSQvxPowerIOMPReportMsgs.h"
#include "KOSQvxPowerIOMPZoltaMsgHandler.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSTestChild.h"
#include "KOSTestProbe.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

// Records what passed the stage; with nest set, the first handling waits on
// the bus once, as a handling that starts another exchange does.
class Recorder : public KOSQvxPowerIOMPMsgHandler {
 public:
  // The bus is kept without a reference of its own. The fixture holds one, and TearDown gives it
  // back only after the recorder has been removed and released.
  explicit Recorder(KOSICommunicator* iBus) : _bus(iBus) {}
  HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg* iMessage) override
  {
    // Stays 0 when the message lacks the transaction interface, so such a message would show up in
    // passed as its class name followed by 0.
    int count = 0;
    void* p = nullptr;
    if (SUCCEEDED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPTransactionMsg, &p))) {
      static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p)->GetMessageCount(count);
      static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p)->Release();
    }
    const std::string name = std::string(iClassName) + " " + std::to_string(count);
    if (!nest) {
      passed.push_back(name);
      return S_OK;
    }
    // Cleared before the wait, not after it: a message handled from inside Wait must take the
    // plain branch above, or each delivery would start a further wait.
    nest = false;
    passed.push_back(name + " begins");
    int flag = 0;
    _bus->Wait(-1, 30000, flag);
    passed.push_back(name + " ends");
    return S_OK;
  }
  std::vector<std::string> passed;
  bool nest = false;

 private:
  KOSICommunicator* _bus;
};

// Joins the three parties of an exchange in one fixture: the shared state with one registered
// transaction, a probe process that plays its helper, and a recorder behind the receiving stage on
// the host's own bus connection.
class KOSQvxReceivingStage : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The constants object is shared by the whole process. Dropping it first means that
    // transactions and counts left by an earlier test cannot reach this one.
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
    state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    ASSERT_EQ(state->CreateProcess(id), S_OK);
    // GetTask gives a reference that TearDown releases.
    proxy = state->GetTask(id);
    ASSERT_NE(proxy, nullptr);
    helper = std::make_unique<kostest::Child>(kostest::ProgramBeside("kosqvx_channel_probe"),
                                              std::vector<std::string>{});
    // The probe becomes the helper in two steps: it declares the application id that the proxy
    // expects, and the proxy is told the probe's pid. A process with neither is a stranger to the
    // stage, as the first test shows with a second probe.
    ASSERT_EQ(helper->Command("open default"), "= ok");
    ASSERT_EQ(helper->Command("declare " + proxy->GetAppId()), "= ok");
    proxy->SetPID(helper->Pid());
    bus = KOSICommunicatorFactory::GetConnection(KOSGetDefaultBus());
    ASSERT_NE(bus, nullptr);
    host = state->GetZOLTAAppId();
    ASSERT_EQ(bus->Declare(host.c_str()), S_OK);
    recorder = new Recorder(bus);
    // Just these two message classes reach the recorder. A test that sends another class has to
    // associate it here first.
    for (const char* name : {"KOSQvxPowerIOMPUpdateNotifyMsg", "KOSQvxPowerIOMPEndTransactionMsg"})
      ASSERT_EQ(bus->AssociateHandler(host.c_str(), name, recorder), S_OK);
  }
  void TearDown() override
  {
    // The handler leaves the bus before its reference is given up, and the bus goes after that,
    // since the recorder still points to it.
    bus->RemoveHandler(recorder);
    recorder->Release();
    bus->Release();
    proxy->Release();
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  }

  // Has iFrom send a message of this transaction (another id with iId) and
  // loop-waits here until its reply came (at most 60 s).
  std::string Send(kostest::Child& iFrom, const std::string& iClass, int iCount, unsigned int iRequestMs,
                   int iId = 0)
  {
    // An iId of 0 selects the fixture's transaction. With id 5, count 2 and 2000 ms the probe
    // reads: send, the host's id, the class, 5 2 2000.
    const std::string command = "send " + host + " " + iClass + " " + std::to_string(iId ? iId : id) + " " +
                                std::to_string(iCount) + " " + std::to_string(iRequestMs);
    // Written without waiting for the reply. The acknowledgement is produced on this thread inside
    // bus->Wait, so blocking on the probe here would leave its request unanswered until it timed
    // out.
    EXPECT_TRUE(iFrom.Write(command));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string reply;
    // Each turn gives the bus up to 50 ms and then the probe up to 50 ms. If the deadline passes,
    // the empty string is returned and matches none of the expected replies.
    while (reply.empty() && std::chrono::steady_clock::now() < deadline) {
      int flag = 0;
      bus->Wait(-1, 50, flag);
      reply = iFrom.Reply(50);
    }
    return reply;
  }
  // Loop-waits until the recorder holds iCount entries (at most 60 s).
  bool Passed(std::size_t iCount)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (recorder->passed.size() < iCount && std::chrono::steady_clock::now() < deadline) {
      int flag = 0;
      bus->Wait(-1, 200, flag);
    }
    return recorder->passed.size() >= iCount;
  }

  KOSQvxAsyncMPConstants* state = nullptr;
  int id = 0;
  KOSQvxAsyncProcessImplZOLTA* proxy = nullptr;
  std::unique_ptr<kostest::Child> helper;
  KOSICommunicator* bus = nullptr;
  std::string host;
  Recorder* recorder = nullptr;
};

const char* const kNotify = "KOSQvxPowerIOMPUpdateNotifyMsg";
const char* const kEnd = "KOSQvxPowerIOMPEndTransactionMsg";
const std::string kAnswered = "= answered KOSQvxAsyncAckMsg";
const std::string kNoAnswer = "= err 800705B4";  // the requester's time-out

// The rows depend on their order, because the accepted count carries over from one to the next.
// Count 1 passes once and fails when repeated. Two wrong senders or ids then try count 2, and the
// helper's own count 2 still passes, which proves that the dropped messages advanced nothing.
TEST_F(KOSQvxReceivingStage, OnlyTheNextCountOfAKnownTransactionFromItsHelperPasses)
{
  // Opens the same bus but declares no helper id, and its pid is not the one given to the proxy.
  kostest::Child stranger(kostest::ProgramBeside("kosqvx_channel_probe"), {});
  ASSERT_EQ(stranger.Command("open default"), "= ok");
  const struct Row {
    const char* what;
    kostest::Child* from;
    int count;
    int otherId;
    std::string reply;
  } rows[] = {
      {"the next count, acknowledged once", helper.get(), 1, 0, kAnswered},
      {"the same count again", helper.get(), 1, 0, kNoAnswer},
      {"a transaction no helper holds", helper.get(), 2, 9999, kNoAnswer},
      {"another process with the helper's id and count", &stranger, 2, 0, kNoAnswer},
      {"the next count: nobody else advanced it", helper.get(), 2, 0, kAnswered},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Send(*row.from, kNotify, row.count, row.reply == kAnswered ? 30000 : 2000, row.otherId), row.reply)
        << row.what;
  // A helper whose transaction is canceled: its message is dropped, but its
  // count advances.
  proxy->SetOperationState(State::State_HasBeenCanceled);
  // Count 3 gets no acknowledgement and is not recorded, yet the End message below passes with
  // count 4. It would be out of sequence if 3 had not been counted.
  EXPECT_EQ(Send(*helper, kNotify, 3, 2000), kNoAnswer);
  proxy->SetOperationState(State::State_Init);
  // A request time of 0 sends without asking for an answer, so the reply says nothing about the
  // handling. Passed has to wait for that.
  EXPECT_EQ(Send(*helper, kEnd, 4, 0), "= sent");
  ASSERT_TRUE(Passed(3));
  EXPECT_EQ(recorder->passed, (std::vector<std::string>{std::string(kNotify) + " 1", std::string(kNotify) + " 2",
                                                        std::string(kEnd) + " 4"}));
}

// The first handling waits on the bus while a second message is already queued. The expected order
// is begins, ends, then 2: the nested delivery is held back until the running handling returns,
// and is neither handled inside it nor dropped.
TEST_F(KOSQvxReceivingStage, ADeliveryDuringAHandlingPassesAfterItAndNothingIsLost)
{
  // Both are here before the host waits: the handling's own wait delivers
  // the second one.
  recorder->nest = true;
  // Sent with a time of 0, so the probe does not wait for answers and Command can return although
  // the host is not yet waiting on the bus.
  for (int count : {1, 2})
    ASSERT_EQ(helper->Command("send " + host + " " + kNotify + " " + std::to_string(id) + " " + std::to_string(count) +
                              " 0"),
              "= sent");
  // Three entries for two messages, since the nested handling records both its begin and its end.
  ASSERT_TRUE(Passed(3));
  EXPECT_EQ(Send(*helper, kEnd, 3, 30000), kAnswered) << "the counts still follow";
  ASSERT_TRUE(Passed(4));
  EXPECT_EQ(recorder->passed,
            (std::vector<std::string>{std::string(kNotify) + " 1 begins", std::string(kNotify) + " 1 ends",
                                      std::string(kNotify) + " 2", std::string(kEnd) + " 3"}));
}

// --- the host's handler, called as the stage calls it ----------------------

KOSICommMsg* Report(const char* iClass, int iId)
{
  // Builds a message of the given class for transaction iId. The caller receives one reference,
  // which Handle gives back.
  void* p = nullptr;
  EXPECT_EQ(KOSInstantiateComponent(iClass, IID_KOSIQvxPowerIOMPTransactionMsg, &p), S_OK) << iClass;
  auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p);
  transaction->SetTransactionId(iId);
  void* stream = nullptr;
  transaction->QueryInterface(IID_KOSIStreamMsg, &stream);
  static_cast<KOSIStreamMsg*>(stream)->SetMessageHeader();
  static_cast<KOSIStreamMsg*>(stream)->Release();
  void* comm = nullptr;
  // The reference from this query is the one returned. The creating reference is released just
  // below, so the message then lives by the returned pointer alone.
  transaction->QueryInterface(IID_KOSICommMsg, &comm);
  transaction->Release();
  return static_cast<KOSICommMsg*>(comm);
}

class Progress : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int iPart, int iTotal) override
  {
    seen.push_back(std::to_string(iPart) + "/" + std::to_string(iTotal));
    return S_OK;
  }
  std::vector<std::string> seen;
};

// Calls the host's handler directly, with no bus and no peer process. The sender and count checks
// of the receiving stage play no part, so these messages carry no count.
class KOSQvxHostHandler : public ::testing::Test {
 protected:
  void SetUp() override
  {
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
    state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    ASSERT_EQ(state->CreateProcess(id), S_OK);
    proxy = state->GetTask(id);
    proxy->SetPID(424242);
    handler = new KOSQvxPowerIOMPZoltaMsgHandler;
  }
  void TearDown() override
  {
    handler->Release();
    proxy->Release();
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  }
  // Uses up one reference of the message. A test that handles the same message twice must add one
  // beforehand.
  HRESULT Handle(KOSICommMsg* iMessage)
  {
    const HRESULT hr = handler->HandleKOSIQvxPowerIOMPTransactionMsg(iMessage->GetMessageClass(), iMessage);
    iMessage->Release();
    return hr;
  }
  KOSQvxAsyncMPConstants* state = nullptr;
  int id = 0;
  KOSQvxAsyncProcessImplZOLTA* proxy = nullptr;
  KOSQvxPowerIOMPZoltaMsgHandler* handler = nullptr;
};

// The ready message is expected only in State_WaitForAck. In State_Init it is still answered with
// S_OK, but the helper goes to State_Error.
TEST_F(KOSQvxHostHandler, TheReadyMessageMovesTheHelperOnAndKeepsTheSpawnedPid)
{
  const struct Row {
    State before, after;
  } rows[] = {{State::State_WaitForAck, State::State_WaitForConnect}, {State::State_Init, State::State_Error}};
  for (const Row& row : rows) {
    proxy->SetOperationState(row.before);
    KOSICommMsg* ready = Report("KOSQvxPowerIOMPInstanciateAckMsg", id);
    void* p = nullptr;
    ASSERT_EQ(ready->QueryInterface(IID_KOSIQvxPowerIOMPInstanciateAckMsg, &p), S_OK);
    static_cast<KOSIQvxPowerIOMPInstanciateAckMsg*>(p)->SetProcessPid(777);
    static_cast<KOSIQvxPowerIOMPInstanciateAckMsg*>(p)->Release();
    EXPECT_EQ(Handle(ready), S_OK);
    EXPECT_EQ(proxy->GetOperationState(), row.after) << row.before;
    EXPECT_EQ(proxy->GetPID(), 424242) << "a declared pid does not replace the spawned one";
  }
  EXPECT_EQ(proxy->GetSentCount(), 0u) << "no connection parameters: no connection message";
  EXPECT_EQ(Handle(Report("KOSQvxPowerIOMPInstanciateAckMsg", id + 100)), S_FALSE) << "no helper holds it";
}

// One helper is taken through its life, and each step starts from the state that the previous one
// left, so the blocks cannot be reordered.
TEST_F(KOSQvxHostHandler, ConnectedProgressTestAndEnd)
{
  proxy->SetOperationState(State::State_WaitForConnect);
  EXPECT_EQ(Handle(Report("KOSQvxPowerIOMPProcessIsConnectedMsg", id)), S_OK);
  EXPECT_EQ(proxy->GetOperationState(), State::State_Init);
  EXPECT_TRUE(proxy->IsConnected());
  // It was the only helper and is through: the next one starts (a real
  // one), which is ended here.
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  state->RetrieveAllProcess(all);
  ASSERT_EQ(all.size(), 2u) << "the next helper started";
  for (KOSQvxAsyncProcessImplZOLTA* entry : all) {
    if (entry == proxy) continue;
    EXPECT_EQ(entry->End(), S_OK);
    // Removing the newly started helper leaves the proxy as the single entry, which the count of 1
    // below confirms.
    state->RemoveTask(entry->GetCurrentTransactionId());
  }
  EXPECT_EQ(state->GetNumberOfProcesses(), 1);

  KOSICommMsg* update = Report("KOSQvxPowerIOMPUpdateNotifyMsg", id);
  void* p = nullptr;
  ASSERT_EQ(update->QueryInterface(IID_KOSIQvxPowerIOMPUpdateNotifyMsg, &p), S_OK);
  static_cast<KOSIQvxPowerIOMPUpdateNotifyMsg*>(p)->SetUpdateStats(3, 7);
  static_cast<KOSIQvxPowerIOMPUpdateNotifyMsg*>(p)->Release();
  // The message is handled twice, first without and then with a notifier, and each Handle call
  // releases it once.
  update->AddRef();
  EXPECT_EQ(Handle(update), S_OK) << "without a notifier it is only traced";
  auto* progress = new Progress;
  proxy->SetVVSNotifier(progress);
  EXPECT_EQ(Handle(update), S_OK);
  EXPECT_EQ(progress->seen, std::vector<std::string>{"3/7"});
  proxy->SetVVSNotifier(nullptr);
  progress->Release();

  EXPECT_EQ(Handle(Report("KOSQvxPowerIOMPTestTransactionMsg", id)), S_OK);
  // An end with nothing to finish (no kind, or a second end) is ignored.
  proxy->SetOperationState(State::State_Treating);
  // Set to a nonzero value so that the 0 read after the successful end shows that the end cleared
  // it.
  state->SetTimeOutMark(1);
  EXPECT_EQ(Handle(Report("KOSQvxPowerIOMPEndTransactionMsg", id)), S_FALSE) << "no kind";
  proxy->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_PLMQL);
  // The test keeps its own reference, so it can still question the result after the end has
  // detached it from the proxy.
  auto* result = new KOSQvxPLMQLAsyncResult(id);
  proxy->SetPLMQLResult(result);
  EXPECT_EQ(Handle(Report("KOSQvxPowerIOMPEndTransactionMsg", id)), S_OK);
  EXPECT_EQ(proxy->GetOperationState(), State::State_Init) << "free for the next transaction";
  EXPECT_EQ(state->GetTimeOutMark(), 0);
  EXPECT_EQ(result->IsCompleted(), S_OK);
  EXPECT_EQ(result->IsSuccess(), E_FAIL) << "the message's success flag";
  EXPECT_EQ(proxy->GetPLMQLResult(), nullptr);
  proxy->SetOperationState(State::State_Treating);
  EXPECT_EQ(Handle(Report("KOSQvxPowerIOMPEndTransactionMsg", id)), S_FALSE) << "a second end";
  EXPECT_EQ(proxy->GetOperationState(), State::State_Treating);
  result->Release();
  // The canceled case returns S_OK, unlike the S_FALSE of an end with nothing to finish, and the
  // state stays as it was.
  proxy->SetOperationState(State::State_HasBeenCanceled);
  EXPECT_EQ(Handle(Report("KOSQvxPowerIOMPEndTransactionMsg", id)), S_OK);
  EXPECT_EQ(proxy->GetOperationState(), State::State_HasBeenCanceled) << "ignored while canceled";
}

}  // namespace
