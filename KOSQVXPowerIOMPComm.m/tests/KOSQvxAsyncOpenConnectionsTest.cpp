// The front's asynchronous opening of connections on the concurrent engine
// and a directory vault (no helper needed: nothing here is downloaded): the
// empty list, a failing step, and the helper-process platform completing a
// stream-transfer request at once when nothing had to be downloaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "KOSAsyncMPPlatformAdapter.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncVVSRequestBase.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSTestCachingLogic.h"
#include "KOSTestLoading.h"
#include "KOSTestSeamEngine.h"
#include "KOSVVSFaultInjection.h"

namespace {

using kostest::Contexts;
using kostest::NewContexts;
using kostest::VaultRef;

// KOS_TEST_ROOT must be set before the program starts: getenv gives null for an unset variable,
// and a std::string cannot be built from null.
std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string VaultRoot() { return Root() + "/vault"; }

// Runs once before the first test, so all tests here share one engine factory, one cache directory
// and one registered vault.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    // Only the concurrent choice gets an engine, the one with test hooks; any other choice gets
    // null, which the first test would notice when it asks for the engine.
    KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
        [](const KOSQvxPowerIOCachingBusinessLogic::EngineChoice& iChoice) -> KOSIQvxPowerIOCache* {
          return iChoice.concurrent ? new kostest::SeamEngine(iChoice.cachePath, iChoice.siteId) : nullptr;
        });
    KOSQvxAssertsFlipFlop::SetNoAsserts();
    KOSUnicodeString cache((Root() + "/cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    // A negative value means that the vault could not be registered, and nothing below could then
    // find its streams.
    ASSERT_GE(kostest::RegisterDirectoryVault(VaultRoot()), 0);
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

class Notifier : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int, int) override { return S_OK; }
  // The comma expression counts the call first and then answers S_OK.
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult&) override { return ++told, S_OK; }
  int told = 0;
};

// Compared before and after a call to show that no transaction context stays listed with the
// manager.
std::size_t Listed() { return KOSQvxCuteIOTransactionsManagerAccess::Count(); }

TEST(KOSQvxAsyncOpenConnections, AnEmptyListStillRunsEveryStepAndFinishesAtOnce)
{
  ASSERT_NE(KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine(), nullptr);
  const std::size_t before = Listed();
  KOSPlxSR<Notifier> notifier = KOSPlxSR<Notifier>::Adopt(new Notifier);
  KOSIQvxAsyncResult* result = nullptr;
  // S_FALSE is still a success code: the result is handed out and the caller has to release it, as
  // done at the end of the test.
  EXPECT_EQ(KOSQvxAsyncServices().OpenConnections(KOSPlxList<KOSQvxCioUrlUsageCtx>(), notifier.get(), &result),
            S_FALSE)
      << "nothing to download";
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->IsCompleted(), S_OK);
  EXPECT_EQ(result->IsSuccess(), S_OK);
  // Checked without any waiting, so the notification must have come before OpenConnections
  // returned.
  EXPECT_EQ(notifier->told, 1);
  EXPECT_EQ(Listed(), before) << "made, prepared, exchanged and ended";
  result->Release();
}

// Sees the manager's contexts being made and ended (abort or commit).
class Monitor : public KOSIQvxCuteIOMonitor {
 public:
  // Must stay at zero when an opening fails, whereas created and ending both reach one.
  void OnCommit(const KOSUuid&, const KOSUnicodeString&, int&) override { ++commits; }
  void OnTransactionCreated() override { ++created; }
  void OnCacheAccess(const KOSUnicodeString&, const KOSUnicodeString&, const KOSUnicodeString&,
                     const KOSUnicodeString&, const KOSUnicodeString&) override
  {
  }
  void OnTransactionEnding() override { ++ending; }
  int created = 0, ending = 0, commits = 0;
};

// A failing declaration (a null context) or preparation (a cache lookup
// that fails): the context is aborted, never committed, and ended.
TEST(KOSQvxAsyncOpenConnections, AFailingDeclarationOrPreparationAbortsAndEndsTheContext)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 3, 1, 2));
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  ASSERT_EQ(KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager), S_OK);
  // Both rounds put a good context before the failing item, so the abort has to undo a transaction
  // that has already begun its work.
  for (const bool preparation : {false, true}) {
    SCOPED_TRACE(preparation ? "preparation" : "declaration");
    const Contexts contexts = NewContexts({VaultRef(3, 1), VaultRef(3, 2)});
    // The list holds plain pointers; the contexts vector above keeps the objects alive during the
    // call.
    std::vector<KOSQvxCioUrlUsageCtx*> list = {contexts[0].get(), contexts[1].get()};
    kostest::SeamEngine::Seam& seam = kostest::SeamEngine::Get();
    if (preparation) {
      // The hooks are shared with the engine, hence the lock around changes to them. Failing the
      // second stream lets the lookup of the first one succeed.
      std::lock_guard lock(seam.mutex);
      seam.failingLookup = VaultRef(3, 2);
      seam.lookupFailure = E_ACCESSDENIED;
    } else {
      list.push_back(nullptr);
    }
    KOSPlxSR<Monitor> monitor = KOSPlxSR<Monitor>::Adopt(new Monitor);
    // Set just before the call, so the counts below belong to this one opening.
    ASSERT_EQ(manager->SetMonitor(monitor.get()), S_OK);
    const std::size_t before = Listed();
    KOSPlxSR<Notifier> notifier = KOSPlxSR<Notifier>::Adopt(new Notifier);
    KOSIQvxAsyncResult* result = nullptr;
    const HRESULT hr = KOSQvxAsyncServices().OpenConnections(list, notifier.get(), &result);
    // Detached right after the call, before this round's reference to the monitor goes away and
    // before anything else could add to its counts.
    manager->SetMonitor(nullptr);
    {
      std::lock_guard lock(seam.mutex);
      // Put back so that lookups in the next round and in later tests succeed again.
      seam.lookupFailure = S_OK;
    }
    // The preparation must pass on the exact code of the lookup, while a null context only has to
    // give some failure.
    if (preparation) EXPECT_EQ(hr, E_ACCESSDENIED) << "the lookup's own code";
    else EXPECT_TRUE(FAILED(hr));
    // On failure the caller receives no result, so there is nothing to release, and the notifier
    // hears nothing.
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(notifier->told, 0);
    EXPECT_EQ(monitor->created, 1);
    EXPECT_EQ(monitor->ending, 1) << "aborted";
    EXPECT_EQ(monitor->commits, 0);
    EXPECT_EQ(Listed(), before) << "no context left listed";
  }
}

// Counts completions, so that a second one for the same request would be noticed.
class Task : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override { return ++completed, S_OK; }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  int completed = 0;
};

// The smallest request the helper-process platform accepts here: it supplies a list of contexts
// and a place for the result, and answers the remaining questions with fixed values.
class VVSRequest : public KOSAsyncVVSRequestBase {
 public:
  VVSRequest() : KOSAsyncVVSRequestBase(KOSAsyncRequest_VVS, KOSAsyncAnswer_Default, true, Params()) {}
  ~VVSRequest() override
  {
    // The request owns the reference to the result stored in it and gives it back here; it stays
    // null if no opening took place.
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
  // Returned by reference so that the platform can store the result straight into the request;
  // GetAsyncResult then reads the same pointer.
  KOSIQvxAsyncResult*& GetAsyncResultAsPtrRef() override { return _result; }
  KOSIQvxAsyncResult* GetAsyncResult() const override { return _result; }
  KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
  ProgressData progress;

 protected:
  HRESULT OverwriteWhereClause(ElementAdder&) override { return E_NOTIMPL; }

 private:
  KOSIQvxAsyncResult* _result = nullptr;
};

// With every stream in the cache the result is finished at once: the task
// completes through the adapter before ExecuteRequest returns, once, and the
// unit is free.
TEST(KOSQvxAsyncOpenConnections, ARequestWithNothingToDownloadCompletesAtOnce)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 4, 1, 2));
  // This first load fills the cache. The request below uses new contexts for the same streams, so
  // they find the data there without a download.
  ASSERT_EQ(kostest::LoadInOrder(NewContexts({VaultRef(4, 1), VaultRef(4, 2)})), S_OK);
  KOSPlxSR<VVSRequest> request(new VVSRequest);
  for (const auto& context : NewContexts({VaultRef(4, 1), VaultRef(4, 2)})) request->contexts.Append(context.get());
  KOSAsyncMPPlatformAdapter platform;
  KOSPlxSR<Task> task = KOSPlxSR<Task>::Adopt(new Task);
  // The test calls the platform directly, so it sets RUNNING itself; ENDED_OK afterwards then
  // shows that the platform changed the status.
  request->SetRequestStatus(KOSAsyncRequest::RUNNING);
  EXPECT_EQ(platform.ExecuteRequest(request.get(), task.get()), S_OK);
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::ENDED_OK);
  EXPECT_EQ(task->completed, 1);
  EXPECT_TRUE(platform.IsIdle());
  ASSERT_NE(request->GetAsyncResult(), nullptr);
  EXPECT_EQ(request->GetAsyncResult()->IsCompleted(), S_OK);
  // The list counts from 1 like the streams: Get(1) must read the bytes of stream 1, Get(2) those
  // of stream 2.
  for (int i = 1; i <= 2; ++i)
    EXPECT_EQ(kostest::ReadThroughConnection(*request->contexts.Get(i)), kostest::VaultBytes(4, i)) << i;
}

}  // namespace
