// The vault tasks factories on the concurrent cache and the vault "wpt"
// (which the in-process road takes), kept in a directory or served by nginx:
// which lists may download in-process and the trace event of each answer,
// an in-process download ending on the main thread, a list already in the
// cache, a failed attachment after the start, and what every end of an
// in-process download leaves of its transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncMTVVSTasksFactory.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncVVSDownloadEnd.h"
#include "KOSAsyncVVSTasksFactory.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSTestLoading.h"
#include "KOSTestNginx.h"
#include "KOSVVSEnv.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSMTAsyncTraces.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

using kostest::Contexts;
using kostest::NewContexts;
using Status = KOSQvxCioUrlUsageCtx::TransactionStatus;

// KOS_TEST_ROOT must be set before the program starts, as a std::string cannot be built from the
// null pointer that getenv gives otherwise.
std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string WptRoot() { return Root() + "/wpt"; }
// It stays -1 until the environment below has registered the vault. The nginx test uses the number
// to change the address of that site.
int sWptSite = -1;

// gtest owns this object and runs SetUp once before the first test. The cache and the vault are
// thus shared by all tests of the process, which is why each downloading test uses its own set
// number: a stream left in the cache by another test would not be downloaded again. A child
// started in the "threadsafe" style runs SetUp once more for itself.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    KOSQvxAssertsFlipFlop::SetNoAsserts();  // reports go to the error log
    KOSUnicodeString cache((Root() + "/cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    sWptSite = kostest::RegisterDirectoryVault(WptRoot(), "wpt");
    ASSERT_GE(sWptSite, 0);
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

KOSPlxSR<KOSQvxCioUrlUsageCtx> Ctx(const char* iProtocol, const char* iStore, const char* iPath)
{
  return KOSPlxSR<KOSQvxCioUrlUsageCtx>(new KOSQvxCioUrlUsageLoadingCtx(
      KOSQvxResourceReference(KOSVVSUrl(KOSPlxKeyString(iProtocol), KOSPlxKeyString(iStore), KOSUnicodeString(iPath)),
                              1, KOSUnicodeString("LT"))));
}

// The order is kept, which matters because ExpectConnected ties each context to a stream by its
// place.
KOSPlxList<KOSQvxCioUrlUsageCtx> List(const Contexts& iContexts)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (const auto& context : iContexts) list.Append(context.get());
  return list;
}

// Both ends are included: WptRefs(7, 1, 4) gives four streams, the last with the path "/7/s4". A
// last number below the first gives an empty vector.
std::vector<KOSQvxResourceReference> WptRefs(int iSet, int iFirst, int iLast)
{
  std::vector<KOSQvxResourceReference> refs;
  for (int i = iFirst; i <= iLast; ++i) refs.push_back(kostest::VaultRef(iSet, i, "wpt"));
  return refs;
}

// The texts of the vault trace events received while it lives.
class Events : public KOSPlxEventListener {
 public:
  // The source keeps this listener registered until the destructor removes it, so the object must
  // stay in place while it listens and its lifetime bounds what it records.
  Events() { KOSVVSMTAsyncTraces::get().source()->AddListener(*this); }
  ~Events() override { KOSVVSMTAsyncTraces::get().source()->RemoveListener(*this); }
  void Receive(KOSPlxEventContext& iContext) override
  {
    std::string text = std::to_string(iContext.event.value);
    for (const KOSPlxAny& value : iContext.info) {
      int number = 0;
      KOSUnicodeString string;
      // The number is tried first and the string second; a value that is neither adds nothing. An
      // event of value 1 with 0, 520 and a text becomes "1|0|520|text", the shape of the two
      // constants below.
      if (SUCCEEDED(value.TryGetInt(number))) text += "|" + std::to_string(number);
      else if (SUCCEEDED(value.TryGetString(string))) text += "|" + string.ConvertToUTF8();
    }
    seen.push_back(text);
  }
  std::vector<std::string> seen;
};

const std::string kYes = "1|0|520|KOSAsyncMTPlatformAdapter::IsHandled - Request be handled";
// The text ends with a space and the reason follows directly. Where the factory gives no reason,
// as for an empty list, the event is this text alone.
const std::string kNo = "1|0|520|KOSAsyncMTPlatformAdapter::IsHandled - WARNING : request cannot be handled. ";

struct Asked {
  bool answer;
  std::vector<std::string> events;
};

Asked Ask(const std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>>& iContexts)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (const auto& context : iContexts) list.Append(context.get());
  // The listener is created just before the question and dies with the function, so events of the
  // set-up or of another question cannot slip into the answer.
  Events events;
  const bool answer = KOSAsyncMTVVSTasksFactory().IsMultiThreadable(list);
  return {answer, events.seen};
}

// S_OK marks the stream as a large file. E_NOTIMPL is the answer for other paths, and lists
// holding just those are still accepted.
HRESULT BigFile(const KOSVVSUrl& iUrl) { return iUrl.GetPath() == KOSUnicodeString("/big") ? S_OK : E_NOTIMPL; }

TEST(KOSAsyncMTVVSTasksFactory, WhichListsDownloadInProcessAndTheEventOfEachAnswer)
{
  // The answer is set for the whole process, so it is taken away again after the loop, as are the
  // two broda switches.
  KOSVVSUrlAndStreamManager::SetLargeFileAnswerForTest(&BigFile);
  struct Case {
    const char* name;
    bool brodaOn, brodaAsyncOn;
    std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> contexts;
    bool answer;
    std::string reason;  // after kNo
  } cases[] = {
      {"empty", false, false, {}, false, ""},
      {"one wpt store", false, false, {Ctx("wpt", "A", "/1"), Ctx("wpt", "A", "/2")}, true, ""},
      {"broda, switches off", false, false, {Ctx("broda", "A", "/1")}, false,
       "protocol not supported : broda. broda activated = FALSEbroda async activated = FALSE"},
      {"broda, async off", true, false, {Ctx("broda", "A", "/1")}, false,
       "protocol not supported : broda. broda activated = TRUEbroda async activated = FALSE"},
      {"broda, both on", true, true, {Ctx("wpt", "A", "/1"), Ctx("broda", "A", "/2")}, true, ""},
      {"another protocol", true, true, {Ctx("wpt", "A", "/1"), Ctx("VAULT", "A", "/2")}, false,
       "protocol not supported : VAULT. broda activated = TRUEbroda async activated = TRUE"},
      {"large file", false, false, {Ctx("wpt", "A", "/1"), Ctx("wpt", "A", "/big")}, false, "Large File present"},
      {"two stores", false, false, {Ctx("wpt", "A", "/1"), Ctx("wpt", "A", "/2"), Ctx("wpt", "B", "/3")}, false,
       "multi store : B & A"},
  };
  for (const Case& c : cases) {
    KOSVVSEnv::env().SetBrodaForTest(c.brodaOn, c.brodaAsyncOn);
    const Asked asked = Ask(c.contexts);
    EXPECT_EQ(asked.answer, c.answer) << c.name;
    // The vector of one element also checks that a question produces exactly one event, whatever
    // the answer.
    EXPECT_EQ(asked.events, std::vector<std::string>{c.answer ? kYes : kNo + c.reason}) << c.name;
  }
  KOSVVSEnv::env().SetBrodaForTest(false, false);
  KOSVVSUrlAndStreamManager::SetLargeFileAnswerForTest(nullptr);
  // Nobody listening: no event is built, the answer is the same.
  EXPECT_TRUE(KOSAsyncMTVVSTasksFactory().IsMultiThreadable(List(NewContexts(WptRefs(9, 1, 1)))));
}

// iBody in a new run of this program with the variables iEnv (switches are
// read once per process); it must answer true.
template <class Body>
void InChildWith(const std::vector<std::pair<const char*, const char*>>& iEnv, Body iBody)
{
  // The "threadsafe" style starts the program again instead of just forking, so switches read once
  // per process are read afresh. A plain fork would inherit values already read. The former style
  // is put back at the end for later tests.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variables are set in this process because the child inherits its environment. They are
  // removed after the child has ended, so later tests do not run with them.
  for (const auto& [name, value] : iEnv) ::setenv(name, value, 1);
  // The body runs in the child alone, and its answer travels back as the exit code: true gives 0.
  // std::_Exit leaves without running destructors or exit handlers, so nothing in shutdown can
  // change that code.
  EXPECT_EXIT(std::_Exit(iBody() ? 0 : 1), ::testing::ExitedWithCode(0), "") << iEnv.front().first;
  for (const auto& [name, value] : iEnv) ::unsetenv(name);
  GTEST_FLAG_SET(death_test_style, style);
}

template <class Body>
void InChildWith(const char* iName, const char* iValue, Body iBody)
{
  InChildWith({{iName, iValue}}, iBody);
}

TEST(KOSAsyncMTVVSTasksFactory, TheHelperPlatformSwitchAndTheMultiStoreSwitch)
{
  InChildWith("VORNA_VVS_PLATFORM", "MP", [] {
    const Asked asked = Ask({Ctx("wpt", "A", "/1")});
    // With this switch even a one-store wpt list is refused, and the event carries no reason after
    // kNo.
    if (!asked.answer && asked.events == std::vector<std::string>{kNo}) return true;
    std::fprintf(stderr, "answer %d, %zu events\n", asked.answer, asked.events.size());
    return false;
  });
  InChildWith("VORNA_MT_ON_MULTI_STORE", "1", [] {
    const Asked asked = Ask({Ctx("wpt", "A", "/1"), Ctx("wpt", "B", "/2"), Ctx("wpt", "C", "/3")});
    // Three stores are accepted here, while the table above shows two stores being refused without
    // the switch.
    if (asked.answer && asked.events == std::vector<std::string>{kYes}) return true;
    std::fprintf(stderr, "answer %d\n", asked.answer);
    return false;
  });
}

int sEnds = 0;  // completions seen by every Caller, to order them

// What a caller's completion saw.
class Caller : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  // The thread is recorded because the tests require completions on the main thread. The values
  // are copied, as the context belongs to whoever makes the call.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++calls;
    // The shared counter gives each completion a place in the order of arrival, so comparing two
    // ranks tells which caller ended first. The numbers themselves depend on the tests already
    // run.
    rank = ++sEnds;
    status = iContext._TaskStatus;
    task = iContext._TaskId;
    thread = std::this_thread::get_id();
    const auto* vault = dynamic_cast<KOSAsyncVVSContextExtension*>(iContext._CtxExtension);
    // -1 means a completion without a vault extension, while the initial -2 means no completion at
    // all, so the two failures can be told apart.
    flag = vault ? static_cast<int>(vault->_ExecutionFlag) : -1;
    return S_OK;
  }
  int calls = 0;
  int rank = 0;
  // The starting value differs from S_TASK_OK, so a completion that did not come cannot look like
  // a success.
  KOSAsyncTaskStatus status = E_TASK_NOT_COMPLETED;
  KOSUuid task{KOSUuid::Null()};
  std::thread::id thread;
  int flag = -2;
};

std::size_t Transactions() { return KOSQvxCuteIOTransactionsManagerAccess::Count(); }
// The counter runs on for the whole process, so tests take its value first and compare the
// difference.
std::uint64_t Downloads() { return KOSVVSFaultInjection::GetTransferCount(); }

// Reads the main-thread queue until iDone, bounded by a generous watchdog.
template <typename F>
bool PumpUntil(F iDone)
{
  // The steady clock is used because a change of the system time must not shorten or stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The condition is tested before any message is read, so a wait already satisfied returns at
  // once and leaves the queue alone.
  while (!iDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Completions are delivered by reading this queue, so a plain sleep would wait for nothing.
    // When no message was read, the thread yields to let the downloads go on.
    if (KOSQvxCommandAsyncBase::ForceReadingMessages(false) != S_OK) std::this_thread::yield();
  }
  return true;
}

// Every context reads its vault stream of set iSet through its connection;
// a downloaded one says it was transferred.
void ExpectConnected(const Contexts& iContexts, int iSet, int iFirst, bool iDownloaded = true)
{
  // The context at index i must hold stream iFirst + i: with set 2 and first 1, contexts[0] is
  // compared with VaultBytes(2, 1). For lists found in the cache the caller passes false, which
  // skips the check on the transferred status.
  for (std::size_t i = 0; i < iContexts.size(); ++i) {
    if (iDownloaded) EXPECT_EQ(iContexts[i]->GetTransactionStatus(), KOSQvxCioUrlUsageCtx::Transferred) << i;
    EXPECT_EQ(kostest::ReadThroughConnection(*iContexts[i]), kostest::VaultBytes(iSet, iFirst + static_cast<int>(i)))
        << i;
  }
}

// A one-store "wpt" list of set iSet, streams 1..iCount, downloads in-process:
// the end comes once, on the main thread, every stream connected and equal
// to its vault bytes, no transaction left, the reservation dropped.
void ExpectInProcessDownload(int iSet, int iCount)
{
  // The set must not have been loaded before in this process, or the list would be found in the
  // cache and no transaction would remain open after the creation.
  const Contexts contexts = NewContexts(WptRefs(iSet, 1, iCount));
  const std::size_t before = Transactions();
  KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSUuid id = KOSUuid::Null();
  ASSERT_EQ(KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(id, List(contexts), true, *caller, KOSUuid::Null()), S_OK);
  EXPECT_FALSE(id.IsNull());
  EXPECT_EQ(caller->calls, 0) << "the end comes through the main thread's queue";
  // The transaction opened for the download stays open until its end is handled on the main
  // thread. The checks up to here hold since no message has been read yet.
  EXPECT_EQ(Transactions(), before + 1);
  // A failed assertion leaves this helper only; the test that called it goes on with its own
  // checks.
  ASSERT_TRUE(PumpUntil([&] { return caller->calls > 0; }));
  EXPECT_EQ(caller->calls, 1);
  EXPECT_EQ(caller->thread, std::this_thread::get_id());
  EXPECT_EQ(caller->status, S_TASK_OK);
  EXPECT_EQ(caller->flag, KOSAsyncVVSContextExtension::ExecOk);
  EXPECT_EQ(caller->task, id);
  EXPECT_EQ(Transactions(), before) << "committed and ended";
  ExpectConnected(contexts, iSet, 1);
  KOSAsyncTask_Type type = AsyncTaskType_Physical;
  EXPECT_EQ(KOSAsyncTasksServices_NG().IsAsyncTaskExisting(id, type), S_FALSE) << "the ended task is gone";
}

TEST(KOSAsyncVVSTasksFactory, AOneStoreWptListDownloadsInProcessAndEndsOnTheMainThread)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 1, 1, 5));
  const std::uint64_t downloads = Downloads();
  ExpectInProcessDownload(1, 5);
  // Five streams give five transfers, so none was fetched twice and none came from elsewhere.
  EXPECT_EQ(Downloads() - downloads, 5u);
}

TEST(KOSAsyncVVSTasksFactory, AOneStoreWptListServedByNginxDownloadsInProcess)
{
  // The server is declared before servedBy, so it is destroyed after it: the site stops pointing
  // at the server before the server goes away.
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  for (int i = 1; i <= 6; ++i)
    ASSERT_TRUE(nginx.Serve("@Store/6/s" + std::to_string(i), kostest::VaultBytes(6, i)));
  // The "wpt" site is read from the server for this test.
  struct ServedBy {
    explicit ServedBy(const std::string& iBase) { Set(iBase); }
    // The property is set again on each way out of the test, a failed assertion included.
    // Otherwise the tests that follow would look for their streams on a server that no longer
    // runs.
    ~ServedBy() { Set(""); }
    static void Set(const std::string& iBase)
    {
      EXPECT_EQ(KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(sWptSite, KOSUnicodeString("FVS.VaultURL"),
                                                                   KOSUnicodeString(iBase.c_str())),
                S_OK);
    }
  } servedBy(nginx.Url(""));
  const int requests = nginx.RequestCount();
  ExpectInProcessDownload(6, 6);
  // At least one request per stream is needed to prove that the bytes came from the server. The
  // check is a lower bound, so additional requests for a stream are accepted.
  EXPECT_GE(nginx.RequestCount() - requests, 6);
}

TEST(KOSAsyncVVSTasksFactory, AListAlreadyInTheCacheEndsItsTransactionThenGetsAPhysicalTask)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 2, 1, 3));
  // Other contexts on the same three streams fill the cache. The counts are taken after this, so
  // its own downloads do not disturb the comparisons.
  ASSERT_EQ(kostest::LoadInOrder(NewContexts(WptRefs(2, 1, 3))), S_OK);
  const Contexts contexts = NewContexts(WptRefs(2, 1, 3));
  const std::size_t before = Transactions();
  const std::uint64_t downloads = Downloads();
  KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSUuid id = KOSUuid::Null();
  // S_FALSE means that no in-process task was made because nothing had to be downloaded. The
  // contexts are nevertheless connected and the transaction is already ended when the call
  // returns.
  ASSERT_EQ(KOSAsyncMTVVSTasksFactory().CreateMTVVSTask(List(contexts), *caller, id), S_FALSE);
  EXPECT_EQ(Transactions(), before);
  ExpectConnected(contexts, 2, 1, false);

  const Contexts again = NewContexts(WptRefs(2, 1, 3));
  // The outer factory meets the same S_FALSE inside and goes on to create a physical task, so its
  // caller still gets a valid id. The contexts are connected without another transfer.
  ASSERT_EQ(KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(id, List(again), true, *caller, KOSUuid::Null()), S_OK);
  EXPECT_EQ(Transactions(), before);
  EXPECT_EQ(Downloads(), downloads);
  ExpectConnected(again, 2, 1, false);
  KOSAsyncTasksServices_NG services;
  EXPECT_EQ(services.IsPhysicalTask(id), S_OK);
  EXPECT_EQ(caller->calls, 0);
  // The task has not ended by itself, as the zero calls show, so the test deletes it instead of
  // leaving it to later tests.
  EXPECT_EQ(services.DeleteAsyncTask(id), S_OK);
}

TEST(KOSAsyncVVSTasksFactory, TheInProcessTaskRunsUnderALogicalParentThatCompletesAfterIt)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 8, 1, 3));
  const Contexts contexts = NewContexts(WptRefs(8, 1, 3));
  KOSPlxSR<Caller> parentEnd = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSUuid parent = KOSUuid::Null();
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncParallelLogicalTask(parent, *parentEnd), S_OK);
  const std::size_t before = Transactions();
  const std::uint64_t downloads = Downloads();
  KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSUuid id = KOSUuid::Null();
  // The child is attached before the parent is started, so the parent has something to wait for
  // when it runs.
  ASSERT_EQ(KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(id, List(contexts), false, *caller, parent), S_OK);
  KOSAsyncTasksServices_NG services;
  EXPECT_EQ(services.IsPhysicalTask(id), S_OK);
  KOSUuid attachedTo = KOSUuid::Null();
  EXPECT_EQ(services.GetParentLogicalTask(id, attachedTo, false), S_OK);
  EXPECT_EQ(attachedTo, parent);
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  // The wait is on the parent, which has to come last. If it could end before its child, the
  // checks on the caller right below would fail.
  ASSERT_TRUE(PumpUntil([&] { return parentEnd->calls > 0; }));
  EXPECT_EQ(caller->calls, 1);
  EXPECT_EQ(parentEnd->calls, 1);
  EXPECT_LT(caller->rank, parentEnd->rank) << "the parent waits for its child";
  EXPECT_EQ(caller->thread, std::this_thread::get_id());
  EXPECT_EQ(parentEnd->thread, std::this_thread::get_id());
  EXPECT_EQ(caller->status, S_TASK_OK);
  EXPECT_EQ(caller->flag, KOSAsyncVVSContextExtension::ExecOk);
  EXPECT_EQ(caller->task, id);
  EXPECT_EQ(parentEnd->status, S_TASK_OK);
  EXPECT_EQ(Transactions(), before);
  EXPECT_EQ(Downloads() - downloads, 3u) << "downloaded once, in-process";
  ExpectConnected(contexts, 8, 1);
}

TEST(KOSAsyncVVSTasksFactory, AFailedAttachmentAfterTheStartIsAnsweredAndTheStreamsDownloadOnce)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 3, 1, 4));
  const Contexts contexts = NewContexts(WptRefs(3, 1, 4));
  // A reserved id is no logical task to attach to.
  KOSUuid notLogical = KOSUuid::Null();
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncTask(notLogical), S_OK);
  const std::size_t before = Transactions();
  const std::uint64_t downloads = Downloads();
  KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSUuid id = KOSUuid::Null();
  // The creation reports the failed attachment, but the download is already under way and is not
  // undone: the id is filled in, and the caller still gets its completion. A caller must therefore
  // not treat this failure as a sign that nothing will arrive.
  EXPECT_TRUE(FAILED(KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(id, List(contexts), false, *caller, notLogical)));
  KOSAsyncTasksServices_NG services;
  EXPECT_EQ(services.IsPhysicalTask(id), S_OK) << "the task of the started download, no other";
  ASSERT_TRUE(PumpUntil([&] { return caller->calls > 0; }));
  // Ten more reads give a second completion, if one were queued, the chance to arrive before the
  // count is checked. Stopping at the first would hide it.
  for (int i = 0; i < 10; ++i) KOSQvxCommandAsyncBase::ForceReadingMessages(false);
  EXPECT_EQ(caller->calls, 1);
  EXPECT_EQ(caller->status, S_TASK_OK);
  EXPECT_EQ(Transactions(), before);
  // A fallback to another task after the failure would show here as more than four transfers.
  EXPECT_EQ(Downloads() - downloads, 4u) << "downloaded once";
  ExpectConnected(contexts, 3, 1);
  // The reserved id has no run that would end it, so the test removes it itself.
  EXPECT_EQ(services.DeleteAsyncTask(notLogical), S_OK);
}

TEST(KOSAsyncVVSTasksFactory, CancellingTheInProcessTaskAbortsItsTransaction)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 9, 1, 2));
  const Contexts contexts = NewContexts(WptRefs(9, 1, 2));
  const std::size_t before = Transactions();
  KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSUuid id = KOSUuid::Null();
  ASSERT_EQ(KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(id, List(contexts), false, *caller, KOSUuid::Null()), S_OK);
  KOSAsyncTasksServices_NG services;
  // No message has been read since the creation, so the end of the download cannot have been
  // delivered yet and the cancel comes first whatever the speed of the transfer.
  EXPECT_EQ(services.CancelAsyncTask(id), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return caller->calls > 0; }));
  for (int i = 0; i < 10; ++i) KOSQvxCommandAsyncBase::ForceReadingMessages(false);
  EXPECT_EQ(caller->calls, 1);
  EXPECT_EQ(caller->status, S_E_TASK_CANCEL_BY_USER);
  EXPECT_EQ(Transactions(), before) << "aborted and ended";
  // An aborted transaction must leave no context connected, even if bytes had already arrived.
  for (const auto& context : contexts) EXPECT_EQ(context->GetConnection(), nullptr);
}

TEST(KOSAsyncMTVVSTasksFactory, EveryEndOtherThanSuccessAbortsAndEndsTheTransaction)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 4, 1, 4));
  // Each row hands the callback an end by hand. The caller sees flag 1 for a failure and 2 for a
  // task cancelled before it could set one. The last row brings the download's own extension
  // instead of a vault one, and the caller must still receive a vault extension, with flag 1.
  struct Case {
    const char* name;
    KOSAsyncTaskStatus status;
    bool vaultExtension;
    std::uint32_t flag;  // of the vault extension handed in
    int seenFlag;
  } cases[] = {
      {"functional error", E_TASK_FUNC_ERROR, true, KOSAsyncVVSContextExtension::ExecFailed, 1},
      {"cancelled before it ran", S_E_TASK_CANCEL_BY_USER, true, KOSAsyncVVSContextExtension::ExecNotSet, 2},
      {"cancelled by the platform", E_TASK_CANCEL_BY_PLATFORM, true, KOSAsyncVVSContextExtension::ExecNotSet, 2},
      {"failed download", E_TASK_FUNC_ERROR, false, 0, 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    ++index;
    KOSQvxCuteIOTransactionsManager& manager = KOSQvxCuteIOTransactionsManager::GetInstance();
    // Each case takes its own stream, 1 to 4, so what one case leaves in the cache cannot affect
    // the next.
    const Contexts contexts = NewContexts(WptRefs(4, index, index));
    KOSUuid uuid;
    // These steps build what the callback has to clean up: an open transaction, a stream declared
    // under its uuid, then the reservation in the cache. The order matters, as the later calls
    // find the transaction by that uuid.
    ASSERT_EQ(manager.NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eAsyncLoading, uuid, nullptr), S_OK);
    ASSERT_EQ(manager.DeclareStream(uuid, contexts[0].get()), S_OK);
    ASSERT_TRUE(SUCCEEDED(manager.PrepareInCache(uuid)));
    const std::uint64_t downloads = Downloads();
    KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
    // The callback gets the uuid and the caller's completion, so it can end the transaction and
    // then pass the result on. The test holds its own reference and gives it back with Release
    // after the call.
    auto* end = new KOSAsyncMTVVSTasksFactory::CallBackMTVVS(uuid, caller.get());
    KOSAsyncTaskContextBase_NG context;
    context._TaskStatus = c.status;
    if (c.vaultExtension) {
      KOSAsyncVVSContextExtension::Of(context)->_ExecutionFlag = c.flag;
    } else {
      context._CtxExtension = new KOSAsyncVVSDownloadEnd(uuid, {});
    }
    context.LockCopy();
    static_cast<KOSIAsyncTaskCompletionCallBackBase*>(end)->OnTaskCompleted(context);
    end->Release();
    // Finding nothing under the uuid proves that the transaction was closed, and the missing
    // connection below that it was aborted instead of committed.
    EXPECT_FALSE(KOSQvxCuteIOTransactionsManagerAccess::Find(uuid)) << c.name << ": ended";
    EXPECT_EQ(caller->calls, 1) << c.name;
    EXPECT_EQ(caller->status, c.status) << c.name;
    EXPECT_EQ(caller->flag, c.seenFlag) << c.name;
    EXPECT_EQ(contexts[0]->GetConnection(), nullptr) << c.name << ": aborted";
    EXPECT_EQ(Downloads(), downloads) << c.name << ": nothing downloaded again";
  }
}

TEST(KOSAsyncVVSTasksFactory, TheLastContextsATestHookCancelsAreNotDownloaded)
{
  // The child runs this test from its top, so it writes the same streams again before it reaches
  // the body; the content is the same.
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 7, 1, 4));
  // All three variables have to be in place when the child starts, hence the overload that takes a
  // list.
  InChildWith({{"VKM_UQT_IN", "1"}, {"UQT_LOG_NAME", "hooks"}, {"KOS_DEVELOPMENT_STAGE", "1"}}, [] {
    KOSQvxTestHooksStruct& hooks = KOSQvxTestHooksStruct::Get();
    // With 4 contexts and an answer of 2, the last two are cancelled and the first two downloaded,
    // which gives the difference of 2 expected below.
    hooks.ForceMissingFilesForCheckout2 = [](int) { return 2; };
    // The two cancelled streams get different answers on purpose: 3 for "/7/s4", which ends as
    // Canceled, and 7 for "/7/s3", which ends as CanceledWithFallback.
    hooks.CanceledStatus = [](KOSQvxCioUrlUsageCtx* iContext, int* oStatus) {
      *oStatus = iContext->GetUrlOfSDToOpen().GetPath() == KOSUnicodeString("/7/s4") ? 3 : 7;
    };
    const Contexts contexts = NewContexts(WptRefs(7, 1, 4));
    const std::uint64_t downloads = Downloads();
    KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
    KOSUuid id = KOSUuid::Null();
    if (KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(id, List(contexts), false, *caller, KOSUuid::Null()) != S_OK ||
        !PumpUntil([&] { return caller->calls > 0; }))
      return false;
    // The task ends with success even though half of its contexts were cancelled, so a caller must
    // look at each context's own status to know what it got.
    bool ok = caller->status == S_TASK_OK && Downloads() - downloads == 2;
    for (int i = 0; i < 2; ++i)
      ok = ok && kostest::ReadThroughConnection(*contexts[static_cast<std::size_t>(i)]) == kostest::VaultBytes(7, i + 1);
    // Any status other than 3 counts as 2.
    ok = ok && contexts[2]->GetTransactionStatus() == KOSQvxCioUrlUsageCtx::CanceledWithFallback &&
         contexts[3]->GetTransactionStatus() == KOSQvxCioUrlUsageCtx::Canceled;
    ok = ok && !contexts[2]->GetConnection() && !contexts[3]->GetConnection();
    // The values go to stderr because the exit code tells the parent just that the body failed,
    // not which condition did.
    if (!ok)
      std::fprintf(stderr, "status %d, downloads %llu, statuses %d %d\n", int(caller->status),
                   static_cast<unsigned long long>(Downloads() - downloads), int(contexts[2]->GetTransactionStatus()),
                   int(contexts[3]->GetTransactionStatus()));
    return ok;
  });
}

}  // namespace
