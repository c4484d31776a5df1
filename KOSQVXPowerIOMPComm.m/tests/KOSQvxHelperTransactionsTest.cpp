// Helper transactions end to end on real helpers (a batch host: no main
// application, so reports are handled inside the bus waits): query records
// and generic tasks coming back to the caller's notifier, the helper-side
// order handler, the death of helpers, the task platform's helper-process
// platform and the front with the platform off. The waiting time is small;
// every wait is bounded and generous.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "KOSAsyncMPPlatformAdapter.h"
#include "KOSAsyncStreamedRequest.h"
#include "KOSAsyncTaskCompletionCallBackAdapter.h"
#include "KOSAsyncVVSRequestBase.h"
#include "KOSBinary.h"
#include "KOSComponentRegistry.h"
#include "KOSEnv.h"
#include "KOSError.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSICommMsg.h"
#include "KOSMsgCatalog.h"
#include "KOSPLMQLStandIn.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplAsync.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvsXmlTraces.h"
#include "KOSTestTempDir.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSVVSUrl.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxResourceReference.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxPowerIOMPZoltaMsgHandler.h"
#include "KOSQvxProcessMPAsyncMsgHandler.h"
#include "KOSQvxVariables.h"
#include "KOSTestTaskMP.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;
using Appli = KOSQvxAsyncProcessConstants::Appli;

// Every call a query notifier got, as text, and its completion.
struct Seen {
  // One entry for each call, in the order received, so comparing the whole vector checks content,
  // order and the absence of extra calls together.
  std::vector<std::string> calls;
  // Counts completions instead of flagging them, so a test can tell exactly one end from a
  // repeated one.
  int completed = 0;
  // Starts as S_OK, so it means something only once completed is above zero; a query that never
  // ended would look successful here.
  HRESULT success = S_OK;
  std::string error;
};

// Turns each notifier call into a short text such as "start:1" or "endblock:3". It keeps a
// reference to the caller's Seen, not a copy, so the Seen must outlive every call the notifier can
// still get.
class Recorder : public KOSQvxPLMQLAsyncCallBackNotifier {
 public:
  explicit Recorder(Seen& iSeen) : _seen(iSeen) {}
  HRESULT ExpandStartResult(int iReport) override { return Add("start:" + std::to_string(iReport)); }
  HRESULT ExpandEndResult(int iReport) override { return Add("end:" + std::to_string(iReport)); }
  HRESULT ExpandStartBlock() override { return Add("block"); }
  HRESULT ExpandEndBlock(int iReport) override { return Add("endblock:" + std::to_string(iReport)); }
  HRESULT ExpandStartPath(int iReport) override { return Add("path:" + std::to_string(iReport)); }
  HRESULT ExpandEndPath() override { return Add("endpath"); }
  HRESULT ExpandRecord(KOSIPLMCompRecordRead* iRecord, unsigned char iVisited) override
  {
    // The last number is the visited flag: a step "record:a" arrives as "record:a:0", while
    // "visited:b" arrives as "record:b:1".
    return Add("record:" + iRecord->GetRecordId().ConvertToUTF8() + ":" + std::to_string(iVisited));
  }
  HRESULT ExpandGlobalError(KOSError* iError) override
  {
    // Only the first message parameter is kept, which carries the readable text, as in
    // "error:Unknown query step: bogus". An error without parameters gives the bare "error:".
    const auto& parameters = iError->GetNLSParametersArray();
    return Add("error:" + (parameters.Size() ? parameters[0].ConvertToUTF8() : std::string()));
  }
  unsigned char GetQueryType() override { return 1; }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult* iResult) override
  {
    // The error text is replaced only when the result supplies one, so an empty error after
    // completion means that GetErrorMsg did not succeed or gave an empty text.
    ++_seen.completed;
    _seen.success = iResult->IsSuccess();
    KOSUnicodeString text;
    if (SUCCEEDED(iResult->GetErrorMsg(text))) _seen.error = text.ConvertToUTF8();
    return S_OK;
  }
  HRESULT ExpandReserved() override { return S_OK; }

 private:
  HRESULT Add(const std::string& iCall)
  {
    _seen.calls.push_back(iCall);
    return S_OK;
  }
  Seen& _seen;
};

// Signal 0 delivers nothing and only checks that the process exists. A dead child that has not
// been waited for still exists for kill, so true means that it was also reaped. Another errno,
// such as EPERM, counts as not gone.
bool Gone(int iPid) { return ::kill(iPid, 0) != 0 && errno == ESRCH; }

// The monitor's switch is read at load: iBody runs in a new run of this
// program whose monitor trace goes to standard error (functional levels
// too), matched by iPattern.
template <class Body>
void ExpectTraced(Body iBody, const char* iPattern)
{
  // The threadsafe style starts the program again and runs the current test from its beginning up
  // to this death test. Whatever the test did before the call is therefore done again in the
  // child, and the environment set here is already in place when that child loads. The old style
  // is kept to be put back at the end.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("NUX_XML_TRACE", "stderr", 1);
  ::setenv("QVX_ASYNC_MIKOS_MASK", "VERBOSE", 1);
  // The child must exit with 0 and its standard error must match iPattern. A body reports its own
  // failure by leaving with code 1, which breaks the first condition. _Exit runs no destructors or
  // exit handlers and need not flush streams, hence the explicit flush before it.
  EXPECT_EXIT(
      {
        iBody();
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), iPattern);
  ::unsetenv("NUX_XML_TRACE");
  ::unsetenv("QVX_ASYNC_MIKOS_MASK");
  // Put back together with the two variables, so later tests and the helpers they start do not
  // inherit the verbose trace settings.
  GTEST_FLAG_SET(death_test_style, style);
}

// Tests call Start themselves, since each picks its own fault and script, and TearDown copes with
// a test that never did. Manager and platform are borrowed singletons that TearDown lets go;
// helpers got from Only belong to the test and need a Release.
class KOSQvxHelperTransactions : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    KOSPutEnv("QVX_TIME_OUT=1000");
    KOSPutEnv("QVX_ASYNC_WATCHKOS_WAITING_TIME=3000");
    // One helper is the default that Only depends on: with two in the table it returns null. The
    // test that needs two raises this number around its Start and puts it back.
    KOSPutEnv("QVX_NB_PROCESS_TO_START=1");
    KOSPutEnv("KOS_DEVELOPMENT_STAGE=1");
    KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
  }
  // Brings up the manager, its connection data and the helpers. Both variables are written on each
  // call, even when empty, so a fault or script from an earlier test does not carry over, and they
  // are written before the launch so that new helpers start with them.
  void Start(const std::string& iFault = "", const std::string& iScript = "")
  {
    KOSPutEnv(("KOS_HELPER_FAULT=" + iFault).c_str());
    KOSPutEnv(("KOS_HELPER_SCRIPT=" + iScript).c_str());
    manager = KOSQvxAsyncSingletonManager::getMPManager(false);
    ASSERT_NE(manager, nullptr);
    platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    // The connection data and the master status are in place before the first launch. Tests that
    // need an unconnected host change the status after Start, because this call would overwrite an
    // earlier setting.
    platform->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
    platform->SetMasterConnectionStatus(true);
    ASSERT_EQ(manager->LaunchEnoughProcesses(), S_OK);
    // A fault whose name begins with "die" ends the helper before it can become ready, so waiting
    // for readiness would fail. rfind with position 0 is a prefix test: "die-before-ready" gives 0
    // and skips the wait, while an empty fault gives npos and waits.
    if (iFault.rfind("die", 0) != 0) ASSERT_EQ(manager->IPCWaitForReadyProcess(), S_OK);
  }
  // Ends the helpers, drops the singletons, then empties the main-thread queue. One test also
  // calls it by hand between scenarios, so it must bear being run again; clearing the two pointers
  // at the end makes the second run skip the helpers.
  void TearDown() override
  {
    if (platform) {
      std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
      platform->RetrieveAllProcess(all);
      // The table hands out borrowed pointers, so nothing is released here. End stops and reaps
      // each helper while the platform that lists it still exists.
      for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->End();
    }
    KOSQvxAsyncSingletonManager::ReleaseAllPointers(0);
    // ForceReadingMessages returns 0 as long as the loop should go on, so this runs until the
    // first other value. Notices left in the queue would otherwise be handled during the next
    // test.
    while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == 0) {
    }
    platform = nullptr;
    manager = nullptr;
  }
  // The one helper, with a reference for the caller.
  KOSQvxAsyncProcessImplZOLTA* Only()
  {
    std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
    platform->RetrieveAllProcess(all);
    if (all.size() != 1) return nullptr;
    // RetrieveAllProcess adds no reference. With one of its own, a test can still read the state
    // of a helper after the platform has dropped it from the table.
    all.front()->AddRef();
    return all.front();
  }
  // Loop waits (and main-thread queue reads) until iDone, at most 60 s.
  template <class Done>
  bool WaitUntil(Done iDone)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!iDone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
      // The table is read again each round because a wait can remove or replace a helper, which
      // would leave an older list with stale pointers.
      platform->RetrieveAllProcess(all);
      // The wait goes through the first helper only, even when there are several. With an empty
      // table there is nothing to wait on, so a sleep of 10 ms keeps the loop from spinning.
      if (!all.empty()) all.front()->IPCWait(100);
      else ::usleep(10000);
      KOSQvxCommandAsyncBase::ForceReadingMessages(false);
    }
    return true;
  }
  // Runs one query to its end and returns what its notifier saw. The notifier writes into the
  // local seen, so the query must be over before this function returns; CompleteSynchronously sees
  // to that.
  Seen Query(const std::string& iQuery)
  {
    Seen seen;
    auto* notifier = new Recorder(seen);
    KOSUnicodeString query(iQuery.c_str());
    KOSIQvxAsyncResult* result = nullptr;
    // Checked with EXPECT, so that a refused query still reaches the releases below; this is also
    // why result is tested for null before its Release.
    EXPECT_EQ(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result), S_OK) << iQuery;
    EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
    if (result) result->Release();
    notifier->Release();
    return seen;
  }

  KOSQvxAsyncMPManager* manager = nullptr;
  KOSQvxAsyncMPConstants* platform = nullptr;
};

// The calls expected from the steps "start:1;block;record:a;visited:b;endblock:3;end:2", one for
// each step. The two records differ in their visited flag, 0 for a and 1 for b.
const std::vector<std::string> kSix = {"start:1", "block", "record:a:0", "record:b:1", "endblock:3", "end:2"};

// --- query records ----------------------------------------------------------

TEST_F(KOSQvxHelperTransactions, QueryRecordsReachTheNotifierInOrderSinglyAndInLists)
{
  Start();
  // Both queries hold the same six steps. The leading "list:4" only changes how results travel and
  // produces no call of its own, so the expected calls are identical.
  for (const char* query : {"start:1;block;record:a;visited:b;endblock:3;end:2",
                            "list:4;start:1;block;record:a;visited:b;endblock:3;end:2"}) {
    const Seen seen = Query(query);
    EXPECT_EQ(seen.calls, kSix) << query;
    EXPECT_EQ(seen.completed, 1) << query;
    EXPECT_EQ(seen.success, S_OK) << query;
  }
  // Kinds the host does not know are not delivered; an unknown step is the
  // query library's global error and fails the query.
  struct Case {
    const char* query;
    std::vector<std::string> calls;
    HRESULT success;
  } cases[] = {
      {"kind:8;path:4;endpath;fail", {"path:4", "endpath"}, E_FAIL},
      {"list:2;kind:9;record:c;kind:8", {"record:c:0"}, S_OK},
      {"bogus", {"error:Unknown query step: bogus"}, E_FAIL},
      {"", {}, S_OK},
  };
  // Delivery and outcome are checked apart. An unknown kind disappears without failing the query:
  // in the second row "kind:9" and "kind:8" leave no call, "record:c" still arrives and the result
  // is S_OK. An empty query completes once, successfully and without calls.
  for (const Case& c : cases) {
    const Seen seen = Query(c.query);
    EXPECT_EQ(seen.calls, c.calls) << c.query;
    EXPECT_EQ(seen.completed, 1) << c.query;
    EXPECT_EQ(seen.success, c.success) << c.query;
  }
}

TEST_F(KOSQvxHelperTransactions, ARecordAfterTheEndOrOfAnUnknownTransactionIsNotDelivered)
{
  // A record of a transaction no helper holds: E_FAIL and its two traces.
  ExpectTraced(
      [] {
        // This body runs before Start, so the child that repeats the test reaches it without
        // launching a helper. Kind 6 is a record and 99999 is an identifier that no helper holds.
        // The handler and the message are not released because the child exits at once.
        KOSPLMQLQueryRun::Record r;
        r.kind = 6;
        r.text = "x";
        KOSPLMQLAsyncResultMsg* stray = KOSPLMQLQueryRun::MakeMessage(r);
        stray->SetTransactionId(99999);
        auto* handler = new KOSQvxPowerIOMPZoltaMsgHandler;
        if (handler->HandleKOSPLMQLAsyncResultMsg(stray) != E_FAIL) std::_Exit(1);
      },
      "Message ID incorrect : ignore it !.*Unable to unstream data sent by the additional process");
  Start();
  KOSQvxAsyncProcessImplZOLTA* helper = Only();
  ASSERT_NE(helper, nullptr);
  Seen seen;
  auto* notifier = new Recorder(seen);
  // The notifier is attached straight to the helper and the handler is called by hand, so no query
  // runs and the test alone decides the helper's state at each delivery.
  helper->SetPLMQLNotifier(notifier);
  auto* handler = new KOSQvxPowerIOMPZoltaMsgHandler;
  auto record = [](int iId, unsigned int iKind) {
    KOSPLMQLQueryRun::Record r;
    r.kind = iKind;
    r.text = "x";
    KOSPLMQLAsyncResultMsg* message = KOSPLMQLQueryRun::MakeMessage(r);
    message->SetTransactionId(iId);
    return message;
  };
  const int id = helper->GetCurrentTransactionId();
  // The identifier is the right one, but the helper is still idle, so the refusal comes from its
  // state. The same message is delivered successfully further down, once the state has changed.
  KOSPLMQLAsyncResultMsg* late = record(id, 6);
  EXPECT_EQ(handler->HandleKOSPLMQLAsyncResultMsg(late), E_FAIL) << "the helper is idle: after its end";
  KOSPLMQLAsyncResultMsg* stray = record(99999, 6);
  EXPECT_EQ(handler->HandleKOSPLMQLAsyncResultMsg(stray), E_FAIL) << "no helper holds it";
  // From here on the helper counts as being inside its transaction, so messages with its
  // identifier are judged by their kind: 8 is refused with E_FAIL and 2 is delivered as "block".
  helper->SetOperationState(State::State_Treating);
  KOSPLMQLAsyncResultMsg* eight = record(id, 8);
  EXPECT_EQ(handler->HandleKOSPLMQLAsyncResultMsg(eight), E_FAIL);
  KOSPLMQLAsyncResultMsg* block = record(id, 2);
  EXPECT_EQ(handler->HandleKOSPLMQLAsyncResultMsg(block), S_OK);
  // The list carries the transaction identifier and reuses two earlier messages. Kind 8 comes
  // first on purpose: the record after it must still arrive as "record:x:0", and the list as a
  // whole must return S_OK although one entry was refused.
  auto* list = new KOSPLMQLAsyncResultMsgList;
  list->SetTransactionId(id);
  list->AddResultMsg(eight);
  list->AddResultMsg(late);
  EXPECT_EQ(handler->HandleKOSPLMQLAsyncResultMsgList(list), S_OK) << "the kind 8 is skipped, the list goes on";
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"block", "record:x:0"}));
  // The helper goes back to idle and loses its notifier before the references are given up, so
  // TearDown ends a helper that has no transaction and does not point to a released notifier.
  helper->SetOperationState(State::State_Init);
  helper->SetPLMQLNotifier(nullptr);
  for (KOSBaseUnknown* p : std::initializer_list<KOSBaseUnknown*>{static_cast<KOSIStreamMsg*>(late), static_cast<KOSIStreamMsg*>(stray),
                                                                  static_cast<KOSIStreamMsg*>(eight), static_cast<KOSIStreamMsg*>(block),
                                                                  static_cast<KOSIStreamMsg*>(list), handler, notifier, helper})
    p->Release();
}

TEST_F(KOSQvxHelperTransactions, AGenericTaskRunsInTheHelperAndItsRecordReadsComeBack)
{
  Start();
  for (const char* word : {"records", "fail"}) {
    auto* task = new KOSTestTaskMP;
    // The number sets how many records the word "records" sends back: 3 gives r1, r2 and r3. With
    // "fail" the same task delivers no record and the result is E_FAIL, but it still completes
    // exactly once.
    task->number = 3;
    task->word = word;
    auto* message = new KOSQvxPowerIOMPGenericTransactionMsg(task);
    // The test gives up its own reference at once; from here the message carries the task, and the
    // message is released only after the transaction has ended.
    task->Release();
    Seen seen;
    auto* notifier = new Recorder(seen);
    KOSIQvxAsyncResult* result = nullptr;
    ASSERT_EQ(manager->ExecuteAsyncGenericTransaction(message, notifier, result), S_OK);
    EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
    const bool records = std::string(word) == "records";
    EXPECT_EQ(seen.calls, records ? (std::vector<std::string>{"record:r1:0", "record:r2:0", "record:r3:0"})
                                  : std::vector<std::string>{});
    EXPECT_EQ(seen.success, records ? S_OK : E_FAIL);
    EXPECT_EQ(seen.completed, 1);
    result->Release();
    notifier->Release();
    message->Release();
  }
}

// --- the helper's order handler, in a process of helper kind ----------------

class KOSQvxHelperOrders : public ::testing::Test {
 protected:
  // The constants are deleted and made again, so each test starts with a fresh transaction counter
  // and no connection. This test process then plays the helper: the application is none and the
  // process object is idle, the state from which a connection is accepted.
  void SetUp() override
  {
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
    platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    platform->SetCurrentAppli(Appli::Appli_None);
    self = KOSQvxAsyncProcessImplAsync::GetInstance();
    self->SetOperationState(State::State_Init);
    handler = new KOSQvxProcessMPAsyncMsgHandler;
  }
  // Undone in reverse order: the handler first, then the process object, and the platform
  // constants that SetUp made first go last.
  void TearDown() override
  {
    handler->Release();
    KOSQvxAsyncProcessImplAsync::DeleteInstance();
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  }
  template <class T>
  T* Make(const char* iClass, const KOSIID& iIID, int iId)
  {
    // The interface asked for must be exactly T, because the void pointer is cast back to T
    // without any check. The caller owns the reference that is returned.
    void* p = nullptr;
    EXPECT_EQ(KOSInstantiateComponent(iClass, iIID, &p), S_OK);
    auto* message = static_cast<T*>(p);
    message->SetTransactionId(iId);
    return message;
  }
  // Calls the handler directly, with no bus in between, and takes over the caller's reference: the
  // message is released here whatever the handler answered, so it must not be used afterwards.
  HRESULT Deliver(const char* iClass, KOSBaseUnknown* iMessage)
  {
    void* comm = nullptr;
    EXPECT_EQ(iMessage->QueryInterface(IID_KOSICommMsg, &comm), S_OK);
    const HRESULT hr = handler->HandleKOSIQvxPowerIOMPTransactionMsg(iClass, static_cast<KOSICommMsg*>(comm));
    static_cast<KOSICommMsg*>(comm)->Release();
    iMessage->Release();
    return hr;
  }
  // Builds a connection message and delivers it. Without iBytes the buffer is null with length -1,
  // and an empty iRepository stands for a missing one, which lets a test leave out either half of
  // the connection.
  HRESULT Connect(int iId, const char* iType, unsigned char iPrefetch, bool iBytes = true,
                  const char* iRepository = "REPO")
  {
    auto* connect = Make<KOSIQvxPowerIOMPConnectMsg>("KOSQvxPowerIOMPConnectMsg", IID_KOSIQvxPowerIOMPConnectMsg, iId);
    connect->SetBuf(iRepository, iBytes ? "bytes" : nullptr, iBytes ? 5 : -1);
    connect->SetTaskType(KOSUnicodeString(iType));
    connect->SetPrefetchConnection(iPrefetch);
    connect->SetCookieInfo("http://h/", "cookie");
    return Deliver("KOSQvxPowerIOMPConnectMsg", connect);
  }
  // Builds the order that belongs to the class name. Any name other than the two tested here is
  // treated as a generic transaction, and the query always carries the text "record:a" and type 1.
  HRESULT Order(const char* iClass, int iId)
  {
    if (std::string(iClass) == "KOSQvxPowerIOMPPLMQLTransactionMsg") {
      auto* query = Make<KOSIQvxPowerIOMPPLMQLTransactionMsg>(iClass, IID_KOSIQvxPowerIOMPPLMQLTransactionMsg, iId);
      KOSUnicodeString text("record:a");
      query->SetXMLFilter(text);
      query->SetQueryType(1);
      return Deliver(iClass, query);
    }
    if (std::string(iClass) == "KOSQvxPowerIOMPListUrlsMsg")
      return Deliver(iClass, Make<KOSIQvxPowerIOMPListUrlsMsg>(iClass, IID_KOSIQvxPowerIOMPListUrlsMsg, iId));
    auto* task = new KOSTestTaskMP;
    auto* generic = new KOSQvxPowerIOMPGenericTransactionMsg(task);
    task->Release();
    generic->SetTransactionId(iId);
    return Deliver(iClass, static_cast<KOSIQvxPowerIOMPGenericTransactionMsg*>(generic));
  }

  KOSQvxAsyncMPConstants* platform = nullptr;
  KOSQvxAsyncProcessImplAsync* self = nullptr;
  KOSQvxProcessMPAsyncMsgHandler* handler = nullptr;
};

TEST_F(KOSQvxHelperOrders, AConnectionThenItsQueryStartTheTransactionWithItsTextAndType)
{
  // The connection fixes what comes next: transaction 7 and application PLMQL. The orders below
  // are accepted only if they match both.
  ASSERT_EQ(Connect(7, "PLMQL", 0), S_OK);
  EXPECT_EQ(self->GetCurrentTransactionId(), 7);
  EXPECT_EQ(platform->GenerateNewTransactionID(), 8) << "the counter follows the host";
  EXPECT_EQ(platform->GetCurrentAppli(), Appli::Appli_PLMQL);
  EXPECT_EQ(self->GetCurrentAppli(), Appli::Appli_PLMQL);
  EXPECT_EQ(platform->GetRepositoryNameStr(), "REPO");
  ASSERT_NE(platform->GetConnectionBinary(), nullptr);
  EXPECT_EQ(platform->GetConnectionBinary()->GetLength(), 5u);
  EXPECT_EQ(self->GetOperationState(), State::State_BeginTransaction);
  // The application fits but the transaction is 8 instead of 7. The state stays at
  // BeginTransaction, so the refused order does not use up the connection.
  EXPECT_EQ(Order("KOSQvxPowerIOMPPLMQLTransactionMsg", 8), E_FAIL) << "another transaction";
  EXPECT_EQ(self->GetOperationState(), State::State_BeginTransaction);
  EXPECT_EQ(Order("KOSQvxPowerIOMPListUrlsMsg", 7), E_FAIL) << "wrong application identification";
  // The child goes through the connection and the refusals above again, so its handler is in the
  // same state when it gets this order. The order's identifier is right, which leaves the
  // application as the reason for the refusal.
  ExpectTraced(
      [this] {
        if (Order("KOSQvxPowerIOMPListUrlsMsg", 7) != E_FAIL) std::_Exit(1);
      },
      "Wrong Application identification");
  EXPECT_EQ(Order("KOSQvxPowerIOMPGenericTransactionMsg", 7), E_FAIL);
  // After several refused orders the matching one is still accepted, and only now does the state
  // move to StartTransaction.
  ASSERT_EQ(Order("KOSQvxPowerIOMPPLMQLTransactionMsg", 7), S_OK);
  EXPECT_EQ(self->GetOperationState(), State::State_StartTransaction);
  EXPECT_EQ(self->GetQuery().ConvertToUTF8(), "record:a");
  EXPECT_EQ(self->GetQueryType(), 1);
  // In a transaction a connection is refused and changes nothing.
  EXPECT_EQ(Connect(9, "VVS", 0), E_FAIL);
  EXPECT_EQ(self->GetCurrentTransactionId(), 7);
  EXPECT_EQ(platform->GetCurrentAppli(), Appli::Appli_PLMQL);
  EXPECT_EQ(self->GetOperationState(), State::State_StartTransaction);
}

TEST_F(KOSQvxHelperOrders, PrefetchUnknownTypesAndConnectionsWithoutBytes)
{
  // With the prefetch flag a connection leads to PrefetchConnection and not to BeginTransaction,
  // so no order is expected after it. The state is then set back to Init by hand for the next
  // rows.
  ASSERT_EQ(Connect(3, "GENERIC", 1), S_OK);
  EXPECT_EQ(self->GetOperationState(), State::State_PrefetchConnection);
  self->SetOperationState(State::State_Init);
  // A repository without bytes, bytes without repository, neither.
  const struct {
    bool bytes;
    const char* repository;
  } unusable[] = {{false, "REPO"}, {true, ""}, {false, ""}};
  // Both the bytes and the repository are needed. A refused connection must leave no trace: the
  // transaction stays 3 and the application stays GENERIC, both from the prefetch connection
  // above, and never becomes 4 or VVS.
  for (const auto& c : unusable) {
    EXPECT_EQ(Connect(4, "VVS", 0, c.bytes, c.repository), E_FAIL) << c.bytes << " '" << c.repository << "'";
    EXPECT_EQ(self->GetCurrentTransactionId(), 3);
    EXPECT_EQ(self->GetOperationState(), State::State_Init);
    EXPECT_EQ(platform->GetCurrentAppli(), Appli::Appli_GENERIC) << "left as the last connection set it";
  }
  // An unknown task type does not fail the connection, but it sets the application to none, so
  // none of the three kinds of order matches it.
  ASSERT_EQ(Connect(5, "FOO", 0), S_OK);
  EXPECT_EQ(platform->GetCurrentAppli(), Appli::Appli_None);
  for (const char* order : {"KOSQvxPowerIOMPPLMQLTransactionMsg", "KOSQvxPowerIOMPListUrlsMsg",
                            "KOSQvxPowerIOMPGenericTransactionMsg"})
    EXPECT_EQ(Order(order, 5), E_FAIL) << order;
  EXPECT_EQ(self->GetOperationState(), State::State_BeginTransaction);
  // A new connection may replace one whose transaction has not started: here 6 takes over from 5.
  // Once an order has moved the state to StartTransaction, a connection is refused, as the test
  // before this one shows.
  ASSERT_EQ(Connect(6, "GENERIC", 0), S_OK) << "a new connection in BeginTransaction";
  ASSERT_EQ(Order("KOSQvxPowerIOMPGenericTransactionMsg", 6), S_OK);
  EXPECT_EQ(self->GetOperationState(), State::State_StartTransaction);
  EXPECT_NE(self->GetGenericTransactionMsg(), nullptr);
}

// --- deaths -------------------------------------------------------------------

TEST_F(KOSQvxHelperTransactions, AHelperKilledInItsTransactionFailsItOnceWithItsCauseAndIsReplaced)
{
  // The "hold" script keeps the transaction open, so the helper is surely still in State_Treating
  // when it is killed. The query text plays no part.
  Start("", "hold");
  Seen seen;
  auto* notifier = new Recorder(seen);
  KOSUnicodeString query("q");
  KOSIQvxAsyncResult* result = nullptr;
  ASSERT_EQ(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result), S_OK);
  // The reference taken here keeps the dead helper readable after it leaves the table. It also
  // keeps its address in use, so the later comparison with the replacement cannot pass or fail by
  // reuse of the same memory.
  KOSQvxAsyncProcessImplZOLTA* dead = Only();
  ASSERT_NE(dead, nullptr);
  EXPECT_EQ(dead->GetOperationState(), State::State_Treating);
  const int pid = dead->GetPID();
  // SIGKILL cannot be caught, so the helper has no chance to report its own cause. The error
  // expected below is still the catalog text for a helper killed by the user.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return seen.completed > 0; }));
  EXPECT_EQ(dead->GetOperationState(), State::State_Kill);
  EXPECT_TRUE(dead->IsMarkAsDead());
  EXPECT_EQ(result->IsCompleted(), S_OK);
  EXPECT_EQ(result->IsSuccess(), E_FAIL);
  EXPECT_EQ(seen.error,
            KOSMsgCatalog::BuildMessage("KOSQvxAsyncProcessErrors", "ASYNC_Process_Death_KilledByUser").ConvertToUTF8());
  // Only returns a helper here only if the dead one was removed and exactly one new one took its
  // place.
  KOSQvxAsyncProcessImplZOLTA* replacement = Only();
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement, dead);
  EXPECT_NE(replacement->GetPID(), pid);
  EXPECT_TRUE(manager->IsPlatformOK());
  // Five more waits of up to 100 ms each, with the queue read after each, give a wrong second
  // completion time to show up before the count is checked again.
  for (int i = 0; i < 5; ++i) {
    replacement->IPCWait(100);
    KOSQvxCommandAsyncBase::ForceReadingMessages(false);
  }
  EXPECT_EQ(seen.completed, 1) << "once";
  replacement->Release();
  dead->Release();
  result->Release();
  notifier->Release();
}

TEST_F(KOSQvxHelperTransactions, DeathStatesDecideTheReplacement)
{
  // An idle helper that ended by itself is not replaced.
  KOSPutEnv("QVX_ASYNC_PROCESS_MAX_TIME_IDLE_STATE=1");
  // The idle limit of 1 is in the environment only around this Start, so that just this helper
  // gets it; the next line sets a long limit for the later scenarios.
  Start();
  KOSPutEnv("QVX_ASYNC_PROCESS_MAX_TIME_IDLE_STATE=21600");
  KOSQvxAsyncProcessImplZOLTA* idle = Only();
  ASSERT_NE(idle, nullptr);
  // Both conditions matter: the first says that the death was seen, the second that the helper
  // left the table and nothing took its place.
  ASSERT_TRUE(WaitUntil([&] { return idle->IsMarkAsDead() && platform->GetNumberOfProcesses() == 0; }));
  EXPECT_EQ(idle->GetOperationState(), State::State_KillNoRespawn);
  idle->Release();
  // Called by hand so that the next Start in this same test gets a new manager and platform; the
  // framework runs it once more at the end.
  TearDown();

  // In a host that is not master-connected every dead helper stays dead.
  Start();
  KOSQvxAsyncProcessImplZOLTA* helper = Only();
  ASSERT_NE(helper, nullptr);
  // Set after Start, which always sets it to true. The same SIGKILL leads to State_Kill and a
  // replacement in a connected host, but here to KillNoRespawn and an empty table.
  platform->SetMasterConnectionStatus(false);
  ASSERT_EQ(::kill(helper->GetPID(), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return helper->IsMarkAsDead() && platform->GetNumberOfProcesses() == 0; }));
  EXPECT_EQ(helper->GetOperationState(), State::State_KillNoRespawn);
  helper->Release();
  TearDown();

  // A helper that dies before its ready message: Error, the platform off.
  Start("die-before-ready");
  // Start does not wait for readiness with this fault, so the helper is still in the table when
  // Only asks for it; its death is handled in the wait below.
  helper = Only();
  ASSERT_NE(helper, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return helper->IsMarkAsDead() && platform->GetNumberOfProcesses() == 0; }));
  // Dying before the ready message differs from the other deaths: the state is Error, and the
  // whole platform is reported as not OK. A helper killed after it was ready leaves the platform
  // OK.
  EXPECT_EQ(helper->GetOperationState(), State::State_Error);
  EXPECT_FALSE(manager->IsPlatformOK());
  helper->Release();
}

TEST_F(KOSQvxHelperTransactions, OnlyTheHelperTheBusReportsDeadIsTouched)
{
  // Raised for this Start only and put back to 1 right after, since the other tests count on a
  // single helper.
  KOSPutEnv("QVX_NB_PROCESS_TO_START=2");
  Start();
  KOSPutEnv("QVX_NB_PROCESS_TO_START=1");
  // Both helpers must have reached Init before the kill; otherwise a change in the other one's
  // state could come from its own start and not from the victim's death.
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
    platform->RetrieveAllProcess(all);
    return all.size() == 2 && all[1]->GetOperationState() == State::State_Init && all[0]->GetOperationState() == State::State_Init;
  }));
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  platform->RetrieveAllProcess(all);
  KOSQvxAsyncProcessImplZOLTA* victim = all[0];
  KOSQvxAsyncProcessImplZOLTA* other = all[1];
  // The victim leaves the table when its death is handled, so both are held by reference and not
  // through the borrowed list.
  victim->AddRef();
  other->AddRef();
  ASSERT_EQ(::kill(victim->GetPID(), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return victim->IsMarkAsDead(); }));
  EXPECT_EQ(victim->GetOperationState(), State::State_Kill);
  EXPECT_EQ(other->GetOperationState(), State::State_Init);
  EXPECT_FALSE(other->IsMarkAsDead());
  // The process itself is checked as well as the proxy's state, as a proxy could look alive after
  // its process had been ended.
  EXPECT_FALSE(Gone(other->GetPID()));
  victim->Release();
  other->Release();
}

// --- the task platform's helper-process platform ------------------------------

// The task's side: completions and progress with the request's status.
class Task : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  // Kept apart from the request's status: the text comes from the context handed to the callback,
  // and the counter shows whether the task was told once, or not at all.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++completed;
    error = iContext._ErrorText.ConvertToUTF8();
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return ++progressed, S_OK; }
  int completed = 0;
  int progressed = 0;
  std::string error;
};

// A query or generic request whose notifier records what it got and tells
// the platform's completion adapter at the end.
class Request : public KOSAsyncStreamedRequest {
 public:
  // Names the one step that fails: fetching the query text, wrapping the callback or supplying the
  // generic task. With None each step succeeds.
  enum Fault { None, Query, Wrap, NoTask };
  Request(KOSAsyncRequest_Type iType, std::string iQuery, Fault iFault = None)
      : KOSAsyncStreamedRequest(iType, Params()), _query(std::move(iQuery)), _fault(iFault)
  {
  }
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("Test"); }
  bool HandleSyncRun() override { return false; }
  HRESULT GetStreamedQuery(KOSUnicodeString& oQuery) override
  {
    if (_fault == Query) return E_FAIL;
    oQuery = KOSUnicodeString(_query.c_str());
    return S_OK;
  }
  // Hands a new task to the caller, who then owns it. The number 2 makes the helper send the
  // records r1 and r2. The output is set to null first, so a failure leaves no stale pointer.
  HRESULT GetGenericImplementation(KOSIPLMTaskMP*& oTask) const override
  {
    oTask = nullptr;
    if (_fault == NoTask) return E_FAIL;
    auto* task = new KOSTestTaskMP;
    task->number = 2;
    task->word = "records";
    oTask = task;
    return S_OK;
  }
  // Puts a recording notifier between the transaction and the platform's adapter. The static cast
  // requires the callback passed in to be that adapter, and the wrapper writes into this request's
  // seen, so the request must outlive it.
  HRESULT WrapCallBack(IUnknown* iCallBack, IUnknown*& oWrapped) override
  {
    oWrapped = nullptr;
    if (_fault == Wrap) return E_FAIL;
    oWrapped = new Wrapper(seen, static_cast<KOSAsyncTaskCompletionCallBackAdapter*>(iCallBack));
    return S_OK;
  }
  Seen seen;

 private:
  class Wrapper : public Recorder {
   public:
    Wrapper(Seen& iSeen, KOSAsyncTaskCompletionCallBackAdapter* iAdapter) : Recorder(iSeen), _adapter(iAdapter)
    {
      // The wrapper holds the adapter for its whole life, because the end of the transaction is
      // passed on through it.
      _adapter->AddRef();
    }
    ~Wrapper() override { _adapter->Release(); }
    HRESULT TransactionIsCompleted(KOSIQvxAsyncResult* iResult) override
    {
      // The completion is recorded before it is passed on, so seen is already up to date when the
      // adapter ends the request and tells the task. The adapter's answer is the one returned.
      Recorder::TransactionIsCompleted(iResult);
      return _adapter->TransactionIsCompleted(iResult);
    }

   private:
    KOSAsyncTaskCompletionCallBackAdapter* _adapter;
  };
  std::string _query;
  Fault _fault;
};

// A vault request of some contexts.
class VVSRequest : public KOSAsyncVVSRequestBase {
 public:
  VVSRequest() : KOSAsyncVVSRequestBase(KOSAsyncRequest_VVS, KOSAsyncAnswer_Default, true, Params()) {}
  ~VVSRequest() override
  {
    // The result is stored from outside through GetAsyncResultAsPtrRef, which gives out this very
    // pointer, so the request releases it at the end. It stays null when no transaction was
    // started.
    if (_result) _result->Release();
  }
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("VVS"); }
  bool HandleSyncRun() override { return false; }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return KOSAsyncPlatform_MultiProcess; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type) override { return nullptr; }
  bool IsEnoughElements() override { return false; }
  HRESULT GetSubRequests(KOSPlxVector<KOSAsyncRequest>&, bool) override { return S_FALSE; }
  HRESULT GetElementAdder(ElementAdder&) override { return E_NOTIMPL; }
  HRESULT SetDuplicateElementsExt(AsyncBuilderDuplicateElements) override { return S_OK; }
  KOSPlxList<KOSQvxCioUrlUsageCtx>& GetListOfUrlUsageCtx() override { return contexts; }
  ProgressData& GetProgressData() override { return progress; }
  KOSIQvxAsyncResult*& GetAsyncResultAsPtrRef() override { return _result; }
  KOSIQvxAsyncResult* GetAsyncResult() const override { return _result; }
  KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
  ProgressData progress;

 protected:
  HRESULT OverwriteWhereClause(ElementAdder&) override { return E_NOTIMPL; }

 private:
  KOSIQvxAsyncResult* _result = nullptr;
};

template <class R>
HRESULT Execute(KOSAsyncMPPlatformAdapter& ioPlatform, R* iRequest, Task* iTask)
{
  // The status is set to RUNNING before the hand-over, so an end status seen later was set while
  // the platform handled the request.
  iRequest->SetRequestStatus(KOSAsyncRequest::RUNNING);
  return ioPlatform.ExecuteRequest(iRequest, iTask);
}

TEST_F(KOSQvxHelperTransactions, AQueryRequestEndsWithItsRecordsInOrderAndStatus2)
{
  Start();
  KOSAsyncMPPlatformAdapter platformAdapter;
  KOSPlxSR<Request> request(new Request(KOSAsyncRequest_PLMQL, "start:1;block;record:a;visited:b;endblock:3;end:2"));
  KOSPlxSR<Task> task = KOSPlxSR<Task>::Adopt(new Task);
  ASSERT_EQ(Execute(platformAdapter, request.get(), task.get()), S_OK);
  // One running request takes the adapter's only unit, so there is no free unit and the adapter is
  // not idle until the transaction has completed.
  EXPECT_FALSE(platformAdapter.HasAvailableExecutionUnits());
  EXPECT_FALSE(platformAdapter.IsIdle());
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
  EXPECT_EQ(request->seen.calls, kSix);
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::ENDED_OK);
  EXPECT_EQ(task->completed, 1);
  EXPECT_TRUE(platformAdapter.IsIdle());

  // A second request through the same adapter shows that the first gave its unit back. The task is
  // shared, so its count goes on to 2.
  KOSPlxSR<Request> generic(new Request(KOSAsyncRequest_Generic, ""));
  ASSERT_EQ(Execute(platformAdapter, generic.get(), task.get()), S_OK);
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
  EXPECT_EQ(generic->seen.calls, (std::vector<std::string>{"record:r1:0", "record:r2:0"}));
  EXPECT_EQ(generic->GetStatus(), KOSAsyncRequest::ENDED_OK);
  EXPECT_EQ(task->completed, 2);
  EXPECT_TRUE(platformAdapter.IsIdle());
}

// The text of every XML trace file under iDir.
std::string XmlTraces(const std::string& iDir)
{
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(iDir))
    if (entry.is_regular_file() && entry.path().extension() == ".xml") {
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
  return all;
}

TEST_F(KOSQvxHelperTransactions, ABusyPlatformRefusesASecondRequestAndAStopCancelsAndReplaces)
{
  kostest::TempDir traces;
  // The directory has to be in the environment before StartTrace, and the trace runs before Start
  // so that the refusal below is written to it.
  KOSPutEnv(("NUX_XML_TRACE=" + traces.path()).c_str());
  ASSERT_EQ(KOSQvsXmlTraces::StartTrace(), S_OK);
  Start("", "hold");
  KOSAsyncMPPlatformAdapter platformAdapter;
  KOSPlxSR<Request> first(new Request(KOSAsyncRequest_PLMQL, "q"));
  KOSPlxSR<Request> second(new Request(KOSAsyncRequest_PLMQL, "q"));
  KOSPlxSR<Task> task = KOSPlxSR<Task>::Adopt(new Task);
  ASSERT_EQ(Execute(platformAdapter, first.get(), task.get()), S_OK);
  EXPECT_FALSE(platformAdapter.HasAvailableExecutionUnits());
  // The first request is held open by its script and keeps the unit, so this one is refused
  // straight away instead of being queued.
  EXPECT_EQ(Execute(platformAdapter, second.get(), task.get()), E_FAIL) << "no unit";
  // The trace is stopped before its files are read.
  KOSQvsXmlTraces::StopTrace();
  const std::string xml = XmlTraces(traces.path());
  // The files are XML, so the greater-than sign of the message appears in its escaped form and the
  // search text must use the same form.
  EXPECT_NE(xml.find("_availableExecutionUnitsNumber==0 whereas it should be &gt;0"), std::string::npos) << xml.size();
  EXPECT_NE(xml.find("QRW"), std::string::npos);
  KOSQvxAsyncProcessImplZOLTA* helper = Only();
  ASSERT_NE(helper, nullptr);
  const int pid = helper->GetPID();
  // Stopping ends the request inside the call: the status, the single completion and the idle
  // adapter are checked without any further wait. The held helper is replaced, which the new
  // process identifier confirms.
  EXPECT_EQ(platformAdapter.StopRequest(first.get()), S_OK);
  EXPECT_EQ(first->GetStatus(), KOSAsyncRequest::CANCELED_BY_USER);
  EXPECT_EQ(task->completed, 1);
  EXPECT_TRUE(platformAdapter.IsIdle());
  KOSQvxAsyncProcessImplZOLTA* replacement = Only();
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement->GetPID(), pid) << "replaced";
  for (int i = 0; i < 5; ++i) {
    replacement->IPCWait(100);
    KOSQvxCommandAsyncBase::ForceReadingMessages(false);
  }
  EXPECT_EQ(task->completed, 1) << "no second end";
  replacement->Release();
  helper->Release();
}

TEST_F(KOSQvxHelperTransactions, EveryEarlyExitGivesTheUnitBack)
{
  Start();
  KOSAsyncMPPlatformAdapter platformAdapter;
  KOSPlxSR<Task> task = KOSPlxSR<Task>::Adopt(new Task);
  struct Case {
    const char* name;
    KOSPlxSR<KOSAsyncRequest> request;
  };
  KOSPlxSR<VVSRequest> vvs(new VVSRequest);
  // Gives the vault request one URL context, so that it does not fail merely for having nothing to
  // load.
  vvs->contexts.Append(new KOSQvxCioUrlUsageLoadingCtx(KOSQvxResourceReference(
      KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString("store"), KOSUnicodeString("/s")), 0, "LT")));
  std::vector<Case> cases;
  cases.push_back({"query fails", KOSPlxSR<KOSAsyncRequest>(new Request(KOSAsyncRequest_PLMQL, "", Request::Query))});
  cases.push_back({"wrapping fails", KOSPlxSR<KOSAsyncRequest>(new Request(KOSAsyncRequest_PLMQLPush, "", Request::Wrap))});
  cases.push_back({"generic wrapping fails", KOSPlxSR<KOSAsyncRequest>(new Request(KOSAsyncRequest_Generic, "", Request::Wrap))});
  cases.push_back({"no task", KOSPlxSR<KOSAsyncRequest>(new Request(KOSAsyncRequest_Generic, "", Request::NoTask))});
  cases.push_back({"unknown kind", KOSPlxSR<KOSAsyncRequest>(new Request(KOSAsyncRequest_HTTP, ""))});
  cases.push_back({"no cache engine", KOSPlxSR<KOSAsyncRequest>(vvs.get())});
  // All rows share one adapter. A row that kept the unit would make the next one fail for lack of
  // a unit and not for its own reason, so the free unit is checked after each.
  for (Case& c : cases) {
    c.request->SetRequestStatus(KOSAsyncRequest::RUNNING);
    EXPECT_TRUE(FAILED(platformAdapter.ExecuteRequest(c.request.get(), task.get()))) << c.name;
    EXPECT_TRUE(platformAdapter.HasAvailableExecutionUnits()) << c.name;
    EXPECT_EQ(c.request->GetStatus(), KOSAsyncRequest::FUNCTIONAL_ERROR) << c.name;
  }
  // A failure returned by ExecuteRequest is the only notice: the task gets no completion call as
  // well, which would end it twice.
  EXPECT_EQ(task->completed, 0) << "the task ends through the failure returned";
  // The unit is free for a request that runs.
  KOSPlxSR<Request> request(new Request(KOSAsyncRequest_PLMQL, "record:a"));
  ASSERT_EQ(Execute(platformAdapter, request.get(), task.get()), S_OK);
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::ENDED_OK);
}

TEST(KOSQvxVVSAsyncCallBackNotifierAdapter, ProgressThreeOfTenSetsDoneAndRemaining)
{
  KOSAsyncMPPlatformAdapter platformAdapter;
  KOSPlxSR<VVSRequest> request(new VVSRequest);
  KOSPlxSR<Task> task = KOSPlxSR<Task>::Adopt(new Task);
  auto* notifier = new KOSVVSAsyncCallBackNotifierAdapter(&platformAdapter, task.get(), request.get());
  // Without the notify flag the call is refused and must not reach the task; the count of 1 at the
  // end confirms that only the second call did.
  EXPECT_EQ(notifier->UpdateProgressBar(3, 10), E_FAIL) << "the request does not notify progress";
  request->SetNotifyProgress(true);
  EXPECT_EQ(notifier->UpdateProgressBar(3, 10), S_OK);
  EXPECT_EQ(request->progress.Done(), 3);
  // The notifier gets the part done and the total, while the request stores what is left: 10 - 3 =
  // 7.
  EXPECT_EQ(request->progress.Remaining(), 7);
  EXPECT_EQ(task->progressed, 1);
  notifier->Release();
}

// A stream transfer through the front runs in a helper (scripted here): its
// progress and end reach the transfer's notifier.
class Transfer : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int iPart, int iTotal) override
  {
    progress.push_back(std::to_string(iPart) + "/" + std::to_string(iTotal));
    return S_OK;
  }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override
  {
    ++completed;
    success = iResult.IsSuccess();
    return S_OK;
  }
  std::vector<std::string> progress;
  int completed = 0;
  HRESULT success = S_OK;
};

// Collects the calls on the stream context in one string, each with a trailing space, so their
// order can be compared: "flush end " for a transfer that worked and "abort end " for one that
// failed.
class Contexts : public KOSQvxStreamContextEnd {
 public:
  HRESULT FlushToPersistentCache(const KOSUuid&) override { return calls += "flush ", S_OK; }
  HRESULT AbortStreamMgtContext(const KOSUuid&) override { return calls += "abort ", S_OK; }
  HRESULT EndStreamMgtContext(const KOSUuid&) override { return calls += "end ", S_OK; }
  std::string calls;
};

TEST_F(KOSQvxHelperTransactions, AStreamTransferThroughTheFrontRunsInAHelper)
{
  Contexts contexts;
  // The contexts object is shared through a static pointer but lives on this test's stack, so the
  // pointer is set to null before the test ends.
  KOSQvxVVSAsyncResult::SetStreamContexts(&contexts);
  // The script decides what the helper reports, whatever the URLs: two progress steps, then a
  // successful end.
  Start("", "progress:1/2;progress:2/2;end:1");
  KOSPlxArray<KOSVVSUrl> urls;
  urls.Append(KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString("store"), KOSUnicodeString("s")));
  KOSUnicodeString cache("/cache");
  KOSUuid context = KOSUuid::NewRandom();
  // Starts at -1, the identifier a failed start gives its result, so the comparison below shows
  // that the call wrote a value matching the result's.
  int id = -1;
  KOSPlxSR<Transfer> notifier = KOSPlxSR<Transfer>::Adopt(new Transfer);
  KOSIQvxAsyncResult* result = nullptr;
  ASSERT_EQ(KOSQvxAsyncPrivateServices().ExecuteAsyncVVSTransaction(urls, urls, cache, nullptr, notifier.get(),
                                                                     context, id, true, &result),
            S_OK);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetTransactionId(), id);
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0);
  EXPECT_EQ(notifier->progress, (std::vector<std::string>{"1/2", "2/2"}));
  EXPECT_EQ(notifier->completed, 1);
  EXPECT_EQ(notifier->success, S_OK);
  // The cache is flushed before the context is ended; after a failure the abort takes the place of
  // the flush.
  EXPECT_EQ(contexts.calls, "flush end ");
  result->Release();
  KOSQvxVVSAsyncResult::SetStreamContexts(nullptr);
}

TEST_F(KOSQvxHelperTransactions, ReconnectingWithNoHelperStoresTheParametersAndStartsNothing)
{
  // Start is left out on purpose, so no helper exists. The call must still store the new
  // connection and mark the host as connected, while both helper counts stay at zero.
  platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOSBinary bytes("new", 3);
  KOSQvxAsyncServices front;
  EXPECT_EQ(front.ReconnectAuxilliaryProcess(&bytes, "XYZ", "http://n/", "c2"), E_INVALIDARG) << "not served";
  KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
  EXPECT_TRUE(SUCCEEDED(front.ReconnectAuxilliaryProcess(&bytes, "PLM1", "http://n/", "c2")));
  EXPECT_EQ(platform->GetRepositoryNameStr(), "PLM1");
  ASSERT_NE(platform->GetConnectionBinary(), nullptr);
  EXPECT_EQ(platform->GetConnectionBinary()->GetLength(), 3u);
  EXPECT_TRUE(platform->IsMasterConnected());
  EXPECT_EQ(platform->GetNumberOfProcesses(), 0);
  EXPECT_EQ(KOSQvxAsyncProcessImplZOLTA::RunningHelpers(), 0);
}

// Last: the give-up path switches asynchronous tasks off for the process.
TEST_F(KOSQvxHelperTransactions, TheFrontWithThePlatformOffFailsAtOnceWithAFinishedResult)
{
  // The hook is a plain function pointer, so its lambda can capture nothing and needs static
  // storage to write to. Being static, the list is cleared in case the test runs more than once in
  // a process.
  static std::vector<std::string> records;
  records.clear();
  // The exchange installs the recording hook and returns the old one, which the last line of the
  // test puts back.
  const KOSPlx::LogErrorHook previous = KOSPlxLogErrorInXmlTraces.exchange(
      [](int, const char*, int, const char* iKey, const std::string&) { records.push_back(iKey); });
  // A manager whose platform is not on: never launched.
  ASSERT_NE(KOSQvxAsyncSingletonManager::getMPManager(false), nullptr);
  platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOSQvxAsyncServices front;
  {
    Seen seen;
    auto* notifier = new Recorder(seen);
    KOSUnicodeString query("record:a");
    KOSIQvxAsyncResult* result = nullptr;
    // The call fails, yet it still hands out a finished result with identifier -1 and completes
    // the notifier before returning. A caller can thus use one path for its end, and must release
    // the result even after E_FAIL.
    EXPECT_EQ(front.ExecuteAsyncPLMQLTransaction(query, notifier, &result), E_FAIL);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->IsCompleted(), S_OK);
    EXPECT_EQ(result->IsSuccess(), E_FAIL);
    EXPECT_EQ(result->GetTransactionId(), -1);
    EXPECT_EQ(seen.completed, 1) << "before the call returned";
    result->Release();
    notifier->Release();
  }
  EXPECT_EQ(std::count(records.begin(), records.end(), "QVX_MP_010"), 1);
  EXPECT_FALSE(KOSQvxVariables::CheckAsyncTasksAreAuthorizedForMP(true)) << "off for the process";
  {
    Seen seen;
    auto* notifier = new Recorder(seen);
    auto* task = new KOSTestTaskMP;
    auto* message = new KOSQvxPowerIOMPGenericTransactionMsg(task);
    task->Release();
    KOSIQvxAsyncResult* result = nullptr;
    EXPECT_EQ(front.ExecuteAsyncGenericTransaction(message, notifier, result), E_FAIL);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->IsSuccess(), E_FAIL);
    EXPECT_EQ(seen.completed, 1);
    result->Release();
    notifier->Release();
    message->Release();
  }
  // The count is taken over the whole test, so still 1 means that the generic call added no record
  // to the one from the query.
  EXPECT_EQ(std::count(records.begin(), records.end(), "QVX_MP_010"), 1) << "the generic entry logs nothing";
  // A task-platform request whose helper cannot start: status 4 through the
  // completion adapter, the unit free, and the next request runs the same way.
  KOSAsyncMPPlatformAdapter platformAdapter;
  KOSPlxSR<Task> task = KOSPlxSR<Task>::Adopt(new Task);
  for (int i = 1; i <= 2; ++i) {
    KOSPlxSR<Request> request(new Request(KOSAsyncRequest_PLMQL, "record:a"));
    // Unlike the early exits, this failure comes after the notifier was wrapped, so it is reported
    // through the completion: the call returns S_OK, the status says error and the task is told.
    // The second round would be refused if the first had kept the unit.
    EXPECT_EQ(Execute(platformAdapter, request.get(), task.get()), S_OK) << "ended through the adapter";
    EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::FUNCTIONAL_ERROR);
    EXPECT_EQ(task->completed, i);
    EXPECT_TRUE(platformAdapter.IsIdle());
  }
  // A stream transfer gives up the same way: its context aborted and ended.
  Contexts contexts;
  KOSQvxVVSAsyncResult::SetStreamContexts(&contexts);
  KOSPlxArray<KOSVVSUrl> urls;
  urls.Append(KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString("store"), KOSUnicodeString("s")));
  KOSUnicodeString cache("/cache");
  KOSUuid context = KOSUuid::NewRandom();
  int id = 7;
  KOSPlxSR<Transfer> notifier = KOSPlxSR<Transfer>::Adopt(new Transfer);
  KOSIQvxAsyncResult* result = nullptr;
  EXPECT_EQ(KOSQvxAsyncPrivateServices().ExecuteAsyncVVSTransaction(urls, urls, cache, nullptr, notifier.get(),
                                                                     context, id, true, &result),
            E_FAIL);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetTransactionId(), -1);
  EXPECT_EQ(result->IsSuccess(), E_FAIL);
  EXPECT_EQ(notifier->completed, 1);
  // The context is closed even though no helper took the transfer: aborted first, then ended, with
  // no flush.
  EXPECT_EQ(contexts.calls, "abort end ");
  result->Release();
  KOSQvxVVSAsyncResult::SetStreamContexts(nullptr);
  KOSPlxLogErrorInXmlTraces.store(previous);
}

}  // namespace
