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
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxPowerIOMPMsgHandler.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"
#include "KOSTestChild.h"
#include "KOSTestProbe.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

// Records what passed the stage; with nest set, the first handling waits on
// the bus once, as a handling that starts another exchange does.
class Recorder : public KOSQvxPowerIOMPMsgHandler {
 public:
  explicit Recorder(KOSICommunicator* iBus) : _bus(iBus) {}
  HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg* iMessage) override
  {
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

class KOSQvxReceivingStage : public ::testing::Test {
 protected:
  void SetUp() override
  {
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
    state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    ASSERT_EQ(state->CreateProcess(id), S_OK);
    proxy = state->GetTask(id);
    ASSERT_NE(proxy, nullptr);
    helper = std::make_unique<kostest::Child>(kostest::ProgramBeside("kosqvx_channel_probe"),
                                              std::vector<std::string>{});
    ASSERT_EQ(helper->Command("open default"), "= ok");
    ASSERT_EQ(helper->Command("declare " + proxy->GetAppId()), "= ok");
    proxy->SetPID(helper->Pid());
    bus = KOSICommunicatorFactory::GetConnection(KOSGetDefaultBus());
    ASSERT_NE(bus, nullptr);
    host = state->GetZOLTAAppId();
    ASSERT_EQ(bus->Declare(host.c_str()), S_OK);
    recorder = new Recorder(bus);
    for (const char* name : {"KOSQvxPowerIOMPUpdateNotifyMsg", "KOSQvxPowerIOMPEndTransactionMsg"})
      ASSERT_EQ(bus->AssociateHandler(host.c_str(), name, recorder), S_OK);
  }
  void TearDown() override
  {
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
    const std::string command = "send " + host + " " + iClass + " " + std::to_string(iId ? iId : id) + " " +
                                std::to_string(iCount) + " " + std::to_string(iRequestMs);
    EXPECT_TRUE(iFrom.Write(command));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string reply;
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

TEST_F(KOSQvxReceivingStage, OnlyTheNextCountOfAKnownTransactionFromItsHelperPasses)
{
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
  EXPECT_EQ(Send(*helper, kNotify, 3, 2000), kNoAnswer);
  proxy->SetOperationState(State::State_Init);
  EXPECT_EQ(Send(*helper, kEnd, 4, 0), "= sent");
  ASSERT_TRUE(Passed(3));
  EXPECT_EQ(recorder->passed, (std::vector<std::string>{std::string(kNotify) + " 1", std::string(kNotify) + " 2",
                                                        std::string(kEnd) + " 4"}));
}

TEST_F(KOSQvxReceivingStage, ADeliveryDuringAHandlingPassesAfterItAndNothingIsLost)
{
  // Both are here before the host waits: the handling's own wait delivers
  // the second one.
  recorder->nest = true;
  for (int count : {1, 2})
    ASSERT_EQ(helper->Command("send " + host + " " + kNotify + " " + std::to_string(id) + " " + std::to_string(count) +
                              " 0"),
              "= sent");
  ASSERT_TRUE(Passed(3));
  EXPECT_EQ(Send(*helper, kEnd, 3, 30000), kAnswered) << "the counts still follow";
  ASSERT_TRUE(Passed(4));
  EXPECT_EQ(recorder->passed,
            (std::vector<std::string>{std::string(kNotify) + " 1 begins", std::string(kNotify) + " 1 ends",
                                      std::string(kNotify) + " 2", std::string(kEnd) + " 3"}));
}

}  // namespace
