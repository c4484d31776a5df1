// The concurrent engine in one process: creation of the first generation,
// nested transactions, flushes, what the first transaction replays, the
// memory orders after another process's switch, and the cleaner decisions
// that need no other process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSQvxCcPowerIOCacheImpl.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace {

using kostest::CcStreamId;

// What the whole blocks of a journal hold.
struct Written {
  int blocks = 0;
  std::vector<KOSQvxStreamId> streams;  // of the LOCK orders
  std::vector<bool> lsids;              // LSID orders: reserve or release
};

// Collects what a journal holds as the reader goes through it. A block is counted when its end is
// reported, so one cut before its end adds nothing to blocks.
class BlockCounter final : public KOSQvxCcJournalSink {
 public:
  BlockCounter() : KOSQvxCcJournalSink(true) {}
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int) override
  {
    if (KOSQvxCcLockIndexOrder* lock = ioOrder->AsLock()) streams.push_back(lock->GetStreamId());
    // True stands for a reservation and false for a release, in journal order, so a test can
    // compare the whole history with one vector.
    if (KOSQvxCcLockUnlockLsidOrder* lsid = ioOrder->AsLsid()) lsids.push_back(lsid->IsLock());
    return S_OK;
  }
  HRESULT OnBlockEnd(std::int64_t) override { return ++blocks, S_OK; }
  HRESULT OnEnd(HRESULT iResult) override { return iResult; }
  int blocks = 0;
  std::vector<KOSQvxStreamId> streams;
  std::vector<bool> lsids;
};

class KOSQvxCcEngine : public ::testing::Test {
 protected:
  std::string Journal(int iNumLog = 0) const
  {
    return _dir.path() + "/ConcurrentStreamCache/" + KOSQvxCcDirPathsFixed::GetCumulLogFileName(iNumLog).ConvertToUTF8();
  }
  // Each call reads again from position 0, so the counts are totals for the journal and not what
  // was added since the last call.
  Written Blocks(int iNumLog = 0) const
  {
    BlockCounter counter;
    std::int64_t position = 0;
    KOSQvxCcReadJournal(KOSUnicodeString(Journal(iNumLog)), position, counter);
    return Written{counter.blocks, counter.streams, counter.lsids};
  }
  // The last argument follows iB, so stream (8, 3) is locked with 1003. Recording the same stream
  // twice through this helper therefore repeats the same values and gives no conflict.
  HRESULT Record(KOSQvxCcPowerIOCacheImpl& ioEngine, std::uint32_t iA, std::uint32_t iB)
  {
    return ioEngine.RecordOrder(kostest::CcLock(iA, iB, 1, 1000 + iB).get());
  }
  // Appends a block of iCount LOCK orders of stream (iA, iB) as another process would.
  void AppendBlock(KOSQvxCcDirPathsFixed* iFixed, std::uint32_t iA, std::uint32_t iB, int iCount)
  {
    // The block goes straight to the journal writer and past the engine, whose memory orders learn
    // of it only by a replay. The function returns void because ASSERT_EQ leaves it with a plain
    // return.
    kostest::CcBytes block;
    block.Raw(kostest::CcLockBlock(iA, iB, iCount));
    std::int64_t after = 0;
    ASSERT_EQ(S_OK, KOSQvxCcJournalWriter(iFixed, 0).WriteJournalsInLogFile(block.Stream(), after));
  }

  kostest::TempDir _dir;
  // A member rather than a literal, because StartCacheTransaction takes the address of the value.
  const std::uint32_t _ticks = 300;
};

TEST_F(KOSQvxCcEngine, CreationMakesTheFirstGenerationOnce)
{
  {
    // The engine lives only in this scope and opens no transaction, so the files checked below
    // come from its construction.
    KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
    ASSERT_TRUE(engine.GetDirPaths());
  }
  const std::string cc = _dir.path() + "/ConcurrentStreamCache/";
  for (const char* path : {"CacheGlobalInformations.txt", "CumulLog_0.log", "IndexAndJournals0/Index/PrimaryIndex",
                           "IndexAndJournals0/Index/SecondaryIndex", "IndexAndJournals0/DeletedUrls",
                           "IndexAndJournals0/ProcessLsIds", "FilesToRemove", "OldFiles"})
    EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(cc + path))) << path;
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(cc + "CacheGlobalInformations.txtTempo")));
  KOSQvxCcIndexGlobalInfo info;
  // Set to -1 so that the zeros expected below must have been read from the file and cannot be
  // left over from before the call.
  info.NumSwitch = info.NumLog = -1;
  KOSQvxCcDirPathsFixed* fixed = nullptr;
  ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_dir.path()), fixed));
  EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(fixed, info));
  EXPECT_EQ(1, info.VersionCache);
  EXPECT_EQ(0, info.NumSwitch);
  EXPECT_EQ(0, info.NumLog);
  EXPECT_EQ(0u, info.CacheSize);

  // A second engine finds the file and creates nothing again.
  info.CacheSize = 77;
  // The 77 is a marker: if the second engine created the file again, the size would be back at 0.
  ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(fixed->GetGlobalInformationPath(), info));
  { KOSQvxCcPowerIOCacheImpl again{KOSUnicodeString(_dir.path())}; }
  EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(fixed, info));
  EXPECT_EQ(77u, info.CacheSize);
  fixed->Release();
}

// Depth goes 1, 2, 1, 0, first without an order and then with one. Only the end that reaches 0
// releases the lock and writes, and it writes only if something was recorded.
TEST_F(KOSQvxCcEngine, NestedTransactionsCountDepthsAndWriteOneBlockAtTheOutermostEnd)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  int depth = -1;
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  EXPECT_EQ(1, depth);
  EXPECT_TRUE(engine.IsGlobalLockHeld());
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  EXPECT_EQ(2, depth);
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  EXPECT_EQ(1, depth);
  EXPECT_EQ(0, Blocks().blocks) << "an inner end writes nothing";
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  EXPECT_EQ(0, depth);
  EXPECT_FALSE(engine.IsGlobalLockHeld());
  EXPECT_EQ(0, Blocks().blocks) << "no order, no block";

  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  // Recorded at depth 2, so the order has to survive the inner end and go out with the outer one.
  ASSERT_EQ(S_OK, Record(engine, 1, 1));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  EXPECT_EQ(0, Blocks().blocks);
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  const Written written = Blocks();
  EXPECT_EQ(1, written.blocks);
  ASSERT_EQ(1u, written.streams.size());
  EXPECT_EQ(CcStreamId(1, 1), written.streams[0]);

  // Outside a transaction nothing can be ended or recorded.
  depth = -7;
  // A refused end leaves the caller's depth as it was, which the odd value -7 makes visible.
  EXPECT_EQ(E_FAIL, engine.EndCacheTransaction(0, 0, depth));
  EXPECT_EQ(-7, depth);
  EXPECT_EQ(E_FAIL, Record(engine, 2, 2));
  EXPECT_EQ(E_FAIL, engine.FlushCacheTransaction(0, 1));
}

TEST_F(KOSQvxCcEngine, AForcedEndClosesAtAnyDepth)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  int depth = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  ASSERT_EQ(3, depth);
  ASSERT_EQ(S_OK, Record(engine, 4, 4));
  // The second argument, 1 here, forces the end: three open levels close in a single call, and the
  // pending order is written as in a normal outermost end.
  EXPECT_EQ(S_OK, engine.EndCacheTransaction(0, 1, depth));
  EXPECT_EQ(0, depth);
  EXPECT_FALSE(engine.IsGlobalLockHeld());
  EXPECT_EQ(1, Blocks().blocks);
  EXPECT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks)) << "the next transaction opens again";
  EXPECT_EQ(1, depth);
  EXPECT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
}

// Three orders are split over three blocks, two by flushes and the last by the end. The flush
// between them that has nothing to write adds no block, so the count stays at three.
TEST_F(KOSQvxCcEngine, FlushWritesABlockAndTheTransactionGoesOn)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  int depth = 0;
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  ASSERT_EQ(S_OK, Record(engine, 1, 1));
  EXPECT_EQ(S_OK, engine.FlushCacheTransaction(0, 1));
  EXPECT_EQ(1, Blocks().blocks);
  EXPECT_EQ(1u, engine.GetDepth());
  ASSERT_EQ(S_OK, Record(engine, 2, 2));
  EXPECT_EQ(S_OK, engine.FlushCacheTransaction(0, 1));
  EXPECT_EQ(S_OK, engine.FlushCacheTransaction(0, 1)) << "an empty block writes nothing";
  ASSERT_EQ(S_OK, Record(engine, 3, 3));
  // A synchronous clean needs "GlobalGuard.lck" exclusive: refused inside.
  EXPECT_EQ(E_FAIL, engine.TryStartCleaner(1, 0, -1));
  // The order recorded before the refused clean is still pending and goes out here, so the refusal
  // leaves the transaction intact.
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  const Written written = Blocks();
  EXPECT_EQ(3, written.blocks);
  EXPECT_EQ(3u, written.streams.size());
}

TEST_F(KOSQvxCcEngine, ASecondOutermostStartWhileTheLockIsHeldFails)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  int depth = -3;
  // A complete transaction comes first, so the failure tested below cannot come from the work of a
  // first transaction.
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  // The engine's own lock object taken outside a transaction (a depth of 0).
  engine.GetGlobalLockerForTest()->timed_shared_lock(0);
  ASSERT_TRUE(engine.IsGlobalLockHeld());
  depth = -3;
  // The depth of 0 makes this an outermost start, which needs to take the lock itself and finds it
  // already held by its own object. The failure changes neither the caller's depth nor the
  // engine's.
  EXPECT_EQ(E_FAIL, engine.StartCacheTransaction(depth, &_ticks));
  EXPECT_EQ(-3, depth);
  EXPECT_EQ(0u, engine.GetDepth());
  // The test took this lock outside the engine's transactions, so no end would release it.
  engine.GetGlobalLockerForTest()->unlock();
}

TEST_F(KOSQvxCcEngine, TheFirstTransactionReplaysTheWholeBlocksOnce)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  // Appended after the engine was built, so finding these blocks in memory proves that the replay
  // happens at the first start and not in the constructor.
  AppendBlock(engine.GetDirPaths(), 7, 1, 2);
  AppendBlock(engine.GetDirPaths(), 7, 2, 1);
  int depth = 0;
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  // A reference to the engine's live object, so the checks after later transactions see its
  // current state.
  KOSQvxCcMemoryOrders& memory = const_cast<KOSQvxCcMemoryOrders&>(engine.GetMemoryOrders());
  // The two blocks hold three LOCK orders, but two of them are for stream (7, 1), and memory keeps
  // one entry for a stream.
  EXPECT_EQ(2u, memory.GetEntries().size());
  EXPECT_TRUE(memory.FindEntry(CcStreamId(7, 1)));
  EXPECT_TRUE(memory.FindEntry(CcStreamId(7, 2)));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  // Blocks appended later are not read again before the next switch.
  AppendBlock(engine.GetDirPaths(), 7, 3, 1);
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  EXPECT_FALSE(memory.FindEntry(CcStreamId(7, 3)));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
}

// Reads the process's error log anew at each call. A log that cannot be opened gives an empty
// string, in which no code is found.
std::string ErrorLog()
{
  std::ifstream in(KOSSysErrorLogPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(KOSQvxCcEngine, AJournalCutByACrashGivesTheFirstTransactionItsWholeBlocks)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  AppendBlock(engine.GetDirPaths(), 8, 1, 2);
  // A complete block of three orders is built and only its first half is written, directly to the
  // file, which is what a process killed in the middle of an append leaves behind.
  const std::string cut = kostest::CcLockBlock(8, 2, 3);
  {
    // The inner scope closes the file, so the bytes are on their way out of the stream's buffer
    // before the engine reads the journal.
    std::ofstream journal(Journal(), std::ios::binary | std::ios::app);
    journal.write(cut.data(), static_cast<std::streamsize>(cut.size() / 2));
  }
  int depth = -1;
  EXPECT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  EXPECT_EQ(1, depth);
  KOSQvxCcMemoryOrders& memory = const_cast<KOSQvxCcMemoryOrders&>(engine.GetMemoryOrders());
  EXPECT_TRUE(memory.FindEntry(CcStreamId(8, 1))) << "the whole block before the cut";
  EXPECT_FALSE(memory.FindEntry(CcStreamId(8, 2)));
  EXPECT_EQ(std::string::npos, ErrorLog().find("StartTrans_InitCacheActions"));

  // Its block repairs the tail.
  ASSERT_EQ(S_OK, Record(engine, 8, 3));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  const Written written = Blocks();
  // One block from before the cut and the one just written. The half block is not counted, and it
  // does not hide the block that follows it.
  EXPECT_EQ(2, written.blocks);
}

// The counterpart of the cut journal: here the last block is complete, so it cannot be dismissed
// as an unfinished append, and the start must report a failure.
TEST_F(KOSQvxCcEngine, AWholeBlockThatCannotBeAppliedFailsTheFirstTransaction)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  AppendBlock(engine.GetDirPaths(), 8, 1, 1);
  {
    // The same stream again with another size: its LOCK is refused.
    KOSQvxCcOrderStream orders;
    // Built by hand because Record and AppendBlock do not let a test choose these values. An order
    // is written between StartOrders and EndOrders, and EndOrders puts out the finished block.
    orders.StartOrders();
    orders.WriteOrder(kostest::CcLock(8, 1, 2, 5000).get());
    KOSWPlxBinaryStream out;
    orders.EndOrders(out);
    kostest::CcBytes block;
    block.Raw(kostest::CcBytes::BytesOf(out));
    std::int64_t after = 0;
    ASSERT_EQ(S_OK, KOSQvxCcJournalWriter(engine.GetDirPaths(), 0).WriteJournalsInLogFile(block.Stream(), after));
  }
  int depth = -1;
  EXPECT_TRUE(FAILED(engine.StartCacheTransaction(depth, &_ticks)));
  EXPECT_NE(std::string::npos, ErrorLog().find("QVS_PIO2_4"));
}

// Another process's switch is imitated by making the directories of generation 1 and then the
// information file that names them. The engine must notice at its next start and drop what
// belonged to generation 0.
TEST_F(KOSQvxCcEngine, AfterAnotherProcessSwitchedTheNextStartEmptiesTheMemoryOrders)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  int depth = 0;
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  ASSERT_EQ(S_OK, Record(engine, 5, 1));
  KOSUuid dlid;
  // Reserved so that the list of download ids has something to lose at the switch.
  ASSERT_EQ(S_OK, engine.GetLockId(dlid, 0, DLID));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  KOSQvxCcMemoryOrders& memory = const_cast<KOSQvxCcMemoryOrders&>(engine.GetMemoryOrders());
  // Makes sure memory is not empty beforehand, or the check after the switch would prove nothing.
  ASSERT_EQ(1u, memory.GetEntries().size());

  // The switch to generation 1 and journal 1, as the cleaner leaves it.
  KOSQvxCcDirPathsVariable next;
  next.Init(engine.GetDirPaths(), 1);
  next.CreateDirIfNecessary();
  KOSQvxCcIndexGlobalInfo info;
  info.NumSwitch = info.NumLog = 1;
  info.CacheSize = 5000;
  // Written last: this file is what leads the engine to the new generation, so the directories it
  // points to must already exist.
  ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(engine.GetDirPaths()->GetGlobalInformationPath(),
                                                                  info));
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  EXPECT_TRUE(memory.GetEntries().empty());
  EXPECT_TRUE(memory.GetDownloadIds().empty());
  EXPECT_EQ(5000u, engine.GetCacheSize());
  EXPECT_EQ(next.GetIndexDirPath(), engine.GetGeneration().GetIndexDirPath());
  ASSERT_EQ(S_OK, Record(engine, 5, 2));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  EXPECT_EQ(1, Blocks(1).blocks) << "the block goes to the new journal";
}

// Reservations take effect inside the open transaction, before any block is written, and each kind
// of id is looked up separately.
TEST_F(KOSQvxCcEngine, LockIdsAreReservedAtOnceAndOnlyInATransaction)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
  KOSUuid id;
  EXPECT_EQ(E_FAIL, engine.GetLockId(id, 0, LSID));
  int depth = 0;
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
  ASSERT_EQ(S_OK, engine.GetLockId(id, 0, LSID));
  EXPECT_TRUE(engine.IsLockIdReserved(id, LSID));
  EXPECT_FALSE(engine.IsLockIdReserved(id, DLID));
  KOSUuid session, again;
  ASSERT_EQ(S_OK, engine.GetSessionId(session));
  ASSERT_EQ(S_OK, engine.GetSessionId(again));
  EXPECT_EQ(session, again) << "reserved once per engine";
  ASSERT_EQ(S_OK, engine.ReleaseLockId(id, 0, LSID));
  EXPECT_FALSE(engine.IsLockIdReserved(id, LSID));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  const Written written = Blocks();
  // The first id and the session id give the two reservations, and the release of the first id
  // gives the false. The second GetSessionId adds no order, since it returns the id already
  // reserved.
  EXPECT_EQ((std::vector<bool>{true, true, false}), written.lsids);
}

// The engine is destroyed with a session id and a download id still reserved. Its destructor has
// to open a transaction of its own to write the releases, as orders are refused outside one.
TEST_F(KOSQvxCcEngine, DestructionReleasesTheSessionAndDownloadIdsInALastTransaction)
{
  KOSUuid session, dlid;
  {
    KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_dir.path())};
    int depth = 0;
    ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &_ticks));
    ASSERT_EQ(S_OK, engine.GetSessionId(session));
    ASSERT_EQ(S_OK, engine.GetLockId(dlid, 0, DLID));
    ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  }
  // A new engine knows the ids only from replaying the journal, so it shows what the destroyed one
  // really wrote.
  KOSQvxCcPowerIOCacheImpl next{KOSUnicodeString(_dir.path())};
  int depth = 0;
  ASSERT_EQ(S_OK, next.StartCacheTransaction(depth, &_ticks));
  EXPECT_FALSE(next.IsLockIdReserved(session, LSID));
  EXPECT_FALSE(next.IsLockIdReserved(dlid, DLID));
  const auto& lsids = next.GetMemoryOrders().GetLocalSaveIds();
  // Checked first because at() throws for a missing key. The stored 0 then separates a released id
  // from one that was never seen.
  ASSERT_TRUE(lsids.count(session));
  EXPECT_EQ(0, lsids.at(session)) << "released, not only unknown";
  ASSERT_EQ(S_OK, next.EndCacheTransaction(0, 0, depth));
  // One block holds the reservations and the other the destructor's releases. The transaction of
  // this engine recorded nothing and so adds none.
  EXPECT_EQ(2, Blocks().blocks);
}

}  // namespace

namespace {

TEST(KOSQvxCcPowerIOCacheFacade, AnUnsharedCacheMarksItsSiteAndMapsTheTransactions)
{
  kostest::TempDir dir;
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("FacadeCache"));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(dir.path()));
  def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
  int site = 0;
  ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, site));
  {
    // The cache lives in an inner scope so that it is gone before its site is unregistered, as its
    // last releases may still come from the destructor.
    const KOSPlxSR<KOSQvxCcPowerIOCache> cache(new KOSQvxCcPowerIOCache(KOSUnicodeString(dir.File("root")), site));
    KOSUnicodeString value;
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(
                        site, KOSUnicodeString("FVS.CacheVersioningData"), value));
    // Read before any transaction, so the mark comes from constructing the cache.
    EXPECT_EQ("#24#", value.ConvertToUTF8());

    int depth = 0;
    ASSERT_EQ(S_OK, cache->StartTransaction(&depth));
    EXPECT_EQ(1, depth);
    EXPECT_EQ(E_FAIL, cache->FlushCache(1)) << "a synchronous clean inside a transaction";
    // S_FALSE is a success code, so a caller that tests with FAILED does not take this answer for
    // an error, unlike the one above.
    EXPECT_EQ(S_FALSE, cache->FlushCache(0));
    KOSUuid lsid;
    ASSERT_EQ(S_OK, cache->GetLSId(lsid));
    EXPECT_EQ(S_OK, cache->IsAValidLsId(lsid));
    EXPECT_EQ(S_OK, cache->FlushCacheTransaction());
    ASSERT_EQ(S_OK, cache->EndTransaction(&depth));
    EXPECT_EQ(0, depth);
  }
  // The site manager is reached through static calls and outlives the test, so the site has to be
  // taken out by hand.
  KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(site);
}

}  // namespace
