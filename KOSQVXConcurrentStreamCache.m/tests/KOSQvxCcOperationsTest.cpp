// The cache interface on the concurrent engine in one process: lookups,
// commits, lock ids, open lock-bytes counts, statistics, references that name
// no stream, the integrity check and the whole-cache clear (the last one
// beside a probe process that holds a stream of its own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "KOSQvxCcCacheFileTestUtil.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrderStream.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSSysLog.h"
#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

// Gives the clear test a way to put an empty std::function into the list of clear actions.
// RegisterActionToRunBeforeEachCacheClear refuses one, so going through _AppendActionUnchecked is
// how the skip inside the clear itself gets exercised.
struct KOSQvxExposedCacheServicesAccess {
  static void AppendEmptyAction() { KOSQvxExposedCacheServices::_AppendActionUnchecked(std::function<void()>()); }
};

namespace {

using kostest::CcRef;

// Shared between processes (file locks), so that a probe can work on the same root.
class SharedCacheEnvironment : public ::testing::Environment {
 public:
  // Global environments are set up before the first fixture, so each cache built in a SetUp sees
  // this value. The last argument, 1, overwrites a setting inherited from the shell.
  void SetUp() override { ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new SharedCacheEnvironment);

// Returns the whole log as it stands, or an empty string when the file can't be opened. Text
// logged by earlier tests of the same process may still be in it, so a search for an absent
// message depends on which tests ran before.
std::string ErrorLog()
{
  std::ifstream in(KOSSysErrorLogPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The orders of the whole blocks of a journal, one text each:
// "LOCK <ids>", "UNLOCK", "LSID+" / "LSID-", "DLID+" / "DLID-", "INVALID", "REMOVE".
struct Written {
  // Counts ended blocks, which the joined text doesn't show: "LSID+,LOCK 1" reads the same whether
  // it was written as one block or as two.
  int blocks = 0;
  std::string all;
  // Filled as each order is read, whereas the text is added when its block ends. Keeping the
  // orders lets a test look at their ids after the sink is gone.
  std::vector<KOSPlxSR<KOSQvxCcIndexOrder>> orders;
};

// Collects the orders of a block in _pending and moves them to the result when the block ends, so
// the text of a block that never ends stays out of Written::all.
class OrderTexts final : public KOSQvxCcJournalSink {
 public:
  explicit OrderTexts(Written& oWritten) : KOSQvxCcJournalSink(true), _written(oWritten) {}
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int) override
  {
    // The As... calls act as type tests, null meaning another type. An order that matches none of
    // them adds no text but is still kept in Written::orders.
    if (KOSQvxCcLockIndexOrder* lock = ioOrder->AsLock())
      _pending.push_back("LOCK " + std::to_string(lock->GetLockIds().Size()));
    else if (ioOrder->AsUnlock()) _pending.push_back("UNLOCK");
    else if (KOSQvxCcLockUnlockLsidOrder* lsid = ioOrder->AsLsid()) _pending.push_back(lsid->IsLock() ? "LSID+" : "LSID-");
    else if (KOSQvxCcDlidIndexOrder* dlid = ioOrder->AsDlid()) _pending.push_back(dlid->IsLock() ? "DLID+" : "DLID-");
    else if (ioOrder->AsInvalid()) _pending.push_back("INVALID");
    else if (ioOrder->AsRemove()) _pending.push_back("REMOVE");
    _written.orders.push_back(KOSPlxSR<KOSQvxCcIndexOrder>(ioOrder));
    return S_OK;
  }
  HRESULT OnBlockEnd(std::int64_t) override
  {
    // Joins with commas across blocks too: a block with "LSID+" and "LOCK 1" followed by one with
    // "UNLOCK" gives "LSID+,LOCK 1,UNLOCK". The empty-string test avoids a leading comma.
    for (const std::string& text : _pending) _written.all += (_written.all.empty() ? "" : ",") + text;
    _pending.clear();
    ++_written.blocks;
    return S_OK;
  }
  HRESULT OnEnd(HRESULT iResult) override { return iResult; }

 private:
  Written& _written;
  std::vector<std::string> _pending;
};

// Gives each test its own directory, vault site and cache, so journals and switch counts start
// afresh. The tests check results at three levels: the return codes of the cache, the orders in
// its journal and the number of streams in the engine's memory.
class KOSQvxCcOperations : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ::mkdir(_dir.File("cache").c_str(), 0700);
    // The site must be registered before the cache is built, because the cache takes the index
    // that registration puts in _site. Stream files go under "cache", while the engine's own files
    // go under "layout".
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(_dir.File("cache")));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, _site));
    _cache = KOSPlxSR<KOSQvxCcPowerIOCache>(new KOSQvxCcPowerIOCache(KOSUnicodeString(Layout()), _site));
    // Runs start only where a test asks for a synchronous clean.
    _cache->InhibitCleaner(1);
  }
  void TearDown() override
  {
    // The cache was built on the site, so it is dropped before the site is unregistered.
    _cache = KOSPlxSR<KOSQvxCcPowerIOCache>();
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_site);
  }

  std::string Layout() const { return _dir.File("layout"); }
  KOSQvxCcPowerIOCacheImpl& Engine() { return _cache->GetEngine(); }
  KOSQvxCcIndexGlobalInfo Info()
  {
    // Reads the information anew at each call, so two calls around a clean can be compared. A
    // failed read is reported, but the test goes on with a default-constructed value.
    KOSQvxCcIndexGlobalInfo info;
    EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(Engine().GetDirPaths(), info));
    return info;
  }
  // The orders written to the current journal so far.
  Written Journal()
  {
    // Reads from position 0 of the one log file that NumLog currently names; orders in a log file
    // with another number don't show. The result of the read isn't checked, so a journal that
    // can't be read looks like one with zero blocks.
    Written written;
    OrderTexts texts(written);
    std::int64_t position = 0;
    KOSQvxCcReadJournal(
        Engine().GetDirPaths()->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(Info().NumLog)),
        position, texts);
    return written;
  }
  void Start()
  {
    // A failed ASSERT leaves this helper only; the calling test carries on after it.
    int depth = 0;
    ASSERT_EQ(S_OK, _cache->StartTransaction(&depth));
  }
  void End()
  {
    // Starts at -1 so that an output left unwritten can't pass for 0. Depth 0 means the outermost
    // transaction has ended, and the tests read the journal after that point to find its orders.
    int depth = -1;
    ASSERT_EQ(S_OK, _cache->EndTransaction(&depth));
    ASSERT_EQ(0, depth);
  }
  // A new cache URL for iRef whose file holds iBytes bytes.
  KOSVVSUrl NewFile(const KOSQvxResourceReference& iRef, std::size_t iBytes = 10, std::string* oPath = nullptr)
  {
    // CreateUrlIntoCache hands out a URL, and the helper then writes the file itself, standing in
    // for a download. It needs no transaction. The mkdir result is ignored because an earlier
    // stream may already have made the directory.
    KOSVVSUrl url;
    EXPECT_EQ(S_OK, _cache->CreateUrlIntoCache(iRef, url, 0));
    const std::string path = kostest::CcCachePath(url);
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    EXPECT_TRUE(kostest::WriteFile(path, std::string(iBytes, 'x')));
    if (oPath) *oPath = path;
    return url;
  }
  KOSVVSUrl Commit(const KOSQvxResourceReference& iRef, std::string* oPath = nullptr, std::size_t iBytes = 10)
  {
    // Passes an empty array of lock ids, in which case the session's own id holds the stream: the
    // first commit of a session writes "LSID+,LOCK 1", later ones just "LOCK 1". Must be called
    // inside a transaction.
    const KOSVVSUrl url = NewFile(iRef, iBytes, oPath);
    EXPECT_EQ(S_OK, _cache->CommitUrlEntryAndLock(iRef, url, KOSPlxArray<KOSUuid>()));
    return url;
  }
  HRESULT Find(const KOSQvxResourceReference& iRef, KOSVVSUrl* oUrl = nullptr)
  {
    KOSVVSUrl url;
    // The odd starting value 7 shows that FindUrl sets the flag to 0 on every path tested,
    // failures and misses included. In the results, E_FAIL means that no lookup took place and
    // S_FALSE that the stream was looked up and not found.
    unsigned char underTransfer = 7;
    const HRESULT hr = _cache->FindUrl(iRef, url, underTransfer);
    EXPECT_EQ(0, underTransfer);
    if (oUrl) *oUrl = url;
    return hr;
  }
  // A synchronous clean of everything unlocked.
  void CleanAll()
  {
    // Lifts the inhibition set in SetUp just for this call. Clean returns after the switch is
    // done, so callers can compare NumSwitch straight away. Streams held by the live session
    // survive it. The tests call it between transactions.
    _cache->InhibitCleaner(0);
    EXPECT_EQ(S_OK, _cache->Clean());
    _cache->InhibitCleaner(1);
  }
  // The cast is needed because the engine gives out its memory orders as const; just the size is
  // read. The count is of streams answered from memory, and it falls to 0 at the first start after
  // a switch.
  std::size_t MemoryStreams() { return const_cast<KOSQvxCcMemoryOrders&>(Engine().GetMemoryOrders()).GetEntries().size(); }

  // Declared first and so destroyed last, after _cache has let go of the files inside it.
  kostest::TempDir _dir;
  int _site = 0;
  KOSPlxSR<KOSQvxCcPowerIOCache> _cache;
};

// One call with its expected result; the text names the call when the result differs.
struct Case {
  const char* what;
  std::function<HRESULT()> run;
  HRESULT expected;
};

// Runs the cases strictly in list order, and a failed one doesn't stop the rest. Several tables
// depend on this, since a case may check the effect of the one before it, such as a release
// followed by a validity check.
void RunCases(const std::vector<Case>& iCases)
{
  for (const Case& c : iCases) EXPECT_EQ(c.expected, c.run()) << c.what;
}

TEST_F(KOSQvxCcOperations, OutsideATransactionNothingIsRecordedAndTheMappingHolds)
{
  const KOSQvxResourceReference ref = CcRef(1);
  // Creating a URL and its file works without a transaction, so the commit case below has a real
  // file and fails for want of a transaction alone.
  const KOSVVSUrl url = NewFile(ref);
  KOSUuid id;
  std::int64_t size = -1;
  unsigned char exact = 0;
  RunCases({
      {"find", [&] { return Find(ref); }, E_FAIL},
      {"size", [&] { return _cache->GetSizeOfStreamByte(ref, size, exact); }, E_FAIL},
      {"negative commit", [&] { return _cache->CommitUrlEntryAndLock(ref, url, KOSPlxArray<KOSUuid>()); }, E_FAIL},
      {"remove", [&] { return _cache->TryToRemoveUrlFromCache(ref, url); }, E_FAIL},
      {"release of a lock id fails, not S_FALSE", [&] { return _cache->ReleaseUrlLSId(ref, KOSUuid()); }, E_FAIL},
      {"local-save id", [&] { return _cache->GetLSId(id); }, E_FAIL},
      {"download id", [&] { return _cache->GetDLId(id); }, E_FAIL},
      {"asynchronous flush does nothing", [&] { return _cache->FlushCache(0); }, S_FALSE},
      {"coherency", [&] { return _cache->CheckCacheCoherency(1); }, S_OK},
      {"flush of the transaction", [&] { return _cache->FlushCacheTransaction(); }, E_FAIL},
  });
  // None of the refused calls left anything behind, neither on disk nor in memory.
  EXPECT_EQ(0, Journal().blocks);
  EXPECT_EQ(0u, MemoryStreams());
  // Inside, a commit of an unset URL is the engine's failure, 0x80004005.
  Start();
  EXPECT_EQ(E_FAIL, _cache->CommitUrlEntryAndLock(ref, KOSVVSUrl(), KOSPlxArray<KOSUuid>()));
  End();
}

TEST_F(KOSQvxCcOperations, ACommitIsFoundAtOnceWithItsSizeAndCountsInTheStatistics)
{
  const KOSQvxResourceReference ref = CcRef(1), other = CcRef(2);
  Start();
  EXPECT_EQ(0, _cache->isUrlBelongingToCache(ref));
  // Nothing has been committed yet, so this is a miss inside a transaction. The same lookup after
  // End gives E_FAIL instead.
  EXPECT_EQ(S_FALSE, Find(ref));
  const KOSVVSUrl url = Commit(ref, nullptr, 3000);
  KOSVVSUrl found;
  EXPECT_EQ(S_OK, Find(ref, &found));
  EXPECT_EQ(url, found);
  std::int64_t size = -1;
  unsigned char exact = 0;
  EXPECT_EQ(S_OK, _cache->GetSizeOfStreamByte(ref, size, exact));
  EXPECT_EQ(3000, size);
  EXPECT_EQ(1, exact);
  unsigned int kb = 0;
  EXPECT_EQ(S_OK, _cache->GetSizeOfStreamKByte(ref, kb));
  // 3000 bytes are 2.93 KB, which becomes 3.
  EXPECT_EQ(3u, kb) << "rounded up";
  EXPECT_EQ(S_FALSE, _cache->GetSizeOfStreamByte(other, size, exact));
  // A miss resets the size: the variable still held 3000 from the call before.
  EXPECT_EQ(0, size);
  End();

  // Outside: no lookup, but the membership test answers.
  EXPECT_EQ(E_FAIL, Find(ref));
  EXPECT_EQ(1, _cache->isUrlBelongingToCache(ref));
  EXPECT_EQ(0, _cache->isUrlBelongingToCache(other));
  std::uint64_t foundKB = 0, downloadKB = 0, cacheKB = 0;
  // The one successful Find gives the found figure and the one commit the download figure, each
  // 3000 bytes rounded up to 3 KB. The size queries, the misses and the lookup refused outside the
  // transaction add nothing.
  EXPECT_EQ(S_OK, _cache->GetCacheStats(foundKB, downloadKB, cacheKB));
  EXPECT_EQ(3u, foundKB) << "one lookup found 3000 bytes";
  EXPECT_EQ(3u, downloadKB);
  EXPECT_EQ(3u, cacheKB);
  // The session id, reserved with its host at the first commit, holds the stream.
  EXPECT_EQ("LSID+,LOCK 1", Journal().all);
}

TEST_F(KOSQvxCcOperations, LockIdsAreReservedAtOnceInsideATransaction)
{
  Start();
  KOSUuid lsid, dlid;
  ASSERT_EQ(S_OK, _cache->GetLSId(lsid));
  ASSERT_EQ(S_OK, _cache->GetDLId(dlid));
  // The order of the cases matters: each release comes after the checks that need the id and
  // before the check that it is gone. All of it happens in one transaction, so the answers can't
  // come from a switch.
  RunCases({
      {"valid local-save id", [&] { return _cache->IsAValidLsId(lsid); }, S_OK},
      {"reserved local-save id", [&] { return _cache->IsLSIdReserved(lsid); }, S_OK},
      {"a download id is no local-save id", [&] { return _cache->IsAValidLsId(dlid); }, S_FALSE},
      {"reserved download id", [&] { return _cache->IsDLIdReserved(dlid); }, S_OK},
      {"unknown id", [&] { return _cache->IsAValidLsId(kostest::CcUuid(9)); }, S_FALSE},
      {"release local-save id", [&] { return _cache->ReleaseLSId(lsid, 1); }, S_OK},
      {"released", [&] { return _cache->IsAValidLsId(lsid); }, S_FALSE},
      {"release download id", [&] { return _cache->ReleaseDLId(dlid); }, S_OK},
      {"released download id", [&] { return _cache->IsDLIdReserved(dlid); }, S_FALSE},
  });
  End();
  // The checks write no order, so four remain, in call order. "LSID+" is the id from GetLSId; the
  // session reserves none of its own here because nothing is committed.
  EXPECT_EQ("LSID+,DLID+,LSID-,DLID-", Journal().all);
}

TEST_F(KOSQvxCcOperations, DuplicationNeedsEqualArraysAndStopsAtAnUnknownSource)
{
  const KOSQvxResourceReference s1 = CcRef(1), s2 = CcRef(2), unknown = CcRef(3), t1 = CcRef(11), t2 = CcRef(12),
                                t3 = CcRef(13);
  Start();
  const KOSVVSUrl u1 = Commit(s1);
  Commit(s2);
  const std::size_t streams = MemoryStreams();
  auto Array = [](std::initializer_list<KOSQvxResourceReference> iRefs) {
    KOSPlxArray<KOSQvxResourceReference> out;
    for (const KOSQvxResourceReference& ref : iRefs) out.Append(ref);
    return out;
  };
  // One source against two targets is refused before the first pair is handled, hence the
  // unchanged stream count.
  EXPECT_EQ(E_FAIL, _cache->DuplicateIndexedUrlInCache(Array({s1}), Array({t1, t2})));
  EXPECT_EQ(streams, MemoryStreams()) << "nothing recorded";
  EXPECT_EQ(S_OK, _cache->DuplicateIndexedUrlInCache(Array({}), Array({})));
  // Pairs are handled in index order: s1 to t1 is recorded, the unknown source then fails the
  // call, and s2 to t3 is never reached. The pair already done isn't undone.
  EXPECT_EQ(E_FAIL, _cache->DuplicateIndexedUrlInCache(Array({s1, unknown, s2}), Array({t1, t2, t3})));
  KOSVVSUrl found;
  EXPECT_EQ(S_OK, Find(t1, &found));
  EXPECT_EQ(u1, found) << "the target before the unknown source shares its URL";
  EXPECT_EQ(S_FALSE, Find(t2));
  EXPECT_EQ(S_FALSE, Find(t3));
  End();
  // The three locks are s1, s2 and the duplicate t1; the refused and the empty calls wrote none.
  EXPECT_EQ("LSID+,LOCK 1,LOCK 1,LOCK 1", Journal().all);
}

TEST_F(KOSQvxCcOperations, TheSessionLockStaysWhileALockBytesIsOpenAndGoesAtTheNextStart)
{
  const KOSQvxResourceReference read = CcRef(1), reopened = CcRef(2);
  Start();
  Commit(read);
  Commit(reopened);
  KOSUuid session, again;
  // Two creations put the count of the first stream at 2, the third call puts the second stream's
  // at 1. All carry the same session id, and none writes an order, as the journal text after End
  // shows.
  ASSERT_EQ(S_OK, _cache->OnPowerIOLockByteCreation(read, session));
  ASSERT_EQ(S_OK, _cache->OnPowerIOLockByteCreation(read, again));
  EXPECT_EQ(session, again);
  ASSERT_EQ(S_OK, _cache->OnPowerIOLockByteCreation(reopened, again));
  End();
  const std::string committed = Journal().all;
  EXPECT_EQ("LSID+,LOCK 1,LOCK 1", committed);

  // A deletion under another session's id fails without lowering the count: the two deletions with
  // the right id still succeed afterwards.
  RunCases({
      {"another session's deletion", [&] { return _cache->OnPowerIOLockByteDeletion(read, kostest::CcUuid(5)); },
       E_FAIL},
      {"first of two deletions", [&] { return _cache->OnPowerIOLockByteDeletion(read, session); }, S_OK},
  });
  Start();
  End();
  EXPECT_EQ(committed, Journal().all) << "one deletion of two keeps the lock past a transaction";
  // A count that reaches 0 queues the stream for release at the next start, and a further deletion
  // fails. The second stream also reaches 0 but is opened again before that start, which takes it
  // off the queue.
  RunCases({
      {"last deletion queues the stream", [&] { return _cache->OnPowerIOLockByteDeletion(read, session); }, S_OK},
      {"no count left", [&] { return _cache->OnPowerIOLockByteDeletion(read, session); }, E_FAIL},
      {"a stream never opened", [&] { return _cache->OnPowerIOLockByteDeletion(CcRef(3), session); }, E_FAIL},
      {"closed", [&] { return _cache->OnPowerIOLockByteDeletion(reopened, session); }, S_OK},
      {"and opened again: no longer queued", [&] { return _cache->OnPowerIOLockByteCreation(reopened, again); },
       S_OK},
  });
  EXPECT_EQ(committed, Journal().all) << "nothing recorded between transactions";
  Start();
  End();
  const Written after = Journal();
  // An ASSERT because the next lines use the last order as an unlock without a null check. A
  // single "UNLOCK" also proves that the reopened stream kept its lock.
  ASSERT_EQ(committed + ",UNLOCK", after.all);
  KOSQvxCcUnlockIndexOrder* unlock = after.orders.back()->AsUnlock();
  EXPECT_EQ(read.GetStreamId(), unlock->GetStreamId());
  EXPECT_EQ(session, unlock->GetLockId());
}

TEST_F(KOSQvxCcOperations, RemovalsAndReleasesRecordTheirOrders)
{
  const KOSQvxResourceReference ref = CcRef(1), second = CcRef(2);
  Start();
  const KOSVVSUrl url = Commit(ref);
  EXPECT_EQ(S_OK, _cache->TryToRemoveUrlFromCache(ref, url));
  EXPECT_EQ(S_OK, Find(ref)) << "a removal waits for the cleaner";
  // The id 4 never held this stream, yet an UNLOCK order is recorded and the call succeeds.
  EXPECT_EQ(S_OK, _cache->ReleaseUrlLSId(ref, kostest::CcUuid(4)));
  // Both references of an injection are committed on the URL; an unset second is skipped.
  EXPECT_EQ(S_OK, _cache->InjectUrlIntoCacheAndReindex(second, CcRef(3), url));
  EXPECT_EQ(S_OK, Find(CcRef(3)));
  EXPECT_EQ(S_OK, _cache->InjectUrlIntoCacheAndReindex(CcRef(4), KOSQvxResourceReference(), url));
  EXPECT_EQ(E_FAIL, _cache->InjectUrlIntoCacheAndReindex(KOSQvxResourceReference(), second, url));
  End();
  // Outside a transaction the session's release opens one of its own.
  EXPECT_EQ(S_OK, _cache->RemoveAnEntryFromSession(ref));
  // Call by call: the commit gives "LSID+,LOCK 1", then come the removal and the release of id 4.
  // The first injection gives two locks, the one with an unset second gives one, and the one with
  // an unset first gives none. The last UNLOCK is the session's release after End, in a block of
  // its own, hence two blocks.
  EXPECT_EQ("LSID+,LOCK 1,REMOVE,UNLOCK,LOCK 1,LOCK 1,LOCK 1,UNLOCK", Journal().all);
  EXPECT_EQ(2, Journal().blocks);
  KOSVVSUrl a, b;
  EXPECT_EQ(S_OK, _cache->CreateUrlIntoCache(ref, a, 1));
  EXPECT_EQ(S_OK, _cache->CreateUrlIntoCache(ref, b, 0));
  EXPECT_NE(a, b) << "a new URL at every call, without transaction";
  EXPECT_EQ(E_FAIL, _cache->CreateUrlIntoCache(KOSQvxResourceReference(), a, 0));
}

TEST_F(KOSQvxCcOperations, AfterASwitchTheIndexAnswersAndTheSessionsUrlIsPreferred)
{
  const KOSQvxResourceReference ref = CcRef(1);
  Start();
  // Another URL of the stream held by two other ids, then this session's own.
  KOSPlxArray<KOSUuid> others;
  others.Append(kostest::CcUuid(1));
  others.Append(kostest::CcUuid(2));
  const KOSVVSUrl theirs = NewFile(ref);
  // Given straight to the engine so that the lock carries exactly the two foreign ids and not the
  // session's. The stream then has two URLs, and the session's must win although the other has
  // more holders.
  ASSERT_EQ(S_OK, Engine().RecordOrder(KOSPlxSR<KOSQvxCcLockIndexOrder>(
                                           new KOSQvxCcLockIndexOrder(ref.GetStreamId(),
                                                                      KOSQvxCcUrlInfo(theirs, others), 10))
                                           .get()));
  const KOSVVSUrl mine = Commit(ref);
  KOSVVSUrl found;
  EXPECT_EQ(S_OK, Find(ref, &found));
  EXPECT_EQ(mine, found);
  End();
  const int switches = Info().NumSwitch;
  CleanAll();
  ASSERT_EQ(switches + 1, Info().NumSwitch);
  Start();
  // With memory empty, the next Find has to take its answer from the index, so the preference for
  // the session's URL is tested there as well as in memory.
  EXPECT_EQ(0u, MemoryStreams()) << "the switch emptied the memory orders";
  EXPECT_EQ(S_OK, Find(ref, &found));
  EXPECT_EQ(mine, found);
  EXPECT_EQ(1u, MemoryStreams()) << "the index's answer is kept";
  EXPECT_EQ(S_FALSE, Find(CcRef(2)));
  EXPECT_EQ(1u, MemoryStreams()) << "a miss keeps nothing";
  End();
}

TEST_F(KOSQvxCcOperations, AnotherProcesssLocalSaveIdIsKnownAtTheNextStartItsStreamsAfterTheSwitch)
{
  Start();
  End();
  // Another process's block: a local-save id, a download id and a stream.
  const KOSUuid theirs = kostest::CcUuid(42), download = kostest::CcUuid(43);
  const KOSQvxResourceReference ref = CcRef(5);
  KOSPlxArray<KOSUuid> ids;
  ids.Append(theirs);
  // Builds the bytes of a block by hand and appends them to the current log file. Recording the
  // orders through this cache would put them in its memory at once and hide when it learns of them
  // from the journal.
  KOSQvxCcOrderStream block;
  ASSERT_EQ(S_OK, block.StartOrders());
  block.WriteOrder(KOSPlxSR<KOSQvxCcIndexOrder>(new KOSQvxCcLockUnlockLsidOrder(theirs, true)).get());
  block.WriteOrder(KOSPlxSR<KOSQvxCcIndexOrder>(new KOSQvxCcDlidIndexOrder(download, true)).get());
  block.WriteOrder(KOSPlxSR<KOSQvxCcIndexOrder>(
                       new KOSQvxCcLockIndexOrder(ref.GetStreamId(), KOSQvxCcUrlInfo(NewFile(ref), ids), 10))
                       .get());
  KOSWPlxBinaryStream bytes;
  ASSERT_EQ(S_OK, block.EndOrders(bytes));
  std::int64_t size = 0;
  ASSERT_EQ(S_OK, KOSQvxCcJournalWriter(Engine().GetDirPaths(), Info().NumLog).WriteJournalsInLogFile(bytes, size));

  EXPECT_EQ(S_FALSE, _cache->IsAValidLsId(theirs)) << "not before a start";
  // The start reads the new block but takes only the local-save id from it. The download id and
  // the stream become visible at the first start after the switch that CleanAll makes.
  Start();
  EXPECT_EQ(S_OK, _cache->IsAValidLsId(theirs));
  EXPECT_EQ(S_FALSE, _cache->IsDLIdReserved(download)) << "download ids wait for the switch";
  EXPECT_EQ(S_FALSE, Find(ref)) << "streams wait for the switch";
  End();
  CleanAll();
  Start();
  EXPECT_EQ(S_OK, _cache->IsAValidLsId(theirs));
  EXPECT_EQ(S_OK, _cache->IsDLIdReserved(download));
  EXPECT_EQ(S_OK, Find(ref));
  End();
}

TEST_F(KOSQvxCcOperations, AReferenceWithoutStreamIdIsRefusedEverywhereAndRecordsNothing)
{
  const KOSQvxResourceReference bad(KOSVVSUrl("broda", "svc", KOSUnicodeString("/../x")), 1, KOSUnicodeString("LT"));
  ASSERT_EQ(E_FAIL, bad.GetStreamIdStatus());
  const KOSQvxResourceReference good = CcRef(1);
  auto Pair = [](const KOSQvxResourceReference& iRef) {
    KOSPlxArray<KOSQvxResourceReference> out;
    out.Append(iRef);
    return out;
  };
  // The cases run inside a transaction so that E_FAIL comes from the reference; outside, most of
  // these calls would fail anyway.
  Start();
  const KOSVVSUrl url = NewFile(good);
  KOSUuid session;
  KOSVVSUrl out;
  std::int64_t size = 0;
  unsigned char exact = 0;
  unsigned int kb = 0;
  // Each call that takes two references is tried with the bad one on either side. The good one
  // must not be recorded before the bad one is noticed, which the zero stream count below
  // confirms.
  RunCases({
      {"find", [&] { return Find(bad); }, E_FAIL},
      {"size in KB", [&] { return _cache->GetSizeOfStreamKByte(bad, kb); }, E_FAIL},
      {"size", [&] { return _cache->GetSizeOfStreamByte(bad, size, exact); }, E_FAIL},
      {"inject first", [&] { return _cache->InjectUrlIntoCacheAndReindex(bad, good, url); }, E_FAIL},
      {"inject second", [&] { return _cache->InjectUrlIntoCacheAndReindex(good, bad, url); }, E_FAIL},
      {"create", [&] { return _cache->CreateUrlIntoCache(bad, out, 0); }, E_FAIL},
      {"session release", [&] { return _cache->RemoveAnEntryFromSession(bad); }, E_FAIL},
      {"remove", [&] { return _cache->TryToRemoveUrlFromCache(bad, url); }, E_FAIL},
      {"release", [&] { return _cache->ReleaseUrlLSId(bad, kostest::CcUuid(1)); }, E_FAIL},
      {"commit", [&] { return _cache->CommitUrlEntryAndLock(bad, url, KOSPlxArray<KOSUuid>()); }, E_FAIL},
      {"duplicate to", [&] { return _cache->DuplicateIndexedUrlInCache(Pair(good), Pair(bad)); }, E_FAIL},
      {"duplicate from", [&] { return _cache->DuplicateIndexedUrlInCache(Pair(bad), Pair(good)); }, E_FAIL},
      {"lock-bytes creation", [&] { return _cache->OnPowerIOLockByteCreation(bad, session); }, E_FAIL},
      {"lock-bytes deletion", [&] { return _cache->OnPowerIOLockByteDeletion(bad, session); }, E_FAIL},
  });
  EXPECT_EQ(0, _cache->isUrlBelongingToCache(bad));
  EXPECT_EQ(0u, MemoryStreams());
  End();
  // With a good reference this call opens its own transaction and writes a block; with the bad one
  // no block may appear.
  EXPECT_EQ(E_FAIL, _cache->RemoveAnEntryFromSession(bad));
  EXPECT_EQ(0, Journal().blocks) << "nothing recorded, not even the session id";
}

// Integrity ---------------------------------------------------------------------

TEST_F(KOSQvxCcOperations, FilesRemovedBehindTheCacheAreFoundAndCleanedOnlyWhenRepairing)
{
  const KOSQvxResourceReference lost = CcRef(1), kept = CcRef(2);
  std::string path;
  Start();
  Commit(lost, &path);
  Commit(kept);
  End();
  CleanAll();  // both indexed, held by the session
  const int switches = Info().NumSwitch;
  // The inhibition is lifted around the check so that an unchanged switch count means the check
  // asked for no clean, not that a clean was held back.
  _cache->InhibitCleaner(0);
  EXPECT_EQ(S_OK, _cache->CheckCacheIntegrity(1)) << "intact";
  _cache->InhibitCleaner(1);
  EXPECT_EQ(switches, Info().NumSwitch) << "no cleaner for an intact cache";

  ASSERT_EQ(0, ::unlink(path.c_str()));
  Start();
  EXPECT_EQ(E_FAIL, _cache->CheckCacheIntegrity(1)) << "inside a transaction";
  End();
  _cache->InhibitCleaner(0);
  // Argument 0 only reports: E_UNEXPECTED, a log entry and no switch, although the cleaner is free
  // to run. Argument 1 repairs, answers S_FALSE and makes exactly one switch, after which a new
  // check gives S_OK.
  EXPECT_EQ(E_UNEXPECTED, _cache->CheckCacheIntegrity(0));
  EXPECT_NE(std::string::npos, ErrorLog().find("CheckCacheTrans_InvalidNotRepaired"));
  EXPECT_EQ(switches, Info().NumSwitch);
  EXPECT_EQ(S_FALSE, _cache->CheckCacheIntegrity(1));
  _cache->InhibitCleaner(1);
  EXPECT_EQ(switches + 1, Info().NumSwitch) << "cleaned at once";
  EXPECT_EQ(0, _cache->isUrlBelongingToCache(lost));
  Start();
  EXPECT_EQ(S_FALSE, Find(lost)) << "left the index";
  EXPECT_EQ(S_OK, Find(kept));
  End();
  EXPECT_EQ(S_OK, _cache->CheckCacheIntegrity(1));
}

// Whole-cache clear -------------------------------------------------------------

TEST_F(KOSQvxCcOperations, AClearInsideATransactionFails)
{
  Start();
  // The clear works only with no transaction open; the two log entries below give the reason for
  // the refusal.
  EXPECT_EQ(E_FAIL, _cache->ClearWholeCache());
  End();
  EXPECT_NE(std::string::npos, ErrorLog().find("PowerIO_Clear_1"));
  EXPECT_NE(std::string::npos, ErrorLog().find("_GlobalLocker is locked. Make sure another cache transaction is not "
                                               "already running!"));
}

TEST_F(KOSQvxCcOperations, AClearGivesTheFirstFailureOfItsSteps)
{
  // "GlobalGuard.lck" held exclusive elsewhere: the clear's transaction cannot start.
  KOSIQvxCcMutex* raw = nullptr;
  ASSERT_EQ(S_OK, KOSQvxCcCreateMutex(Engine().GetDirPaths(), KOSPlxKeyString("GlobalGuard.lck"), 3, raw));
  // Adopt takes over the reference that the creation returned in raw, so the mutex is released at
  // the end of the test.
  const KOSPlxSR<KOSIQvxCcMutex> other = KOSPlxSR<KOSIQvxCcMutex>::Adopt(raw);
  ASSERT_TRUE(other->timed_lock(0));
  EXPECT_EQ(E_FAIL, _cache->ClearWholeCache());
  other->unlock();
  // The same call succeeds once the lock is free, so the failed clear left nothing behind that
  // blocks a later one.
  EXPECT_EQ(S_OK, _cache->ClearWholeCache());
}

bool Exists(const std::string& iPath) { return KOSQvxCcFileExists(KOSUnicodeString(iPath)); }

TEST_F(KOSQvxCcOperations, AnEmptyActionIsRefusedWhenRegistered)
{
  // Before any test that appends an empty action behind the registration.
  KOSQvxExposedCacheServices::RegisterActionToRunBeforeEachCacheClear(std::function<void()>());
  // The check below holds only if no earlier clear in this process has logged PowerIO_Clear_2,
  // since the log and the list of actions both outlive the fixture.
  EXPECT_EQ(S_OK, _cache->ClearWholeCache());
  EXPECT_EQ(std::string::npos, ErrorLog().find("PowerIO_Clear_2")) << "nothing left to skip at the clear";
}

TEST_F(KOSQvxCcOperations, AClearRunsItsActionsAndKeepsOnlyWhatALockIdHolds)
{
  // The actions stay registered for the process: they write to a static.
  static std::string order, watched;  // "!" marks an action run after the clean deleted the watched file
  KOSQvxExposedCacheServices::RegisterActionToRunBeforeEachCacheClear([] { order += Exists(watched) ? "a" : "a!"; });
  // Placed between the two real actions, so that "ab" proves the clear goes on after skipping it.
  KOSQvxExposedCacheServicesAccess::AppendEmptyAction();
  KOSQvxExposedCacheServices::RegisterActionToRunBeforeEachCacheClear([] { order += "b"; });

  // Another live process commits a stream under its session.
  ::mkdir(_dir.File("probe-log").c_str(), 0700);
  kostest::LiveChild probe(kostest::ProgramBeside("kosqvx_cc_probe"), {},
                           {{"QVX_POWER_IO_CONCURRENT", "2"}, {"KOS_LOG_DIR", _dir.File("probe-log")}});
  // A failed exchange comes back as text that matches no expected answer, so the comparisons
  // report it along with the command.
  auto Ask = [&probe](const std::string& iLine) {
    std::string answer;
    if (!probe.Send(iLine) || !probe.ReadLine(answer, 120)) return "<no answer to " + iLine + ">";
    return answer;
  };
  // The probe gets the same cache directory and the same layout as this cache, so both processes
  // work on one journal and one index.
  ASSERT_EQ("site 0", Ask("site " + _dir.File("cache") + " AW").substr(0, 6));
  ASSERT_EQ("engine 1", Ask("engine " + Layout()));
  ASSERT_EQ("start 0 1", Ask("start 300"));
  const std::string committed = Ask("commit 7");
  ASSERT_EQ("commit 0 ", committed.substr(0, 9));
  // "commit 0 " is 9 characters long; what follows is the path of the probe's file.
  const std::string theirs = committed.substr(9);
  ASSERT_EQ("end 0 0", Ask("end 0 0"));

  std::string released, downloaded, mine;
  // Prepares three streams with different holders: the first is released by the session, the
  // second is held by a download id alone, the third stays held by the session. With the probe's
  // stream 7 this covers each outcome of the clear.
  Start();
  Commit(CcRef(1), &released);
  EXPECT_EQ(S_OK, _cache->RemoveAnEntryFromSession(CcRef(1)));
  KOSUuid dlid;
  ASSERT_EQ(S_OK, _cache->GetDLId(dlid));
  KOSPlxArray<KOSUuid> byDownload;
  byDownload.Append(dlid);
  const KOSVVSUrl url = NewFile(CcRef(2), 10, &downloaded);
  // Recorded directly so that the download id is the only holder; Commit would have put the
  // session's id on the stream.
  ASSERT_EQ(S_OK, Engine().RecordOrder(KOSPlxSR<KOSQvxCcLockIndexOrder>(
                                           new KOSQvxCcLockIndexOrder(CcRef(2).GetStreamId(),
                                                                      KOSQvxCcUrlInfo(url, byDownload), 10))
                                           .get()));
  Commit(CcRef(3), &mine);
  End();

  watched = released;
  // The clear cleans although the fixture has inhibited the cleaner: the released file is gone
  // right after it.
  EXPECT_EQ(S_OK, _cache->ClearWholeCache());
  EXPECT_EQ("ab", order) << "in order, before the clean, the empty one skipped";
  EXPECT_NE(std::string::npos, ErrorLog().find("PowerIO_Clear_2"));
  EXPECT_FALSE(Exists(released));
  EXPECT_FALSE(Exists(downloaded)) << "every download id was released";
  EXPECT_TRUE(Exists(mine));
  EXPECT_TRUE(Exists(theirs)) << "the other process's session holds it";
  Start();
  EXPECT_EQ(S_FALSE, _cache->IsDLIdReserved(dlid));
  EXPECT_EQ(S_OK, Find(CcRef(7)));
  EXPECT_EQ(S_FALSE, Find(CcRef(1)));
  End();

  // Once that process has released its session, the next clear takes its stream.
  ASSERT_EQ("dropped", Ask("dropengine"));
  // The first action must look at a file that still exists before this clear. The old one is
  // already deleted and would add "a!" instead of "a".
  watched = theirs;
  EXPECT_EQ(S_OK, _cache->ClearWholeCache());
  EXPECT_EQ("abab", order);
  EXPECT_FALSE(Exists(theirs));
  EXPECT_TRUE(Exists(mine));
  // With its input closed the probe has no more commands to wait for and ends by itself, so Wait
  // gives its normal exit status.
  probe.CloseInput();
  EXPECT_EQ(0, probe.Wait());
}

}  // namespace
