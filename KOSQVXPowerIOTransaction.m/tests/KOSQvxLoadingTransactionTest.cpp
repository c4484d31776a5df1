// Loading transactions through the transactions manager on the concurrent
// engine and a directory vault: the steps' state guards, the manager's
// answers, loads and their second run, vault sites read directly, the lock
// kind under local save, cancelled checkouts, digests, failed downloads.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include <openssl/evp.h>

#include "KOSIQvxCuteIOMonitor.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSIQvxIncidentCollector.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSTestLoading.h"
#include "KOSTestSeamEngine.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionImageDescriptor.h"
#include "KOSEnv.h"
#include "KOSSysLog.h"
#include "KOSVVSFaultInjection.h"

namespace {

using kostest::CommittedUnder;
using kostest::Flushes;
using kostest::SeamEngine;
using Manager = KOSQvxCuteIOTransactionsManager;
using kostest::Contexts;
using kostest::NewContexts;
using kostest::VaultRef;

// KOS_TEST_ROOT must be set in the environment before the tests start: the string is built
// straight from getenv's result, and a null pointer is not a valid argument for it. The vault
// directories, the cache path and the journal image all hang below this directory.
std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string VaultRoot() { return Root() + "/vault"; }

// Google Test runs SetUp once, before the first test. What it installs is process-wide and shared
// by the tests below, so each test uses stream numbers of its own set to keep clear of what
// earlier tests left in the cache.
class LoadingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    // A concurrent choice gets a SeamEngine, whose fields let a test make one commit or one lookup
    // fail. Any other choice gets null, so these tests run on no other engine.
    KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
        [](const KOSQvxPowerIOCachingBusinessLogic::EngineChoice& iChoice) -> KOSIQvxPowerIOCache* {
          return iChoice.concurrent ? new SeamEngine(iChoice.cachePath, iChoice.siteId) : nullptr;
        });
    KOSQvxAssertsFlipFlop::SetNoAsserts();  // reports go to the error log
    KOSUnicodeString cache((Root() + "/cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    ASSERT_GE(kostest::RegisterDirectoryVault(VaultRoot()), 0);
    // LOCAL and NEAR both have LocalAccess and differ just in FVS.DisableCaching. That one
    // difference lets the local-access test show which of the two properties keeps streams out of
    // the cache.
    ASSERT_GE(kostest::RegisterDirectoryVault(Root() + "/local", "LOCAL",
                                              {{"LocalAccess", "1"}, {"FVS.DisableCaching", "1"}}),
              0);
    ASSERT_GE(kostest::RegisterDirectoryVault(Root() + "/near", "NEAR", {{"LocalAccess", "1"}}), 0);
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new LoadingEnvironment);

// Reads the whole log again on each call. The log keeps growing during the process, so callers
// compare a count or length taken before a step with one taken after it. A log that cannot be
// opened reads as empty text.
std::string ErrorLog()
{
  std::ifstream in(KOSSysErrorLogPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The messages looked for here do not overlap themselves.
int Count(const std::string& iText, const std::string& iWhat)
{
  int n = 0;
  for (std::size_t at = iText.find(iWhat); at != std::string::npos; at = iText.find(iWhat, at + 1)) ++n;
  return n;
}

// Returns the 16 raw digest bytes, not hexadecimal text. The digest test relies on this when it
// copies them into a KOSMD5.
std::string Md5(const std::string& iBytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// Both ends are included, and a last number below the first gives an empty vector. Refs(6, 1, 4)
// holds streams 1 to 4 at indexes 0 to 3, which is why the tests pair contexts[i - 1] with stream
// i.
std::vector<KOSQvxResourceReference> Refs(int iSet, int iFirst, int iLast, const char* iSite = "VAULT")
{
  std::vector<KOSQvxResourceReference> refs;
  for (int i = iFirst; i <= iLast; ++i) refs.push_back(VaultRef(iSet, i, iSite));
  return refs;
}

// Whether the cache finds the stream (in a transaction of its own).
bool InCache(const KOSQvxResourceReference& iRef)
{
  // Declared first so that the transaction covers the lookup and ends when the function returns.
  KOSQvxPowerIOAutoTransaction guard(1);
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  // Zero alone counts as found, so a failed lookup reads the same as a missing stream. The URL and
  // the under-transfer flag are outputs the call needs, and are dropped here.
  return KOSQvxPowerIOCachingBusinessLogic::Get().FindInCache(iRef, url, underTransfer) == 0;
}

// Tests use differences of this count, not its value, because earlier tests in the same process
// may already have moved it.
std::uint64_t Downloads() { return KOSVVSFaultInjection::GetTransferCount(); }

class LoadingTransactions : public ::testing::Test {
 protected:
  // The fault table and the engine outlive a test, so a failure left switched on would strike the
  // next one. The engine's fields are written under its mutex. Its failing references stay set:
  // putting the codes back to S_OK is what switches a failure off.
  void TearDown() override
  {
    KOSVVSFaultInjection::Clear();
    std::lock_guard lock(SeamEngine::Get().mutex);
    SeamEngine::Get().failure = S_OK;
    SeamEngine::Get().lookupFailure = S_OK;
  }
  Manager& M() { return Manager::GetInstance(); }
  // Both outputs start at values the caller does not expect, eTransClosed and E_FAIL, so a call
  // that answers S_OK without filling them in still fails the test.
  eTransactionState StateOf(const KOSUuid& iUuid)
  {
    eTransactionState state = eTransClosed;
    long result = E_FAIL;
    EXPECT_EQ(M().GetTransactionState(iUuid, state, result), S_OK);
    EXPECT_EQ(result, S_OK);
    return state;
  }
};

// Each step in each state: its answer, the state after it, and whether it
// reported the inconsistent state.
TEST_F(LoadingTransactions, StepsGuardTheirStates)
{
  // Stream 1 is declared in each transaction below. Stream 2 is kept for the Register step.
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 1, 1, 2));
  enum Step { Register, Prepare, Execute, Commit, Abort };
  // Each row is read as: from this state, this step gives this answer, leaves this state and
  // reports or not. For example, a commit of a prepared transaction, whose exchange has not run,
  // gets E_FAIL, stays prepared and adds one report. The refused steps leave the state alone. An
  // abort succeeds silently from the created, prepared, executed and committed states, but a
  // second abort is refused like any other misplaced step.
  struct Case {
    eTransactionState from;
    Step step;
    HRESULT result;
    eTransactionState to;
    bool asserted;
  } cases[] = {
      {eTransCreated, Execute, E_FAIL, eTransCreated, true},   {eTransCreated, Commit, E_FAIL, eTransCreated, true},
      {eTransCreated, Abort, S_OK, eTransAborted, false},      {eTransPrepared, Register, E_FAIL, eTransPrepared, true},
      {eTransPrepared, Prepare, E_FAIL, eTransPrepared, true}, {eTransPrepared, Commit, E_FAIL, eTransPrepared, true},
      {eTransPrepared, Abort, S_OK, eTransAborted, false},     {eTransExecuted, Execute, E_FAIL, eTransExecuted, true},
      {eTransExecuted, Register, E_FAIL, eTransExecuted, true}, {eTransExecuted, Abort, S_OK, eTransAborted, false},
      {eTransCommitted, Commit, E_FAIL, eTransCommitted, true},
      {eTransCommitted, Abort, S_OK, eTransAborted, false},    {eTransAborted, Abort, E_FAIL, eTransAborted, true},
      {eTransAborted, Prepare, E_FAIL, eTransAborted, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr), S_OK);
    const Contexts contexts = NewContexts({VaultRef(1, 1)});
    ASSERT_EQ(M().DeclareStream(uuid, contexts[0].get()), S_OK);
    // The starting state is reached by real steps, and the comparisons need the state values to
    // rise in step order. A row from eTransCommitted runs preparation, exchange and flush, while
    // one from eTransPrepared runs the preparation alone. eTransAborted is excluded by name, so
    // its transaction is aborted right after the declaration.
    if (c.from >= eTransPrepared && c.from != eTransAborted) ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(uuid)));
    if (c.from >= eTransExecuted && c.from != eTransAborted) ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
    if (c.from == eTransCommitted) ASSERT_EQ(M().FlushToPersistentCache(uuid), S_OK);
    if (c.from == eTransAborted) ASSERT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
    ASSERT_EQ(StateOf(uuid), c.from);
    // A context that no transaction knows yet, so a refused Register can be put down to the state
    // and not to a stream declared twice.
    const Contexts more = NewContexts({VaultRef(1, 2)});
    // Taken after the steps that set up the state, so the difference holds just what the tested
    // step reported.
    const int before = Count(ErrorLog(), "Stream transaction in inconsistent state");
    HRESULT hr = S_OK;
    switch (c.step) {
      case Register: hr = M().DeclareStream(uuid, more[0].get()); break;
      case Prepare: hr = M().PrepareInCache(uuid); break;
      case Execute: hr = M().CommunicateWithVault(uuid); break;
      case Commit: hr = M().FlushToPersistentCache(uuid); break;
      case Abort: hr = M().AbortStreamMgtContext(uuid); break;
    }
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(StateOf(uuid), c.to);
    EXPECT_EQ(Count(ErrorLog(), "Stream transaction in inconsistent state") - before, c.asserted ? 1 : 0);
    // Ending is accepted from each state the rows finish in, including those where the tested step
    // was refused.
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  }

  // An empty transaction goes all the way, and its commit flushes nothing.
  KOSUuid empty;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, empty, nullptr), S_OK);
  // The length of the whole log is compared, not the count of one message, so any report at all
  // from the empty transaction would show.
  const int logLength = static_cast<int>(ErrorLog().size());
  const int flushes = Flushes();
  EXPECT_EQ(M().PrepareInCache(empty), S_OK);
  EXPECT_EQ(StateOf(empty), eTransPrepared);
  EXPECT_EQ(M().CommunicateWithVault(empty), S_OK);
  EXPECT_EQ(StateOf(empty), eTransExecuted);
  EXPECT_EQ(M().FlushToPersistentCache(empty), S_OK);
  EXPECT_EQ(StateOf(empty), eTransCommitted);
  EXPECT_EQ(static_cast<int>(ErrorLog().size()), logLength);
  EXPECT_EQ(Flushes(), flushes);
  EXPECT_EQ(M().EndStreamMgtContext(empty), S_OK);
}

// A monitor that counts what the manager tells it.
class CountingMonitor : public KOSIQvxCuteIOMonitor {
 public:
  // Records the operation's text followed by the incoming value, so an "Open" commit with the
  // value 0 becomes "Open0". The value is left as it came.
  void OnCommit(const KOSUuid&, const KOSUnicodeString& iOperation, int& ioValue) override
  {
    commits.push_back(iOperation.ConvertToUTF8() + std::to_string(ioValue));
  }
  void OnTransactionCreated() override { ++created; }
  void OnCacheAccess(const KOSUnicodeString&, const KOSUnicodeString&, const KOSUnicodeString&,
                     const KOSUnicodeString&, const KOSUnicodeString&) override
  {
  }
  void OnTransactionEnding() override { ++ending; }
  int created = 0, ending = 0;
  std::vector<std::string> commits;
};

TEST_F(LoadingTransactions, ManagerAnswersByUuid)
{
  // Names count the process's transactions: a child's first one is number 1.
  EXPECT_EXIT(
      {
        KOSUuid uuid;
        M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr);
        const std::string name =
            KOSQvxCuteIOTransactionAccess::Name(*KOSQvxCuteIOTransactionsManagerAccess::Find(uuid)).ConvertToUTF8();
        std::fprintf(stderr, "%s\n", name.c_str());
        std::_Exit(name == "Trans_Loading_1.txt" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 2, 1, 3));
  // The raw pointer is used to read the counters all through the test and is given back with
  // Release on the last line, after the manager has been told to drop the monitor.
  auto* monitor = new CountingMonitor;
  ASSERT_EQ(M().SetMonitor(monitor), S_OK);

  KOSUuid first, second;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, first, nullptr), S_OK);
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, second, nullptr), S_OK);
  const std::string name1 =
      KOSQvxCuteIOTransactionAccess::Name(*KOSQvxCuteIOTransactionsManagerAccess::Find(first)).ConvertToUTF8();
  const std::string name2 =
      KOSQvxCuteIOTransactionAccess::Name(*KOSQvxCuteIOTransactionsManagerAccess::Find(second)).ConvertToUTF8();
  ASSERT_EQ(name1.rfind("Trans_Loading_", 0), 0u) << name1;
  // "Trans_Loading_" is 14 characters long, and stoi stops at the dot. If the first name is
  // "Trans_Loading_7.txt", 7 is read and the second must be "Trans_Loading_8.txt". The number is
  // taken from the first name because the count depends on the tests that ran before.
  EXPECT_EQ(name2, "Trans_Loading_" + std::to_string(std::stoi(name1.substr(14)) + 1) + ".txt");
  EXPECT_EQ(monitor->created, 2);

  // An unknown kind: nothing made, the UUID kept, the monitor told.
  KOSUuid untouched = KOSUuid::Null();
  EXPECT_EQ(M().NewStreamMgtContext(static_cast<Manager::eContextType>(6), untouched, nullptr), E_FAIL);
  EXPECT_TRUE(untouched.IsNull());
  EXPECT_EQ(monitor->created, 3);

  // Cancelled streams: 1 before the exchange, then the list, kept after the
  // end until forgotten.
  const Contexts contexts = NewContexts({VaultRef(2, 1), VaultRef(2, 2), VaultRef(2, 3)});
  for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(first, c.get()), S_OK);
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  // A placeholder that makes changes to the list visible: the two S_FALSE answers must leave it in
  // place, and the later S_OK answer must replace it.
  list.Append(contexts[0].get());
  EXPECT_EQ(M().GetCanceledStreams(first, list, false), S_FALSE);
  ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(first)));
  EXPECT_EQ(M().GetCanceledStreams(first, list, false), S_FALSE);
  EXPECT_EQ(list.Size(), 1) << "untouched";
  // The cancellation is tied to this transaction's UUID, and it has to be set before the exchange,
  // which is the step that meets it.
  KOSVVSFaultInjection::Set(kostest::VaultUrl(2, 2), {KOSVVSFaultInjection::Kind::Cancel, 0, first});
  ASSERT_EQ(M().CommunicateWithVault(first), S_OK);
  EXPECT_EQ(M().GetCanceledStreams(first, list, false), S_OK);
  // One stream was cancelled. A list that was added to instead of replaced would hold two entries
  // here.
  EXPECT_EQ(list.Size(), 1);
  ASSERT_EQ(M().FlushToPersistentCache(first), S_OK);
  EXPECT_EQ(monitor->ending, 1);
  EXPECT_EQ(monitor->commits, std::vector<std::string>{"Open0"});
  ASSERT_EQ(M().EndStreamMgtContext(first), S_OK);
  list = {};
  // The last argument tells the manager to forget the record after answering. The earlier calls
  // passed false and left it in place, so this one still finds it although the transaction has
  // ended, and the next call gets E_FAIL.
  EXPECT_EQ(M().GetCanceledStreams(first, list, true), S_OK);
  ASSERT_EQ(list.Size(), 1);
  // The list counts from 1 and the vector from 0: entry 1 is contexts[1], the context of stream 2,
  // which is the one that was cancelled.
  EXPECT_EQ(list.Get(1), contexts[1].get());
  EXPECT_EQ(M().GetCanceledStreams(first, list, false), E_FAIL) << "forgotten";

  // Steps of an ended or unknown transaction.
  for (const KOSUuid& gone : {first, KOSUuid()}) {
    eTransactionState state = eTransCreated;
    long result = S_OK;
    unsigned int size = 0;
    EXPECT_EQ(M().DeclareStream(gone, contexts[0].get()), E_FAIL);
    EXPECT_EQ(M().PrepareInCache(gone), E_FAIL);
    EXPECT_EQ(M().CommunicateWithVault(gone), E_FAIL);
    EXPECT_EQ(M().FlushToPersistentCache(gone), E_FAIL);
    EXPECT_EQ(M().AbortStreamMgtContext(gone), E_FAIL);
    EXPECT_EQ(M().EndStreamMgtContext(gone), E_FAIL);
    EXPECT_EQ(M().GetTransactionState(gone, state, result), E_FAIL);
    EXPECT_EQ(M().GetSizeOfStreamsToTransfer(gone, size), E_FAIL);
    EXPECT_EQ(M().CancelAsynchronousTransaction(gone), E_FAIL);
    EXPECT_EQ(M().AttachTransactionNotifier(gone, nullptr), E_FAIL);
    // For the ended transaction this holds because its record was forgotten above. With the record
    // still there, the call would answer S_OK even after the end.
    EXPECT_EQ(M().GetCanceledStreams(gone, list, false), E_FAIL);
  }
  // The count stood at 1 after the first transaction's commit, so four more notices have come
  // since then, through its end and the two rounds of the loop.
  EXPECT_EQ(monitor->ending, 5) << "told even for unknown ones";

  // The monitor decides whether the cache tool's debug monitor is active.
  EXPECT_FALSE(KOSQvxCacheServices::IsCacheToolDebugMonitorActive());
  EXPECT_EQ(M().EndStreamMgtContext(second), S_OK);
  // E_FAIL here does not mean that the old monitor stays: afterwards GetMonitor finds none. Its
  // output starts at the monitor's address so that a call that failed without clearing the pointer
  // would be noticed.
  EXPECT_EQ(M().SetMonitor(nullptr), E_FAIL);
  KOSIQvxCuteIOMonitor* none = monitor;
  EXPECT_EQ(M().GetMonitor(none), E_FAIL);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(KOSQvxCacheServices::IsCacheToolDebugMonitorActive());
  monitor->Release();
}

// Adds a class declaration of its own and no behaviour. A plain CountingMonitor does not count as
// a debug monitor in the test above, so the different answer comes from the class itself.
class KOSNuxDebugToolCacheMonitor : public CountingMonitor {
  KOS_DECLARE_CLASS
};
KOS_DEFINE_CLASS(KOSNuxDebugToolCacheMonitor, KOSBaseUnknown, nullptr, nullptr)
class KOSQvxTSTMonitor : public CountingMonitor {
  KOS_DECLARE_CLASS
};
KOS_DEFINE_CLASS(KOSQvxTSTMonitor, KOSBaseUnknown, nullptr, nullptr)

TEST_F(LoadingTransactions, DebugToolMonitorIsSeen)
{
  for (CountingMonitor* monitor : std::initializer_list<CountingMonitor*>{new KOSNuxDebugToolCacheMonitor,
                                                                         new KOSQvxTSTMonitor}) {
    ASSERT_EQ(M().SetMonitor(monitor), S_OK);
    EXPECT_TRUE(KOSQvxCacheServices::IsCacheToolDebugMonitorActive());
    // The manager lets go of the monitor before the test releases its own pointer. This also puts
    // the answer back to false, so the second class starts from the same point as the first.
    M().DestroyMonitor();
    EXPECT_FALSE(KOSQvxCacheServices::IsCacheToolDebugMonitorActive());
    monitor->Release();
  }
}

// Checks by download count and by content. The count alone would miss wrong bytes, and the content
// alone would not tell the cache from the vault.
TEST_F(LoadingTransactions, ThousandStreamsLoadThenComeFromTheCache)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 3, 1, 1000));
  const Contexts contexts = NewContexts(Refs(3, 1, 1000));
  const std::uint64_t before = Downloads();
  ASSERT_EQ(kostest::LoadInOrder(contexts), S_OK);
  EXPECT_EQ(Downloads() - before, 1000u);
  // Mismatches are counted and checked once, so a broad failure gives one message instead of up to
  // a thousand.
  int wrong = 0;
  for (int i = 1; i <= 1000; ++i)
    if (Md5(kostest::ReadThroughConnection(*contexts[i - 1])) != Md5(kostest::VaultBytes(3, i))) ++wrong;
  EXPECT_EQ(wrong, 0);

  // New contexts carry nothing over from the first load, so what saves the downloads has to be the
  // cache.
  const Contexts again = NewContexts(Refs(3, 1, 1000));
  ASSERT_EQ(kostest::LoadInOrder(again), S_OK);
  // Still measured from before the first load: 1000 + 0 = 1000. Had the second load gone to the
  // vault for each stream, this would be 2000.
  EXPECT_EQ(Downloads() - before, 1000u) << "the second load downloads nothing";
  wrong = 0;
  for (int i = 1; i <= 1000; ++i)
    if (kostest::ReadThroughConnection(*again[i - 1]) != kostest::VaultBytes(3, i)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

TEST_F(LoadingTransactions, SiteWithLocalAccessIsReadStraightFromTheVault)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(Root() + "/local", 4, 1, 2));
  const Contexts contexts = NewContexts(Refs(4, 1, 2, "LOCAL"));
  const std::uint64_t before = Downloads();
  ASSERT_EQ(kostest::LoadInOrder(contexts), S_OK);
  // The count does not move at all, yet the reads below give the full bytes. The streams are
  // neither transferred nor found in the cache afterwards.
  EXPECT_EQ(Downloads(), before);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(kostest::ReadThroughConnection(*contexts[i - 1]), kostest::VaultBytes(4, i));
    EXPECT_TRUE(static_cast<KOSQvxCioUrlUsageLoadingCtx&>(*contexts[i - 1]).IsCachingDisable());
    EXPECT_FALSE(InCache(VaultRef(4, i, "LOCAL")));
  }
  // Without the switch that disables caching, such a site's streams go in.
  ASSERT_TRUE(kostest::WriteVaultStreams(Root() + "/near", 4, 3, 3));
  const Contexts cached = NewContexts(Refs(4, 3, 3, "NEAR"));
  ASSERT_EQ(kostest::LoadInOrder(cached), S_OK);
  EXPECT_FALSE(static_cast<KOSQvxCioUrlUsageLoadingCtx&>(*cached[0]).IsCachingDisable());
  EXPECT_EQ(kostest::ReadThroughConnection(*cached[0]), kostest::VaultBytes(4, 3));
  EXPECT_TRUE(InCache(VaultRef(4, 3, "NEAR")));
  // A URL that no site serves is refused.
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr), S_OK);
  const Contexts orphan = NewContexts({KOSQvxResourceReference(KOSVVSUrl("NOSITE", "k", "/x"), 1, "LT")});
  // NOSITE is none of the sites registered at set-up. The refusal concerns the stream alone: the
  // transaction still exists and is ended normally.
  EXPECT_EQ(M().DeclareStream(uuid, orphan[0].get()), E_FAIL);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
}

// Runs the same transaction twice, with local save off and then on. The lock kind goes 1, 1, 1 in
// the first pass and 1, 1, 0 in the second: it takes both an active local save and a context with
// local vault caching to change it.
TEST_F(LoadingTransactions, LocalSaveAndALocalVaultContextLockWithLocalSaveIds)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 5, 1, 4));
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  KOSUuid ls = KOSUuid::Null();
  {
    KOSQvxPowerIOAutoTransaction guard(1);
    ASSERT_GE(logic.GetLSId(ls), 0);
  }
  ASSERT_FALSE(ls.IsNull());
  // Registered with the shared logic object, so it has to be detached at the end or it would stay
  // in force for later tests. It is present in both passes, which shows that registering the id is
  // not enough for streams to be committed under it.
  ASSERT_EQ(logic.AddLSId(ls), 0);
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  ASSERT_NE(coordinator, nullptr);
  for (bool active : {false, true}) {
    coordinator->SetReasonForTest(active ? KOSQvxBaseSessionCoordinator::Reason_Active : KOSQvxBaseSessionCoordinator::Reason_Deactivated);
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr), S_OK);
    KOSQvxCuteIOTransaction& transaction = *KOSQvxCuteIOTransactionsManagerAccess::Find(uuid);
    EXPECT_EQ(KOSQvxCuteIOTransactionAccess::LockKind(transaction), 1);
    // The first pass loads streams 1 and 2, the second 3 and 4. With the same streams twice, the
    // second pass would find them already committed by the first, under other ids.
    const int first = active ? 3 : 1;  // streams not in the cache yet
    const Contexts contexts = NewContexts(Refs(5, first, first + 1));
    ASSERT_EQ(M().DeclareStream(uuid, contexts[0].get()), S_OK);
    EXPECT_EQ(KOSQvxCuteIOTransactionAccess::LockKind(transaction), 1);
    // Set on the second context alone and before its declaration, because the declaration is what
    // may change the lock kind. The first context keeps its default, which leaves the kind at 1
    // even under an active local save.
    static_cast<KOSQvxCioUrlUsageLoadingCtx&>(*contexts[1]).EnableLocalVaultCaching(true);
    ASSERT_EQ(M().DeclareStream(uuid, contexts[1].get()), S_OK);
    EXPECT_EQ(KOSQvxCuteIOTransactionAccess::LockKind(transaction), active ? 0 : 1) << active;
    // Every stream of the transaction is committed under the local-save ids.
    ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(uuid)));
    ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
    ASSERT_EQ(M().FlushToPersistentCache(uuid), S_OK);
    for (int i = first; i <= first + 1; ++i) {
      const std::unique_ptr<KOSPlxArray<KOSUuid>> ids = CommittedUnder(VaultRef(5, i));
      ASSERT_TRUE(ids) << i;
      // A nonzero position means that the id is in the list. In the active pass it must be there
      // for both streams, also for the one declared while the lock kind was still 1. In the other
      // pass it must be absent for both.
      EXPECT_EQ(ids->Locate(ls) != 0, active) << i;
    }
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  }
  // The coordinator is shared by the process and was left active by the second pass. Deleting it
  // keeps later tests from running under local save.
  QvxSessionCoordinatorInstance::DeleteCoordinator();
  EXPECT_EQ(logic.DetachLSId(ls), 0);
}

TEST_F(LoadingTransactions, CancelledCheckoutsAreSettledListedAndNeverCommitted)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 6, 1, 4));
  const Contexts contexts = NewContexts(Refs(6, 1, 4));
  const int qvxBefore = Count(ErrorLog(), "Canceled stream registered with and without fallback");
  KOSUuid uuid;
  const HRESULT hr = kostest::LoadInOrder(
      contexts,
      [](const KOSUuid& iUuid, int iStep) {
        // The hook acts at one step only. It needs the transaction's UUID, which does not exist
        // before the load has begun, because cancellations are recorded by transaction.
        if (iStep != 1) return;
        using K = KOSVVSFaultInjection::Kind;
        KOSVVSFaultInjection::Set(kostest::VaultUrl(6, 1), {K::Cancel, 0, iUuid});
        KOSVVSFaultInjection::Set(kostest::VaultUrl(6, 2), {K::CancelWithFallback, 0, iUuid});
        // Registered in both lists (the vault's own registration stands for the other one).
        KOSVVSFaultInjection::Set(kostest::VaultUrl(6, 3), {K::CancelWithFallback, 0, iUuid});
        // Stream 3 now stands in the list without fallback, and the fault set above puts it in the
        // one with fallback too. The expected status is plain Canceled, so the list without
        // fallback wins, and the clash is logged once.
        KOSQvxPowerIOCanceledOperations::RegisterCanceledCheckout(iUuid, {kostest::VaultUrl(6, 3)}, {});
      },
      &uuid);
  ASSERT_EQ(hr, S_OK);
  const KOSQvxCioUrlUsageCtx::TransactionStatus expected[] = {
      KOSQvxCioUrlUsageCtx::Canceled, KOSQvxCioUrlUsageCtx::CanceledWithFallback, KOSQvxCioUrlUsageCtx::Canceled,
      KOSQvxCioUrlUsageCtx::Transferred};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(contexts[i]->GetTransactionStatus(), expected[i]) << i;
  EXPECT_EQ(Count(ErrorLog(), "Canceled stream registered with and without fallback") - qvxBefore, 1);
  // A cancellation with fallback keeps a stream out of the cache just as a plain one does. Stream
  // 4, which was transferred, goes in although it shared the transaction.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(InCache(VaultRef(6, i))) << i;
  EXPECT_TRUE(InCache(VaultRef(6, 4)));
  EXPECT_EQ(kostest::ReadThroughConnection(*contexts[3]), kostest::VaultBytes(6, 4));
  EXPECT_EQ(kostest::ReadThroughConnection(*contexts[0]), "") << "no connection on a cancelled stream";

  KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
  // Asked with false so that the record survives for the query by contexts below. The entries come
  // in the order in which the streams were declared.
  ASSERT_EQ(M().GetCanceledStreams(uuid, canceled, false), S_OK);
  ASSERT_EQ(canceled.Size(), 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(canceled.Get(i), contexts[i - 1].get());
  // By contexts: the same list once per transaction.
  KOSPlxList<KOSQvxCioUrlUsageCtx> byContexts, asked;
  for (const auto& c : contexts) asked.Append(c.get());
  // The four contexts belong to one transaction, so its list of 3 is given once. Repeating it for
  // each context would give 12. The call also forgets the record, which the last check confirms.
  EXPECT_EQ(M().GetCanceledStreams(asked, byContexts, true), S_OK);
  EXPECT_EQ(byContexts.Size(), 3);
  KOSPlxArray<KOSVVSUrl> full, fallback;
  EXPECT_EQ(KOSQvxPowerIOCanceledOperations::GetCanceledCheckout(uuid, full, fallback), S_FALSE) << "forgotten";
}

TEST_F(LoadingTransactions, WrongDigestFailsTheExchangeAfterTheDownload)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 7, 1, 3));
  const Contexts contexts = NewContexts(Refs(7, 1, 3));
  for (int i = 1; i <= 3; ++i) {
    // Stream 2 is told to expect the digest of stream 99's bytes, a well-formed value that its own
    // content does not have. Streams 1 and 3 expect their true digests.
    const std::string digest = Md5(kostest::VaultBytes(7, i == 2 ? 99 : i));
    KOSMD5 md5;
    std::memcpy(md5.bytes, digest.data(), 16);
    contexts[i - 1]->SetExpectedMD5(md5);
  }
  const std::uint64_t before = Downloads();
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr), S_OK);
  for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
  ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(uuid)));
  EXPECT_EQ(M().CommunicateWithVault(uuid), E_FAIL);
  // All three were fetched, so the digest check neither stops the transfer at stream 2 nor takes
  // place before it.
  EXPECT_EQ(Downloads() - before, 3u) << "downloaded first";
  EXPECT_EQ(contexts[1]->GetTransactionStatus(), KOSQvxCioUrlUsageCtx::Transferred) << "settled first";
  // The failed exchange does not advance the state. The transaction is therefore still open to an
  // abort, which has to clear what was already downloaded.
  EXPECT_EQ(StateOf(uuid), eTransPrepared);
  EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  // Streams 1 and 3 had the right digests and are removed all the same: one wrong digest costs the
  // whole transaction.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(InCache(VaultRef(7, i))) << "the abort removed " << i;
}

TEST_F(LoadingTransactions, FailedDownloadLogsTwiceAndStaysPrepared)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 8, 1, 2));
  // Unlike the cancellations in other tests, this fault names no transaction, and it is set before
  // one exists.
  KOSVVSFaultInjection::Set(kostest::VaultUrl(8, 2), {KOSVVSFaultInjection::Kind::Fail, 0x80070070});
  const Contexts contexts = NewContexts(Refs(8, 1, 2));
  const std::string log = ErrorLog();
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr), S_OK);
  for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
  ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(uuid)));
  // Registers a cancellation for stream 1 ahead of an exchange that will fail because of stream 2.
  // It shows that a failing exchange also drops the record and does not leave it behind under the
  // UUID.
  KOSQvxPowerIOCanceledOperations::RegisterCanceledCheckout(uuid, {kostest::VaultUrl(8, 1)}, {});
  // The fault's own code comes back, not a general E_FAIL.
  EXPECT_EQ(M().CommunicateWithVault(uuid), KOSMakeHR(0x80070070u));
  EXPECT_EQ(StateOf(uuid), eTransPrepared);
  KOSPlxArray<KOSVVSUrl> full, fallback;
  EXPECT_EQ(KOSQvxPowerIOCanceledOperations::GetCanceledCheckout(uuid, full, fallback), S_FALSE) << "record kept";
  // Cuts off what the log held before the transaction. This needs a log that is only added to: if
  // it had become shorter, substr would throw.
  const std::string added = ErrorLog().substr(log.size());
  EXPECT_EQ(Count(added, "VVS: Virtual Vault could not transfer the Streams for this transaction"), 1) << added;
  EXPECT_EQ(Count(added, "VVS: Data could not have been opened from Vault."), 1) << added;
  EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
}

// A lookup failing for the second of four streams fails the preparation;
// the abort and end then leave nothing behind, in both loading kinds: a
// later load finds none of the four under transfer and caches all of them.
TEST_F(LoadingTransactions, LookupFailingMidPreparationIsTakenBackByTheAbort)
{
  // Each kind gets a set of its own. The first round ends with its four streams in the cache, so a
  // second round on the same set could not show that the abort left nothing there.
  const std::pair<Manager::eContextType, int> cases[] = {{Manager::eLoading, 10}, {Manager::eAsyncLoading, 11}};
  for (const auto& [kind, set] : cases) {
    ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), set, 1, 4));
    // The set number is copied by an explicit capture because C++17 does not let a lambda capture
    // a structured binding by its name. Calling it with E_FAIL arms the failure for stream 2 and
    // with S_OK disarms it.
    const auto failLookup = [set = set](HRESULT iFailure) {
      std::lock_guard lock(SeamEngine::Get().mutex);
      SeamEngine::Get().failingLookup = VaultRef(set, 2);
      SeamEngine::Get().lookupFailure = iFailure;
    };
    const Contexts contexts = NewContexts(Refs(set, 1, 4));
    KOSUuid uuid;
    ASSERT_EQ(M().NewStreamMgtContext(kind, uuid, nullptr), S_OK);
    for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
    failLookup(E_FAIL);
    EXPECT_TRUE(FAILED(M().PrepareInCache(uuid))) << kind;
    // Disarmed before the abort, so that neither the abort nor the lookups after it can meet the
    // injected failure. An injected miss in InCache would look like a stream that had been
    // removed.
    failLookup(S_OK);
    EXPECT_EQ(M().AbortStreamMgtContext(uuid), S_OK) << kind;
    EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK) << kind;
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(InCache(VaultRef(set, i))) << kind << " " << i;
    ASSERT_EQ(kostest::LoadInOrder(NewContexts(Refs(set, 1, 4))), S_OK) << kind;
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(InCache(VaultRef(set, i))) << kind << " " << i;
  }
}

// A stream whose commit fails is reported once and its failure answered;
// the other streams still go in.
TEST_F(LoadingTransactions, FailedCommitOfOneStreamIsAnsweredAndTheOthersGoIn)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 9, 1, 3));
  KOSIQvxIncidentCollector_var collector = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  // Counts the cells that carry one message id. The collector may hold cells from earlier tests,
  // so the count is compared with one taken before the load.
  const auto records = [&] {
    int n = 0;
    for (const auto& cell : collector->GetCells())
      if (std::strcmp(cell->GetError()->GetMsgId(), "CIO_LoadCommit_Points_Missing_Files") == 0) ++n;
    return n;
  };
  const int before = records();
  const HRESULT failure = KOSMakeHR(0x80070005u);
  {
    // The lock covers the two writes and is released before the transaction's steps run. Held
    // across them, it could block an engine that takes the same mutex.
    std::lock_guard lock(SeamEngine::Get().mutex);
    SeamEngine::Get().failing = VaultRef(9, 2);
    SeamEngine::Get().failure = failure;
  }
  const Contexts contexts = NewContexts(Refs(9, 1, 3));
  KOSUuid uuid;
  ASSERT_EQ(M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr), S_OK);
  for (const auto& c : contexts) ASSERT_EQ(M().DeclareStream(uuid, c.get()), S_OK);
  ASSERT_TRUE(SUCCEEDED(M().PrepareInCache(uuid)));
  ASSERT_EQ(M().CommunicateWithVault(uuid), S_OK);
  EXPECT_EQ(M().FlushToPersistentCache(uuid), failure);
  // The transaction counts as committed although the flush answered a failure. This differs from a
  // failed exchange, after which it stays prepared.
  EXPECT_EQ(StateOf(uuid), eTransCommitted);
  EXPECT_EQ(records() - before, 1);
  EXPECT_EQ(M().EndStreamMgtContext(uuid), S_OK);
  for (int i : {1, 3}) {
    EXPECT_TRUE(InCache(VaultRef(9, i))) << i;
    EXPECT_EQ(kostest::ReadThroughConnection(*contexts[i - 1]), kostest::VaultBytes(9, i)) << i;
  }
  EXPECT_FALSE(InCache(VaultRef(9, 2)));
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
  // The name is handed over exactly as given, slashes and dots included, so refusing a bad one is
  // left to the code that opens the file.
  KOSUnicodeString GetTransactionName() override { return KOSUnicodeString(_name.c_str()); }

 private:
  std::string _path, _name;
};

// The switch is read once per process: each case runs in a child.
TEST_F(LoadingTransactions, JournalFileIsOnePlainFileOfTheImage)
{
  const std::string image = Root() + "/image";
  // The children run this body again up to their case: nothing here may fail twice.
  ::mkdir(image.c_str(), 0700);
  // "a/b" would open "LS_a/b.txt" there: only the name's check refuses it.
  ::mkdir((image + "/LS_a").c_str(), 0700);
  ::symlink((Root() + "/elsewhere").c_str(), (image + "/LS_linked.txt").c_str());
  // The file is "LS_" + name + ".txt" in the image, so "T1" gives LS_T1.txt and "linked" meets the
  // symbolic link made above. "x..y" shows that two dots are refused inside a longer name too. The
  // backslash is refused although it is an ordinary character in a POSIX file name.
  const struct {
    const char* name;
    bool opens;
  } cases[] = {{"T1", true}, {"a/b", false}, {"a\\b", false}, {"..", false}, {"x..y", false}, {"linked", false},
               {"", false}};
  for (const auto& c : cases) {
    // The child reports through its exit code. It sets the variable before the first transaction
    // is made, since a later change would not be seen. Where the file should open, it must also
    // have mode 0600; otherwise the pointer must be null. The coordinator and its image are
    // changed in the child, so the parent's stay as they were.
    EXPECT_EXIT(
        {
          KOSPutEnv("QVX_LOG_LOCAL_SAVE_STREAMS=1");
          KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
          coordinator->SetReasonForTest(KOSQvxBaseSessionCoordinator::Reason_Active);
          coordinator->SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var(new JournalImage(image, c.name)));
          KOSUuid uuid;
          M().NewStreamMgtContext(Manager::eLoading, uuid, nullptr);
          std::FILE* file = KOSQvxCuteIOTransactionAccess::JournalFile(*KOSQvxCuteIOTransactionsManagerAccess::Find(uuid));
          struct stat st {};
          const bool ok = c.opens ? file && ::fstat(::fileno(file), &st) == 0 && (st.st_mode & 0777) == 0600 : !file;
          if (file) std::fclose(file);
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
  // The children are separate processes but share the disk, so the parent can check what they
  // left. This file shows that the accepted name was opened in the image directory.
  EXPECT_EQ(::access((image + "/LS_T1.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access((Root() + "/elsewhere").c_str(), F_OK), 0) << "the link was not followed";
  // "LS_.txt" is what an empty name would produce. It must be missing from the image directory and
  // from its parent.
  EXPECT_NE(::access((Root() + "/LS_.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access((image + "/LS_.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access((image + "/LS_a/b.txt").c_str(), F_OK), 0);
}

}  // namespace
