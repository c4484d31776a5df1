// The index of a generation over its two Tagdb stores: opening and closing,
// the typed operations on a small fixture, dumps, the integrity scan.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KOSPlxTextStream.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVvsCacheUtil.h"
#include "tagdbEngine.h"
#include "tagdbFile.h"

namespace {

using kostest::CcStreamId;
using kostest::CcUrl;
using kostest::CcUuid;

// Counts the store files opened for writing.
class WriteCounter : public Tagdb::tagdbFileAccessObjFunc {
 public:
  // An access value of 1 counts as a write; ReadRecorder further down takes 0 as a read. Each call
  // returns 0, and the operations of the tests go through with that answer.
  int operator()(const KOSUnicodeString&, int iValue) override
  {
    if (iValue == 1) ++writes;
    return 0;
  }
  int writes = 0;
};

// Maps each file name to its whole content, so comparing two results shows files added, removed or
// changed. Names starting with a dot are skipped, which also drops the entries for the directory
// itself and its parent. A directory that cannot be opened gives an empty map.
std::map<std::string, std::string> Files(const std::string& iDir)
{
  std::map<std::string, std::string> files;
  if (DIR* dir = ::opendir(iDir.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') files[e->d_name] = kostest::ReadFile(iDir + "/" + e->d_name);
    ::closedir(dir);
  }
  return files;
}

// Builds an order for one URL with one holder. iSize is the size of the stream, so two orders for
// the same stream have to agree on it, as the conflict of 100 with 999 below shows.
KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder> Lock(std::uint32_t iStream, const KOSVVSUrl& iUrl, std::uint8_t iId,
                                             std::uint64_t iSize)
{
  return KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(
      new KOSQvxCcLockIndexOrder(CcStreamId(iStream, 0), KOSQvxCcUrlInfo(iUrl, {CcUuid(iId)}), iSize));
}

// Names the stream and the lock id but no URL: the manager has to find the URL that the id holds
// by itself.
KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder> Unlock(std::uint32_t iStream, std::uint8_t iId)
{
  return KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(new KOSQvxCcUnlockIndexOrder(CcStreamId(iStream, 0), CcUuid(iId)));
}

// Ties a stream to the URL of its archive, as the archive operations take it. The size matters
// when adding; the removals below pass 0 and still find their stream.
KOSPlxSR<KOSQvxCcCacheUrlEntry> UrlEntry(const KOSVVSUrl& iUrl, std::uint32_t iStream, std::uint64_t iSize)
{
  return KOSPlxSR<KOSQvxCcCacheUrlEntry>(new KOSQvxCcCacheUrlEntry(iUrl, CcStreamId(iStream, 0), iSize));
}

class KOSQvxCcTagdbMgrTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The manager gets a directory that exists already, and puts its PrimaryIndex and
    // SecondaryIndex files there.
    _index = _dir.File("Index");
    ::mkdir(_index.c_str(), 0700);
  }
  // Runs one batch for one stream, with the orders appended in the sequence given. iStream has to
  // match the stream inside each order. The out values are copied whatever the result is, so a
  // test can also look at them after a failure.
  HRESULT Apply(KOSQvxCcTagdbMgr& ioMgr, std::uint32_t iStream,
                std::initializer_list<KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>> iOrders, bool* oCleanable = nullptr,
                int* oNewUrls = nullptr)
  {
    KOSQvxCcStreamOrders orders;
    for (const auto& o : iOrders) orders.Append(o);
    KOSQvxCcCacheUrlEntries newUrls;
    // Starts at false, so oCleanable receives false unless the manager sets it to true.
    bool cleanable = false;
    const HRESULT hr = ioMgr.ApplyUrlOrders(CcStreamId(iStream, 0), orders, newUrls, cleanable);
    if (oCleanable) *oCleanable = cleanable;
    if (oNewUrls) *oNewUrls = newUrls.Size();
    return hr;
  }
  // Turns a stream's entry into one short string: the size, then each URL with its lock ids. A
  // stream of size 100 with u1 held by id 1 and u2 held by id 2 reads "100 u1:1 u2:2". A result
  // other than S_OK reads "hr " and its decimal value, so "hr 1" is S_FALSE, the answer for an
  // absent stream.
  std::string Urls(KOSQvxCcTagdbMgr& ioMgr, std::uint32_t iStream)
  {
    KOSQvxCcStreamEntry entry;
    const HRESULT hr = ioMgr.GetUrlInfos(CcStreamId(iStream, 0), entry);
    if (hr != S_OK) return "hr " + std::to_string(hr);
    std::string out = std::to_string(static_cast<std::int64_t>(entry.GetSize()));
    for (const KOSQvxCcUrlInfo& info : entry.GetUrlInfos()) {
      // Drops the first six characters of the path to leave the short name given to CcUrl. A path
      // shorter than that would make substr throw.
      out += " " + info.GetUrl().GetPath().ConvertToUTF8().substr(6) + ":";
      // Prints the last byte of the id alone, the one in which the small test ids differ. Several
      // holders run together without a separator: ids 1 and 2 would read "12".
      for (const KOSUuid& id : info.GetLockIds()) out += std::to_string(id.GetBytes()[15]);
    }
    return out;
  }

  kostest::TempDir _dir;
  std::string _index;
};

TEST_F(KOSQvxCcTagdbMgrTest, OpenCreatesBothStoresAndCommitAndCloseHandsOverWhatWasDone)
{
  KOSQvxCcTagdbMgr mgr;
  EXPECT_EQ(E_FAIL, mgr.Open(KOSUnicodeString("")));
  EXPECT_FALSE(mgr.IsOpen());
  // Closing a manager that is not open is no error, but S_FALSE tells it apart from a real commit.
  EXPECT_EQ(S_FALSE, mgr.CommitAndClose());
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  // A second Open without a close in between is refused, and the first one stays usable: the
  // orders that follow are applied and committed.
  EXPECT_EQ(E_FAIL, mgr.Open(KOSUnicodeString(_index)));
  ASSERT_EQ(S_OK, Apply(mgr, 1, {Lock(1, CcUrl("u1"), 1, 100)}));
  ASSERT_EQ(S_OK, mgr.CommitAndClose());
  EXPECT_FALSE(mgr.IsOpen());
  const auto files = Files(_index);
  EXPECT_TRUE(files.count("PrimaryIndex")) << files.size();
  EXPECT_TRUE(files.count("SecondaryIndex")) << files.size();

  // A separate manager has nothing of the first one in memory, so what it reads has to come from
  // the committed files.
  KOSQvxCcTagdbMgr other;
  ASSERT_EQ(S_OK, other.Open(KOSUnicodeString(_index)));
  EXPECT_EQ("100 u1:1", Urls(other, 1));
  EXPECT_EQ("hr 1", Urls(other, 2));
  EXPECT_EQ(S_OK, other.CommitAndClose());
  // Reopened after a close.
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  EXPECT_EQ("100 u1:1", Urls(mgr, 1));
}

TEST_F(KOSQvxCcTagdbMgrTest, DestroyingAnOpenManagerLeavesEveryFileAsItWas)
{
  {
    // Commits a first state, so that the comparison at the end covers stores with content and not
    // just an empty directory.
    KOSQvxCcTagdbMgr mgr;
    ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
    ASSERT_EQ(S_OK, Apply(mgr, 1, {Lock(1, CcUrl("u1"), 1, 100)}));
    ASSERT_EQ(S_OK, mgr.CommitAndClose());
  }
  const auto before = Files(_index);
  {
    KOSQvxCcTagdbMgr mgr;
    ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
    // Streams 2 to 49 and then a lock id leave plenty of uncommitted changes in memory. The
    // manager goes out of scope without CommitAndClose, and its destructor must drop them.
    for (std::uint32_t s = 2; s < 50; ++s) ASSERT_EQ(S_OK, Apply(mgr, s, {Lock(s, CcUrl("u" + std::to_string(s)), 2, s)}));
    KOSQvxCcLockUnlockLsidOrder lsid(CcUuid(9), true);
    ASSERT_EQ(S_OK, mgr.ApplyLockIdOrder(&lsid));
  }
  EXPECT_EQ(before, Files(_index));
}

TEST_F(KOSQvxCcTagdbMgrTest, LockIdsAreClassifiedAndAPresentStateWritesNothing)
{
  const KOSUuid both = CcUuid(1), local = CcUuid(2), download = CcUuid(3), none = CcUuid(4);
  {
    KOSQvxCcTagdbMgr mgr;
    EXPECT_EQ(2, mgr.GetLockIdKind(both));  // closed
    ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
    // The two kinds of order go to different stores: KOSQvxCcLockUnlockLsidOrder to the primary
    // index, KOSQvxCcDlidIndexOrder to the secondary one. The id named both gets one of each.
    KOSQvxCcLockUnlockLsidOrder l1(both, true), l2(local, true);
    KOSQvxCcDlidIndexOrder d1(both, true), d2(download, true);
    for (KOSQvxCcIndexOrderBase* o : std::initializer_list<KOSQvxCcIndexOrderBase*>{&l1, &l2, &d1, &d2})
      ASSERT_EQ(S_OK, mgr.ApplyLockIdOrder(o));
    // An order of another type and a null pointer are both refused, and the commit after them
    // still succeeds.
    KOSQvxCcInvalidIndexOrder invalid{KOSQvxStreamId()};
    EXPECT_EQ(E_FAIL, mgr.ApplyLockIdOrder(&invalid));
    EXPECT_EQ(E_FAIL, mgr.ApplyLockIdOrder(nullptr));
    ASSERT_EQ(S_OK, mgr.CommitAndClose());
  }
  WriteCounter counter;
  KOSQvxCcTagdbMgr mgr(nullptr, &counter);
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  // The kind follows from the stores that hold the id: 1 when the secondary index has it, whether
  // or not the primary has it too, 0 for the primary index alone, 2 for neither. A closed manager
  // also answered 2 above.
  const struct {
    KOSUuid id;
    int kind;
    bool inPrimary, inSecondary;
  } cases[] = {{both, 1, true, true}, {local, 0, true, false}, {download, 1, false, true}, {none, 2, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, mgr.GetLockIdKind(c.id)) << c.id.ToString();
    EXPECT_EQ(c.inPrimary, mgr.IsLockIdReserved(c.id, false));
    EXPECT_EQ(c.inSecondary, mgr.IsLockIdReserved(c.id, true));
  }
  std::map<KOSUuid, std::uint8_t> ids;
  // With false the ids come from the primary index, so download, which is in the secondary one
  // alone, is absent.
  mgr.GetLockIds(ids, false);
  EXPECT_EQ((std::map<KOSUuid, std::uint8_t>{{both, 1}, {local, 1}}), ids);
  // The states the index has already, and a release of what is not reserved.
  KOSQvxCcLockUnlockLsidOrder again(local, true), releaseNone(none, false);
  KOSQvxCcDlidIndexOrder dAgain(download, true);
  EXPECT_EQ(S_OK, mgr.ApplyLockIdOrder(&again));
  EXPECT_EQ(S_OK, mgr.ApplyLockIdOrder(&releaseNone));
  EXPECT_EQ(S_OK, mgr.ApplyLockIdOrder(&dAgain));
  // Taken after the three orders without effect, so the check is on the commit: with nothing
  // changed it must open no further file for writing. Comparing with this count rather than with 0
  // leaves room for writes made while opening.
  const int opened = counter.writes;
  ASSERT_EQ(S_OK, mgr.CommitAndClose());
  EXPECT_EQ(opened, counter.writes);
  // A release deletes the key.
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  KOSQvxCcLockUnlockLsidOrder release(local, false);
  EXPECT_EQ(S_OK, mgr.ApplyLockIdOrder(&release));
  EXPECT_EQ(2, mgr.GetLockIdKind(local));
}

TEST_F(KOSQvxCcTagdbMgrTest, UrlOrdersUnlockedUrlsAndArchivesOnAFixture)
{
  KOSQvxCcTagdbMgr mgr;
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  bool cleanable = true;
  int newUrls = 0;
  KOSQvxCcStreamOrders empty;
  KOSQvxCcCacheUrlEntries urls;
  // A batch without orders is an error, unlike a batch whose orders change nothing, which succeeds
  // below.
  EXPECT_EQ(E_FAIL, mgr.ApplyUrlOrders(CcStreamId(1, 0), empty, urls, cleanable));

  // LOCK orders: two URLs, each new, the lock ids recorded per stream.
  ASSERT_EQ(S_OK, Apply(mgr, 1, {Lock(1, CcUrl("u1"), 1, 100), Lock(1, CcUrl("u2"), 2, 100)}, &cleanable, &newUrls));
  EXPECT_FALSE(cleanable);
  EXPECT_EQ(2, newUrls);
  EXPECT_EQ("100 u1:1 u2:2", Urls(mgr, 1));
  ASSERT_EQ(S_OK, Apply(mgr, 2, {Lock(2, CcUrl("u3"), 1, 7)}));
  // The map goes from lock id to streams. Id 1 holds a URL in both streams and lists them both,
  // while id 2 appears with stream 1 alone.
  EXPECT_EQ((KOSPlxArray<KOSQvxStreamId>{CcStreamId(1, 0), CcStreamId(2, 0)}), mgr.GetLockedStreams().at(CcUuid(1)));
  EXPECT_EQ((KOSPlxArray<KOSQvxStreamId>{CcStreamId(1, 0)}), mgr.GetLockedStreams().at(CcUuid(2)));
  // A size conflict stops everything: nothing stored.
  EXPECT_EQ(E_FAIL, Apply(mgr, 1, {Unlock(1, 1), Lock(1, CcUrl("u1"), 5, 999)}));
  EXPECT_EQ("100 u1:1 u2:2", Urls(mgr, 1));
  // Nothing changes: nothing written, not cleanable.
  ASSERT_EQ(S_OK, Apply(mgr, 1, {Lock(1, CcUrl("u1"), 1, 100), Unlock(1, 9)}, &cleanable, &newUrls));
  EXPECT_EQ(0, newUrls);
  // UNLOCK leaves u1 without holder.
  ASSERT_EQ(S_OK, Apply(mgr, 1, {Unlock(1, 1)}, &cleanable));
  EXPECT_TRUE(cleanable);
  // One URL without holder is enough to list a stream, although u2 is still locked. Stream 2 is
  // absent because id 1 holds its u3.
  EXPECT_EQ(KOSPlxArray<KOSQvxStreamId>{CcStreamId(1, 0)}, mgr.GetCleanableStreams());

  // TakeUnlockedUrls: u1 handed over with the size; all locked then: 1.
  std::uint64_t size = 0;
  ASSERT_EQ(S_OK, mgr.TakeUnlockedUrls(CcStreamId(1, 0), urls, size));
  EXPECT_EQ(100u, size);
  ASSERT_EQ(1, urls.Size());
  // The collection counts from 1, so urls[1] is its first entry.
  EXPECT_EQ(CcUrl("u1"), urls[1]->GetUrl());
  EXPECT_EQ(100u, urls[1]->GetSize());
  EXPECT_EQ("100 u2:2", Urls(mgr, 1));
  // S_FALSE covers two cases: a stream whose URLs are all locked, and stream 9, which the index
  // does not have.
  EXPECT_EQ(S_FALSE, mgr.TakeUnlockedUrls(CcStreamId(1, 0), urls, size));
  EXPECT_EQ(S_FALSE, mgr.TakeUnlockedUrls(CcStreamId(9, 0), urls, size));
  // None locked: the key goes, every URL is handed over.
  ASSERT_EQ(S_OK, Apply(mgr, 1, {Unlock(1, 2)}));
  ASSERT_EQ(S_OK, mgr.TakeUnlockedUrls(CcStreamId(1, 0), urls, size));
  // The call appends to the collection without clearing it: u1 from the earlier call plus u2 from
  // this one make 2.
  EXPECT_EQ(2, urls.Size());
  EXPECT_EQ("hr 1", Urls(mgr, 1));

  // Archives: one stream listed once, the size counted when the archive is new.
  std::uint64_t total = 0;
  ASSERT_EQ(S_OK, mgr.AddStreamToArchive(UrlEntry(CcUrl("a"), 1, 100).get(), total));
  ASSERT_EQ(S_OK, mgr.AddStreamToArchive(UrlEntry(CcUrl("a"), 1, 100).get(), total));
  ASSERT_EQ(S_OK, mgr.AddStreamToArchive(UrlEntry(CcUrl("a"), 2, 50).get(), total));
  // The first add creates the archive and counts 100. The second repeats the same stream and
  // counts nothing. The third adds stream 2 to an archive that exists, so its 50 is left out as
  // well.
  EXPECT_EQ(100u, total);
  EXPECT_EQ(E_FAIL, mgr.AddStreamToArchive(nullptr, total));
  bool emptied = true;
  // Stream 2 is still listed, so the archive is not empty yet. The flag turns true with the
  // removal of the last stream, and a removal that finds nothing sets it back to false.
  ASSERT_EQ(S_OK, mgr.RemoveStreamFromArchive(UrlEntry(CcUrl("a"), 1, 0).get(), emptied));
  EXPECT_FALSE(emptied);
  ASSERT_EQ(S_OK, mgr.RemoveStreamFromArchive(UrlEntry(CcUrl("a"), 2, 0).get(), emptied));
  EXPECT_TRUE(emptied);
  EXPECT_EQ(S_FALSE, mgr.RemoveStreamFromArchive(UrlEntry(CcUrl("a"), 2, 0).get(), emptied));
  EXPECT_FALSE(emptied);

  ASSERT_EQ(S_OK, mgr.AddStreamToArchive(UrlEntry(CcUrl("b"), 3, 1).get(), total));
  ASSERT_EQ(S_OK, mgr.AddStreamToArchive(UrlEntry(CcUrl("b"), 4, 1).get(), total));
  // Archives are keyed by a stream id computed from their URL, so the URL is enough to find the
  // key again.
  const KOSQvxStreamId keyB = KOSQvxCcUrlInfo::GetStreamId(CcUrl("b"));
  std::map<KOSQvxStreamId, KOSPlxArray<KOSQvxStreamId>> archivesOf;
  // Reads and deletes in one step: the result maps each stream to the archives it was in, and the
  // second call finds no key and returns S_FALSE.
  ASSERT_EQ(S_OK, mgr.TakeArchiveStreams(keyB, archivesOf));
  EXPECT_EQ((std::map<KOSQvxStreamId, KOSPlxArray<KOSQvxStreamId>>{{CcStreamId(3, 0), {keyB}}, {CcStreamId(4, 0), {keyB}}}),
            archivesOf);
  EXPECT_EQ(S_FALSE, mgr.TakeArchiveStreams(keyB, archivesOf));

  // RemoveUrlsInArchives drops the URLs of those archives, the key with the last.
  ASSERT_EQ(S_OK, Apply(mgr, 5, {Lock(5, CcUrl("x"), 1, 3), Lock(5, CcUrl("y"), 1, 3)}));
  // An empty set of archives is refused even though stream 5 exists; for a stream that is gone, a
  // set with a key gives S_FALSE.
  EXPECT_EQ(E_FAIL, mgr.RemoveUrlsInArchives(CcStreamId(5, 0), {}));
  ASSERT_EQ(S_OK, mgr.RemoveUrlsInArchives(CcStreamId(5, 0), {KOSQvxCcUrlInfo::GetStreamId(CcUrl("x"))}));
  EXPECT_EQ("3 y:1", Urls(mgr, 5));
  ASSERT_EQ(S_OK, mgr.RemoveUrlsInArchives(CcStreamId(5, 0), {KOSQvxCcUrlInfo::GetStreamId(CcUrl("y"))}));
  EXPECT_EQ("hr 1", Urls(mgr, 5));
  EXPECT_EQ(S_FALSE, mgr.RemoveUrlsInArchives(CcStreamId(5, 0), {keyB}));
}

TEST_F(KOSQvxCcTagdbMgrTest, DumpsOfAFixture)
{
  KOSQvxCcTagdbMgr mgr;
  KOSPlxTextStream closed;
  closed.StartMemory();
  mgr.DumpPrimaryIndex(closed);
  mgr.DumpSecondaryIndex(closed);
  EXPECT_EQ("NULL INDEX 0\nNULL INDEX 1\n", closed.ToString().ConvertToUTF8());

  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  KOSQvxCcLockUnlockLsidOrder lsid(CcUuid(0x11), true);
  KOSQvxCcDlidIndexOrder dlid(CcUuid(0x22), true);
  ASSERT_EQ(S_OK, mgr.ApplyLockIdOrder(&lsid));
  ASSERT_EQ(S_OK, mgr.ApplyLockIdOrder(&dlid));
  ASSERT_EQ(S_OK, Apply(mgr, 1, {Lock(1, CcUrl("u1"), 3, 100)}));
  std::uint64_t total = 0;
  ASSERT_EQ(S_OK, mgr.AddStreamToArchive(UrlEntry(CcUrl("u1"), 1, 100).get(), total));

  KOSPlxTextStream text;
  text.StartMemory();
  mgr.DumpPrimaryIndex(text);
  const std::string sid = CcStreamId(1, 0).DumpStreamId().ConvertToUTF8();
  // A lock id has 16 bytes and a stream id more. The secondary dump is expected to show the
  // download id as a stream id with these 16 bytes in front and the rest as default constructed.
  KOSQvxStreamId padded;
  std::memcpy(padded._bytes, CcUuid(0x22).GetBytes().data(), 16);
  EXPECT_EQ("Key: 00000000-0000-0000-0000-000000000011\nVal: RESERVED\n\n"
            "Key: " + sid + "\nVal:   SizeCacheUrl(100)\n  UI[1]" +
                KOSQvxCcUrlInfo(CcUrl("u1"), {CcUuid(3)}).ToString().ConvertToUTF8() + "\n\n",
            text.ToString().ConvertToUTF8());
  // Starting again empties the stream; otherwise the primary dump would precede the secondary one
  // and the exact comparison would fail.
  text.StartMemory();
  mgr.DumpSecondaryIndex(text);
  const std::string archive = KOSQvxCcUrlInfo::GetStreamId(CcUrl("u1")).DumpStreamId().ConvertToUTF8();
  EXPECT_EQ("Key: INVALID Key LENGTH" + padded.DumpStreamId().ConvertToUTF8() + "\nVal: INVALID RECORD\n" +
                "Key: " + archive + "\nVal: #1: " + sid + "\n\n",
            text.ToString().ConvertToUTF8());
}

// Writes raw records into one of the stores behind the manager's back.
void PlantRecords(const std::string& iStore, const std::vector<std::pair<KOSQvxStreamId, std::string>>& iRecords)
{
  // Uses the engine directly, since the manager's typed operations would not write malformed
  // records. No manager may have the store open here: both callers run after a CommitAndClose, and
  // a new manager is opened afterwards.
  Tagdb::tagdbEngineFBlbBlb engine(2048, 2048);
  const KOSUnicodeString path(iStore);
  ASSERT_EQ(Tagdb::Ok, engine.open(path));
  ASSERT_EQ(Tagdb::Ok, engine.start(Tagdb::NoLock));
  ASSERT_EQ(Tagdb::Ok, engine.activate(path, 0));
  for (const auto& [id, bytes] : iRecords) {
    Tagdb::tagdbFixedSizeBlobKeyTempl<32> key(id.GetBytes());
    ASSERT_EQ(Tagdb::Ok, engine.set(key, Tagdb::tagdbBlobRecord::newInstance(bytes.data(), static_cast<int>(bytes.size()),
                                                                            Tagdb::CopyInline)));
  }
  ASSERT_EQ(Tagdb::Ok, engine.commit());
  ASSERT_EQ(Tagdb::Ok, engine.close());
}

std::size_t Occurrences(const std::string& iText, const std::string& iPart)
{
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = iText.find(iPart); at != std::string::npos; at = iText.find(iPart, at + 1)) ++n;
  return n;
}

TEST_F(KOSQvxCcTagdbMgrTest, RecordsWithoutBytesCutOrCountingBeyondTheirBytesFailWithoutCrash)
{
  {
    KOSQvxCcTagdbMgr mgr;
    ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
    ASSERT_EQ(S_OK, Apply(mgr, 1, {Lock(1, CcUrl("u1"), 1, 100)}));
    ASSERT_EQ(S_OK, mgr.CommitAndClose());
  }
  // Stream 2: no bytes; stream 3: stream 1's entry cut short.
  std::string whole;
  {
    Tagdb::tagdbEngineFBlbBlb engine(2048, 2048);
    const KOSUnicodeString path(_index + "/PrimaryIndex");
    ASSERT_EQ(Tagdb::Ok, engine.open(path));
    ASSERT_EQ(Tagdb::Ok, engine.start(Tagdb::NoLock));
    ASSERT_EQ(Tagdb::Ok, engine.activate(path, 0));
    Tagdb::tagdbFixedSizeBlobKeyTempl<32> key(CcStreamId(1, 0).GetBytes());
    Tagdb::tagdbBlobRecord* record = nullptr;
    ASSERT_EQ(Tagdb::Ok, engine.get(key, record));
    ASSERT_NE(nullptr, record);
    const void* bytes = nullptr;
    int length = 0;
    record->getData(bytes, length);
    // Copies the bytes before the engine closes, so nothing below reads through the pointer taken
    // from the record.
    whole.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    engine.close();
  }
  // Keeps the subtraction of 5 below from wrapping, and leaves at least 4 bytes of the entry.
  ASSERT_GT(whole.size(), 8u);
  PlantRecords(_index + "/PrimaryIndex", {{CcStreamId(2, 0), ""}, {CcStreamId(3, 0), whole.substr(0, whole.size() - 5)}});
  // Archives: no bytes, a count of 5 over one id, a count cut short.
  kostest::CcBytes beyond;
  // Announces five ids but brings 32 bytes, enough for one. The third archive record keeps just
  // the first 3 bytes of this.
  beyond.Stream().WriteSize(5);
  beyond.Raw(std::string(32, 'i'));
  const KOSQvxStreamId empty = KOSQvxCcUrlInfo::GetStreamId(CcUrl("e")), counted = KOSQvxCcUrlInfo::GetStreamId(CcUrl("c")),
                       cut = KOSQvxCcUrlInfo::GetStreamId(CcUrl("t"));
  PlantRecords(_index + "/SecondaryIndex", {{empty, ""}, {counted, beyond.Str()}, {cut, beyond.Str().substr(0, 3)}});

  KOSQvxCcTagdbMgr mgr;
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  KOSQvxCcCacheUrlEntries urls;
  std::uint64_t size = 0, total = 0;
  bool emptied = false;
  std::map<KOSQvxStreamId, KOSPlxArray<KOSQvxStreamId>> archivesOf;
  std::set<KOSQvxStreamId> missing;
  KOSQvxCcStreamEntry entry;
  // The braced list is evaluated from top to bottom, so the calls run one after another on the
  // same manager, and each meets the index as the earlier ones left it.
  const struct {
    const char* what;
    HRESULT hr;
  } calls[] = {
      {"GetUrlInfos, no bytes", mgr.GetUrlInfos(CcStreamId(2, 0), entry)},
      {"GetUrlInfos, cut", mgr.GetUrlInfos(CcStreamId(3, 0), entry)},
      {"ApplyUrlOrders, no bytes", Apply(mgr, 2, {Lock(2, CcUrl("u2"), 1, 1)})},
      {"ApplyUrlOrders, cut", Apply(mgr, 3, {Lock(3, CcUrl("u3"), 1, 1)})},
      {"TakeUnlockedUrls", mgr.TakeUnlockedUrls(CcStreamId(2, 0), urls, size)},
      {"RemoveUrlsInArchives", mgr.RemoveUrlsInArchives(CcStreamId(3, 0), {empty})},
      {"CheckUrlInfosOfAllStreams", mgr.CheckUrlInfosOfAllStreams(missing)},
      {"AddStreamToArchive, no bytes", mgr.AddStreamToArchive(UrlEntry(CcUrl("e"), 1, 1).get(), total)},
      {"AddStreamToArchive, count beyond", mgr.AddStreamToArchive(UrlEntry(CcUrl("c"), 1, 1).get(), total)},
      {"AddStreamToArchive, cut count", mgr.AddStreamToArchive(UrlEntry(CcUrl("t"), 1, 1).get(), total)},
      {"RemoveStreamFromArchive", mgr.RemoveStreamFromArchive(UrlEntry(CcUrl("c"), 1, 1).get(), emptied)},
      {"TakeArchiveStreams, no bytes", mgr.TakeArchiveStreams(empty, archivesOf)},
      {"TakeArchiveStreams, count beyond", mgr.TakeArchiveStreams(counted, archivesOf)},
  };
  // Failure codes are negative. S_FALSE is 1 and would not pass, so a damaged record must not be
  // reported as an absent one.
  for (const auto& c : calls) EXPECT_LT(c.hr, 0) << c.what;
  EXPECT_EQ(E_FAIL, calls[0].hr);
  EXPECT_EQ(0u, total);
  EXPECT_TRUE(archivesOf.empty());
  // The bad records spoil their own keys only: stream 1 in the same store still reads in full.
  EXPECT_EQ("100 u1:1", Urls(mgr, 1));

  KOSPlxTextStream text;
  text.StartMemory();
  mgr.DumpPrimaryIndex(text);
  // One hit each for streams 2 and 3; the secondary dump then has three, one for each planted
  // archive.
  EXPECT_EQ(2u, Occurrences(text.ToString().ConvertToUTF8(), "NOT A VALID URL INFO")) << text.ToString().ConvertToUTF8();
  text.StartMemory();
  mgr.DumpSecondaryIndex(text);
  EXPECT_EQ(3u, Occurrences(text.ToString().ConvertToUTF8(), "INVALID RECORD")) << text.ToString().ConvertToUTF8();
}

// The files read for each operation, with their paths.
class ReadRecorder : public Tagdb::tagdbFileAccessObjFunc {
 public:
  int operator()(const KOSUnicodeString& iPath, int iValue) override
  {
    if (iValue == 0) reads.push_back(iPath.ConvertToUTF8());
    return 0;
  }
  std::vector<std::string> reads;
};

TEST_F(KOSQvxCcTagdbMgrTest, ANodeFileThatFailsToLoadStopsEveryWriterAndLeavesTheEntryWhole)
{
  // More streams than one node holds: the entries spread over several leaves.
  const std::uint32_t count = 2100;
  {
    KOSQvxCcTagdbMgr mgr;
    ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
    for (std::uint32_t s = 1; s <= count; ++s)
      ASSERT_EQ(S_OK, Apply(mgr, s, {Lock(s, CcUrl("u" + std::to_string(s)), 1, s)}));
    ASSERT_EQ(S_OK, mgr.CommitAndClose());
  }
  // The node file that a lookup of stream 7 loads last is its leaf.
  std::string leaf;
  {
    ReadRecorder recorder;
    KOSQvxCcTagdbMgr mgr(nullptr, &recorder);
    ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
    // Forgets the files read by Open, so the list holds the reads of this lookup alone.
    recorder.reads.clear();
    EXPECT_EQ("7 u7:1", Urls(mgr, 7));
    ASSERT_FALSE(recorder.reads.empty());
    leaf = recorder.reads.back();
    // Stream 255 sorts among the last keys: another leaf.
    recorder.reads.clear();
    EXPECT_EQ("255 u255:1", Urls(mgr, 255));
    // A single read shows that the nodes above were loaded already and just a leaf was missing. A
    // path different from the first leaf proves that stream 255 will survive the damage to stream
    // 7.
    ASSERT_EQ(1u, recorder.reads.size());
    ASSERT_NE(leaf, recorder.reads.back());
    ASSERT_EQ(S_OK, mgr.CommitAndClose());
  }
  ASSERT_NE(std::string::npos, leaf.find("PrimaryIndex-")) << leaf;
  const std::string sound = kostest::ReadFile(leaf);
  const std::string damaged = sound.substr(0, sound.size() / 2);
  ASSERT_TRUE(kostest::WriteFile(leaf, damaged));
  {
    KOSQvxCcTagdbMgr mgr;
    ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
    EXPECT_EQ("hr " + std::to_string(E_FAIL), Urls(mgr, 7));
    bool cleanable = true;
    KOSQvxCcCacheUrlEntries urls;
    std::uint64_t size = 0;
    // Sorting needs the entry of each stream, so the damaged leaf makes it fail; the check below
    // expects the array to be left as it was.
    KOSPlxArray<KOSQvxStreamId> ids{CcStreamId(7, 0)};
    std::set<KOSQvxStreamId> missing;
    const struct {
      const char* what;
      HRESULT hr;
    } calls[] = {
        {"ApplyUrlOrders, a new lock", Apply(mgr, 7, {Lock(7, CcUrl("u7"), 2, 7)}, &cleanable)},
        {"ApplyUrlOrders, a new URL", Apply(mgr, 7, {Lock(7, CcUrl("other"), 1, 7)})},
        {"ApplyUrlOrders, an unlock", Apply(mgr, 7, {Unlock(7, 1)})},
        {"TakeUnlockedUrls", mgr.TakeUnlockedUrls(CcStreamId(7, 0), urls, size)},
        {"RemoveUrlsInArchives", mgr.RemoveUrlsInArchives(CcStreamId(7, 0), {KOSQvxCcUrlInfo::GetStreamId(CcUrl("u7"))})},
        {"SortStreamsByArchive", mgr.SortStreamsByArchive(ids)},
        {"CheckUrlInfosOfAllStreams", mgr.CheckUrlInfosOfAllStreams(missing)},
    };
    for (const auto& c : calls) EXPECT_EQ(E_FAIL, c.hr) << c.what;
    EXPECT_FALSE(cleanable);
    EXPECT_EQ(0, urls.Size());
    EXPECT_EQ(KOSPlxArray<KOSQvxStreamId>{CcStreamId(7, 0)}, ids);
    // Streams in sound leaves do have holders, but the scan gives an empty map rather than a
    // partial one.
    EXPECT_TRUE(mgr.GetLockedStreams().empty());
    // Streams in other leaves still answer.
    EXPECT_EQ("255 u255:1", Urls(mgr, 255));
    // Commits after all the failures. The leaf must keep its damaged bytes: a rewrite from a node
    // that did not load would lose the entries in it.
    mgr.CommitAndClose();
  }
  EXPECT_EQ(damaged, kostest::ReadFile(leaf));
  ASSERT_TRUE(kostest::WriteFile(leaf, sound));
  KOSQvxCcTagdbMgr mgr;
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  // With the sound bytes back, stream 7 has its one URL and holder 1 again, so none of the refused
  // orders left a trace.
  EXPECT_EQ("7 u7:1", Urls(mgr, 7));
}

// A cache site with real files, for the scans that look at them.
class KOSQvxCcTagdbMgrFiles : public KOSQvxCcTagdbMgrTest {
 protected:
  // The base class goes first because it creates the index directory that the tests open.
  void SetUp() override
  {
    KOSQvxCcTagdbMgrTest::SetUp();
    _root = _dir.File("cache");
    ::mkdir(_root.c_str(), 0700);
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(_root));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, _site));
  }
  // The site is registered through static calls and so outlives the fixture object; it is removed
  // here by the number that SetUp received.
  void TearDown() override { KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_site); }
  // A new cache URL with a file; its path in oPath.
  KOSVVSUrl CacheFile(std::string* oPath = nullptr)
  {
    KOSVVSUrl url;
    // EXPECT is used throughout because the ASSERT macros return without a value and do not
    // compile in a function that returns a URL.
    EXPECT_EQ(S_OK, KOSVvsCacheUtil::CreateUrlFromUrlPattern(KOSVVSUrl("v", "", KOSUnicodeString("s")), url));
    KOSUnicodeString dir, name, path;
    KOSFVSArchiveEntryId entry;
    EXPECT_EQ(S_OK, KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry));
    ::mkdir(dir.ConvertToUTF8().c_str(), 0700);
    EXPECT_EQ(S_OK, KOSVvsCacheUtil::GetArchivePath(dir, name, path));
    EXPECT_TRUE(kostest::WriteFile(path.ConvertToUTF8(), "bytes"));
    if (oPath) *oPath = path.ConvertToUTF8();
    return url;
  }

  std::string _root;
  int _site = 0;
};

TEST_F(KOSQvxCcTagdbMgrFiles, TheScanFindsExactlyTheMissingFilesAndStreamsSortByArchive)
{
  KOSQvxCcTagdbMgr mgr;
  std::set<KOSQvxStreamId> none;
  EXPECT_EQ(E_FAIL, mgr.CheckUrlInfosOfAllStreams(none));
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(_index)));
  std::set<KOSQvxStreamId> gone;
  std::vector<KOSVVSUrl> urls;
  // 700 streams with a file each; every 7th file (100) is deleted behind the index.
  for (std::uint32_t s = 1; s <= 700; ++s) {
    std::string path;
    urls.push_back(CacheFile(&path));
    ASSERT_EQ(S_OK, Apply(mgr, s, {Lock(s, urls.back(), 1, 5)}));
    if (s % 7 == 0) {
      ::unlink(path.c_str());
      gone.insert(KOSQvxCcUrlInfo::GetStreamId(urls.back()));
    }
  }
  // 700 / 7 gives 100. As gone is a set, this also shows that the deleted files have distinct
  // archive ids.
  ASSERT_EQ(100u, gone.size());
  std::set<KOSQvxStreamId> missing;
  ASSERT_EQ(S_OK, mgr.CheckUrlInfosOfAllStreams(missing));
  // Equality works both ways: no missing file is overlooked and no existing one is reported.
  EXPECT_EQ(gone, missing);

  // Streams with an unlocked URL: outside the archives first, then by archive.
  ASSERT_EQ(S_OK, Apply(mgr, 2, {Unlock(2, 1)}));
  ASSERT_EQ(S_OK, Apply(mgr, 1, {Unlock(1, 1)}));
  // Stream 800 ends with an unlocked URL that belongs to no cache archive, the case that sorts
  // first.
  ASSERT_EQ(S_OK, Apply(mgr, 800, {Lock(800, CcUrl("not-a-cache-url"), 1, 5), Unlock(800, 1)}));
  // Five ids go in and three come out: stream 3 still has its lock and 999 is not in the index, so
  // both are dropped.
  KOSPlxArray<KOSQvxStreamId> ids{CcStreamId(1, 0), CcStreamId(3, 0), CcStreamId(800, 0), CcStreamId(2, 0),
                                  CcStreamId(999, 0)};
  ASSERT_EQ(S_FALSE, mgr.SortStreamsByArchive(ids));  // the last one is absent
  KOSUnicodeString dir1, name1, dir2, name2;
  KOSFVSArchiveEntryId e;
  KOSVvsCacheUtil::FromUrlToAWInfos(urls[0], dir1, name1, e);
  KOSVvsCacheUtil::FromUrlToAWInfos(urls[1], dir2, name2, e);
  // The order of the archive names need not follow the order of creation, so the expected places
  // of streams 1 and 2 are worked out from the names.
  const bool firstFirst = name1.Units() < name2.Units();
  EXPECT_EQ((KOSPlxArray<KOSQvxStreamId>{CcStreamId(800, 0), CcStreamId(firstFirst ? 1 : 2, 0),
                                         CcStreamId(firstFirst ? 2 : 1, 0)}),
            ids);
}

}  // namespace
