// Cleaning by score under the removal strategies, the rebuild of the
// candidates and size at start-up, the integrity check, and a store that freed
// nodes passing the start-up check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "KOSQvxPowerIOIndexTestUtil.h"

namespace {

using Met = KOSQvxPowerIOEntryMetadata;
using kostest::PwStream;

// Committed streams of these sizes, each made a clean candidate.
std::vector<PwStream> MakeCandidates(PowerIOIndex& ioTest, KOSQvxPowerIOIndexExtended& ioIndex,
                                     const std::vector<std::uint32_t>& iKB, const std::string& iPrefix = "c")
{
  // The insert passes size 0 and the file is made iKB * 1024 bytes long, so the commit is what
  // gives the entry its size in KB. The unforced delete then marks the committed, unlocked entry
  // and leaves its file in place. This holds for strategies 0 and 1; under strategy 2 the same
  // delete would remove the stream at once.
  std::vector<PwStream> out;
  for (std::size_t i = 0; i < iKB.size(); ++i) {
    kostest::PwStream s = ioTest.sites.New(iPrefix + std::to_string(i), static_cast<long>(iKB[i]) * 1024);
    EXPECT_EQ(S_OK, ioIndex.Insert(s.id, 0, s.shortForm, false, false));
    EXPECT_EQ(S_OK, ioIndex.CommitUrlEntryAndLock(s.id, {}));
    EXPECT_EQ(S_OK, ioIndex.DeleteEntry(s.id, false));
    out.push_back(s);
  }
  return out;
}

int Left(KOSQvxPowerIOIndexExtended& ioIndex, const std::vector<PwStream>& iStreams)
{
  // Counts records, not files, and takes just S_OK as present. An absent entry (S_FALSE) and an
  // unreadable one (E_FAIL) both count as gone, so callers that care about the file check Exists
  // as well.
  int left = 0;
  for (const PwStream& s : iStreams) {
    KOSQvxPowerIOEntry e;
    if (ioIndex.GetMainEntryRecord(s.id, e) == S_OK) ++left;
  }
  return left;
}

// The nodes that the control file of the store at iPath marks free.
int FreedNodes(const std::string& iPath)
{
  // Works on the files, so it sees what was flushed and not what the index holds in memory. The
  // first four bytes of the root file are a version that completes the name of the control file. A
  // missing or short file gives -1, which fails both the test for 0 and the test for more than 0.
  const std::string root = kostest::ReadFile(iPath);
  if (root.size() < 4) return -1;
  std::int32_t version = 0;
  std::memcpy(&version, root.data(), 4);
  const std::string control = kostest::ReadFile(iPath + "-x-" + std::to_string(version));
  if (control.size() < 8) return -1;
  std::int64_t count = 0;
  std::memcpy(&count, control.data(), 8);
  int freed = 0;
  // The second condition keeps the four-byte read inside the file when the count promises more
  // than is there. With 20 bytes, i = 2 passes because 8 + 4 * 3 = 20, and i = 3 stops the loop.
  for (std::int64_t i = 0; i < count && 8 + 4 * (i + 1) <= static_cast<std::int64_t>(control.size()); ++i) {
    std::int32_t v = 0;
    std::memcpy(&v, control.data() + 8 + 4 * i, 4);
    if (v < 0) ++freed;
  }
  return freed;
}

// Gives the cleaning tests a suite name of their own while they keep the helpers of the shared
// fixture.
class PowerIOCleaning : public PowerIOIndex {
 public:
  using PowerIOIndex::sites;
};

TEST_F(PowerIOCleaning, CleanWithNothingUpdatedTouchesNothing)
{
  auto index = Open();
  const std::vector<PwStream> locked = {Committed(*index, "locked", 1, {1})};
  // A forced delete of a locked stream succeeds by deferring: the entry becomes a candidate that
  // no clean may take yet.
  ASSERT_EQ(S_OK, index->DeleteEntry(locked[0].id, true));
  EXPECT_EQ(S_FALSE, index->Clean(0, 0)) << "nothing removable";
  EXPECT_FALSE(index->IsUpdated());
  // The last lock goes, so the stream could now be removed. The updated flag is still down from
  // the clean before, though, and the second clean answers S_OK without removing it. The candidate
  // stays for a clean that runs with the flag up.
  ASSERT_EQ(S_OK, index->UnLockEntry(locked[0].id, 1));
  EXPECT_EQ(S_OK, index->Clean(0, 0));
  EXPECT_EQ(1, Left(*index, locked));
  EXPECT_TRUE(kostest::PwSites::Exists(locked[0]));
  EXPECT_EQ(1, Candidates(*index));
}

TEST_F(PowerIOCleaning, ModeOneWithTargetZeroRemovesTheLowestScoreOnly)
{
  auto index = Open();
  const std::vector<PwStream> streams = MakeCandidates(*this, *index, {1, 2, 3});
  // A new entry's score is not fixed, so the test looks up the stored normalized scores instead of
  // assuming that the largest or smallest stream goes first. 1e300 lies far above them, so the
  // first stream read replaces it.
  double lowest = 1e300;
  const PwStream* first = nullptr;
  for (const PwStream& s : streams)
    if (Entry(*index, s).met.normalizedScore < lowest) lowest = Entry(*index, s).met.normalizedScore, first = &s;
  EXPECT_EQ(S_OK, index->Clean(1, 0));
  // A target of 0 KB is met by the first removal, so the clean stops with two of the three left.
  // Because it stopped early, the updated flag stays up and a later clean will look at the
  // candidates again.
  EXPECT_EQ(2, Left(*index, streams));
  EXPECT_FALSE(Present(*index, *first));
  EXPECT_FALSE(kostest::PwSites::Exists(*first));
  EXPECT_TRUE(index->IsUpdated());
}

TEST_F(PowerIOCleaning, FlushCleansAsTheStrategySays)
{
  // The field left counts the candidates that survive the flush and leaves the locked stream out.
  // The field updated is the flag afterwards: it goes down when a clean under strategy 0 or 1 has
  // run through its candidates, and stays up when no clean was due or it stopped early.
  struct Case {
    const char* name;
    std::uint32_t strategy;
    std::uint64_t maxKB;
    std::vector<std::uint32_t> candidates;
    std::uint32_t lockedKB;  // a locked committed stream beside them
    int left;
    bool updated;
  };
  // Sizes are KB against a maximum of 100. 40 + 39 = 79 is below the 80 % threshold and nothing
  // goes. At 40 + 40 = 80 the goal is 10, which either stream meets alone, so one is left. With 5
  // + 75 the sole free candidate yields 5, short of 10, and the candidates run out. Strategy 0
  // waits for the full 100: 40 + 59 stays, 40 + 60 is emptied.
  const Case cases[] = {
      {"strategy 1 at 79 %", 1, 100, {40, 39}, 0, 2, true},
      {"strategy 1 at 80 %: 10 % freed", 1, 100, {40, 40}, 0, 1, true},
      {"strategy 1 at 80 %: candidates run out", 1, 100, {5}, 75, 0, false},
      {"strategy 0 below the maximum", 0, 100, {40, 59}, 0, 2, true},
      {"strategy 0 at the maximum", 0, 100, {40, 60}, 0, 0, false},
      {"strategy 2 sweeps", 2, 1 << 20, {}, 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store name per case keeps the entries and the size of one case from moving the next one
    // across its threshold.
    auto index = Open(c.strategy, c.maxKB, 0, false, "i" + std::to_string(n++));
    std::vector<PwStream> streams = MakeCandidates(*this, *index, c.candidates, c.name);
    if (c.lockedKB) {
      // The locked stream adds to the size but cannot be freed. That is how the third case reaches
      // 80 KB with just 5 KB to gain.
      const PwStream locked = Committed(*index, std::string("locked ") + c.name, c.lockedKB, {1});
      ASSERT_EQ(S_OK, index->DeleteEntry(locked.id, true));
    }
    if (c.strategy == 2) {
      // Under strategy 2 a stream waits only while it is locked.
      for (int i = 0; i < 2; ++i) {
        streams.push_back(Committed(*index, "s2 " + std::to_string(i), 1, {2}));
        ASSERT_EQ(S_OK, index->DeleteEntry(streams.back().id, false));
      }
      // Dropping the id takes the last lock off both streams but does not remove them, since
      // non-weak entries stay behind as candidates. The sweep that follows is what deletes them.
      ASSERT_EQ(S_OK, index->DeleteLocalSave(2));
      EXPECT_EQ(S_FALSE, index->Clean(2, 0)) << "a sweep that answers 1";
      EXPECT_TRUE(index->IsUpdated()) << "a sweep leaves the flag";
      EXPECT_EQ(0, Left(*index, streams));
    }
    EXPECT_EQ(S_OK, index->Flush());
    EXPECT_EQ(c.left, Left(*index, streams));
    EXPECT_EQ(c.updated, index->IsUpdated());
    // A record and its file must go together; a survivor without a file, or a file without a
    // record, fails here.
    for (const PwStream& s : streams) EXPECT_EQ(Present(*index, s), kostest::PwSites::Exists(s));
  }
}

TEST_F(PowerIOCleaning, LockedWeakUncommittedInUseAndUndeletableCandidatesSurvive)
{
  auto index = Open();
  const PwStream locked = Committed(*index, "locked", 1, {1});
  ASSERT_EQ(S_OK, index->DeleteEntry(locked.id, true));
  const PwStream owner = Committed(*index, "owner", 1);
  const PwStream weak = Committed(*index, "weak", 1);
  // The delete has to come before the reindex. An unlocked entry that is already weak would be
  // removed at once by the delete, and there would be no weak candidate for the clean to pass
  // over.
  ASSERT_EQ(S_OK, index->DeleteEntry(weak.id, false));
  ASSERT_EQ(S_OK, index->Reindex(weak.id, weak.shortForm));
  const PwStream transfer = sites.New("transfer");
  ASSERT_EQ(S_OK, index->Insert(transfer.id, 0, transfer.shortForm, false, true));
  ASSERT_EQ(S_OK, index->DeleteEntry(transfer.id, false));
  const PwStream inUse = Committed(*index, "in use", 1);
  ASSERT_EQ(S_OK, index->DeleteEntry(inUse.id, false));
  KOSVVSURLConnection held;
  // The stream counts as in use while this connection is open, so held must live until after the
  // clean and the checks.
  ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::OpenConnection(inUse.url, held));
  const PwStream pinned = Committed(*index, "pinned", 1);
  ASSERT_EQ(S_OK, index->DeleteEntry(pinned.id, false));
  ASSERT_TRUE(kostest::Pin(sites.PathOf(pinned), true));
  const std::vector<PwStream> all = {locked, weak, transfer, inUse, pinned, owner};
  // The failure comes from the pinned file. A stream in use is put off without an error, and the
  // clean leaves both among the candidates for a later attempt.
  EXPECT_EQ(E_FAIL, index->Clean(0, 0)) << "a file that could not be deleted";
  EXPECT_EQ(6, Left(*index, all));
  // Every stream in the list but owner, which was never deleted and so is no candidate.
  EXPECT_EQ(5, Candidates(*index));
  for (const PwStream& s : all) EXPECT_TRUE(kostest::PwSites::Exists(s));
  EXPECT_EQ(4u, index->GetSize()) << "owner, locked, in use and pinned; the weak one and the transfer do not count";
  kostest::Pin(sites.PathOf(pinned), false);
}

TEST_F(PowerIOCleaning, TheStartUpScanRebuildsCandidatesAndSizeAndDropsVanishedFiles)
{
  // The streams outlive the inner blocks, while each index is closed at the end of its block so
  // that the next one starts from the stored data.
  PwStream a, b, c, weak;
  {
    auto index = Open();
    a = Committed(*index, "a", 3);
    b = Committed(*index, "b", 4, {2, 5});
    c = Committed(*index, "c", 5);
    weak = Committed(*index, "weak", 6);
    ASSERT_EQ(S_OK, index->Reindex(weak.id, weak.shortForm));
    ASSERT_EQ(S_OK, index->Flush());
  }
  // The file goes while no index is open, so nothing but a start-up check with file checks can
  // notice it.
  kostest::PwSites::Remove(a);
  {
    // Without file checks a committed, non-weak entry is not verified.
    auto index = Open(1, 1 << 20, 999);
    // The mask has bit 2 set, which releases local-save id 2. The total is 3 + 4 + 5 = 12: the
    // weak entry's 6 KB do not count, and a still counts although its file is gone. The 999 handed
    // to Open is replaced.
    EXPECT_EQ(S_OK, index->CheckCacheCoherency(1u << 2, false));
    EXPECT_EQ(12u, index->GetSize()) << "the computed size wins over the recorded one";
    EXPECT_EQ(3, Candidates(*index));
    EXPECT_TRUE(index->IsUpdated());
    EXPECT_EQ(Met::kCommited | Met::kCleanable | Met::LockBit(5), Entry(*index, b).met.lock)
        << "the released id is cleared, the others kept";
    EXPECT_TRUE(Entry(*index, weak).met.Is(Met::kCleanable));
  }
  // The same store, now with file checks on. The entry of a is dropped with its 3 KB, so 12
  // becomes 9 and one candidate fewer remains.
  auto index = Open(1, 1 << 20, 12, true);
  EXPECT_EQ(S_OK, index->CheckCacheCoherency(0, false));
  EXPECT_EQ(9u, index->GetSize());
  EXPECT_FALSE(Present(*index, a));
  EXPECT_TRUE(Present(*index, b));
  EXPECT_EQ(2, Candidates(*index));
}

TEST_F(PowerIOCleaning, TheScanWithTheCheckFlagSkipsTransfersAndSurvivesAReopen)
{
  PwStream a, transfer;
  {
    auto index = Open();
    a = Committed(*index, "a", 3);
    transfer = sites.New("transfer");
    ASSERT_EQ(S_OK, index->Insert(transfer.id, 0, transfer.shortForm, false, true));
    ASSERT_EQ(S_OK, index->Flush());
  }
  auto index = Open(1, 1 << 20, 3);
  // With the check flag set, the scan keeps the transfer's record but neither marks it cleanable
  // nor makes it a candidate; the single candidate is a.
  EXPECT_EQ(S_OK, index->CheckCacheCoherency(0, true));
  EXPECT_EQ(3u, index->GetSize());
  EXPECT_TRUE(Present(*index, a));
  EXPECT_FALSE(Entry(*index, transfer).met.Is(Met::kCleanable));
  EXPECT_EQ(1, Candidates(*index));
}

TEST_F(PowerIOCleaning, IntegrityStopsAtTheFirstMissingFileOrRepairsThemAll)
{
  std::vector<PwStream> streams;
  {
    auto index = Open();
    for (int i = 0; i < 4; ++i) streams.push_back(Committed(*index, "s" + std::to_string(i), 1));
    EXPECT_EQ(S_OK, index->CheckCacheIntegrity(false)) << "nothing flushed yet: an empty store";
    ASSERT_EQ(S_OK, index->Flush());
    EXPECT_EQ(S_OK, index->CheckCacheIntegrity(false));
  }
  kostest::PwSites::Remove(streams[1]);
  kostest::PwSites::Remove(streams[3]);
  {
    auto index = Open();
    // Without repair the check leaves the store as it was, so asking twice gives the same answer.
    // With repair it removes the records of both missing files in one pass and says so with
    // S_FALSE, after which a plain check succeeds.
    EXPECT_EQ(E_UNEXPECTED, index->CheckCacheIntegrity(false));
    EXPECT_EQ(E_UNEXPECTED, index->CheckCacheIntegrity(false)) << "nothing removed";
    EXPECT_EQ(S_FALSE, index->CheckCacheIntegrity(true));
    EXPECT_EQ(S_OK, index->CheckCacheIntegrity(false));
  }
  // Read from the store itself after the index has closed: records 0 and 2 must remain, and 1 and
  // 3 must be gone from disk as well.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(i % 2 == 0, RawRecord(dir.File("Index/Index_Main"), streams[static_cast<std::size_t>(i)].id)) << i;
}

TEST_F(PowerIOCleaning, ComputeSizeCleanCandidateSumsTheUncommittedEntries)
{
  auto index = Open();
  const PwStream a = sites.New("a", -1), b = sites.New("b", -1), w = sites.New("w", -1);
  // Sizes are given at the insert because these entries are never committed. The weak 50 and the
  // committed 7 must not show up in any of the sums, and their values make it plain if one does.
  ASSERT_EQ(S_OK, index->Insert(a.id, 3, a.shortForm, false, false));
  ASSERT_EQ(S_OK, index->Insert(b.id, 4, b.shortForm, false, false));
  ASSERT_EQ(S_OK, index->Insert(w.id, 50, w.shortForm, true, false));
  ASSERT_EQ(S_OK, index->DeleteEntry(a.id, false));
  Committed(*index, "committed", 7);
  // Starting at 9 shows that the outputs are overwritten and not added to, including the one that
  // ends at 0.
  std::uint64_t cleanable = 9, other = 9, locked = 9;
  index->ComputeSizeCleanCandidate(cleanable, other, locked);
  EXPECT_EQ(3u, cleanable);
  EXPECT_EQ(4u, other);
  EXPECT_EQ(0u, locked);
}

TEST_F(PowerIOCleaning, AStoreThatFreedNodesPassesTheStartUpCheck)
{
  // The maximum is far above what these size-0 entries can reach, so the flushes do not start a
  // clean and the deletes below are the sole removals.
  auto index = Open(1, 1ull << 40);
  std::vector<PwStream> streams;
  for (int i = 0; i < 5000; ++i) {
    streams.push_back(sites.New("n" + std::to_string(i), -1));
    ASSERT_EQ(S_OK, index->Insert(streams.back().id, 0, streams.back().shortForm, false, false));
  }
  ASSERT_EQ(S_OK, index->Flush());
  EXPECT_EQ(0, FreedNodes(dir.File("Index/Index_Main")));
  // All but the first keys: every leaf after the first loses all of its keys.
  std::sort(streams.begin(), streams.end(), [](const PwStream& a, const PwStream& b) { return a.id < b.id; });
  // Force matters here: the entries are unlocked, so they leave the tree at once. An unforced
  // delete would just mark them, and no node would become empty.
  for (std::size_t i = 10; i < streams.size(); ++i) ASSERT_EQ(S_OK, index->DeleteEntry(streams[i].id, true));
  ASSERT_EQ(S_OK, index->Flush());
  EXPECT_GT(FreedNodes(dir.File("Index/Index_Main")), 0);
  EXPECT_EQ(S_OK, KOSQvxPowerIOUtilsPrivate::CheckTagdbIndices(KOSUnicodeString(dir.File("Index")),
                                                               KOSUnicodeString("Index_Main")));
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(Present(*index, streams[i]));
}

}  // namespace
