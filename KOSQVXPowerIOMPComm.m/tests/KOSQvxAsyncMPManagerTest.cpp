// The manager on real helpers that follow a script (a batch host: no main
// application, so the end of a transaction is handled inside the bus wait):
// transactions, their end, aborts, missing acknowledgements, start-up that
// never comes and helpers that die. The waiting time is small; every wait
// of the test is bounded and generous.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSBinary.h"
#include "KOSEnv.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSQvxVariables.h"
#include "KOSTestProbe.h"
#include "KOSTestQueryNotifier.h"
#include "KOSTestTempDir.h"
#include "KOSVVSTransaction.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

// What the notifiers saw: each call with the state of the result's helper
// at that moment (-1: no helper holds the id).
struct Seen {
  int calls = 0;
  // -2 means that no notifier has been called yet, which keeps it apart from the -1 that StateOf
  // gives for an id without a helper.
  int stateAtCall = -2;
  HRESULT success = S_OK;
  std::vector<std::string> progress;
};

int StateOf(int iTransactionId)
{
  KOSQvxAsyncProcessImplZOLTA* helper = KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetTask(iTransactionId);
  const int state = helper ? helper->GetOperationState() : -1;
  // GetTask hands out a reference, which is given back before the state is returned.
  if (helper) helper->Release();
  return state;
}

// Writes into a Seen owned by the test, so the Seen has to outlive the notifier. The state is
// looked up inside the callback, since the tests want to know whether the helper was already free
// at that moment.
class Query : public KOSTestQueryNotifier {
 public:
  explicit Query(Seen& iSeen) : KOSTestQueryNotifier(4), _seen(iSeen) {}
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult* iResult) override
  {
    ++_seen.calls;
    _seen.stateAtCall = StateOf(iResult->GetTransactionId());
    _seen.success = iResult->IsSuccess();
    return S_OK;
  }

 private:
  Seen& _seen;
};

// The transfer's counterpart of Query, which also keeps each progress report as text, so 3 of 7
// becomes "3/7".
class Transfer : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  explicit Transfer(Seen& iSeen) : _seen(iSeen) {}
  HRESULT UpdateProgressBar(int iPart, int iTotal) override
  {
    _seen.progress.push_back(std::to_string(iPart) + "/" + std::to_string(iTotal));
    return S_OK;
  }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override
  {
    ++_seen.calls;
    _seen.stateAtCall = StateOf(iResult.GetTransactionId());
    _seen.success = iResult.IsSuccess();
    return S_OK;
  }

 private:
  Seen& _seen;
};

// The stream-transactions manager's end of a context, as far as a
// transfer's result asks it.
class Contexts : public KOSQvxStreamContextEnd {
 public:
  // The comma operator notes the call and then returns S_OK. The calls gather in one string, so a
  // test can compare their order as well as their number.
  HRESULT FlushToPersistentCache(const KOSUuid&) override { return calls += "flush ", S_OK; }
  HRESULT AbortStreamMgtContext(const KOSUuid&) override { return calls += "abort ", S_OK; }
  HRESULT EndStreamMgtContext(const KOSUuid&) override { return calls += "end ", S_OK; }
  std::string calls;
};

// Signal 0 delivers nothing and just asks whether the process exists. A child that has ended but
// was not waited for still exists, so ESRCH also shows that it has been reaped.
bool Gone(int iPid) { return ::kill(iPid, 0) != 0 && errno == ESRCH; }

// Each test calls Start to get a manager with real helper processes, drives them through the
// manager and leaves the clean-up to TearDown. The manager and the platform are singletons, so the
// pointers kept here are borrowed and are never deleted by the fixture.
class KOSQvxAsyncMPManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    // Set before the first manager exists, because the platform takes its waiting time from the
    // environment. With 1000 the time-out starts at 5000.
    KOSPutEnv("QVX_TIME_OUT=1000");
    KOSPutEnv("QVX_ASYNC_WATCHKOS_WAITING_TIME=3000");
    KOSPutEnv("QVX_NB_PROCESS_TO_START=1");
    KOSPutEnv("KOS_DEVELOPMENT_STAGE=1");
    KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
  }
  void SetUp() override
  {
    KOSQvxVVSAsyncResult::SetStreamContexts(&contexts);
  }
  // The manager, its platform connected; iFault and iScript are what its
  // helpers are started with.
  void Start(const std::string& iFault = "", const std::string& iScript = "")
  {
    // Helpers get their fault and script through the environment, so both have to be set before
    // the launch. Both are written each time, which clears what an earlier test had set.
    KOSPutEnv(("KOS_HELPER_FAULT=" + iFault).c_str());
    KOSPutEnv(("KOS_HELPER_SCRIPT=" + iScript).c_str());
    manager = KOSQvxAsyncSingletonManager::getMPManager(false);
    ASSERT_NE(manager, nullptr);
    platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    // The connection data must be in place before the launch, as the helpers are to be connected
    // with it.
    platform->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
    platform->SetMasterConnectionStatus(true);
    ASSERT_EQ(manager->LaunchEnoughProcesses(), S_OK);
  }
  void TearDown() override
  {
    // Null when Start was not reached or did not get a manager. The helpers are ended while the
    // platform can still list them; ReleaseAllPointers comes after that.
    if (platform) {
      std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
      platform->RetrieveAllProcess(all);
      for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->End();
    }
    KOSQvxAsyncSingletonManager::ReleaseAllPointers(0);
    KOSQvxVVSAsyncResult::SetStreamContexts(nullptr);
    // Cleared so that a further TearDown without a Start in between does not go back to a released
    // platform.
    platform = nullptr;
    manager = nullptr;
  }
  KOSQvxAsyncProcessImplZOLTA* Only()
  {
    std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
    platform->RetrieveAllProcess(all);
    // Null for no helper and also for more than one, so a non-null answer proves that there is
    // exactly one.
    return all.size() == 1 ? all.front() : nullptr;
  }
  // Loop waits on the helpers until iDone, at most 60 s.
  template <class Done>
  bool WaitUntil(Done iDone)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!iDone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The list is fetched again in each round, because a wait may have replaced a helper and a
      // pointer from the round before could be stale.
      std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
      platform->RetrieveAllProcess(all);
      // Without a helper there is nothing to wait on, so the condition gets one last try instead
      // of a busy loop until the deadline.
      if (all.empty()) return iDone();
      all.front()->IPCWait(200);
    }
    return true;
  }

  Contexts contexts;
  KOSQvxAsyncMPManager* manager = nullptr;
  KOSQvxAsyncMPConstants* platform = nullptr;
};

TEST_F(KOSQvxAsyncMPManagerTest, AScriptedQueryEndsOnceWithItsHelperFreeAndASecondEndIsIgnored)
{
  // In a script "|" parts the transactions and ";" the steps of one. The first query ends with 1
  // and expects S_OK; the second ends with 0 and expects E_FAIL, and the 1 sent after it must not
  // turn that into a success.
  Start("", "end:1|end:0;end:1");
  for (const HRESULT expected : {S_OK, E_FAIL}) {
    Seen seen;
    auto* notifier = new Query(seen);
    KOSUnicodeString query("<query/>");
    KOSIQvxAsyncResult* result = nullptr;
    ASSERT_EQ(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result), S_OK);
    ASSERT_NE(result, nullptr);
    KOSQvxAsyncProcessImplZOLTA* helper = Only();
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->GetCurrentTransactionId(), result->GetTransactionId()) << "reserved with a new id";
    EXPECT_TRUE(helper->IsConnected());
    EXPECT_EQ(helper->GetCurrentAppli(), KOSQvxAsyncProcessConstants::Appli_PLMQL);
    EXPECT_EQ(helper->GetOperationState(), State::State_Treating) << "acknowledged";
    // IsCompleted answers E_FAIL while the end is outstanding, which says nothing yet about the
    // query's success. The end is taken in by CompleteSynchronously on the next line.
    EXPECT_EQ(result->IsCompleted(), E_FAIL) << "its end is still on the bus";
    EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
    EXPECT_EQ(result->IsCompleted(), S_OK);
    EXPECT_EQ(result->IsSuccess(), expected);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.stateAtCall, State::State_Init) << "the helper is free when the notifier runs";
    EXPECT_EQ(seen.success, expected);
    // The helper has let go of result and notifier, so a late message finds nothing that it could
    // complete again.
    EXPECT_EQ(helper->GetPLMQLResult(), nullptr);
    EXPECT_EQ(helper->GetPLMQLNotifier(), nullptr);
    if (expected == E_FAIL) {
      // Its helper sends a second end (its 5th message after the ready
      // message, the connected notice and two ends): nothing to finish.
      EXPECT_TRUE(WaitUntil([&] { return helper->GetReceivedCount() >= 5; }));
      EXPECT_EQ(result->IsSuccess(), E_FAIL);
      EXPECT_EQ(helper->GetOperationState(), State::State_Init);
    }
    result->Release();
    notifier->Release();
    // Counted again after both releases, to show that neither the second end nor the clean-up
    // called the notifier once more.
    EXPECT_EQ(seen.calls, 1);
  }
}

TEST_F(KOSQvxAsyncMPManagerTest, AStreamTransferSetsTheReturnedParametersInOrderAndReportsProgress)
{
  // One script covers a progress report, two returned parameters and a successful end, in that
  // order.
  Start("", "progress:3/7;param:a=1;param:b=2;end:1");
  Seen seen;
  auto* notifier = new Transfer(seen);
  KOSPlxArray<KOSVVSUrl> sources, targets;
  for (int i = 0; i < 3; ++i)
    sources.Append(KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString("store"), KOSUnicodeString("s")));
  for (int i = 0; i < 2; ++i)
    targets.Append(KOSVVSUrl(KOSPlxKeyString("SFCP"), KOSPlxKeyString("cache"), KOSUnicodeString("t")));
  KOSUnicodeString cache("/cache");
  KOSVVSTransaction vault;
  // Gives b a place and a value beforehand, so the test can tell a parameter that is overwritten
  // from one that is added.
  vault.SetParameter(KOSUnicodeString("b"), KOSUnicodeString("old"));
  KOSUuid context;
  int id = -1;
  KOSIQvxAsyncResult* result = nullptr;
  EXPECT_EQ(manager->ExecuteAsyncVVSTransaction(sources, targets, cache, &vault, notifier, context, id, false, &result),
            E_FAIL);
  EXPECT_EQ(result, nullptr) << "3 sources and 2 targets";
  const KOSPlxArray<KOSVVSUrl> none;
  // Nothing to transfer is no error but S_FALSE, and as with the unequal lists no result is handed
  // out that the caller would have to release.
  EXPECT_EQ(manager->ExecuteAsyncVVSTransaction(none, none, cache, &vault, notifier, context, id, false, &result),
            S_FALSE);
  EXPECT_EQ(result, nullptr);

  // Evens the lists out at 3 and 3. The array counts from 1, so targets[1] is its first entry.
  targets.Append(targets[1]);
  ASSERT_EQ(manager->ExecuteAsyncVVSTransaction(sources, targets, cache, &vault, notifier, context, id, true, &result),
            S_OK);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(id, result->GetTransactionId());
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
  EXPECT_EQ(seen.progress, std::vector<std::string>{"3/7"});
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.stateAtCall, State::State_Init);
  EXPECT_EQ(seen.success, S_OK);
  // A successful transfer flushes to the persistent cache before it ends the context, and does not
  // abort it.
  EXPECT_EQ(contexts.calls, "flush end ");
  ASSERT_EQ(vault.GetParameterCount(), 2);
  KOSUnicodeString name, value;
  vault.GetParameter(0, name, value);
  // Returned parameters are set by name: b keeps place 0 and changes from "old" to 2, while a is
  // new and goes behind it, although the helper sent a first.
  EXPECT_EQ(name.ConvertToUTF8() + "=" + value.ConvertToUTF8(), "b=2") << "b was there first";
  vault.GetParameter(1, name, value);
  EXPECT_EQ(name.ConvertToUTF8() + "=" + value.ConvertToUTF8(), "a=1");
  result->Release();
  notifier->Release();
}

// A repeated count and a stale transaction id are dropped without moving
// the helper's count on: the real progress and end still pass.
TEST_F(KOSQvxAsyncMPManagerTest, ARepeatedCountOrAStaleIdIsDroppedAndTheTransactionStillEnds)
{
  for (const char* fault : {"repeat-count", "stale-id"}) {
    Start(fault, "progress:1/2;end:1");
    Seen seen;
    auto* notifier = new Transfer(seen);
    KOSPlxArray<KOSVVSUrl> urls;
    urls.Append(KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString("store"), KOSUnicodeString("s")));
    KOSUnicodeString cache("/cache");
    KOSUuid context;
    int id = -1;
    KOSIQvxAsyncResult* result = nullptr;
    // The same array serves as sources and targets, which satisfies the rule of equal lengths. The
    // null transaction shows that a transfer can do without one when no parameters come back.
    ASSERT_EQ(manager->ExecuteAsyncVVSTransaction(urls, urls, cache, nullptr, notifier, context, id, false, &result),
              S_OK)
        << fault;
    EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
    EXPECT_EQ(seen.progress, std::vector<std::string>{"1/2"}) << fault;
    EXPECT_EQ(seen.calls, 1) << fault;
    EXPECT_EQ(result->IsSuccess(), S_OK) << fault;
    result->Release();
    notifier->Release();
    // The fixture's own steps are run by hand, so that the next fault starts with new helpers and
    // a new platform. After the last pass the framework calls TearDown again, which then finds a
    // null platform.
    TearDown();
    SetUp();
  }
}

// A helper that dies in a transaction does not hold the wait: its death
// fails the transaction and it is replaced.
TEST_F(KOSQvxAsyncMPManagerTest, AHelperDyingInATransactionDoesNotHoldTheWaitAndIsReplaced)
{
  Start("die-in-transaction");
  Seen seen;
  auto* notifier = new Query(seen);
  KOSUnicodeString query("q");
  KOSIQvxAsyncResult* result = nullptr;
  ASSERT_EQ(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result), S_OK) << "acknowledged, then dead";
  // The helper has acknowledged the order and is still the one listed; its id is noted before any
  // further wait can replace it.
  const int pid = Only()->GetPID();
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
  // The synchronous wait may return before the death has been dealt with, so the test goes on
  // waiting until the notifier has heard of it.
  EXPECT_TRUE(WaitUntil([&] { return seen.calls > 0; }));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.success, E_FAIL);
  EXPECT_TRUE(manager->IsPlatformOK());
  ASSERT_NE(Only(), nullptr);
  // One helper is listed again, and the different process id shows that it is a new one and not
  // the old one revived.
  EXPECT_NE(Only()->GetPID(), pid);
  result->Release();
  notifier->Release();
}

// Two attempts: each helper is replaced, the time-out grows by one waiting
// time each, then the platform is off and the result failed.
TEST_F(KOSQvxAsyncMPManagerTest, AnOrderNeverAcknowledgedReplacesTwoHelpersAndSwitchesThePlatformOff)
{
  // The fault names the class of the message that stays unacknowledged, so start-up and connection
  // still work and just the query order gets stuck.
  Start("no-ack:KOSQvxPowerIOMPPLMQLTransactionMsg");
  EXPECT_EQ(platform->GetTimeOutTime(), 5u * platform->GetWaitingTime());
  // Waits for a ready helper first, so that the process id noted next belongs to the one that
  // receives the first attempt.
  ASSERT_EQ(manager->IPCWaitForReadyProcess(), S_OK);
  const int first = Only()->GetPID();
  Seen seen;
  auto* notifier = new Query(seen);
  KOSUnicodeString query("q");
  KOSIQvxAsyncResult* result = nullptr;
  EXPECT_EQ(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result), E_FAIL);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->IsCompleted(), S_OK);
  EXPECT_EQ(result->IsSuccess(), E_FAIL);
  // The failed result is tied to no transaction, hence -1, but it is a real object that the caller
  // has to release.
  EXPECT_EQ(result->GetTransactionId(), -1);
  EXPECT_EQ(seen.calls, 0) << "the caller's front calls the notifier on this path";
  // Starts at 5 waiting times and gains one with each of the two failed attempts: 5000, 6000, 7000
  // for a waiting time of 1000.
  EXPECT_EQ(platform->GetTimeOutTime(), 7u * platform->GetWaitingTime());
  EXPECT_EQ(platform->GetTimeOutMark(), 1);
  EXPECT_FALSE(manager->IsPlatformOK());
  KOSQvxAsyncProcessImplZOLTA* helper = Only();
  ASSERT_NE(helper, nullptr);
  // The number at the end goes up with each helper started: 1 for the first, 2 and 3 for the
  // replacements.
  EXPECT_EQ(helper->GetAppId(), "ProcessAsyncMP_" + std::to_string(::getpid()) + "_3") << "two replacements";
  EXPECT_TRUE(Gone(first));
  KOSIQvxAsyncResult* refused = nullptr;
  // Once the platform is off, a query fails at once but still hands out a completed, failed
  // result, so callers can treat both cases alike.
  EXPECT_EQ(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &refused), E_FAIL) << "off for later ones";
  EXPECT_EQ(refused->IsSuccess(), E_FAIL);
  refused->Release();
  result->Release();
  notifier->Release();
}

TEST_F(KOSQvxAsyncMPManagerTest, AbortLeavesAnIdleHelperAndReplacesABusyOne)
{
  // With "hold" the helper acknowledges its order and sends no end, which keeps it busy for as
  // long as the test needs.
  Start("", "hold");
  ASSERT_EQ(manager->IPCWaitForReadyProcess(), S_OK);
  KOSQvxAsyncProcessImplZOLTA* idle = Only();
  const int idlePid = idle->GetPID();
  // An idle helper also holds an id. Aborting that id succeeds but has nothing to stop, so the
  // same process stays.
  EXPECT_EQ(manager->AbortAsyncTransaction(idle->GetCurrentTransactionId()), S_OK);
  EXPECT_EQ(Only(), idle);
  EXPECT_FALSE(Gone(idlePid));
  EXPECT_EQ(manager->AbortAsyncTransaction(99999), S_FALSE) << "no helper holds it";

  Seen seen;
  auto* notifier = new Query(seen);
  KOSUnicodeString query("q");
  KOSIQvxAsyncResult* result = nullptr;
  ASSERT_EQ(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result), S_OK);
  EXPECT_EQ(idle->GetOperationState(), State::State_Treating);
  EXPECT_EQ(result->CancelAsync(), S_OK);
  // A cancelled result is complete, but its success is S_FALSE, which sets it apart from the S_OK
  // of a good end and the E_FAIL of a bad one.
  EXPECT_EQ(result->IsSuccess(), S_FALSE);
  EXPECT_EQ(result->IsCompleted(), S_OK);
  // A busy helper is stopped by ending its process; the cancel returns once that process is gone
  // and a replacement is listed.
  EXPECT_TRUE(Gone(idlePid)) << "ended";
  KOSQvxAsyncProcessImplZOLTA* replacement = Only();
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement->GetPID(), idlePid);
  EXPECT_EQ(result->CancelAsync(), S_FALSE) << "once";
  EXPECT_EQ(Only(), replacement) << "no second abort";
  // Cancelling completes the result without calling the notifier, so a caller that cancels must
  // not wait for a callback.
  EXPECT_EQ(seen.calls, 0);
  result->Release();
  notifier->Release();
}

TEST_F(KOSQvxAsyncMPManagerTest, ASIGKILLedIdleHelperIsReplacedAtTheNextCheck)
{
  Start();
  ASSERT_EQ(manager->IPCWaitForReadyProcess(), S_OK);
  const int pid = Only()->GetPID();
  // SIGKILL can't be caught, so the helper has no chance to say goodbye and its death must be
  // found out from outside.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] {
    // Starts as true, so a query that leaves the flag alone counts as alive and the wait goes on.
    bool alive = true;
    Only()->IsAlive(alive);
    return !alive;
  }));
  // The replacement is made by this check: until then the dead helper stays listed, which is why
  // Only can be used in the wait above.
  EXPECT_EQ(manager->MakeSureOfPlatformIntegrity(true), S_OK);
  KOSQvxAsyncProcessImplZOLTA* replacement = Only();
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement->GetPID(), pid);
  bool alive = false;
  replacement->IsAlive(alive);
  EXPECT_TRUE(alive);
  EXPECT_TRUE(manager->IsPlatformOK());
  // One registration for one helper: had the dead one kept its own, the count would be 2.
  EXPECT_EQ(KOSQvxAsyncProcessImplZOLTA::RegistrationCount(), 1) << "the dead one left the bus";
}

TEST_F(KOSQvxAsyncMPManagerTest, NoReadyMessageWithinTwentyRoundsEndsTheStartingHelpersAndSwitchesOff)
{
  Start("no-ready");
  // The process id has to be taken now, since the failed wait below removes the helper from the
  // platform.
  const int pid = Only()->GetPID();
  EXPECT_EQ(manager->IPCWaitForReadyProcess(), E_FAIL);
  // Unlike an order that is not acknowledged, a start-up that fails leaves no replacement behind.
  EXPECT_EQ(platform->GetNumberOfProcesses(), 0);
  EXPECT_TRUE(Gone(pid)) << "ended and reaped";
  EXPECT_FALSE(manager->IsPlatformOK());
}

TEST_F(KOSQvxAsyncMPManagerTest, TheSecondHelperStartsOnceTheFirstIsConnected)
{
  // Raised for this one start and put back right after it, as the environment is shared with the
  // tests that follow. The second helper is still expected later, so the launch has to keep the
  // number it read.
  KOSPutEnv("QVX_NB_PROCESS_TO_START=2");
  Start();
  KOSPutEnv("QVX_NB_PROCESS_TO_START=1");
  EXPECT_EQ(platform->GetNumberOfProcesses(), 1) << "one at a time";
  EXPECT_TRUE(WaitUntil([&] {
    std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
    platform->RetrieveAllProcess(all);
    // While the first helper is still connecting there is just one, so any count but 2 means to go
    // on waiting. After that both must be free and connected.
    if (all.size() != 2) return false;
    for (KOSQvxAsyncProcessImplZOLTA* helper : all)
      if (helper->GetOperationState() != State::State_Init || !helper->IsConnected()) return false;
    return true;
  }));
}

TEST_F(KOSQvxAsyncMPManagerTest, ARepositoryTST1IsNotConnectedWithoutTheSimulation)
{
  Start();
  const KOSBinary bytes("x", 1);
  // S_FALSE marks a connection that was skipped, not one that failed. The refusal comes before
  // anything is stored, so REPO from Start is still the repository.
  EXPECT_EQ(manager->ConnectAuxilliaryProcess(&bytes, "TST1", "http://h/", "c"), S_FALSE);
  EXPECT_EQ(platform->GetRepositoryNameStr(), "REPO") << "nothing stored";
}

// --- hosts in child processes ------------------------------------------------

kostest::EnvChanges HostEnv()
{
  // Lists the fixture's settings again for the child and blanks fault and script, because the
  // tests above leave their last values in this process's environment.
  return {{"QVX_TIME_OUT", "1000"},
          {"QVX_ASYNC_WATCHKOS_WAITING_TIME", "3000"},
          {"QVX_NB_PROCESS_TO_START", "1"},
          {"KOS_DEVELOPMENT_STAGE", "1"},
          {"KOS_HELPER_FAULT", ""},
          {"KOS_HELPER_SCRIPT", ""}};
}

kostest::ProbeResult Host(const std::string& iMode, kostest::EnvChanges iMore = {})
{
  kostest::EnvChanges env = HostEnv();
  // Added behind the defaults so that a test's own value replaces the default of the same name, as
  // the exit test needs for its 2 helpers instead of 1.
  env.insert(env.end(), iMore.begin(), iMore.end());
  return kostest::RunProbe(kostest::ProgramBeside("kosqvx_mp_host_probe"), {iMode}, env);
}

TEST(KOSQvxAsyncMPHost, WithAMainApplicationTheEndWaitsForTheNextQueueReadWithoutOneItIsHandledAtOnce)
{
  const auto onIdle = Host("query", {{"KOS_PROBE_APPLICATION", "1"}});
  ASSERT_TRUE(onIdle.Exited(0)) << onIdle.Describe();
  // The lines are matched as one piece, which checks their order too: the end is posted first and
  // handled at the later queue read. Without a main application a single "direct" line follows the
  // execute line.
  EXPECT_NE(onIdle.err.find("execute 00000000 18\nposted 0 18\nread 1 2\n"), std::string::npos) << onIdle.err;
  const auto direct = Host("query");
  ASSERT_TRUE(direct.Exited(0)) << direct.Describe();
  EXPECT_NE(direct.err.find("execute 00000000 18\ndirect 1 2 0\n"), std::string::npos) << direct.err;
}

TEST(KOSQvxAsyncMPHost, TheFullSyncSequenceConnectsAtLaunchAndRunsAQuery)
{
  const auto r = Host("sync", {{"QVX_FULL_SYNC_CONNECTION", "1"}});
  // The exit code is checked before the output, so that a crashed host is reported as such and not
  // as a missing line.
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.err.find("launch 00000000 2 1\nquery 00000000 1 2\n"), std::string::npos) << r.err;
}

TEST(KOSQvxAsyncMPHost, TST1IsConnectedWithTheSimulation)
{
  const auto r = Host("tst", {{"QVX_TST_SIMULATE_ZOLTA", "1"}});
  // The counterpart of the fixture's TST1 test: with the simulation switched on, the same
  // repository name is connected and gives S_OK.
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.err.find("tst 00000000\n"), std::string::npos) << r.err;
}

TEST(KOSQvxAsyncMPHost, NoHelperOutlivesItsHostsExit)
{
  const auto r = Host("exit", {{"QVX_NB_PROCESS_TO_START", "2"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<int> helpers;
  // The host writes a line "helper <id>" for each helper. The 7 skips the word and its space, and
  // stoi stops at the end of the digits.
  for (std::size_t at = r.err.find("helper "); at != std::string::npos; at = r.err.find("helper ", at + 1))
    helpers.push_back(std::stoi(r.err.substr(at + 7)));
  ASSERT_EQ(helpers.size(), 2u) << r.err;
  // One deadline covers both helpers. The host has already exited, so its helpers may need a
  // moment to notice and end on their own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int pid : helpers) {
    while (KOSSysIsProcessAlive(pid, 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(KOSSysIsProcessAlive(pid, 0), 0) << pid;
  }
}

// The monitor program starts by absolute path with the host's id; a
// setting that is not an absolute path starts nothing.
TEST(KOSQvxAsyncMPHost, TheHostMonitorStartsByAbsolutePathOnly)
{
  kostest::TempDir dir;
  const std::string program = dir.File("ZIZAzeduvo");
  const std::string out = dir.File("ran");
  kostest::WriteFile(program, "#!/bin/sh\necho \"$@\" > " + out + "\n");
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  const auto r = Host("monitor", {{"QVX_ZOLTAMONITOR", "1"}, {"QVX_ZIZAZEDUVO_PATH", program}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The monitor is a process of its own and may write after the host has exited, so the file is
  // polled and not read just once.
  while (kostest::ReadFile(out).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::size_t at = r.err.find("host ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Cuts out the id together with its line end, because echo also ends the file with one. For
  // "host 123" at position 0 the line end is at 8, so 8 - 0 - 4 = 4 characters from position 5
  // give "123" and the line end.
  EXPECT_EQ(kostest::ReadFile(out), r.err.substr(at + 5, r.err.find('\n', at) - at - 4));
  ::unlink(out.c_str());
  // The file from the first run has been removed, so any content found now could come only from
  // this run with the bare program name.
  const auto relative = Host("monitor", {{"QVX_ZOLTAMONITOR", "1"}, {"QVX_ZIZAZEDUVO_PATH", "ZIZAzeduvo"}});
  ASSERT_TRUE(relative.Exited(0)) << relative.Describe();
  EXPECT_TRUE(kostest::ReadFile(out).empty());
}

}  // namespace
