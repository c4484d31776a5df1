// Asynchronous loading (both exchange forms) and unloading transactions
// through the transactions manager, on the concurrent engine and a directory
// vault: when cancellations are settled and digests checked, what the
// finished results did, duplicate URLs with and without shared files, a
// shutdown during a download, and the unloading steps and commits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSIQvxIncidentCollector.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncVVSStandIn.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSSysLog.h"
#include "KOSTestCachingLogic.h"
#include "KOSTestLoading.h"
#include "KOSTestSeamEngine.h"
#include "KOSVVSFaultInjection.h"

namespace {

using Manager = KOSQvxCuteIOTransactionsManager;
using kostest::CommittedUnder;
using kostest::Contexts;
using kostest::NewContexts;
using kostest::SeamEngine;
using kostest::VaultRef;
using kostest::VaultUrl;
using Status = KOSQvxCioUrlUsageCtx::TransactionStatus;

std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string VaultRoot() { return Root() + "/vault"; }

class Environment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
        [](const KOSQvxPowerIOCachingBusinessLogic::EngineChoice& iChoice) -> KOSIQvxPowerIOCache* {
          return iChoice.concurrent ? new SeamEngine(iChoice.cachePath, iChoice.siteId) : nullptr;
        });
    KOSQvxAssertsFlipFlop::SetNoAsserts();  // reports go to the error log
    KOSUnicodeString cache((Root() + "/cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    ASSERT_GE(kostest::RegisterDirectoryVault(VaultRoot()), 0);
    ASSERT_GE(kostest::RegisterDirectoryVault(Root() + "/local", "LOCAL",
                                              {{"LocalAccess", "1"}, {"FVS.DisableCaching", "1"}}),
              0);
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

Manager& M() { return Manager::GetInstance(); }

std::string ErrorLog()
{
  std::ifstream in(KOSSysErrorLogPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Count(const std::string& iText, const std::string& iWhat)
{
  int n = 0;
  for (std::size_t at = iText.find(iWhat); at != std::string::npos; at = iText.find(iWhat, at + 1)) ++n;
  return n;
}

KOSMD5 Md5Of(const std::string& iBytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), digest, &length, EVP_md5(), nullptr);
  KOSMD5 md5;
  std::memcpy(md5.bytes, digest, 16);
  return md5;
}

std::vector<KOSQvxResourceReference> Refs(int iSet, int iFirst, int iLast, const char* iSite = "VAULT")
{
  std::vector<KOSQvxResourceReference> refs;
  for (int i = iFirst; i <= iLast; ++i) refs.push_back(VaultRef(iSet, i, iSite));
  return refs;
}

bool InCache(const KOSQvxResourceReference& iRef)
{
  KOSQvxPowerIOAutoTransaction guard(1);
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  return KOSQvxPowerIOCachingBusinessLogic::Get().FindInCache(iRef, url, underTransfer) == 0;
}

std::uint64_t Downloads() { return KOSVVSFaultInjection::GetTransferCount(); }

bool Listed(const KOSUuid& iUuid) { return static_cast<bool>(KOSQvxCuteIOTransactionsManagerAccess::Find(iUuid)); }

// Reads the main-thread queue until iDone, bounded by a generous watchdog.
template <typename F>
bool PumpUntil(F iDone)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!iDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (KOSQvxCommandAsyncBase::ForceReadingMessages(false) != S_OK) std::this_thread::yield();
  }
  return true;
}

// The caller's completion, as the multi-threaded vault tasks have it: what
// it saw, then the commit (status 0) or the abort, and the end.
class Caller : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  Caller(const KOSUuid& iTransaction, Contexts iWatched) : _transaction(iTransaction), _watched(std::move(iWatched)) {}
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++calls;
    status = iContext._TaskStatus;
    task = iContext._TaskId;
    for (const auto& c : _watched) seen.push_back(c->GetTransactionStatus());
    finished = status == S_TASK_OK ? M().FlushToPersistentCache(_transaction) : M().AbortStreamMgtContext(_transaction);
    M().EndStreamMgtContext(_transaction);
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }

  int calls = 0;
  KOSAsyncTaskStatus status = E_TASK_NOT_COMPLETED;
  KOSUuid task{KOSUuid::Null()};
  std::vector<Status> seen;  // the contexts' statuses when it was called
  HRESULT finished = S_FALSE;

 private:
  KOSUuid _transaction;
  Contexts _watched;
};

// An asynchronous load in the callback form: declared, prepared, iStep(uuid)
// run, exchanged. Its answer; when nothing runs the caller's duty (commit on
// 1, abort on a failure, then the end) is done here.
struct CallbackLoad {
  KOSUuid uuid;
  KOSUuid task = KOSUuid::NewRandom();
  KOSPlxSR<Caller> caller;
  HRESULT executed = E_FAIL;
  HRESULT finished = S_FALSE;  // of the commit or abort done at once
};

template <class Step>
CallbackLoad StartCallbackLoad(const Contexts& iContexts, Step&& iStep)
{
  CallbackLoad load;
  EXPECT_EQ(M().NewStreamMgtContext(Manager::eAsyncLoading, load.uuid, nullptr), S_OK);
  for (const auto& c : iContexts) EXPECT_EQ(M().DeclareStream(load.uuid, c.get()), S_OK);
  EXPECT_TRUE(SUCCEEDED(M().PrepareInCache(load.uuid)));
  iStep(load.uuid);
  load.caller = KOSPlxSR<Caller>::Adopt(new Caller(load.uuid, iContexts));
  load.executed = M().CommunicateWithVault(load.uuid, load.caller.get(), load.task);
  if (load.executed != S_OK) {
    load.finished = load.executed == S_FALSE ? M().FlushToPersistentCache(load.uuid) : M().AbortStreamMgtContext(load.uuid);
    M().EndStreamMgtContext(load.uuid);
  }
  return load;
}

CallbackLoad StartCallbackLoad(const Contexts& iContexts)
{
  return StartCallbackLoad(iContexts, [](const KOSUuid&) {});
}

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

class AsyncLoading : public ::testing::Test {
 protected:
  // Helper transfers run in this process.
  void SetUp() override { KOSQvxAsyncVVSStandIn::SetInProcess(true); }
  void TearDown() override
  {
    KOSVVSFaultInjection::Clear();
    KOSQvxAsyncVVSStandIn::SetLaunchFailure(S_OK);
  }
};

// A slow vault: Execute returns long before the bytes are there, and only the
// end, on the main thread, settles the cancellations and then checks the
// digests, before the caller's completion commits or aborts.
TEST_F(AsyncLoading, CallbackFormSettlesThenChecksDigestsAtTheEndBeforeTheCaller)
{
  for (const bool wrongDigest : {false, true}) {
    SCOPED_TRACE(wrongDigest ? "wrong digest" : "right digests");
    const int set = wrongDigest ? 12 : 11;
    ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), set, 1, 4));
    const Contexts contexts = NewContexts(Refs(set, 1, 4));
    for (int i = 1; i <= 4; ++i) {
      KOSMD5 md5 = Md5Of(kostest::VaultBytes(set, wrongDigest && i == 2 ? 99 : i));
      contexts[i - 1]->SetExpectedMD5(md5);
    }
    const std::uint64_t before = Downloads();
    CallbackLoad load = StartCallbackLoad(contexts, [&](const KOSUuid& iUuid) {
      KOSVVSFaultInjection::Set(VaultUrl(set, 1), {KOSVVSFaultInjection::Kind::Delay, 200});
      KOSVVSFaultInjection::Set(VaultUrl(set, 3), {KOSVVSFaultInjection::Kind::Cancel, 0, iUuid});
    });
    ASSERT_EQ(load.executed, S_OK);
    for (const auto& c : contexts) EXPECT_EQ(c->GetTransactionStatus(), KOSQvxCioUrlUsageCtx::NotSet);
    EXPECT_EQ(load.caller->calls, 0);
    ASSERT_TRUE(PumpUntil([&] { return load.caller->calls > 0; }));
    EXPECT_EQ(load.caller->calls, 1);
    EXPECT_EQ(load.caller->task, load.task);
    EXPECT_EQ(Downloads() - before, 4u);
    const std::vector<Status> settled{KOSQvxCioUrlUsageCtx::Transferred, KOSQvxCioUrlUsageCtx::Transferred,
                                      KOSQvxCioUrlUsageCtx::Canceled, KOSQvxCioUrlUsageCtx::Transferred};
    EXPECT_EQ(load.caller->seen, settled) << "settled before the caller's completion";
    EXPECT_EQ(load.caller->status, wrongDigest ? E_TASK_FUNC_ERROR : S_TASK_OK);
    EXPECT_EQ(load.caller->finished, S_OK);
    EXPECT_FALSE(Listed(load.uuid));
    for (int i = 1; i <= 4; ++i) {
      const bool committed = !wrongDigest && i != 3;
      EXPECT_EQ(InCache(VaultRef(set, i)), committed) << i;
      EXPECT_EQ(kostest::ReadThroughConnection(*contexts[i - 1]), committed ? kostest::VaultBytes(set, i) : "") << i;
    }
    KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
    ASSERT_EQ(M().GetCanceledStreams(load.uuid, canceled, true), S_OK);
    ASSERT_EQ(canceled.Size(), 1);
    EXPECT_EQ(canceled.Get(1), contexts[2].get());
  }
}

TEST_F(AsyncLoading, CallbackFormWithNothingToDownloadOrAFailedDownload)
{
  // Nothing declared, or every stream in the cache: 1, no vault call, the
  // caller's commit at once gives the connections.
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 13, 1, 3));
  ASSERT_EQ(kostest::LoadInOrder(NewContexts(Refs(13, 1, 2))), S_OK);
  for (const Contexts& contexts : {Contexts{}, NewContexts(Refs(13, 1, 2))}) {
    const std::uint64_t before = Downloads();
    CallbackLoad load = StartCallbackLoad(contexts);
    EXPECT_EQ(load.executed, S_FALSE);
    EXPECT_EQ(load.finished, S_OK);
    EXPECT_EQ(Downloads(), before);
    for (std::size_t i = 0; i < contexts.size(); ++i)
      EXPECT_EQ(kostest::ReadThroughConnection(*contexts[i]), kostest::VaultBytes(13, static_cast<int>(i) + 1));
  }

  // A failed download: the end settles nothing, forgets the cancellation
  // record, and the caller aborts.
  const Contexts contexts = NewContexts({VaultRef(13, 3), VaultRef(13, 404)});
  KOSUuid uuid;
  CallbackLoad load = StartCallbackLoad(contexts, [&](const KOSUuid& iUuid) {
    uuid = iUuid;
    KOSVVSFaultInjection::Set(VaultUrl(13, 3), {KOSVVSFaultInjection::Kind::Cancel, 0, iUuid});
  });
  ASSERT_EQ(load.executed, S_OK);
  ASSERT_TRUE(PumpUntil([&] { return load.caller->calls > 0; }));
  EXPECT_EQ(load.caller->status, E_TASK_FUNC_ERROR);
  EXPECT_EQ(load.caller->seen, std::vector<Status>(2, KOSQvxCioUrlUsageCtx::NotSet));
  KOSPlxArray<KOSVVSUrl> full, fallback;
  EXPECT_EQ(KOSQvxPowerIOCanceledOperations::GetCanceledCheckout(uuid, full, fallback), S_FALSE);
  EXPECT_FALSE(InCache(VaultRef(13, 3)));
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs iBody in a child process of its own, with iEnvironment set from its
// start (switches are read once per process); the child passes by exiting
// with 0, its standard error matching iError.
template <class Body>
void InChild(const Env& iEnvironment, const char* iError, Body iBody)
{
  for (const auto& [name, value] : iEnvironment) ::setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EXIT(iBody(), ::testing::ExitedWithCode(0), iError);
  for (const auto& [name, value] : iEnvironment) ::unsetenv(name.c_str());
}

// Why a child failed, on its standard error, then its exit.
#define CHILD_CHECK(iCondition)                                   \
  do {                                                            \
    if (!(iCondition)) {                                          \
      std::fprintf(stderr, "failed: %s (line %d)\n", #iCondition, __LINE__); \
      std::_Exit(1);                                              \
    }                                                             \
  } while (0)

TEST_F(AsyncLoading, NotifierFormFinishesAtOnceWhenNothingIsLaunched)
{
  // Called in state 0: a finished failed result, the transaction aborted and
  // ended before the call returns.
  {
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eAsyncLoading, uuid, nullptr), S_OK);
    const Contexts contexts = NewContexts({VaultRef(14, 1)});
    ASSERT_EQ(M().DeclareStream(uuid, contexts[0].get()), S_OK);
    const int asserted = Count(ErrorLog(), "Stream transaction in inconsistent state");
    KOSPlxSR<Notifier> notifier = KOSPlxSR<Notifier>::Adopt(new Notifier);
    KOSIQvxAsyncResult* result = nullptr;
    EXPECT_EQ(M().CommunicateWithVault(uuid, notifier.get(), &result), E_FAIL);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->IsCompleted(), S_OK);
    EXPECT_EQ(result->IsSuccess(), E_FAIL);
    EXPECT_FALSE(Listed(uuid)) << "ended before the call returned";
    EXPECT_EQ(notifier->told, 1);
    EXPECT_EQ(Count(ErrorLog(), "Stream transaction in inconsistent state") - asserted, 1);
    result->Release();
  }
  // Nothing to download (nothing declared, or every stream cached): 1, the
  // commit's success, committed and ended before the call returns.
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 14, 1, 2));
  ASSERT_EQ(kostest::LoadInOrder(NewContexts(Refs(14, 1, 2))), S_OK);
  for (const Contexts& contexts : {Contexts{}, NewContexts(Refs(14, 1, 2))}) {
    const std::uint64_t before = Downloads();
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eAsyncLoading, uuid, nullptr), S_OK);
    for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
    ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(uuid)));
    KOSPlxSR<Notifier> notifier = KOSPlxSR<Notifier>::Adopt(new Notifier);
    KOSIQvxAsyncResult* result = nullptr;
    EXPECT_EQ(M().CommunicateWithVault(uuid, notifier.get(), &result), S_FALSE);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->IsCompleted(), S_OK);
    EXPECT_EQ(result->IsSuccess(), S_OK);
    EXPECT_FALSE(Listed(uuid));
    EXPECT_EQ(notifier->told, 1);
    EXPECT_EQ(Downloads(), before);
    for (std::size_t i = 0; i < contexts.size(); ++i)
      EXPECT_EQ(kostest::ReadThroughConnection(*contexts[i]), kostest::VaultBytes(14, static_cast<int>(i) + 1));
    result->Release();
  }
}

// A launch the platform refuses: its trace line, a failed finished result,
// the transaction aborted (its new entry removed) and ended.
TEST_F(AsyncLoading, NotifierFormFailedLaunchTracesAbortsAndEnds)
{
  InChild({{"KOSAsyncTrace", "VVS -f"}}, "Problem while loading asynchronous transaction", [] {
    CHILD_CHECK(kostest::WriteVaultStreams(VaultRoot(), 15, 1, 1));
    KOSQvxAsyncVVSStandIn::SetLaunchFailure(E_OUTOFMEMORY);
    KOSUuid uuid;
    CHILD_CHECK(M().NewStreamMgtContext(Manager::eAsyncLoading, uuid, nullptr) == S_OK);
    const Contexts contexts = NewContexts({VaultRef(15, 1)});
    CHILD_CHECK(M().DeclareStream(uuid, contexts[0].get()) == S_OK);
    CHILD_CHECK(SUCCEEDED(M().PrepareInCache(uuid)));
    KOSPlxSR<Notifier> notifier = KOSPlxSR<Notifier>::Adopt(new Notifier);
    KOSIQvxAsyncResult* result = nullptr;
    CHILD_CHECK(M().CommunicateWithVault(uuid, notifier.get(), &result) == E_OUTOFMEMORY);
    CHILD_CHECK(result && result->IsCompleted() == S_OK && result->IsSuccess() == E_FAIL);
    CHILD_CHECK(!Listed(uuid));
    CHILD_CHECK(notifier->told == 1);
    CHILD_CHECK(!InCache(VaultRef(15, 1)));
    result->Release();
    KOSAsync::Trace::Flush();
    std::_Exit(0);
  });
}

// Cancellations registered while the helper transfers are settled when the
// result finishes: the cancelled stream is neither committed nor connected,
// and stays listed after the end.
TEST_F(AsyncLoading, NotifierFormSettlesCancellationsWhenTheResultFinishes)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 16, 1, 3));
  const Contexts contexts = NewContexts(Refs(16, 1, 3));
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eAsyncLoading, uuid, nullptr), S_OK);
  for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
  ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(uuid)));
  KOSVVSFaultInjection::Set(VaultUrl(16, 1), {KOSVVSFaultInjection::Kind::Delay, 100});
  KOSVVSFaultInjection::Set(VaultUrl(16, 2), {KOSVVSFaultInjection::Kind::CancelWithFallback, 0, uuid});
  KOSPlxSR<Notifier> notifier = KOSPlxSR<Notifier>::Adopt(new Notifier);
  KOSIQvxAsyncResult* result = nullptr;
  ASSERT_EQ(M().CommunicateWithVault(uuid, notifier.get(), &result), S_OK);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->IsCompleted(), E_FAIL);
  EXPECT_TRUE(Listed(uuid));
  for (const auto& c : contexts) EXPECT_EQ(c->GetTransactionStatus(), KOSQvxCioUrlUsageCtx::NotSet);
  ASSERT_EQ(KOSAsyncTasksServices_NG().WaitAllAsyncTasks(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return notifier->told > 0; }));
  EXPECT_EQ(result->IsCompleted(), S_OK);
  EXPECT_EQ(result->IsSuccess(), S_OK);
  EXPECT_TRUE(notifier->completedWhenTold);
  EXPECT_FALSE(Listed(uuid));
  EXPECT_EQ(contexts[1]->GetTransactionStatus(), KOSQvxCioUrlUsageCtx::CanceledWithFallback);
  for (int i : {1, 3}) {
    EXPECT_EQ(contexts[i - 1]->GetTransactionStatus(), KOSQvxCioUrlUsageCtx::Transferred);
    EXPECT_TRUE(InCache(VaultRef(16, i))) << i;
    EXPECT_EQ(kostest::ReadThroughConnection(*contexts[i - 1]), kostest::VaultBytes(16, i)) << i;
  }
  EXPECT_FALSE(InCache(VaultRef(16, 2)));
  EXPECT_EQ(kostest::ReadThroughConnection(*contexts[1]), "");
  KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
  ASSERT_EQ(M().GetCanceledStreams(uuid, canceled, true), S_OK);
  ASSERT_EQ(canceled.Size(), 1);
  EXPECT_EQ(canceled.Get(1), contexts[1].get());
  result->Release();
}

// Two contexts of one URL share one cache file: with "QVX_LISTOFSHAREDFILE"
// the second gets the first one's connection (just downloaded, or found in
// the cache), without it none. A context straight from the vault whose URL
// nobody shares loads either way.
TEST_F(AsyncLoading, DuplicateUrlsShareOneCacheFile)
{
  for (const bool shared : {true, false}) {
    const int set = shared ? 17 : 18;
    ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), set, 1, 2));
    ASSERT_TRUE(kostest::WriteVaultStreams(Root() + "/local", set, 3, 3));
    const Env environment = shared ? Env{{"QVX_LISTOFSHAREDFILE", "1"}} : Env{};
    InChild(environment, "", [&] {
      for (int round = 0; round < 2; ++round) {  // downloaded, then found in the cache
        const Contexts contexts =
            NewContexts({VaultRef(set, 1), VaultRef(set, 1), VaultRef(set, 2), VaultRef(set, 3, "LOCAL")});
        const std::uint64_t before = Downloads();
        CallbackLoad load = StartCallbackLoad(contexts);
        if (round == 0) {
          CHILD_CHECK(load.executed == S_OK);
          CHILD_CHECK(PumpUntil([&] { return load.caller->calls > 0; }));
          CHILD_CHECK(load.caller->finished == S_OK);
          CHILD_CHECK(Downloads() - before == 2);
        } else {
          CHILD_CHECK(load.executed == S_FALSE && load.finished == S_OK);
        }
        CHILD_CHECK(kostest::ReadThroughConnection(*contexts[0]) == kostest::VaultBytes(set, 1));
        CHILD_CHECK(kostest::ReadThroughConnection(*contexts[2]) == kostest::VaultBytes(set, 2));
        CHILD_CHECK(kostest::ReadThroughConnection(*contexts[3]) == kostest::VaultBytes(set, 3));
        if (shared) {
          CHILD_CHECK(contexts[1]->GetConnection() == contexts[0]->GetConnection());
          CHILD_CHECK(kostest::ReadThroughConnection(*contexts[1]) == kostest::VaultBytes(set, 1));
        } else {
          CHILD_CHECK(!contexts[1]->GetConnection());
        }
      }
      std::_Exit(0);
    });
  }
}

// A transaction that goes while its download runs (a shutdown drops every
// transaction; a caller may end it early): the download's end finds none to
// settle and still tells the caller, whose commit is refused.
TEST_F(AsyncLoading, EndOfADownloadWhoseTransactionWentSettlesNothing)
{
  for (const bool shutdown : {false, true}) {
    InChild({}, "", [shutdown] {
      const int set = shutdown ? 20 : 19;
      CHILD_CHECK(kostest::WriteVaultStreams(VaultRoot(), set, 1, 2));
      const Contexts contexts = NewContexts(Refs(set, 1, 2));
      CallbackLoad load = StartCallbackLoad(contexts, [&](const KOSUuid& iUuid) {
        KOSVVSFaultInjection::Set(VaultUrl(set, 1), {KOSVVSFaultInjection::Kind::Delay, 200});
        KOSVVSFaultInjection::Set(VaultUrl(set, 2), {KOSVVSFaultInjection::Kind::Cancel, 0, iUuid});
      });
      CHILD_CHECK(load.executed == S_OK);
      if (shutdown) KOSQvxPowerIOCachingBusinessLogicAccess::Shutdown(KOSQvxPowerIOCachingBusinessLogic::Get());
      else CHILD_CHECK(M().EndStreamMgtContext(load.uuid) == S_OK);
      CHILD_CHECK(!Listed(load.uuid));
      CHILD_CHECK(PumpUntil([&] { return load.caller->calls > 0; }));
      // The vault's writes into a shut-down cache may fail; an early end's
      // download goes through.
      CHILD_CHECK(shutdown || load.caller->status == S_TASK_OK);
      CHILD_CHECK(load.caller->seen == std::vector<Status>(2, KOSQvxCioUrlUsageCtx::NotSet));
      CHILD_CHECK(load.caller->finished == E_FAIL);
      std::_Exit(0);
    });
  }
}

// --- unloading ---

class Unloading : public ::testing::Test {
 protected:
  void TearDown() override
  {
    std::lock_guard lock(SeamEngine::Get().mutex);
    SeamEngine::Get().failure = S_OK;
  }
  static eTransactionState StateOf(const KOSUuid& iUuid)
  {
    eTransactionState state = eTransClosed;
    long result = E_FAIL;
    M().GetTransactionState(iUuid, state, result);
    return state;
  }
  static KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> Saving(const KOSQvxResourceReference& iRef)
  {
    return KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>(
        new KOSQvxCioUrlUsageSavingCtx(iRef.GetVVSUrl(), iRef.GetWMStamp(), iRef.GetLateType()));
  }
  // How many times iRef was committed.
  static int Commits(const KOSQvxResourceReference& iRef)
  {
    std::lock_guard lock(SeamEngine::Get().mutex);
    int n = 0;
    for (const auto& commit : SeamEngine::Get().commits) n += commit.first == iRef;
    return n;
  }
  // Streams of closed documents: loaded into the cache before.
  static void Load(int iSet, int iFirst, int iLast)
  {
    ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), iSet, iFirst, iLast));
    ASSERT_EQ(kostest::LoadInOrder(NewContexts(Refs(iSet, iFirst, iLast))), S_OK);
  }
  static int Incidents(const char* iKey)
  {
    int n = 0;
    for (const auto& cell : KOSQvxIncidentCollectorFactory::GetIncidentCollector()->GetCells())
      if (std::strcmp(cell->GetError()->GetMsgId(), iKey) == 0) ++n;
    return n;
  }
};

TEST_F(Unloading, StepsAndStates)
{
  // An empty commit in state 0 is not refused; an abort after it is.
  KOSUuid empty;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eUnloading, empty, nullptr), S_OK);
  const int flushes = kostest::Flushes();
  EXPECT_EQ(M().CommunicateWithVault(empty), E_FAIL);
  EXPECT_EQ(M().FlushToPersistentCache(empty), S_OK);
  EXPECT_EQ(StateOf(empty), eTransCommitted);
  EXPECT_GT(kostest::Flushes(), flushes);
  EXPECT_EQ(M().AbortStreamMgtContext(empty), E_FAIL);
  EXPECT_EQ(M().EndStreamMgtContext(empty), S_OK);

  // Declared in state 1, the state stays; the next preparation takes the
  // new context; the same reference again keeps the first context.
  Load(30, 1, 4);
  const int committed1 = Commits(VaultRef(30, 1)), committed2 = Commits(VaultRef(30, 2));
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eUnloading, uuid, nullptr), S_OK);
  const auto first = Saving(VaultRef(30, 1)), second = Saving(VaultRef(30, 2)), again = Saving(VaultRef(30, 1));
  ASSERT_EQ(M().DeclareStream(uuid, first.get()), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransCreated);
  EXPECT_EQ(M().PrepareInCache(uuid), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransPrepared);
  EXPECT_TRUE(first->IsPrepared());
  EXPECT_EQ(M().DeclareStream(uuid, second.get()), S_OK);
  EXPECT_EQ(M().DeclareStream(uuid, again.get()), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransPrepared);
  EXPECT_EQ(M().PrepareInCache(uuid), S_OK);
  EXPECT_TRUE(second->IsPrepared());
  EXPECT_FALSE(again->IsPrepared()) << "the first context of a reference stays";
  EXPECT_EQ(kostest::ReadThroughConnection(*first), kostest::VaultBytes(30, 1));
  EXPECT_EQ(M().CommunicateWithVault(uuid), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransExecuted);
  EXPECT_EQ(M().DeclareStream(uuid, Saving(VaultRef(30, 3)).get()), E_FAIL) << "state 2";
  EXPECT_EQ(M().FlushToPersistentCache(uuid), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransCommitted);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(Commits(VaultRef(30, 1)) - committed1, 1);
  EXPECT_EQ(Commits(VaultRef(30, 2)) - committed2, 1);

  // Aborts: from state 0 at once, from state 1 too; nothing removed.
  for (const bool prepared : {false, true}) {
    KOSUuid aborted;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eUnloading, aborted, nullptr), S_OK);
    const auto context = Saving(VaultRef(30, 4));
    ASSERT_EQ(M().DeclareStream(aborted, context.get()), S_OK);
    if (prepared) {
      ASSERT_EQ(M().PrepareInCache(aborted), S_OK);
    }
    EXPECT_EQ(M().AbortStreamMgtContext(aborted), S_OK);
    EXPECT_EQ(StateOf(aborted), eTransAborted);
    EXPECT_EQ(M().AbortStreamMgtContext(aborted), E_FAIL);
    EXPECT_EQ(M().EndStreamMgtContext(aborted), S_OK);
  }
}

TEST_F(Unloading, LockIdsOnlyWhileLocalSaveIsActive)
{
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  KOSUuid ls = KOSUuid::Null();
  {
    KOSQvxPowerIOAutoTransaction guard(1);
    ASSERT_GE(logic.GetLSId(ls), 0);
  }
  ASSERT_EQ(logic.AddLSId(ls), 0);
  Load(31, 1, 2);
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  ASSERT_NE(coordinator, nullptr);
  for (const bool active : {false, true}) {
    coordinator->SetReasonForTest(active ? KOSQvxBaseSessionCoordinator::Reason_Active
                                         : KOSQvxBaseSessionCoordinator::Reason_Deactivated);
    const KOSQvxResourceReference ref = VaultRef(31, active ? 2 : 1);
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eUnloading, uuid, nullptr), S_OK);
    const auto context = Saving(ref);
    ASSERT_EQ(M().DeclareStream(uuid, context.get()), S_OK);
    ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
    ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
    ASSERT_EQ(M().FlushToPersistentCache(uuid), S_OK);
    ASSERT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    const auto ids = CommittedUnder(ref);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->Size(), active ? 1 : 0) << active;
    if (active) {
      EXPECT_NE(ids->Locate(ls), 0);
    }
  }
  QvxSessionCoordinatorInstance::DeleteCoordinator();
  EXPECT_EQ(logic.DetachLSId(ls), 0);
}

// A context without URL is reported and left out; one left without a
// connection, or whose commit fails, is reported and skipped while the others
// are committed, and the commit answers the failure.
TEST_F(Unloading, ContextsThatCannotBeCommittedAreReportedAndSkipped)
{
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eUnloading, uuid, nullptr), S_OK);
  Load(32, 1, 3);
  const int asserted = Count(ErrorLog(), "UrlForUpdate not given for unloading transaction");
  const auto noUrl = KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>(
      new KOSQvxCioUrlUsageSavingCtx(KOSVVSUrl(), 1, KOSUnicodeString("LT")));
  EXPECT_EQ(M().DeclareStream(uuid, noUrl.get()), S_OK);
  EXPECT_EQ(Count(ErrorLog(), "UrlForUpdate not given for unloading transaction") - asserted, 1);
  const auto good = Saving(VaultRef(32, 1)), failing = Saving(VaultRef(32, 2)), late = Saving(VaultRef(32, 3));
  ASSERT_EQ(M().DeclareStream(uuid, good.get()), S_OK);
  ASSERT_EQ(M().DeclareStream(uuid, failing.get()), S_OK);
  ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
  EXPECT_FALSE(noUrl->IsPrepared());
  ASSERT_EQ(M().DeclareStream(uuid, late.get()), S_OK);  // never prepared: no connection
  {
    std::lock_guard lock(SeamEngine::Get().mutex);
    SeamEngine::Get().failing = VaultRef(32, 2);
    SeamEngine::Get().failure = KOSMakeHR(0x80070005u);
  }
  const int reported = Incidents("CIO_SaveCommit_Points_Missing_Files");
  const int committed1 = Commits(VaultRef(32, 1)), committed2 = Commits(VaultRef(32, 2)),
            committed3 = Commits(VaultRef(32, 3));
  const HRESULT hr = M().FlushToPersistentCache(uuid);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(Incidents("CIO_SaveCommit_Points_Missing_Files") - reported, 2);
  EXPECT_EQ(StateOf(uuid), eTransCommitted);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(Commits(VaultRef(32, 1)) - committed1, 1);
  EXPECT_EQ(Commits(VaultRef(32, 2)), committed2) << "refused";
  EXPECT_EQ(Commits(VaultRef(32, 3)), committed3) << "no connection";
}

}  // namespace
