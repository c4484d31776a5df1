// Interim helper transfers (copies on the thread pool, ends on the main
// thread) and the task-platform end of the vault's asynchronous downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncVVSDownloadEnd.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxAsyncVVSStandIn.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSAsyncObject.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

using Mgr = KOSVVSUrlAndStreamManager;

// Set during static initialisation, which runs on the thread that later enters main.
const std::thread::id gMain = std::this_thread::get_id();  // gtest runs tests here

// What finishing a result did to its stream transaction, and on which thread.
class Contexts : public KOSQvxStreamContextEnd {
 public:
  HRESULT FlushToPersistentCache(const KOSUuid&) override { return Note("flush "); }
  HRESULT AbortStreamMgtContext(const KOSUuid&) override { return Note("abort "); }
  HRESULT EndStreamMgtContext(const KOSUuid&) override { return Note("end "); }
  std::string calls;
  // Sticky: one call from another thread keeps it true, whatever the later calls do.
  bool offMain = false;

 private:
  HRESULT Note(const char* iCall)
  {
    calls += iCall;
    offMain |= std::this_thread::get_id() != gMain;
    return S_OK;
  }
};

// Samples IsCompleted at the moment it is told, which proves that the result was finished before
// the notifier heard of it and not merely by the end of the test.
class Notifier : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int, int) override { return S_OK; }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override
  {
    ++told;
    completedWhenTold = iResult.IsCompleted() == S_OK;
    return S_OK;
  }
  int told = 0;
  bool completedWhenTold = false;
};

// Gives each test a vault site and a cache site on disk in a temporary directory, with recording
// stream contexts installed. Tests start transfers through Execute and then read _contexts, the
// notifier and the result.
class KOSQvxAsyncVVSStandIn_ : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // mkdir creates one level at a time, so the root must come before its @k directory.
    _vaultRoot = _dir.File("vault");
    ::mkdir(_vaultRoot.c_str(), 0700);
    ::mkdir((_vaultRoot + "/@k").c_str(), 0700);
    ::mkdir(_dir.File("cache").c_str(), 0700);
    _vaultSite = Register("vault", {{"FVS.VaultRoot", _vaultRoot}});
    _cacheSite = Register("PowerIOCache", {{"FVS.SessionCacheHead", _dir.File("cache")}, {"FVS.Schema", "AW"}});
    KOSQvxVVSAsyncResult::SetStreamContexts(&_contexts);
    KOSQvxAsyncVVSStandIn::SetInProcess(true);
  }
  void TearDown() override
  {
    // The contexts pointer, the launch failure and the injected faults are static state that would
    // reach the next test. The pointer also refers to a member of this fixture, so it must not
    // outlive it.
    KOSQvxVVSAsyncResult::SetStreamContexts(nullptr);
    KOSQvxAsyncVVSStandIn::SetLaunchFailure(S_OK);
    KOSVVSFaultInjection::Clear();
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_vaultSite);
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_cacheSite);
  }
  static int Register(const std::string& iName, const std::vector<std::pair<std::string, std::string>>& iProperties)
  {
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    // Properties are declared before the definition is registered; the index that comes back is
    // what TearDown needs to unregister the site.
    for (const auto& [k, v] : iProperties) def->DeclareProperty(KOSUnicodeString(k), KOSUnicodeString(v));
    int index = 0;
    EXPECT_EQ(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index), S_OK);
    return index;
  }
  // Writes the file straight to disk and returns the url that names it: "s" is written to @k/s
  // under the root and addressed as "/s" in "k" of "vault".
  KOSVVSUrl VaultFile(const std::string& iName, const std::string& iBytes)
  {
    EXPECT_TRUE(kostest::WriteFile(_vaultRoot + "/@k/" + iName, iBytes));
    return KOSVVSUrl("vault", "k", KOSUnicodeString("/" + iName));
  }
  KOSVVSUrl NewCacheUrl()
  {
    KOSVVSUrl url;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(Mgr::CreateUrlFromUrlPattern(_cacheSite, KOSVVSUrl("vault", "k", KOSUnicodeString("s#CATPart")), url),
              S_OK);
    return url;
  }
  HRESULT Execute(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iTargets, bool iDownload,
                  Notifier* iNotifier, int& oId, KOSIQvxAsyncResult*& oResult)
  {
    KOSUnicodeString cachePath;
    KOSUuid context;
    // Presets that the call has to overwrite. -7 differs from any id expected of a started
    // transfer and from the -1 of a failed launch, so an untouched id can be recognised.
    oId = -7;
    oResult = nullptr;
    return KOSQvxAsyncPrivateServices().ExecuteAsyncVVSTransaction(iSources, iTargets, cachePath, nullptr, iNotifier,
                                                                   context, oId, iDownload, &oResult);
  }

  kostest::TempDir _dir;
  std::string _vaultRoot;
  int _vaultSite = 0, _cacheSite = 0;
  Contexts _contexts;
};

// The copy may run on another thread, but the result, the stream context and the notifier are
// touched only once the main thread waits.
TEST_F(KOSQvxAsyncVVSStandIn_, TransfersEndOnTheMainThreadFinishingTheResultBeforeTheNotifier)
{
  const struct {
    const char* name;
    bool download;
    bool missingSource;
    const char* calls;
    HRESULT success;
  } cases[] = {{"download", true, false, "flush end ", S_OK},
               {"download of a missing stream", true, true, "abort end ", E_FAIL},
               {"upload", false, false, "flush end ", S_OK}};
  int lastId = 0;
  for (const auto& c : cases) {
    _contexts.calls.clear();
    KOSVVSUrl source = VaultFile("s", "vault bytes"), target = NewCacheUrl();
    if (c.missingSource) source = KOSVVSUrl("vault", "k", KOSUnicodeString("/none"));
    if (!c.download) {
      // An upload needs a cache file to read, so a synchronous download fills one first. After the
      // swap the source is that cache file and the target is the old vault url, which is then
      // replaced by "/up".
      std::vector<KOSVVSTransfer> fill{{source, target}};
      ASSERT_EQ(Mgr::DownloadUrls(fill), S_OK);
      std::swap(source, target);  // from the cache file to a new vault stream
      target = KOSVVSUrl("vault", "k", KOSUnicodeString("/up"));
    }
    auto* notifier = new Notifier;
    int id = 0;
    KOSIQvxAsyncResult* result = nullptr;
    ASSERT_EQ(Execute({source}, {target}, c.download, notifier, id, result), S_OK) << c.name;
    ASSERT_NE(result, nullptr);
    // Ids grow from one transfer to the next; with lastId starting at 0 the first must be
    // positive.
    EXPECT_GT(id, lastId) << c.name;
    lastId = id;
    EXPECT_EQ(result->GetTransactionId(), id);
    // Only the main thread finishes it.
    EXPECT_EQ(result->IsCompleted(), E_FAIL) << c.name;
    // Holds even if the copy is already over, because the end waits for the main thread; for the
    // same reason the transfer still counts as running.
    EXPECT_EQ(_contexts.calls, "");
    EXPECT_EQ(KOSQvxAsyncVVSStandIn::GetRunningCount(), 1);
    // The ends run inside this call, on this thread, so all that follows can be checked without
    // further waiting.
    ASSERT_EQ(KOSAsyncTasksServices_NG().WaitAllAsyncTasks(), S_OK);
    EXPECT_EQ(KOSQvxAsyncVVSStandIn::GetRunningCount(), 0);
    EXPECT_EQ(result->IsCompleted(), S_OK) << c.name;
    EXPECT_EQ(result->IsSuccess(), c.success) << c.name;
    EXPECT_EQ(_contexts.calls, c.calls) << c.name;
    EXPECT_FALSE(_contexts.offMain);
    EXPECT_EQ(notifier->told, 1) << c.name;
    EXPECT_TRUE(notifier->completedWhenTold);
    if (!c.missingSource) EXPECT_EQ(Mgr::QueryUrl(target), S_OK) << c.name;
    result->Release();
    notifier->Release();
  }
  // The bytes have gone from the vault to the cache and back to a new vault stream.
  EXPECT_EQ(kostest::ReadFile(_vaultRoot + "/@k/up"), "vault bytes");
}

// A transfer that cannot start still yields a finished, failed result, and the notifier is told
// before Execute returns, so no wait is needed here.
TEST_F(KOSQvxAsyncVVSStandIn_, FailedLaunchAbortsAndEndsBeforeReturning)
{
  const struct {
    const char* name;
    HRESULT failure;
    // The second case has no launch failure: one source against two targets is enough to be
    // refused with E_INVALIDARG.
    int targets;
    HRESULT code;
  } cases[] = {{"launch refused", E_OUTOFMEMORY, 1, E_OUTOFMEMORY}, {"unpaired", S_OK, 2, E_INVALIDARG}};
  for (const auto& c : cases) {
    _contexts.calls.clear();
    // Set on each pass, so the S_OK of the second case clears the failure left by the first.
    KOSQvxAsyncVVSStandIn::SetLaunchFailure(c.failure);
    auto* notifier = new Notifier;
    KOSPlxArray<KOSVVSUrl> targets;
    for (int i = 0; i < c.targets; ++i) targets.Append(NewCacheUrl());
    int id = 0;
    KOSIQvxAsyncResult* result = nullptr;
    EXPECT_EQ(Execute({VaultFile("s", "x")}, targets, true, notifier, id, result), c.code) << c.name;
    // The caller gets a result to release even though the call failed.
    ASSERT_NE(result, nullptr);
    // The caller's id keeps its preset -7, while the result itself reports -1.
    EXPECT_EQ(id, -7) << "left alone";
    EXPECT_EQ(result->GetTransactionId(), -1);
    EXPECT_EQ(result->IsCompleted(), S_OK);
    EXPECT_EQ(result->IsSuccess(), E_FAIL);
    EXPECT_EQ(_contexts.calls, "abort end ") << c.name;
    EXPECT_EQ(notifier->told, 1);
    EXPECT_EQ(KOSQvxAsyncVVSStandIn::GetRunningCount(), 0);
    result->Release();
    notifier->Release();
  }
}

TEST_F(KOSQvxAsyncVVSStandIn_, AbortedTransferFinishesNothing)
{
  // The delay slows the copy, so the abort comes while the transfer is still pending.
  KOSVVSFaultInjection::Set(VaultFile("slow", "x"), {KOSVVSFaultInjection::Kind::Delay, 50});
  auto* notifier = new Notifier;
  int id = 0;
  KOSIQvxAsyncResult* result = nullptr;
  ASSERT_EQ(Execute({KOSVVSUrl("vault", "k", KOSUnicodeString("/slow"))}, {NewCacheUrl()}, true, notifier, id, result),
            S_OK);
  EXPECT_EQ(KOSQvxAsyncPrivateServices().AbortAsyncTransaction(id), S_OK);
  // Only the first abort takes effect; a repeated one and an unknown id both answer S_FALSE, which
  // is not an error.
  EXPECT_EQ(KOSQvxAsyncPrivateServices().AbortAsyncTransaction(id), S_FALSE);
  EXPECT_EQ(KOSQvxAsyncPrivateServices().AbortAsyncTransaction(id + 100), S_FALSE);
  ASSERT_EQ(KOSAsyncTasksServices_NG().WaitAllAsyncTasks(), S_OK);
  // After an abort the result stays incomplete for good: no flush, abort or end reaches the stream
  // context and the notifier is not told. Code that waits for completion must therefore not count
  // on it after aborting.
  EXPECT_EQ(result->IsCompleted(), E_FAIL);
  EXPECT_EQ(_contexts.calls, "");
  EXPECT_EQ(notifier->told, 0);
  EXPECT_EQ(KOSQvxAsyncVVSStandIn::GetRunningCount(), 0);
  result->Release();
  notifier->Release();
}

// Copies what it needs out of the context during the callback, for the test to check afterwards.
// The initial values differ from those expected, so a field that was not filled shows up.
class Completion : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++calls;
    onMain = std::this_thread::get_id() == gMain;
    task = iContext._TaskId;
    kind = iContext._RequestType;
    status = iContext._TaskStatus;
    // Of gives null for a context that is not a download end; the transaction then stays null and
    // the transfers empty.
    if (const KOSAsyncVVSDownloadEnd* end = KOSAsyncVVSDownloadEnd::Of(iContext)) {
      transaction = end->GetTransactionId();
      transfers = end->GetTransfers();
    }
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  int calls = 0;
  bool onMain = false;
  KOSUuid task{KOSUuid::Null()}, transaction{KOSUuid::Null()};
  KOSAsyncRequest_Type kind = KOSAsyncRequest_NoRequest;
  KOSAsyncTaskStatus status = E_TASK_NOT_COMPLETED;
  std::vector<KOSVVSTransfer> transfers;
};

// Reads the main-thread queue until iDone, bounded by a generous watchdog.
template <typename F>
bool PumpUntil(F iDone)
{
  // The condition is tested before the queue is read, so one that already holds returns at once. A
  // steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!iDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Gives up the time slice only when the read did not return S_OK, so waiting messages are
    // handled without a pause.
    if (KOSQvxCommandAsyncBase::ForceReadingMessages(false) != S_OK) std::this_thread::yield();
  }
  return true;
}

TEST_F(KOSQvxAsyncVVSStandIn_, AsynchronousDownloadCompletesAsATaskOnTheMainThread)
{
  const KOSVVSUrl good = VaultFile("g", "good"), missing("vault", "k", KOSUnicodeString("/none"));
  // Both passes download two streams; in the second pass the second source is missing.
  for (const bool fails : {false, true}) {
    auto* completion = new Completion;
    KOSVVSAsyncObject object;
    // Random ids, so that the comparisons below cannot succeed on the null defaults of Completion.
    object.SetTaskId(KOSUuid::NewRandom());
    object.SetTransactionId(KOSUuid::NewRandom());
    object.SetCallBack(completion);
    ASSERT_EQ(Mgr::DownloadUrlsAsync({good, fails ? missing : good}, {NewCacheUrl(), NewCacheUrl()}, object), S_OK);
    // Completion arrives through this thread's queue, so the test has to read it; merely sleeping
    // would never see the call.
    ASSERT_TRUE(PumpUntil([&] { return completion->calls > 0; }));
    EXPECT_EQ(completion->calls, 1);
    EXPECT_TRUE(completion->onMain);
    EXPECT_EQ(completion->task, object.GetTaskId());
    EXPECT_EQ(completion->transaction, object.GetTransactionId());
    EXPECT_EQ(completion->kind, KOSAsyncRequest_VVS);
    // One missing stream out of two makes the whole task an error, yet both transfers are reported
    // and the good one keeps its status, so callers must look at each transfer.
    EXPECT_EQ(completion->status, fails ? E_TASK_FUNC_ERROR : S_TASK_OK);
    ASSERT_EQ(completion->transfers.size(), 2u);
    EXPECT_EQ(completion->transfers[0].status, 1);
    EXPECT_EQ(SUCCEEDED(completion->transfers[1].result), !fails);
    completion->Release();
  }
}

}  // namespace
