// Saving and local saving transactions through the transactions manager on
// the concurrent engine and a directory vault: new streams saved, sized,
// registered twice, re-indexed; uploads in a helper's stead and their
// cancellation; failed uploads, commits and flushes; the local save's lock
// ids, journal and notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <sys/stat.h>

#include "KOSAsyncTasksServices_NG.h"
#include "KOSEnv.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSIQvxIncidentCollector.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncVVSStandIn.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionImageDescriptor.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSSysLog.h"
#include "KOSTestSaving.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVvsCacheUtil.h"

namespace {

using Manager = KOSQvxCuteIOTransactionsManager;
using kostest::SavedBytes;
using kostest::SavingContexts;
using kostest::VaultRef;
using kostest::VaultUrl;

std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string VaultRoot() { return Root() + "/vault"; }

// The file behind a cache URL.
std::string CacheFile(const KOSVVSUrl& iUrl)
{
  KOSUnicodeString directory, name, path;
  KOSFVSArchiveEntryId entry;
  if (FAILED(KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, directory, name, entry)) ||
      FAILED(KOSVvsCacheUtil::GetArchivePath(directory, name, path)))
    return std::string();
  return path.ConvertToUTF8();
}

// The concurrent engine with seams: the lock ids of each commit are kept;
// one reference can fail its commit or its cache file's creation; the cache
// file of a re-indexed stream can be removed behind it; flushes can fail.
class SeamEngine : public KOSQvxCcPowerIOCache {
 public:
  using KOSQvxCcPowerIOCache::KOSQvxCcPowerIOCache;
  struct Seam {
    std::mutex mutex;
    std::vector<std::pair<KOSQvxResourceReference, KOSPlxArray<KOSUuid>>> commits;
    KOSQvxResourceReference failCommit, failCreate;
    bool removeReindexed = false, failFlush = false;
  };
  static Seam& Get()
  {
    static Seam* seam = new Seam;
    return *seam;
  }

 protected:
  HRESULT _CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                 const KOSPlxArray<KOSUuid>& iLockIds) override
  {
    {
      std::lock_guard lock(Get().mutex);
      if (Get().failCommit.IsSet() && iRef == Get().failCommit) return KOSMakeHR(0x80070005u);
      Get().commits.emplace_back(iRef, iLockIds);
    }
    return KOSQvxCcPowerIOCache::_CommitUrlEntryAndLock(iRef, iCacheUrl, iLockIds);
  }
  HRESULT _CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oUrl, unsigned char iFlag) override
  {
    {
      std::lock_guard lock(Get().mutex);
      if (Get().failCreate.IsSet() && iRef == Get().failCreate) return KOSMakeHR(0x80030070u);
    }
    return KOSQvxCcPowerIOCache::_CreateUrlIntoCache(iRef, oUrl, iFlag);
  }
  HRESULT _InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst, const KOSQvxResourceReference& iSecond,
                                        const KOSVVSUrl& iCacheUrl) override
  {
    const HRESULT hr = KOSQvxCcPowerIOCache::_InjectUrlIntoCacheAndReindex(iFirst, iSecond, iCacheUrl);
    std::lock_guard lock(Get().mutex);
    if (Get().removeReindexed) ::unlink(CacheFile(iCacheUrl).c_str());
    return hr;
  }
  HRESULT _FlushCache(unsigned char iSynchronous) override
  {
    {
      std::lock_guard lock(Get().mutex);
      if (Get().failFlush) return E_FAIL;
    }
    return KOSQvxCcPowerIOCache::_FlushCache(iSynchronous);
  }
};

std::unique_ptr<KOSPlxArray<KOSUuid>> CommittedUnder(const KOSQvxResourceReference& iRef)
{
  std::lock_guard lock(SeamEngine::Get().mutex);
  const auto& commits = SeamEngine::Get().commits;
  for (auto it = commits.rbegin(); it != commits.rend(); ++it)
    if (it->first == iRef) return std::make_unique<KOSPlxArray<KOSUuid>>(it->second);
  return nullptr;
}

class SavingEnvironment : public ::testing::Environment {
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
    ::mkdir((VaultRoot() + "/@Store").c_str(), 0700);
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new SavingEnvironment);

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

// The save incidents and their parameters so far.
std::vector<std::string> SaveIncidents()
{
  std::vector<std::string> found;
  KOSIQvxIncidentCollector_var collector = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  for (const auto& cell : collector->GetCells())
    if (std::strcmp(cell->GetError()->GetMsgId(), "CIO_SaveCommit_Points_Missing_Files") == 0)
    {
      std::string text;
      for (const KOSUnicodeString& parameter : cell->GetError()->GetNLSParametersArray()) text += parameter.ConvertToUTF8();
      found.push_back(text);
    }
  return found;
}

bool InCache(const KOSQvxResourceReference& iRef)
{
  KOSQvxPowerIOAutoTransaction guard(1);
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  return KOSQvxPowerIOCachingBusinessLogic::Get().FindInCache(iRef, url, underTransfer) == 0;
}

std::uint64_t Transfers() { return KOSVVSFaultInjection::GetTransferCount(); }

// Records the context and transaction notifications it asks for.
class RecordingNotifier : public KOSQvxCioNotifierAdapter {
 public:
  RecordingNotifier(int iContextMode, int iTransactionMode) : _contextMode(iContextMode), _transactionMode(iTransactionMode)
  {
  }
  int GetContextNotificationMode() const override { return _contextMode; }
  int GetTransactionNotificationMode() const override { return _transactionMode; }
  void CtxSuccessful(const KOSQvxCioUrlUsageCtx*, KOSQvxCioContextNotifications iBit) override
  {
    events.push_back("S" + std::to_string(iBit));
  }
  void CtxError(const KOSQvxCioUrlUsageCtx*, KOSQvxCioContextNotifications iBit, int iCode) override
  {
    events.push_back("E" + std::to_string(iBit) + ":" + std::to_string(static_cast<unsigned>(iCode)));
  }
  void TransactionChangeState(const KOSQvxCuteIOTransaction*, KOSQvxCioTransactionNotifications iBit) override
  {
    events.push_back("T" + std::to_string(iBit));
  }
  std::vector<std::string> events;

 private:
  int _contextMode, _transactionMode;
};

// What the helper's stand-in tells at the end of an upload.
class EndNotifier : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int, int) override { return S_OK; }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override
  {
    ++told;
    success = iResult.IsSuccess();
    return S_OK;
  }
  int told = 0;
  HRESULT success = E_UNEXPECTED;
};

class SavingTransactions : public ::testing::Test {
 protected:
  void SetUp() override { KOSQvxAsyncVVSStandIn::SetInProcess(true); }  // no helper process here
  void TearDown() override
  {
    KOSVVSFaultInjection::Clear();
    KOSQvxAsyncVVSStandIn::SetLaunchFailure(S_OK);
    KOSQvxAsyncVVSStandIn::SetInProcess(false);
    SeamEngine::Seam& seam = SeamEngine::Get();
    std::lock_guard lock(seam.mutex);
    seam.failCommit = seam.failCreate = KOSQvxResourceReference();
    seam.removeReindexed = seam.failFlush = false;
  }
  Manager& M() { return Manager::GetInstance(); }
  eTransactionState StateOf(const KOSUuid& iUuid)
  {
    eTransactionState state = eTransClosed;
    long result = E_FAIL;
    EXPECT_EQ(M().GetTransactionState(iUuid, state, result), S_OK);
    return state;
  }
  // A transaction of iKind with iContexts declared and prepared, the bytes of
  // save iSalt written through their connections.
  KOSUuid Prepared(Manager::eContextType iKind, const SavingContexts& iContexts, int iSet, unsigned iSalt = 0)
  {
    KOSUuid uuid;
    EXPECT_EQ(M().NewStreamMgtContext(iKind, uuid, nullptr), S_OK);
    for (const auto& c : iContexts) EXPECT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
    EXPECT_EQ(M().PrepareInCache(uuid), S_OK);
    for (std::size_t i = 0; i < iContexts.size(); ++i)
      EXPECT_TRUE(kostest::WriteThroughConnection(*iContexts[i], SavedBytes(iSet, static_cast<int>(i) + 1, iSalt)));
    return uuid;
  }
};

TEST_F(SavingTransactions, HundredNewStreamsAreCachedUploadedAndCommitted)
{
  const SavingContexts contexts = kostest::NewSavingContexts(10, 1, 100);
  const std::uint64_t before = Transfers();
  const HRESULT hr = kostest::SaveInOrder(Manager::eSaving, contexts, [](std::size_t i) {
    return SavedBytes(10, static_cast<int>(i) + 1, 0);
  });
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Transfers() - before, 100u) << "one upload each";
  int wrongVault = 0, wrongConnection = 0, missing = 0;
  for (int i = 1; i <= 100; ++i) {
    const std::string bytes = SavedBytes(10, i, 0);
    wrongVault += kostest::ReadVaultStream(VaultRoot(), 10, i) != bytes;
    wrongConnection += kostest::ReadThroughConnection(*contexts[i - 1]) != bytes;
    missing += !InCache(VaultRef(10, i));
    EXPECT_EQ(contexts[i - 1]->GetSDRefToOpen(), VaultRef(10, i)) << "indexed under its vault reference";
  }
  EXPECT_EQ(wrongVault, 0);
  EXPECT_EQ(wrongConnection, 0);
  EXPECT_EQ(missing, 0);
  // Loaded again, they come from the cache.
  const kostest::Contexts loaded = kostest::NewContexts([] {
    std::vector<KOSQvxResourceReference> refs;
    for (int i = 1; i <= 100; ++i) refs.push_back(VaultRef(10, i));
    return refs;
  }());
  const std::uint64_t saved = Transfers();
  ASSERT_EQ(kostest::LoadInOrder(loaded), S_OK);
  EXPECT_EQ(Transfers(), saved) << "nothing downloaded";
  int wrongLoad = 0;
  for (int i = 1; i <= 100; ++i) wrongLoad += kostest::ReadThroughConnection(*loaded[i - 1]) != SavedBytes(10, i, 0);
  EXPECT_EQ(wrongLoad, 0);
}

TEST_F(SavingTransactions, SizeOfStreamsToTransfer)
{
  const struct {
    std::size_t bytes;
    unsigned int kb;
  } cases[] = {{0, 1}, {1024, 2}, {1500, 2}, {5000, 5}};
  for (const auto& c : cases) {
    const SavingContexts contexts = kostest::NewSavingContexts(11, 1, 1);
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eSaving, uuid, nullptr), S_OK);
    ASSERT_EQ(M().DeclareStream(uuid, contexts[0].get()), S_OK);
    ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
    ASSERT_TRUE(kostest::WriteThroughConnection(*contexts[0], std::string(c.bytes, 'x')));
    unsigned int kb = 99;
    EXPECT_EQ(M().GetSizeOfStreamsToTransfer(uuid, kb), S_OK) << c.bytes;
    EXPECT_EQ(kb, c.kb) << c.bytes;
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  }
  // A stream registered but without connection yet: 0 and a failure.
  for (Manager::eContextType kind : {Manager::eSaving, Manager::eLocalSaving}) {
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> context(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(11, 9), 1, "LT"));
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(kind, uuid, nullptr), S_OK);
    ASSERT_EQ(M().DeclareStream(uuid, context.get()), S_OK);
    unsigned int kb = 99;
    EXPECT_EQ(M().GetSizeOfStreamsToTransfer(uuid, kb), E_FAIL);
    EXPECT_EQ(kb, 0u);
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  }
}

TEST_F(SavingTransactions, SecondRegistrationReplacesOnlyWhenItUpdates)
{
  const KOSVVSUrl url = VaultUrl(12, 1);
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> first(new KOSQvxCioUrlUsageSavingCtx(url, 1, "LT"));
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> same(new KOSQvxCioUrlUsageSavingCtx(url, 1, "LT"));
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> updating(new KOSQvxCioUrlUsageSavingCtx(url, 1, "LT"));
  updating->SetUrlToUpdate(VaultUrl(12, 2), 1);
  const std::string log = ErrorLog();
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eSaving, uuid, nullptr), S_OK);
  ASSERT_EQ(M().DeclareStream(uuid, first.get()), S_OK);
  ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
  ASSERT_TRUE(kostest::WriteThroughConnection(*first, SavedBytes(12, 1, 0)));
  // Not to be updated: ignored.
  ASSERT_EQ(M().DeclareStream(uuid, same.get()), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransCreated) << "registering reopens the transaction";
  EXPECT_EQ(Count(ErrorLog().substr(log.size()), "QVS_SavingTrans_Register_Double"), 0);
  // To be updated: replaces the first, with a copy of its connection.
  ASSERT_EQ(M().DeclareStream(uuid, updating.get()), S_OK);
  EXPECT_EQ(Count(ErrorLog().substr(log.size()), "QVS_SavingTrans_Register_Double"), 1);
  ASSERT_NE(updating->GetConnection(), nullptr);
  EXPECT_NE(updating->GetConnection(), first->GetConnection());
  EXPECT_EQ(updating->GetConnection()->GetUrl(), first->GetConnection()->GetUrl());
  ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
  ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
  ASSERT_EQ(M().FlushToPersistentCache(uuid), S_OK);
  ASSERT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), 12, 2), SavedBytes(12, 1, 0)) << "the replacing context was saved";
  EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), 12, 1), "") << "the first one was not";
  EXPECT_TRUE(InCache(VaultRef(12, 2)));

  // The local save keeps the last context in every case.
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> a(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(12, 3), 1, "LT"));
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> b(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(12, 3), 1, "LT"));
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLocalSaving, uuid, nullptr), S_OK);
  ASSERT_EQ(M().DeclareStream(uuid, a.get()), S_OK);
  ASSERT_EQ(M().DeclareStream(uuid, b.get()), S_OK);
  ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
  EXPECT_EQ(a->GetConnection(), nullptr);
  EXPECT_NE(b->GetConnection(), nullptr);
  EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
}

TEST_F(SavingTransactions, MovedLinksAndUpdatedStreamsAreReindexed)
{
  for (Manager::eContextType kind : {Manager::eSaving, Manager::eLocalSaving}) {
    const int set = kind == Manager::eSaving ? 13 : 14;
    SCOPED_TRACE(set);
    const KOSQvxResourceReference linkOld(VaultUrl(set, 1), 1, "KOSLnk"), linkNew(VaultUrl(set, 2), 2, "KOSLnk");
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> link(new KOSQvxCioUrlUsageSavingCtx(linkOld.GetVVSUrl(), 1, "KOSLnk"));
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> updated(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(set, 3), 1, "LT"));
    updated->SetUrlToUpdate(VaultUrl(set, 4), 1);
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> late(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(set, 5), 1, "KOSLnk"));
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(kind, uuid, nullptr), S_OK);
    ASSERT_EQ(M().DeclareStream(uuid, link.get()), S_OK);
    ASSERT_EQ(M().DeclareStream(uuid, updated.get()), S_OK);
    ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
    ASSERT_TRUE(kostest::WriteThroughConnection(*link, SavedBytes(set, 1, 0)));
    ASSERT_TRUE(kostest::WriteThroughConnection(*updated, SavedBytes(set, 3, 0)));
    const std::string log = ErrorLog();
    ASSERT_EQ(M().UpdatePreparedLnkUrl(uuid, VaultUrl(set, 1), 1, VaultUrl(set, 2), 2), S_OK);
    // Registered but not prepared yet.
    ASSERT_EQ(M().DeclareStream(uuid, late.get()), S_OK);
    EXPECT_EQ(M().UpdatePreparedLnkUrl(uuid, VaultUrl(set, 5), 1, VaultUrl(set, 6), 1), E_FAIL);
    EXPECT_EQ(Count(ErrorLog().substr(log.size()), "pContext pb"), 1);
    ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
    ASSERT_TRUE(kostest::WriteThroughConnection(*late, SavedBytes(set, 5, 0)));
    ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
    ASSERT_EQ(M().FlushToPersistentCache(uuid), S_OK);
    ASSERT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    EXPECT_EQ(link->GetSDRefToOpen(), linkNew);
    EXPECT_TRUE(InCache(linkNew));
    EXPECT_TRUE(InCache(linkOld)) << "under the reference its file was made for, too";
    EXPECT_TRUE(InCache(KOSQvxResourceReference(VaultUrl(set, 4), 1, "LT")));
    EXPECT_TRUE(InCache(KOSQvxResourceReference(VaultUrl(set, 3), 1, "LT")));
    // The re-indexed contexts read through a connection of their own.
    EXPECT_EQ(kostest::ReadThroughConnection(*link), SavedBytes(set, 1, 0));
    EXPECT_EQ(kostest::ReadThroughConnection(*updated), SavedBytes(set, 3, 0));
    if (kind == Manager::eSaving) {
      EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), set, 2), SavedBytes(set, 1, 0)) << "uploaded where it moved";
      EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), set, 4), SavedBytes(set, 3, 0));
    } else {
      EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), set, 2), "") << "a local save sends nothing";
    }
  }
}

TEST_F(SavingTransactions, CancellingGivesNotImplementedForKindTwoAndReopensKindFive)
{
  const SavingContexts sync = kostest::NewSavingContexts(15, 1, 2);
  KOSUuid uuid = Prepared(Manager::eSaving, sync, 15);
  ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
  EXPECT_EQ(M().CancelAsynchronousTransaction(uuid), E_NOTIMPL);
  EXPECT_EQ(StateOf(uuid), eTransExecuted);
  ASSERT_EQ(M().FlushToPersistentCache(uuid), S_OK);
  EXPECT_EQ(M().CancelAsynchronousTransaction(uuid), E_FAIL) << "only while executed";
  ASSERT_EQ(M().EndStreamMgtContext(uuid), S_OK);

  // Kind 5: the upload runs away from the caller; cancelled, the
  // transaction is back to prepared, its end finishes nothing, and it can be
  // executed again.
  const SavingContexts async = kostest::NewSavingContexts(16, 1, 3);
  uuid = Prepared(Manager::eAsyncSaving, async, 16, 1);
  auto* notifier = new EndNotifier;
  KOSIQvxAsyncResult* result = nullptr;
  ASSERT_EQ(M().CommunicateWithVault(uuid, notifier, &result), S_OK);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(StateOf(uuid), eTransExecuted);
  EXPECT_EQ(M().CancelAsynchronousTransaction(uuid), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransPrepared);
  ASSERT_EQ(KOSAsyncTasksServices_NG().WaitAllAsyncTasks(), S_OK);
  EXPECT_EQ(notifier->told, 0);
  EXPECT_EQ(result->IsCompleted(), E_FAIL);
  result->Release();
  EXPECT_EQ(StateOf(uuid), eTransPrepared);
  ASSERT_EQ(M().CommunicateWithVault(uuid, notifier, &result), S_OK);
  ASSERT_EQ(KOSAsyncTasksServices_NG().WaitAllAsyncTasks(), S_OK);
  // Its end committed and ended it.
  EXPECT_EQ(notifier->told, 1);
  EXPECT_EQ(notifier->success, S_OK);
  EXPECT_EQ(result->IsCompleted(), S_OK);
  eTransactionState state;
  long code;
  EXPECT_EQ(M().GetTransactionState(uuid, state, code), E_FAIL) << "ended";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), 16, i), SavedBytes(16, i, 1)) << i;
    EXPECT_TRUE(InCache(VaultRef(16, i))) << i;
  }
  result->Release();

  // A launch that fails aborts and ends the transaction before returning.
  KOSQvxAsyncVVSStandIn::SetLaunchFailure(E_OUTOFMEMORY);
  const SavingContexts refused = kostest::NewSavingContexts(16, 4, 4);
  uuid = Prepared(Manager::eAsyncSaving, refused, 16, 1);
  EXPECT_EQ(M().CommunicateWithVault(uuid, notifier, &result), E_OUTOFMEMORY);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->IsCompleted(), S_OK);
  EXPECT_EQ(M().GetTransactionState(uuid, state, code), E_FAIL) << "ended";
  EXPECT_FALSE(InCache(VaultRef(16, 4)));
  result->Release();
  notifier->Release();
}

TEST_F(SavingTransactions, FailedUploadRaisesAllUrlsAndStaysPrepared)
{
  const SavingContexts contexts = kostest::NewSavingContexts(17, 1, 3);
  const KOSUuid uuid = Prepared(Manager::eSaving, contexts, 17);
  KOSVVSFaultInjection::Set(VaultUrl(17, 2), {KOSVVSFaultInjection::Kind::Fail, 0x80070070});
  const std::size_t before = SaveIncidents().size();
  EXPECT_EQ(M().CommunicateWithVault(uuid), KOSMakeHR(0x80070070u));
  EXPECT_EQ(StateOf(uuid), eTransPrepared);
  const std::vector<std::string> incidents = SaveIncidents();
  ASSERT_EQ(incidents.size(), before + 1);
  EXPECT_NE(incidents.back().find("ALL_URLS_IN_TRANSACTION"), std::string::npos) << incidents.back();
  EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  EXPECT_FALSE(InCache(VaultRef(17, 1)));
}

// A stream whose cache file could not be made is prepared without connection:
// the exchange reports it and fails before anything is sent, in both forms.
TEST_F(SavingTransactions, StreamWithoutCacheFileFailsTheExchange)
{
  for (Manager::eContextType kind : {Manager::eSaving, Manager::eAsyncSaving}) {
    const int set = kind == Manager::eSaving ? 18 : 19;
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> good(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(set, 1), 1, "LT"));
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> bad(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(set, 2), 1, "LT"));
    {
      std::lock_guard lock(SeamEngine::Get().mutex);
      SeamEngine::Get().failCreate = bad->GetSDRefToOpen();
    }
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(kind, uuid, nullptr), S_OK);
    ASSERT_EQ(M().DeclareStream(uuid, good.get()), S_OK);
    ASSERT_EQ(M().DeclareStream(uuid, bad.get()), S_OK);
    EXPECT_TRUE(FAILED(M().PrepareInCache(uuid)));
    // Prepared all the same: a second preparation reaches state 1.
    ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
    ASSERT_EQ(bad->GetConnection(), nullptr);
    ASSERT_TRUE(kostest::WriteThroughConnection(*good, SavedBytes(set, 1, 0)));
    const std::uint64_t before = Transfers();
    const std::size_t incidents = SaveIncidents().size();
    if (kind == Manager::eSaving) {
      EXPECT_EQ(M().CommunicateWithVault(uuid), E_FAIL);
      EXPECT_EQ(StateOf(uuid), eTransPrepared);
      EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
      EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    } else {
      auto* notifier = new EndNotifier;
      KOSIQvxAsyncResult* result = nullptr;
      EXPECT_EQ(M().CommunicateWithVault(uuid, notifier, &result), E_FAIL);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->IsCompleted(), S_OK);
      EXPECT_EQ(result->IsSuccess(), E_FAIL);
      EXPECT_EQ(notifier->told, 1);
      eTransactionState state;
      long code;
      EXPECT_EQ(M().GetTransactionState(uuid, state, code), E_FAIL) << "aborted and ended";
      result->Release();
      notifier->Release();
    }
    EXPECT_EQ(Transfers(), before) << "nothing sent";
    EXPECT_EQ(SaveIncidents().size(), incidents + 1);
    EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), set, 1), "");
  }
}

// A commit that the cache refuses is the commit's answer, never the end of
// the process: the save stops there, the local save goes on.
TEST_F(SavingTransactions, RefusedCommitIsAnsweredAndTheProcessLives)
{
  // The refused step: the commit of a stream, or the first step of a
  // re-indexation (the commit under the reference its file was made for).
  const struct {
    Manager::eContextType kind;
    bool reindexed;
    int set;
  } cases[] = {{Manager::eSaving, false, 20}, {Manager::eLocalSaving, false, 21},
               {Manager::eSaving, true, 27}, {Manager::eLocalSaving, true, 28}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    SavingContexts contexts;
    for (int i = 1; i <= 3; ++i)
      contexts.emplace_back(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(c.set, i), 1, "LT"));
    const KOSQvxResourceReference refused = contexts[1]->GetSDRefToOpen();
    if (c.reindexed) contexts[1]->SetUrlToUpdate(VaultUrl(c.set, 9), 1);
    {
      std::lock_guard lock(SeamEngine::Get().mutex);
      SeamEngine::Get().failCommit = refused;
    }
    const KOSUuid uuid = Prepared(c.kind, contexts, c.set);
    ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
    const std::size_t incidents = SaveIncidents().size();
    EXPECT_EQ(M().FlushToPersistentCache(uuid), KOSMakeHR(0x80070005u));
    EXPECT_EQ(StateOf(uuid), eTransCommitted);
    EXPECT_EQ(SaveIncidents().size(), incidents + 1);
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    EXPECT_FALSE(InCache(contexts[1]->GetSDRefToOpen()));
    EXPECT_FALSE(InCache(refused));
    // The save stops at the refused stream (streams commit in reference
    // order); the local save commits the others.
    for (int i : {0, 2}) {
      const KOSQvxResourceReference& ref = contexts[i]->GetSDRefToOpen();
      const bool before = KOSQvxResourceReferenceManager::Get().Compare(&ref, &refused) < 0;
      EXPECT_EQ(InCache(ref), c.kind == Manager::eLocalSaving || before) << i;
    }
  }
}

// Notifications: bit 64 ends each context's cached connection, at commit and
// at abort alike; a local save whose re-indexed stream cannot be opened again
// gets the error form alone; a failed flush at a local abort is answered.
TEST_F(SavingTransactions, NotificationsOfCommitsAndAborts)
{
  const int all = 1 | 2 | 4 | 8 | 16 | 32 | 64;
  using N = KOSIQvxCioNotifier;
  // Abort of a prepared save: 64 for each connected context, never 32.
  {
    auto* notifier = new RecordingNotifier(N::CachedConnectionClosed | N::SentToDestination, 0x3F);
    const SavingContexts contexts = kostest::NewSavingContexts(22, 1, 2);
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eSaving, uuid, nullptr), S_OK);
    ASSERT_EQ(M().AttachTransactionNotifier(uuid, notifier), S_OK);
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK) << "in state 0";
    EXPECT_TRUE(notifier->events.empty());
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    notifier->events.clear();
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eSaving, uuid, nullptr), S_OK);
    ASSERT_EQ(M().AttachTransactionNotifier(uuid, notifier), S_OK);
    for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
    ASSERT_EQ(M().PrepareInCache(uuid), S_OK);
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
    EXPECT_EQ(notifier->events, (std::vector<std::string>{"T2", "S64", "S64", "T16"}));
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), E_FAIL) << "once";
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    EXPECT_FALSE(InCache(VaultRef(22, 1)));
    notifier->Release();
  }
  // A committed save: 64 per stream, then the commitment; no abort after it.
  {
    auto* notifier = new RecordingNotifier(N::CachedConnectionClosed, N::TransCommitment);
    const SavingContexts contexts = kostest::NewSavingContexts(22, 3, 4);
    const KOSUuid uuid = Prepared(Manager::eSaving, contexts, 22);
    ASSERT_EQ(M().AttachTransactionNotifier(uuid, notifier), S_OK);
    ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
    ASSERT_EQ(M().FlushToPersistentCache(uuid), S_OK);
    EXPECT_EQ(notifier->events, (std::vector<std::string>{"S64", "S64", "T8"}));
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), E_FAIL);
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    notifier->Release();
  }
  // A local save whose re-indexed stream's file went away: the error form alone.
  {
    auto* notifier = new RecordingNotifier(all, 0);
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> moved(new KOSQvxCioUrlUsageSavingCtx(VaultUrl(23, 1), 1, "LT"));
    moved->SetUrlToUpdate(VaultUrl(23, 2), 1);
    const KOSUuid uuid = Prepared(Manager::eLocalSaving, {moved}, 23);
    ASSERT_EQ(M().AttachTransactionNotifier(uuid, notifier), S_OK);
    ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
    {
      std::lock_guard lock(SeamEngine::Get().mutex);
      SeamEngine::Get().removeReindexed = true;
    }
    EXPECT_EQ(M().FlushToPersistentCache(uuid), S_OK) << "the commit goes on";
    int errors = 0, successes = 0;
    for (const std::string& e : notifier->events) {
      errors += e.rfind("E64:", 0) == 0;
      successes += e == "S64";
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
    notifier->Release();
  }
  // A local abort whose flush fails answers the failure; nothing ends.
  {
    const SavingContexts contexts = kostest::NewSavingContexts(24, 1, 1);
    const KOSUuid uuid = Prepared(Manager::eLocalSaving, contexts, 24);
    {
      std::lock_guard lock(SeamEngine::Get().mutex);
      SeamEngine::Get().failFlush = true;
    }
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), E_FAIL);
    EXPECT_EQ(StateOf(uuid), eTransAborted);
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK) << "nothing more to do";
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  }
}

TEST_F(SavingTransactions, LocalSaveCommitsUnderTheLocalSaveIdsAndSendsNothing)
{
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  KOSUuid ls = KOSUuid::Null();
  {
    KOSQvxPowerIOAutoTransaction guard(1);
    ASSERT_GE(logic.GetLSId(ls), 0);
  }
  ASSERT_EQ(logic.AddLSId(ls), 0);
  const SavingContexts contexts = kostest::NewSavingContexts(25, 1, 3);
  const std::uint64_t before = Transfers();
  ASSERT_EQ(kostest::SaveInOrder(Manager::eLocalSaving, contexts,
                                 [](std::size_t i) { return SavedBytes(25, static_cast<int>(i) + 1, 0); }),
            S_OK);
  EXPECT_EQ(Transfers(), before) << "nothing sent";
  for (int i = 1; i <= 3; ++i) {
    const std::unique_ptr<KOSPlxArray<KOSUuid>> ids = CommittedUnder(VaultRef(25, i));
    ASSERT_TRUE(ids) << i;
    EXPECT_NE(ids->Locate(ls), 0) << i;
    EXPECT_EQ(kostest::ReadThroughConnection(*contexts[i - 1]), SavedBytes(25, i, 0));
  }
  // A save outside local save commits without lock ids.
  const SavingContexts saved = kostest::NewSavingContexts(25, 4, 4);
  ASSERT_EQ(kostest::SaveInOrder(Manager::eSaving, saved, [](std::size_t) { return SavedBytes(25, 4, 0); }), S_OK);
  const std::unique_ptr<KOSPlxArray<KOSUuid>> none = CommittedUnder(VaultRef(25, 4));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Size(), 0);
  // Steps of a local save outside their states: nothing done, success.
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLocalSaving, uuid, nullptr), S_OK);
  EXPECT_EQ(M().FlushToPersistentCache(uuid), S_OK);
  EXPECT_EQ(StateOf(uuid), eTransCreated);
  EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(logic.DetachLSId(ls), 0);
}

// The current local-save image: a directory and a transaction name.
class JournalImage : public QvxSessionImageAdapter {
 public:
  JournalImage(std::string iPath, std::string iName) : _path(std::move(iPath)), _name(std::move(iName)) {}
  HRESULT GetImagePath(KOSUnicodeString& oPath) override
  {
    oPath = KOSUnicodeString(_path.c_str());
    return S_OK;
  }
  KOSUnicodeString GetTransactionName() override { return KOSUnicodeString(_name.c_str()); }

 private:
  std::string _path, _name;
};

using FileBytes = std::map<std::string, std::string>;

std::vector<std::string> Lines(const std::string& iPath)
{
  std::ifstream in(iPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The switch is read once per process: the journal runs in a child.
TEST_F(SavingTransactions, LocalSaveJournalNamesEachCommittedCacheFile)
{
  const std::string image = Root() + "/image";
  ::mkdir(image.c_str(), 0700);
  EXPECT_EXIT(
      {
        KOSPutEnv("QVX_LOG_LOCAL_SAVE_STREAMS=1");
        KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
        coordinator->SetReasonForTest(KOSQvxBaseSessionCoordinator::Reason_Active);
        int failures = 0;
        const auto check = [&](bool iOk, const char* iWhat) {
          if (!iOk) {
            std::fprintf(stderr, "%s\n", iWhat);
            ++failures;
          }
        };
        // Never prepared: S_OK and no journal.
        coordinator->SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var(new JournalImage(image, "Empty")));
        KOSUuid uuid;
        M().NewStreamMgtContext(Manager::eLocalSaving, uuid, nullptr);
        check(M().FlushToPersistentCache(uuid) == S_OK, "empty commit");
        M().EndStreamMgtContext(uuid);
        check(::access((image + "/LS_Empty.txt").c_str(), F_OK) != 0, "no journal");
        // Two streams: two lines, each naming the file that holds its bytes.
        coordinator->SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var(new JournalImage(image, "T2")));
        const SavingContexts contexts = kostest::NewSavingContexts(26, 1, 2);
        check(kostest::SaveInOrder(Manager::eLocalSaving, contexts,
                                   [](std::size_t i) { return SavedBytes(26, static_cast<int>(i) + 1, 0); }) == S_OK,
              "save");
        // Lines come in the transaction's order of references.
        FileBytes expected;
        for (std::size_t i = 0; i < contexts.size(); ++i)
          expected[CacheFile(contexts[i]->GetConnection()->GetUrl())] = SavedBytes(26, static_cast<int>(i) + 1, 0);
        const std::vector<std::string> lines = Lines(image + "/LS_T2.txt");
        check(lines.size() == 2 && expected.size() == 2, "two lines");
        for (const std::string& line : lines) {
          std::ifstream file(line);
          std::stringstream bytes;
          bytes << file.rdbuf();
          check(expected.count(line) == 1, "a cache file of the save");
          check(expected.count(line) == 1 && bytes.str() == expected[line], line.c_str());
        }
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
