// The single-process index's entries: the stored record, commit, find,
// reindex, delete, unlock, the release of a local-save id, weak entries whose
// file went, and damaged stores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "KOSQvxPowerIOIndexExtended.h"
#include "KOSQvxPowerIOStreamsTestUtil.h"
#include "KOSQvxPowerIOIndexTestUtil.h"
#include "tagdbItr.h"

namespace {

using Met = KOSQvxPowerIOEntryMetadata;
using kostest::PwStream;

TEST_F(PowerIOIndex, RecordsKeepTheirFieldsAtTheirOffsets)
{
  auto index = Open();
  struct Case {
    const char* name;
    std::uint32_t kb;
    bool weak, underTransfer;
    std::uint32_t lock;
  };
  // The last column is the lock word as stored: a weak entry has 4, one under transfer 16, and one
  // that is both 4 + 16 = 20.
  const Case cases[] = {{"plain", 0, false, false, 0}, {"weak", 7, true, false, 4},
                        {"transfer", 0, false, true, 16}, {"both", 3, true, true, 20}};
  std::vector<PwStream> streams;
  for (const Case& c : cases) {
    streams.push_back(sites.New(c.name, -1));
    ASSERT_EQ(S_OK, index->Insert(streams.back().id, c.kb, streams.back().shortForm, c.weak, c.underTransfer));
  }
  // The records are read back below through a separate engine on the same path, which sees just
  // what has been flushed.
  ASSERT_EQ(S_OK, index->Flush());
  KOSQvxPowerIOIndexBasics::Engine db(32, 512);
  ASSERT_EQ(Tagdb::Ok, db.open(KOSUnicodeString(index->GetMainPath())));
  ASSERT_EQ(Tagdb::Ok, db.start(Tagdb::NoLock));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Tagdb::tagdbShaStringKey key(reinterpret_cast<const char*>(streams[i].id.GetBytes()));
    Tagdb::tagdbBlobRecordDouble* rec = nullptr;
    ASSERT_EQ(Tagdb::Ok, db.get(key, rec));
    ASSERT_NE(nullptr, rec);
    const void* data = nullptr;
    int length = 0;
    rec->getData(data, length);
    const std::string url = streams[i].shortForm.ConvertToUTF8();
    // 41 is the fixed part: two doubles (16 bytes), six 32-bit words (24) and the zero that ends
    // the url (1). A change to this layout would make existing stores unreadable.
    ASSERT_EQ(41 + static_cast<int>(url.size()), length);
    const char* bytes = static_cast<const char*>(data);
    double score = 0, normalized = 0;
    std::uint32_t words[6];
    // Copied out with memcpy because the record's bytes need not be aligned for a double.
    std::memcpy(&score, bytes, 8);
    std::memcpy(&normalized, bytes + 8, 8);
    std::memcpy(words, bytes + 16, sizeof words);
    // A new entry's score varies, so the test can check its range but not its value.
    EXPECT_GE(score, 1.0 / 32767);
    EXPECT_LE(score, 1.0);
    // The normalized score is the score per KB, so of two equal scores the larger stream has the
    // lower one and is cleaned sooner. With size 0 the score is taken as it is, which avoids a
    // division by zero.
    EXPECT_DOUBLE_EQ(cases[i].kb ? score / cases[i].kb : score, normalized);
    EXPECT_EQ(kNow, words[0]) << "first access";
    EXPECT_EQ(kNow, words[1]) << "last access";
    EXPECT_EQ(1u, words[2]) << "hits";
    EXPECT_EQ(cases[i].kb, words[3]) << "size";
    EXPECT_EQ(cases[i].lock, words[4]) << "lock";
    EXPECT_EQ(0u, words[5]) << "reserved";
    EXPECT_EQ(url, std::string(bytes + 40));
  }
}

TEST_F(PowerIOIndex, CommitAsksTheSizeOnceCountsItOnceAndChecksTheIdsFirst)
{
  auto index = Open();
  KOSQvxPowerIOUtilsPrivate::SetSizeComputer(&CountingSize);
  const PwStream s = sites.New("a", -1);
  ASSERT_EQ(S_OK, index->Insert(s.id, 0, s.shortForm, false, false));
  struct Step {
    std::set<std::uint32_t> ids;
    HRESULT hr;
    std::uint32_t lock;
  };
  // The steps run in order on one entry, so each expected lock word builds on the one before.
  // Valid ids go from 0 to 26. The id list is checked as a whole first: {1, 27} does not set 1,
  // and {4, 100} does not set 4. Committing an id that is already there changes nothing and gives
  // S_FALSE.
  const Step steps[] = {
      {{1, 27}, E_FAIL, 0},                                  // refused before anything counts
      {{0, 26}, S_OK, Met::kCommited | Met::LockBit(0) | Met::LockBit(26)},
      {{0}, S_FALSE, Met::kCommited | Met::LockBit(0) | Met::LockBit(26)},  // present
      {{3}, S_OK, Met::kCommited | Met::LockBit(0) | Met::LockBit(3) | Met::LockBit(26)},
      {{4, 100}, E_FAIL, Met::kCommited | Met::LockBit(0) | Met::LockBit(3) | Met::LockBit(26)},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.hr, index->CommitUrlEntryAndLock(s.id, step.ids));
    EXPECT_EQ(step.lock, Entry(*index, s).met.lock);
    // The lock word is 0 just after the refused first commit, when nothing has been counted. From
    // the second step on the size stays at 5 and does not grow by 5 with each commit.
    EXPECT_EQ(step.lock ? 5u : 0u, index->GetSize()) << "counted once, never for a refused commit";
  }
  EXPECT_EQ(1, sSizeCalls) << "asked once: the size is known afterwards";
  EXPECT_EQ(E_FAIL, index->CommitUrlEntryAndLock(sites.New("absent", -1).id, {}));
  std::uint32_t kb = 0;
  EXPECT_EQ(S_OK, index->GetSizeOfStream(s.id, kb));
  EXPECT_EQ(5u, kb);
}

TEST_F(PowerIOIndex, FindRescoresCountsMissesAndReportsTransfers)
{
  auto index = Open();
  const PwStream committed = Committed(*index, "c", 2);
  // Kept for comparison because the starting score is not predictable.
  const double score = Entry(*index, committed).met.score;
  KOSUnicodeString url;
  bool underTransfer = true;
  EXPECT_EQ(S_OK, index->FindCommitedOrUnderTransferUrl(committed.id, url, underTransfer));
  EXPECT_EQ(committed.shortForm, url);
  EXPECT_FALSE(underTransfer);
  KOSQvxPowerIOEntry e = Entry(*index, committed);
  // No second has passed since the creation, so there is no rate to work out and the old score
  // stands. The hit is counted all the same: hits go from 1 to 2 and the normalizer rises to 3.
  EXPECT_EQ(score, e.met.score) << "same second as the creation";
  EXPECT_EQ(2u, e.met.hits);
  EXPECT_EQ(3u, index->GetHitNormalizer());
  // Time moves on by hand. The next find raises hits to 3 and the normalizer to 4, which gives the
  // score 3 / 4.
  sNow += 10;
  EXPECT_EQ(S_OK, index->FindCommitedOrUnderTransferUrl(committed.id, url, underTransfer));
  e = Entry(*index, committed);
  EXPECT_DOUBLE_EQ(3.0 / 4.0, e.met.score) << "hits / normalizer (raised to hits + 1 first), all since the last find";
  EXPECT_EQ(kNow + 10, e.met.lastAccess);
  EXPECT_EQ(4u, index->GetHitNormalizer());

  const PwStream transfer = sites.New("t", -1);
  ASSERT_EQ(S_OK, index->Insert(transfer.id, 0, transfer.shortForm, false, true));
  EXPECT_EQ(S_OK, index->FindCommitedOrUnderTransferUrl(transfer.id, url, underTransfer));
  EXPECT_TRUE(underTransfer);
  EXPECT_EQ(2u, Entry(*index, transfer).met.hits);
  // Two finds of the committed stream and one of the transfer; a stream under transfer counts as
  // found.
  EXPECT_EQ(3u, index->GetNbFound());

  const PwStream created = sites.New("u", -1);
  ASSERT_EQ(S_OK, index->Insert(created.id, 0, created.shortForm, false, false));
  // An entry that is neither committed nor under transfer is treated like an absent one: S_FALSE,
  // and one more miss. The two calls make the miss count 2.
  EXPECT_EQ(S_FALSE, index->FindCommitedOrUnderTransferUrl(created.id, url, underTransfer));
  EXPECT_EQ(S_FALSE, index->FindCommitedOrUnderTransferUrl(sites.New("absent", -1).id, url, underTransfer));
  EXPECT_EQ(KOSUnicodeString(), url);
  EXPECT_EQ(2u, index->GetNbMissed());

  // A candidate that is found again is a candidate no more.
  ASSERT_EQ(S_OK, index->DeleteEntry(committed.id, false));
  EXPECT_EQ(1, Candidates(*index));
  EXPECT_EQ(S_OK, index->FindCommitedOrUnderTransferUrl(committed.id, url, underTransfer));
  EXPECT_EQ(0, Candidates(*index));
  EXPECT_FALSE(Entry(*index, committed).met.Is(Met::kCleanable));
}

TEST_F(PowerIOIndex, ReindexMakesACommittedEntryWeakAndTakesItsSizeOut)
{
  auto index = Open();
  const PwStream owner = Committed(*index, "owner", 3);
  const PwStream alias = Committed(*index, "alias", 4);
  ASSERT_EQ(7u, index->GetSize());
  // Once weak, the entry no longer counts towards the total, which drops from 3 + 4 to 3.
  EXPECT_EQ(S_OK, index->Reindex(alias.id, alias.shortForm));
  EXPECT_EQ(3u, index->GetSize());
  EXPECT_EQ(1u, index->GetNbWeak());
  const KOSQvxPowerIOEntry e = Entry(*index, alias);
  EXPECT_TRUE(e.met.Is(Met::kWeak));
  EXPECT_EQ(4u, e.met.size) << "kept in the record, no longer counted";
  EXPECT_EQ(alias.shortForm.ConvertToUTF8(), e.url);
  // Reindexing an entry that is already weak is allowed. Subtracting its 4 KB again would take the
  // total below what the owner holds.
  EXPECT_EQ(S_OK, index->Reindex(alias.id, alias.shortForm));
  EXPECT_EQ(3u, index->GetSize()) << "taken out once";
  const PwStream uncommitted = sites.New("new", -1);
  ASSERT_EQ(S_OK, index->Insert(uncommitted.id, 0, uncommitted.shortForm, false, false));
  // Just a committed entry can become weak. An uncommitted and an absent one both give S_FALSE,
  // which is a refusal and not an error.
  EXPECT_EQ(S_FALSE, index->Reindex(uncommitted.id, owner.shortForm));
  EXPECT_EQ(S_FALSE, index->Reindex(sites.New("absent", -1).id, owner.shortForm));
}

TEST_F(PowerIOIndex, DeleteEntryRemovesNowOrDefers)
{
  // InUse means a connection is open on the file, Pinned that deleting it fails, and Gone that it
  // was removed before the call.
  enum class File { Present, InUse, Pinned, Gone };
  struct Case {
    const char* name;
    std::uint32_t strategy;
    bool force;
    std::set<std::uint32_t> locks;
    bool weak;
    File file;
    HRESULT hr;
    bool kept, cleanable, candidate, fileLeft;
  };
  // A delete is carried out or put off. A lock or an open connection puts it off with S_OK even
  // when forced; a pinned file gives E_FAIL but leaves a candidate for a later clean. A weak entry
  // goes without its file, and while locked it is marked but does not become a candidate. A file
  // that is already gone counts as deleted.
  const Case cases[] = {
      {"unlocked", 1, false, {}, false, File::Present, S_OK, true, true, true, true},
      {"unlocked forced", 1, true, {}, false, File::Present, S_OK, false, false, false, false},
      {"locked forced", 1, true, {2}, false, File::Present, S_OK, true, true, true, true},
      {"strategy 2", 2, false, {}, false, File::Present, S_OK, false, false, false, false},
      {"strategy 2 locked", 2, false, {2}, false, File::Present, S_OK, true, true, true, true},
      {"weak", 1, false, {}, true, File::Present, S_OK, false, false, false, true},
      {"weak locked", 1, true, {2}, true, File::Present, E_FAIL, true, true, false, true},
      {"in use", 1, true, {}, false, File::InUse, S_OK, true, true, true, true},
      {"cannot be deleted", 1, true, {}, false, File::Pinned, E_FAIL, true, true, true, true},
      {"already gone", 1, true, {}, false, File::Gone, S_OK, false, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = Open(c.strategy, 1 << 20, 0, false, "i" + std::to_string(n++));
    const PwStream s = Committed(*index, c.name, 2, c.locks);
    // TakeOver makes the entry weak and brings in an owner of 2 KB. From here on the file has to
    // survive the removal of the weak entry.
    if (c.weak) TakeOver(*index, s);
    const PwStream& file = s;
    // Declared inside the loop so that the connection closes at the end of its case and does not
    // keep the next stream in use.
    KOSVVSURLConnection held;
    if (c.file == File::InUse) {
      ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::OpenConnection(file.url, held));
    }
    if (c.file == File::Pinned) {
      ASSERT_TRUE(kostest::Pin(sites.PathOf(file), true));
    }
    if (c.file == File::Gone) kostest::PwSites::Remove(file);
    EXPECT_EQ(c.hr, index->DeleteEntry(s.id, c.force));
    KOSQvxPowerIOEntry e;
    EXPECT_EQ(c.kept ? S_OK : S_FALSE, index->GetMainEntryRecord(s.id, e));
    if (c.kept) {
      EXPECT_EQ(c.cleanable, e.met.Is(Met::kCleanable));
    }
    EXPECT_EQ(c.candidate ? 1 : 0, Candidates(*index));
    EXPECT_EQ(c.fileLeft, kostest::PwSites::Exists(file));
    // The first term is the owner that took over a weak entry, the second the stream itself while
    // it is kept and not weak. A locked weak entry is kept and still adds nothing, so the total
    // there is 2 and not 4.
    EXPECT_EQ((c.weak ? 2u : 0u) + (c.kept && !c.weak ? 2u : 0u), index->GetSize());
    if (c.kept) {
      // A second delete changes nothing once the entry is marked, even when forced. Later removal
      // is left to an unlock or a clean.
      EXPECT_EQ(S_FALSE, index->DeleteEntry(s.id, c.force)) << "a candidate already";
    }
    if (c.file == File::Pinned) kostest::Pin(sites.PathOf(file), false);
  }
}

TEST_F(PowerIOIndex, UnLockEntryDropsOneIdAndRemovesWhatWaitedForIt)
{
  struct Case {
    const char* name;
    std::uint32_t strategy;
    std::set<std::uint32_t> locks;
    std::uint32_t unlock;
    bool candidate, weak, pinned;
    HRESULT hr;
    bool kept, fileLeft;
  };
  // An unlock removes the entry when three things meet: the id was the last one, a delete is
  // waiting, and the entry is weak or the strategy is 2. Under strategy 1 a non-weak candidate
  // stays for the clean. An id that is not set, or is out of range, gives S_FALSE and changes
  // nothing.
  const Case cases[] = {
      {"id not set", 1, {2}, 3, false, false, false, S_FALSE, true, true},
      {"id out of range", 1, {2}, 40, false, false, false, S_FALSE, true, true},
      {"another id left", 2, {2, 3}, 2, true, false, false, S_OK, true, true},
      {"last id, no candidate", 2, {2}, 2, false, false, false, S_OK, true, true},
      {"last id, candidate", 1, {2}, 2, true, false, false, S_OK, true, true},
      {"last id, candidate, strategy 2", 2, {2}, 2, true, false, false, S_OK, false, false},
      {"last id, weak candidate", 1, {2}, 2, true, true, false, S_OK, false, true},
      {"strategy 2, file cannot go", 2, {2}, 2, true, false, true, E_FAIL, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = Open(c.strategy, 1 << 20, 0, false, "i" + std::to_string(n++));
    const PwStream s = Committed(*index, c.name, 2, c.locks);
    if (c.weak) TakeOver(*index, s);
    // The result is not checked because it depends on the case: a locked weak entry answers E_FAIL
    // although it has been marked.
    if (c.candidate) index->DeleteEntry(s.id, false);
    const PwStream& file = s;
    if (c.pinned) {
      ASSERT_TRUE(kostest::Pin(sites.PathOf(file), true));
    }
    EXPECT_EQ(c.hr, index->UnLockEntry(s.id, c.unlock));
    KOSQvxPowerIOEntry e;
    EXPECT_EQ(c.kept ? S_OK : S_FALSE, index->GetMainEntryRecord(s.id, e));
    // The case with id 40 is left out here, since lock bits exist for ids 0 to 26.
    if (c.kept && c.unlock < 27) {
      EXPECT_EQ(0u, e.met.lock & Met::LockBit(c.unlock));
    }
    EXPECT_EQ(c.fileLeft, kostest::PwSites::Exists(file));
    EXPECT_EQ((c.weak ? 2u : 0u) + (c.kept && !c.weak ? 2u : 0u), index->GetSize());
    if (c.pinned) {
      // The lock is gone but the file could not be deleted, so record, file and candidate stay
      // together.
      EXPECT_EQ(1, Candidates(*index)) << "kept for a later clean";
      kostest::Pin(sites.PathOf(file), false);
    }
  }
  auto index = Open(1, 1 << 20, 0, false, "absent");
  EXPECT_EQ(S_FALSE, index->UnLockEntry(sites.New("absent", -1).id, 1));
}

TEST_F(PowerIOIndex, DeleteLocalSaveDropsTheIdEverywhereAndTheWeakEntriesWaitingForIt)
{
  auto index = Open();
  // Four situations for the release of id 3: a has no other lock and is waiting for its delete, b
  // also holds id 4, c is weak and waiting, and d does not hold id 3 at all.
  const PwStream a = Committed(*index, "a", 1, {3});
  const PwStream b = Committed(*index, "b", 1, {3, 4});
  const PwStream c = Committed(*index, "c", 1, {3});
  const PwStream d = Committed(*index, "d", 1, {4});
  ASSERT_EQ(S_OK, index->Reindex(c.id, c.shortForm));
  ASSERT_EQ(E_FAIL, index->DeleteEntry(c.id, false)) << "a weak entry waits, marked, for its last lock";
  ASSERT_EQ(S_OK, index->DeleteEntry(a.id, true)) << "locked: deferred";
  EXPECT_EQ(S_OK, index->DeleteLocalSave(3));
  KOSQvxPowerIOEntry e;
  EXPECT_EQ(S_FALSE, index->GetMainEntryRecord(c.id, e));
  // Losing the last lock leaves a marked as cleanable, with its file still there. Just the weak c
  // is removed during the release.
  EXPECT_EQ(Met::kCommited | Met::kCleanable, Entry(*index, a).met.lock) << "non-weak entries stay";
  EXPECT_EQ(Met::kCommited | Met::LockBit(4), Entry(*index, b).met.lock);
  EXPECT_EQ(Met::kCommited | Met::LockBit(4), Entry(*index, d).met.lock);
  EXPECT_TRUE(kostest::PwSites::Exists(a));
}

TEST_F(PowerIOIndex, AWeakEntryWhoseFileWentDisappearsAtItsNextLookup)
{
  auto index = Open();
  const PwStream alias = Committed(*index, "alias", 1);
  const PwStream owner = TakeOver(*index, alias);
  bool committed = false;
  ASSERT_EQ(S_OK, index->BelongTo(alias.id, committed));
  EXPECT_TRUE(committed);
  // The weak entry depends on the owner's file, so with that file gone its url leads nowhere. The
  // find reports a miss instead of handing the url out.
  kostest::PwSites::Remove(owner);
  KOSUnicodeString url;
  bool underTransfer = false;
  EXPECT_EQ(S_FALSE, index->FindCommitedOrUnderTransferUrl(alias.id, url, underTransfer));
  // The flush is needed before reading the store directly; without it the deletion could still be
  // in memory alone.
  ASSERT_EQ(S_OK, index->Flush());
  EXPECT_FALSE(RawRecord(index->GetMainPath(), alias.id)) << "deleted, not only hidden";
  EXPECT_TRUE(RawRecord(index->GetMainPath(), owner.id)) << "a non-weak entry is not checked at lookups";
}

TEST_F(PowerIOIndex, InsertReplacesAnUncommittedEntryAndItsFileButNeverACommittedOne)
{
  auto index = Open();
  const PwStream first = sites.New("s");
  ASSERT_EQ(S_OK, index->Insert(first.id, 0, first.shortForm, false, false));
  // The same name gives the same identifier with a different file, which makes the second insert a
  // replacement. The file of the uncommitted entry is deleted along with it.
  const PwStream second = sites.New("s");
  ASSERT_EQ(S_OK, index->Insert(second.id, 0, second.shortForm, false, false));
  EXPECT_FALSE(kostest::PwSites::Exists(first));
  EXPECT_EQ(second.shortForm.ConvertToUTF8(), Entry(*index, second).url);
  ASSERT_EQ(S_OK, index->CommitUrlEntryAndLock(second.id, {}));
  const PwStream third = sites.New("s");
  // After the commit the entry is protected: the insert fails, and both the url and the file stay
  // those of the second stream.
  EXPECT_EQ(E_FAIL, index->Insert(third.id, 0, third.shortForm, false, false));
  EXPECT_EQ(second.shortForm.ConvertToUTF8(), Entry(*index, second).url);
  EXPECT_TRUE(kostest::PwSites::Exists(second));
}

TEST_F(PowerIOIndex, DamagedRecordsAndNodesGiveCodes)
{
  const PwStream good = sites.New("good");
  const PwStream shortOne = sites.New("short", -1);
  const PwStream noZero = sites.New("nozero", -1);
  {
    // The closing brace ends this index, so the engine below has the store to itself while it
    // overwrites two of the records.
    auto index = Open();
    Committed(*index, "good", 1);
    ASSERT_EQ(S_OK, index->Insert(shortOne.id, 0, shortOne.shortForm, false, false));
    ASSERT_EQ(S_OK, index->Insert(noZero.id, 0, noZero.shortForm, false, false));
  }
  {
    KOSQvxPowerIOIndexBasics::Engine db(32, 512);
    ASSERT_EQ(Tagdb::Ok, db.open(KOSUnicodeString(dir.File("Index/Index_Main"))));
    ASSERT_EQ(Tagdb::Ok, db.start(Tagdb::NoLock));
    Tagdb::tagdbShaStringKey k1(reinterpret_cast<const char*>(shortOne.id.GetBytes()));
    // Five bytes are fewer than the fixed part of a record, so this one has to be refused by its
    // length.
    ASSERT_EQ(Tagdb::Ok, db.set(k1, Tagdb::tagdbBlobRecordDouble::newInstance("short", 5, Tagdb::False)));
    // 45 bytes are long enough for the fixed part, which lets this record pass a check of its
    // length. It is the missing zero at the end of the url that has to be noticed; without that
    // check, reading the url would run past the record.
    const std::string unended(45, 'x');
    Tagdb::tagdbShaStringKey k2(reinterpret_cast<const char*>(noZero.id.GetBytes()));
    ASSERT_EQ(Tagdb::Ok, db.set(k2, Tagdb::tagdbBlobRecordDouble::newInstance(unended.data(), 45, Tagdb::False)));
    ASSERT_EQ(Tagdb::Ok, db.commit());
  }
  auto index = Open();
  for (const PwStream* s : {&shortOne, &noZero}) {
    KOSQvxPowerIOEntry e;
    KOSUnicodeString url;
    bool flag = false;
    std::uint32_t kb = 0;
    // Damage gives E_FAIL and not S_FALSE, so a caller can tell it from an absent entry. The
    // insert fails too and does not write over the damaged record.
    EXPECT_EQ(E_FAIL, index->GetMainEntryRecord(s->id, e));
    EXPECT_EQ(E_FAIL, index->FindCommitedOrUnderTransferUrl(s->id, url, flag));
    EXPECT_EQ(E_FAIL, index->CommitUrlEntryAndLock(s->id, {1}));
    EXPECT_EQ(E_FAIL, index->DeleteEntry(s->id, true));
    EXPECT_EQ(E_FAIL, index->UnLockEntry(s->id, 1));
    EXPECT_EQ(E_FAIL, index->BelongTo(s->id, flag));
    EXPECT_EQ(E_FAIL, index->Reindex(s->id, good.shortForm));
    EXPECT_EQ(E_FAIL, index->GetSizeOfStream(s->id, kb));
    EXPECT_EQ(E_FAIL, index->Insert(s->id, 0, good.shortForm, false, false));
  }
  // These three walk through the entries instead of looking up one, so a single damaged record
  // makes the whole call fail.
  EXPECT_EQ(E_FAIL, index->DeleteLocalSave(1));
  EXPECT_EQ(E_FAIL, index->CheckCacheCoherency(0, false));
  EXPECT_EQ(E_FAIL, index->CheckCacheIntegrity(false));
  bool committed = false;
  EXPECT_EQ(S_OK, index->BelongTo(good.id, committed));
  EXPECT_TRUE(committed) << "the sound entries stay usable";
}

TEST_F(PowerIOIndex, ATruncatedNodeOrAnUnreadableStoreGivesCodes)
{
  std::vector<PwStream> streams;
  {
    auto index = Open();
    for (int i = 0; i < 5; ++i) streams.push_back(Committed(*index, "s" + std::to_string(i), 1));
  }
  // Seven bytes are left of each node file while the root file is kept, so the store can still be
  // found but its nodes cannot be read.
  for (const std::string& node : NodeFiles(dir.File("Index"), "Index_Main"))
    ASSERT_EQ(0, ::truncate(node.c_str(), 7)) << node;
  {
    auto index = Open();
    KOSUnicodeString url;
    bool flag = false;
    // The test leaves open whether the store opens with damaged nodes. If it does, lookups have to
    // fail with a code; the scans further down must fail in both cases.
    if (index->IsOpened()) {
      EXPECT_EQ(E_FAIL, index->FindCommitedOrUnderTransferUrl(streams[0].id, url, flag));
      EXPECT_EQ(E_FAIL, index->BelongTo(streams[1].id, flag));
    }
    EXPECT_EQ(E_FAIL, index->CheckCacheCoherency(0, false));
    EXPECT_EQ(E_FAIL, index->CheckCacheIntegrity(false));
    EXPECT_EQ(E_FAIL, index->DeleteLocalSave(1));
  }
  // Now the root itself is unreadable, so the store does not open. The index object still exists,
  // and the calls below must return E_FAIL instead of touching a store that is not there.
  ASSERT_TRUE(kostest::WriteFile(dir.File("Index/Index_Main"), "garbage root"));
  auto index = Open();
  EXPECT_FALSE(index->IsOpened());
  KOSUnicodeString url;
  bool flag = false;
  EXPECT_EQ(E_FAIL, index->FindCommitedOrUnderTransferUrl(streams[0].id, url, flag));
  EXPECT_EQ(E_FAIL, index->Insert(streams[0].id, 0, streams[0].shortForm, false, false));
  EXPECT_EQ(E_FAIL, index->Flush());
  EXPECT_EQ(E_FAIL, index->Clean(0, 0));
  EXPECT_EQ(E_FAIL, index->CheckCacheCoherency(0, false));
}

}  // namespace
