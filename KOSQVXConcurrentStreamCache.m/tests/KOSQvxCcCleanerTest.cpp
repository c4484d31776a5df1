// One cleaner run on a scripted journal: the generation it builds and
// switches to, the host files and lock lists, INVALID and REMOVE orders, the
// reuse of the superseded generation; eviction by size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "KOSFile.h"
#include "KOSQvxCcCleaner.h"
#include "KOSQvxCcCleanerTestUtil.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcFilesToRemoveManager.h"
#include "KOSQvxCcPowerIOCacheImpl.h"
#include "KOSSysTime.h"
#include "KOSTime.h"

namespace {

using kostest::CcCache;
using kostest::CcDlid;
using kostest::CcLockOf;
using kostest::CcLsid;
using kostest::CcOrder;
using kostest::CcStreamId;
using kostest::CcUnlockOf;
using kostest::CcUuid;
using kostest::Count;
using kostest::TraceReader;

// SUCCEEDED is a macro and cannot be handed to EXPECT_PRED1, so this function wraps it. It accepts
// every success code, S_FALSE included, where a comparison with S_OK would not.
bool Succeeded(HRESULT iHr) { return SUCCEEDED(iHr); }

bool Exists(const std::string& iPath) { return KOSQvxCcFileExists(KOSUnicodeString(iPath)); }

// Every file under iDir with its bytes, by relative path.
void Tree(const std::string& iDir, const std::string& iPrefix, std::map<std::string, std::string>& ioFiles)
{
  KOSDirectoryReader reader;
  // A directory that cannot be opened adds nothing, so a missing directory and an empty one give
  // the same map. Tests that compare trees therefore check with Exists first.
  if (reader.Open(iDir) != S_OK) return;
  std::string name;
  while (reader.Next(name) == S_OK) {
    // Following these two entries would make the recursion endless.
    if (name == "." || name == "..") continue;
    KOSFileStatus status;
    KOSFileStat(iDir + "/" + name, status);
    // Only files get an entry. An empty subdirectory leaves no mark in the map, so an empty map
    // means no files rather than no directories.
    if (status.IsDirectory()) Tree(iDir + "/" + name, iPrefix + name + "/", ioFiles);
    else ioFiles[iPrefix + name] = kostest::ReadFile(iDir + "/" + name);
  }
}
std::map<std::string, std::string> Tree(const std::string& iDir)
{
  std::map<std::string, std::string> files;
  Tree(iDir, "", files);
  return files;
}

// Each test gets a fresh cache with generation 0 and journal 0, and a clock held at one day. The
// cleaner names the list of newly unlocked streams after the day, so the fixed clock is what lets
// tests ask for the list "3026" by name.
class KOSQvxCcCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // 5 March 2024, noon, local time.
    KOSTime::Parts parts;
    parts.year = 2024, parts.month = 3, parts.day = 5, parts.hour = 12;
    KOSTime when;
    ASSERT_EQ(S_OK, KOSTime::FromParts(KOSTime::Local, parts, when));
    HLMSysTimeOfDay fixed;
    fixed.tv_sec = when.GetSeconds();
    KOSSysSetFixedTimeOfDay(&fixed);
  }
  void TearDown() override { KOSSysSetFixedTimeOfDay(nullptr); }

  // Each call builds a new cleaner, so runs are linked only by what lies on disk. By default the
  // limit is 2^40 bytes under strategy 1, which removes only the excess; test streams of a few
  // bytes are then never evicted. The code returned is the one the cleaner keeps in GetResult.
  HRESULT Clean(std::uint64_t iMax = 1ull << 40, int iStrategy = 1, int iDebug = 0, bool* oSwitched = nullptr)
  {
    KOSQvxCcCleaner cleaner(_cache.Fixed(), iMax, iStrategy);
    if (iDebug) cleaner.SetDebugMode(iDebug);
    cleaner.Clean(1);
    if (oSwitched) *oSwitched = cleaner.IsSwitched();
    return cleaner.GetResult();
  }
  std::string GenDir(int iNumSwitch)
  {
    return _cache.Generation(iNumSwitch).GetIndexAndJournalsDirPath().ConvertToUTF8();
  }
  // Directory where generation iNumSwitch is prepared before it becomes current. After a switch to
  // generation 1, TempoDir(2) holds the starting point of the next run.
  std::string TempoDir(int iNumSwitch)
  {
    return _cache.Generation(iNumSwitch).GetTempoDirForCleaningPath().ConvertToUTF8();
  }

  // The order of these two members matters: the cache is set up first, then the reader skips to
  // the end of the trace. The first _trace.Next() of a test thus returns only what was written
  // after the fixture was built.
  CcCache _cache;
  TraceReader _trace;
};

TEST(KOSQvxCcComputeSizeToDelete, AmountPerStrategy)
{
  constexpr std::uint64_t MB = 1ull << 20;
  // Strategy 1 asks for the excess over the maximum (600 - 500 = 100 MB), strategy 0 for the whole
  // size once the maximum is exceeded, strategy 2 for the whole size even below it (10 of 10
  // bytes). Unknown strategies such as 7 and -1 ask for nothing, even with a maximum of 0.
  const struct {
    int strategy;
    std::uint64_t max, size, amount;
  } cases[] = {
      {1, 500 * MB, 600 * MB, 100 * MB}, {0, 500 * MB, 600 * MB, 600 * MB}, {0, 500 * MB, 400 * MB, 0},
      {1, 500 * MB, 400 * MB, 0},        {2, 500 * MB, 10, 10},             {2, 0, 0, 0},
      {0, 0, 0, 0},                      {7, 0, 600 * MB, 0},               {-1, 0, 600 * MB, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.amount, KOSQvxCcComputeSizeToDelete(c.strategy, c.max, c.size)) << c.strategy << " " << c.size;
}

TEST_F(KOSQvxCcCleanerTest, AScriptedJournalBuildsTheNextGenerationAndSwitches)
{
  const KOSVVSUrl u1 = _cache.File(), u2 = _cache.File(), u3 = _cache.File();
  // Stream 1 is held by the local-save id 1 of process 4242 on hostA, stream 2 by the id 2 of a
  // DLID order. Both locks must survive into the new index.
  ASSERT_EQ(S_OK, _cache.Append({CcLsid(1, true, "hostA", 4242), CcDlid(2, true), CcLockOf(1, u1, {1}, 100),
                                 CcLockOf(2, u2, {2}, 200)}));
  // A second block in the same journal: stream 3 is locked and released before the cleaner sees
  // it, so it arrives unlocked but still indexed.
  ASSERT_EQ(S_OK, _cache.Append({CcLockOf(3, u3, {9}, 50), CcUnlockOf(3, 9)}));
  bool switched = false;
  EXPECT_PRED1(Succeeded, Clean(1ull << 40, 1, 0, &switched));
  EXPECT_TRUE(switched);
  const std::string trace = _trace.Next();

  const KOSQvxCcIndexGlobalInfo info = _cache.Info();
  EXPECT_EQ(1, info.NumSwitch);
  // Journal 0 was replayed, so writing goes on in journal 1, and an offset of 0 means that none of
  // it has been read yet.
  EXPECT_EQ(1, info.NumLog);
  EXPECT_EQ(0u, info.DeltaCurrentLog);
  // 100 + 200 + 50: the unlocked stream 3 still counts, as its file stays in the cache until it is
  // evicted.
  EXPECT_EQ(350u, info.CacheSize);
  EXPECT_EQ("100 L1", _cache.Entry(1));
  EXPECT_EQ("200 L2", _cache.Entry(2));
  EXPECT_EQ("50 L", _cache.Entry(3));
  EXPECT_EQ("3", _cache.DeletedUrls("3026"));  // 3 x 31 + 8 x 366 + 5

  // Current() reads the global information at the moment of the call, so it has to follow the run
  // to name generation 1 and not generation 0.
  const KOSQvxCcDirPathsVariable current = _cache.Current();
  KOSPlxArray<int> pids;
  KOSPlxArray<KOSUuid> lsids;
  bool existed = false;
  current.ReadProcessLsIds(KOSUnicodeString("hostA"), pids, lsids, existed);
  ASSERT_TRUE(existed);
  ASSERT_EQ(1, pids.Size());
  // KOSPlxArray counts from 1, so the single element is at index 1. The two arrays run in
  // parallel: pids[1] belongs to lsids[1].
  EXPECT_EQ(4242, pids[1]);
  EXPECT_EQ(CcUuid(1), lsids[1]);
  KOSQvxCcLsidToStreamIds held;
  EXPECT_EQ(S_OK, current.ReadLsidVsListOfUrlServers(held));
  ASSERT_TRUE(held.count(CcUuid(1)));
  EXPECT_EQ(KOSPlxArray<KOSQvxStreamId>({CcStreamId(1, 0)}), held[CcUuid(1)]);

  // The replayed journal went to the trash, which the run emptied; the next
  // journal exists; the superseded generation became the next starting point.
  const std::string cc = _cache.CacheDir();
  EXPECT_FALSE(Exists(cc + "/CumulLog_0.log"));
  EXPECT_TRUE(Exists(cc + "/CumulLog_1.log"));
  EXPECT_FALSE(Exists(cc + "/OldFiles/CumulLog_0.log"));
  EXPECT_TRUE(Tree(cc + "/FilesToRemove").empty());
  EXPECT_FALSE(Exists(GenDir(0)));
  ASSERT_TRUE(Exists(TempoDir(2)));
  EXPECT_EQ(Tree(GenDir(1)), Tree(TempoDir(2)));
  // The first run finds no prepared sibling and must copy the index. Later runs take over the
  // directory left here, which the trace reports as a move.
  EXPECT_EQ(1, Count(trace, "Copy of index, hr=0")) << trace;
  EXPECT_EQ(1, Count(trace, "SwitchDone=TRUE")) << trace;

  // Nothing new, nothing to evict: no generation is built.
  EXPECT_PRED1(Succeeded, Clean());
  EXPECT_EQ(1, _cache.Info().NumSwitch);
  EXPECT_FALSE(Exists(GenDir(2)));
  EXPECT_TRUE(Exists(TempoDir(2)));
  // This call also moves the reader past the idle run, so the count after the next run covers that
  // run alone.
  EXPECT_EQ(0, Count(_trace.Next(), "SwitchIndexes"));

  // The next run starts from the sibling; a second run of the day appends
  // to the day's list.
  const KOSVVSUrl u4 = _cache.File();
  ASSERT_EQ(S_OK, _cache.Append({CcLockOf(4, u4, {9}, 5), CcUnlockOf(4, 9)}));
  EXPECT_PRED1(Succeeded, Clean());
  EXPECT_EQ(1, Count(_trace.Next(), "Move of already creating index, hr=0"));
  EXPECT_EQ(2, _cache.Info().NumSwitch);
  // 350 from the first run plus 5 for stream 4.
  EXPECT_EQ(355u, _cache.Info().CacheSize);
  EXPECT_EQ("3 4", _cache.DeletedUrls("3026"));
  EXPECT_EQ("100 L1", _cache.Entry(1));
  EXPECT_EQ(Tree(GenDir(2)), Tree(TempoDir(3)));
}

TEST_F(KOSQvxCcCleanerTest, DebugBitZeroKeepsTheReplayedJournal)
{
  ASSERT_EQ(S_OK, _cache.Append({CcLockOf(1, _cache.File(), {1}, 10)}));
  // The third argument sets bit 0 of the debug mode. The replayed journal then stays in OldFiles,
  // where a normal run leaves nothing.
  EXPECT_PRED1(Succeeded, Clean(1ull << 40, 1, 1));
  EXPECT_TRUE(Exists(_cache.CacheDir() + "/OldFiles/CumulLog_0.log"));
  EXPECT_FALSE(Exists(_cache.CacheDir() + "/CumulLog_0.log"));
}

TEST_F(KOSQvxCcCleanerTest, LockIdsReleasedInAPassAreNeverIndexedAndUnlockWhatTheyHeld)
{
  const KOSVVSUrl u1 = _cache.File(), u2 = _cache.File(), u3 = _cache.File();
  // A lock and its release in one pass; a crashed process's local-save id
  // that holds two streams across runs.
  ASSERT_EQ(S_OK, _cache.Append({CcLsid(5, true, "hostB", 77), CcLsid(6, true, "hostB", 78),
                                 CcLockOf(1, u1, {5}, 10), CcLockOf(2, u2, {5, 6}, 20), CcLockOf(3, u3, {7}, 30),
                                 CcLsid(7, false)}));
  EXPECT_PRED1(Succeeded, Clean());
  // Id 7 locks stream 3 and is released later in the same block. Its lock is dropped before the
  // index is written, so the entry has one URL with no lock id and the stream joins the day's
  // list.
  EXPECT_EQ("30 L", _cache.Entry(3));
  EXPECT_EQ("3", _cache.DeletedUrls("3026"));
  KOSQvxCcLsidToStreamIds held;
  _cache.Current().ReadLsidVsListOfUrlServers(held);
  EXPECT_FALSE(held.count(CcUuid(7)));
  // Streams 1 and 2. This stored list links the id to its streams across runs, which the release
  // below depends on because its order names no stream.
  EXPECT_EQ(2, held[CcUuid(5)].Size());

  // Only the id is released. Stream 1 loses its sole lock and is appended to the day's list after
  // 3, while stream 2 is still held by id 6 and stays off it.
  ASSERT_EQ(S_OK, _cache.Append({CcLsid(5, false, "hostB", 77)}));
  EXPECT_PRED1(Succeeded, Clean());
  EXPECT_EQ(1, Count(_trace.Next(), "Removal of Lsid: " + CcUuid(5).ToString() + " has unlocked 2 streams"));
  EXPECT_EQ("10 L", _cache.Entry(1));
  EXPECT_EQ("20 L6", _cache.Entry(2));
  EXPECT_EQ("3 1", _cache.DeletedUrls("3026"));
  KOSPlxArray<int> pids;
  KOSPlxArray<KOSUuid> lsids;
  bool existed = false;
  _cache.Current().ReadProcessLsIds(KOSUnicodeString("hostB"), pids, lsids, existed);
  EXPECT_EQ(KOSPlxArray<int>({78}), pids);
  // Emptied so that the check below rests on the second read alone.
  held.clear();
  _cache.Current().ReadLsidVsListOfUrlServers(held);
  EXPECT_FALSE(held.count(CcUuid(5)));

  // The last pair goes: the host file leaves the generation.
  ASSERT_EQ(S_OK, _cache.Append({CcLsid(6, false, "hostB", 78)}));
  EXPECT_PRED1(Succeeded, Clean());
  // The arrays still hold the pair read before; they are cleared so that nothing old mixes with
  // this read.
  pids.RemoveAll();
  lsids.RemoveAll();
  _cache.Current().ReadProcessLsIds(KOSUnicodeString("hostB"), pids, lsids, existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ("20 L", _cache.Entry(2));
}

TEST_F(KOSQvxCcCleanerTest, AReleaseAfterTheSwitchThatIndexedTheReservationIsSeenAtOnce)
{
  KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_cache.LayoutDir())};
  const std::uint32_t ticks = 300;
  int depth = 0;
  KOSUuid id;
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &ticks));
  ASSERT_EQ(S_OK, engine.GetLockId(id, 0, LSID));
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  // The run falls between two transactions, so the next one opens on generation 1, with the
  // reservation in the index and no longer only in the journal.
  ASSERT_PRED1(Succeeded, Clean());  // as a cleaner thread may do at any time
  ASSERT_EQ(1, _cache.Info().NumSwitch);

  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &ticks));
  EXPECT_TRUE(engine.IsLockIdReserved(id, LSID)) << "known from the index";
  // The release is only an order so far, while the index still lists the id. The lookup must let
  // the newer order override the index, or the id would look reserved until the next cleaner run.
  ASSERT_EQ(S_OK, engine.ReleaseLockId(id, 0, LSID));
  EXPECT_FALSE(engine.IsLockIdReserved(id, LSID)) << "the release, not in the index yet, wins";
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
  ASSERT_PRED1(Succeeded, Clean());
  ASSERT_EQ(S_OK, engine.StartCacheTransaction(depth, &ticks));
  EXPECT_FALSE(engine.IsLockIdReserved(id, LSID)) << "and once it is";
  ASSERT_EQ(S_OK, engine.EndCacheTransaction(0, 0, depth));
}

TEST_F(KOSQvxCcCleanerTest, AnInvalidArchiveLeavesTheIndexAndEveryStreamStoredThere)
{
  const KOSVVSUrl shared = _cache.File(), own = _cache.File();
  // Streams 1 and 2 share one archive, and stream 2 also has a copy at a URL of its own. Its entry
  // therefore shows two URL groups, "L2 L2".
  ASSERT_EQ(S_OK, _cache.Append({CcLockOf(1, shared, {1}, 10), CcLockOf(2, shared, {2}, 10),
                                 CcLockOf(2, own, {2}, 10)}));
  ASSERT_PRED1(Succeeded, Clean());
  EXPECT_EQ("10 L1", _cache.Entry(1));
  EXPECT_EQ("10 L2 L2", _cache.Entry(2));
  // The order names the archive by the stream id of its URL, not the streams inside it. The
  // cleaner has to find those through the index.
  ASSERT_EQ(S_OK, _cache.Append({CcOrder(new KOSQvxCcInvalidIndexOrder(KOSQvxCcUrlInfo::GetStreamId(shared)))}));
  EXPECT_PRED1(Succeeded, Clean());
  // Stream 1 was stored only in the invalid archive, so its whole entry goes. Stream 2 loses one
  // URL and keeps the other.
  EXPECT_EQ("absent", _cache.Entry(1));
  EXPECT_EQ("10 L2", _cache.Entry(2));
  KOSQvxCcTagdbMgr mgr;
  ASSERT_EQ(S_OK, mgr.Open(_cache.Current().GetIndexDirPath()));
  std::map<KOSQvxStreamId, KOSPlxArray<KOSQvxStreamId>> streams;
  // The record from archive to streams must go too; S_FALSE says that nothing is left under this
  // archive.
  EXPECT_EQ(S_FALSE, mgr.TakeArchiveStreams(KOSQvxCcUrlInfo::GetStreamId(shared), streams));
  mgr.CommitAndClose();
}

TEST_F(KOSQvxCcCleanerTest, RemoveOrdersReachTheFilesToRemoveList)
{
  std::string path;
  const KOSVVSUrl url = _cache.File(&path);
  ASSERT_EQ(S_OK, _cache.Append({CcOrder(new KOSQvxCcRemoveIndexOrder(url))}));
  EXPECT_PRED1(Succeeded, Clean());
  EXPECT_EQ(1, _cache.Info().NumSwitch);
  // Never used in the index: the purge after the switch deleted it.
  EXPECT_FALSE(Exists(path));
}

// Eviction ----------------------------------------------------------------------

class KOSQvxCcEvictionTest : public KOSQvxCcCleanerTest {
 protected:
  // Streams 1..iCount unlocked (size 10 each) and stream 100 locked, indexed
  // by one run; their files in _paths.
  void Fill(int iCount)
  {
    std::vector<CcOrder> orders;
    for (int s = 1; s <= iCount; ++s) {
      std::string path;
      const KOSVVSUrl url = _cache.File(&path);
      _paths[s] = path;
      // Lock and unlock by the same id leave the stream indexed, unlocked and on the day's list,
      // which makes it a candidate for eviction. With the locked stream 100 the cache size is 10 x
      // (iCount + 1), so Fill(7) gives 80.
      orders.push_back(CcLockOf(static_cast<std::uint32_t>(s), url, {9}, 10));
      orders.push_back(CcUnlockOf(static_cast<std::uint32_t>(s), 9));
    }
    orders.push_back(CcLockOf(100, _cache.File(&_paths[100]), {1}, 10));
    AppendAll(orders);
    // A failing ASSERT leaves only this helper; the calling test carries on.
    ASSERT_PRED1(Succeeded, Clean());
  }
  // Writes all orders as one block to the journal that is current now. It takes a vector because
  // Fill builds its orders in a loop, which the initializer list of CcCache::Append cannot carry.
  void AppendAll(const std::vector<CcOrder>& iOrders)
  {
    KOSQvxCcOrderStream block;
    ASSERT_EQ(S_OK, block.StartOrders());
    for (const CcOrder& order : iOrders) ASSERT_EQ(S_OK, block.WriteOrder(order.get()));
    KOSWPlxBinaryStream out;
    ASSERT_EQ(S_OK, block.EndOrders(out));
    std::int64_t after = 0;
    ASSERT_EQ(S_OK, KOSQvxCcJournalWriter(_cache.Fixed(), _cache.Info().NumLog).WriteJournalsInLogFile(out, after));
  }
  // The current generation's DeletedUrls files, and no sibling to start from.
  void SetDeletedUrls(const std::map<std::string, std::vector<std::uint32_t>>& iFiles)
  {
    const KOSQvxCcDirPathsVariable g = _cache.Current();
    KOSQvxCcDeleteDirectoryContent(g.GetDeletedUrlsDirPath());
    // The next run would start from this sibling, which still holds the old lists, and would not
    // see the ones written here. Without it the run copies the current generation. The content
    // goes first because rmdir removes only empty directories.
    KOSQvxCcDeleteDirectoryContent(KOSUnicodeString(TempoDir(_cache.Info().NumSwitch + 1)));
    ::rmdir(TempoDir(_cache.Info().NumSwitch + 1).c_str());
    for (const auto& [name, streams] : iFiles) {
      KOSPlxArray<KOSQvxStreamId> ids;
      for (std::uint32_t s : streams) ids.Append(CcStreamId(s, 0));
      ASSERT_EQ(S_OK, g.AppendDeletedUrls("wb", KOSUnicodeString(name), ids, 1));
    }
  }
  // Changes only the recorded total. The sizes in the index entries stay, so a test can make the
  // two disagree.
  void SetCacheSize(std::uint64_t iSize)
  {
    KOSQvxCcIndexGlobalInfo info = _cache.Info();
    info.CacheSize = iSize;
    _cache.SetInfo(info);
  }
  int Indexed(std::initializer_list<std::uint32_t> iStreams)
  {
    int n = 0;
    for (std::uint32_t s : iStreams) n += _cache.Entry(s) != "absent";
    return n;
  }
  std::map<int, std::string> _paths;
};

TEST_F(KOSQvxCcEvictionTest, StrategiesAndSizesDecideTheAmountAndAZeroAmountOpensNoIndex)
{
  Fill(1);
  constexpr std::uint64_t MB = 1ull << 20;
  const struct {
    int strategy;
    std::uint64_t max, size;
    const char* line;
  } cases[] = {
      {1, 500 * MB, 600 * MB, "Todel=104857600/Size=629145600/MaxSize=/524288000"},
      {0, 500 * MB, 600 * MB, "Todel=629145600/Size=629145600/MaxSize=/524288000"},
      {0, 500 * MB, 400 * MB, "Todel=0/Size=419430400/MaxSize=/524288000"},
      {2, 500 * MB, 10, "Todel=10/Size=10/MaxSize=/524288000"},
      {7, 0, 600 * MB, "Todel=0/Size=629145600/MaxSize=/0"},
  };
  for (const auto& c : cases) {
    SetDeletedUrls({});  // nothing to evict: the index stays as it is
    SetCacheSize(c.size);
    // Read anew for each case, since a case with an amount to delete may switch generations.
    const int before = _cache.Info().NumSwitch;
    Clean(c.max, c.strategy);
    const std::string trace = _trace.Next();
    EXPECT_EQ(1, Count(trace, c.line)) << c.line << "\n" << trace;
    // Position 0 means that the line starts with a zero amount, as for 400 of 500 MB and for
    // strategy 7. Such a run must neither copy nor move an index.
    if (std::string(c.line).find("Todel=0/") == 0) {
      EXPECT_EQ(0, Count(trace, "Copy of index")) << c.line;
      EXPECT_EQ(0, Count(trace, "Move of already creating index")) << c.line;
      EXPECT_EQ(before, _cache.Info().NumSwitch) << c.line;
    }
  }
  EXPECT_EQ(2, Indexed({1, 100}));
}

TEST_F(KOSQvxCcEvictionTest, OldestDayFirstStoppingAtTheAmount)
{
  Fill(7);
  // "9" before "10" (numbers, not texts); the amount of three streams is
  // reached at the third of file 10's five.
  SetDeletedUrls({{"10", {3, 4, 5, 6, 7}}, {"9", {1}}, {"11", {2}}});
  // 80 against a maximum of 40 leaves 40 to delete, that is four streams of 10: stream 1 from file
  // 9, then 3, 4 and 5 from file 10. File 11 is never reached.
  SetCacheSize(80);
  bool switched = false;
  EXPECT_PRED1(Succeeded, Clean(40, 1, 0, &switched));
  ASSERT_TRUE(switched);
  EXPECT_EQ(0, Indexed({1}));
  EXPECT_EQ(2, Indexed({3, 4, 5, 6, 7}));
  EXPECT_EQ(2, Indexed({6, 7})) << "the fourth and fifth stay";
  EXPECT_EQ(2, Indexed({2, 100}));
  EXPECT_EQ(40u, _cache.Info().CacheSize);
  EXPECT_EQ("unreadable", _cache.DeletedUrls("9"));  // handled whole: trashed
  const std::string left = _cache.DeletedUrls("10");
  EXPECT_EQ("6 7", left);
  // Reading one character as a stream number works because the streams in these lists are all
  // below 10.
  for (const char c : left)
    if (c != ' ') EXPECT_NE("absent", _cache.Entry(static_cast<std::uint32_t>(c - '0'))) << left;
  EXPECT_EQ("2", _cache.DeletedUrls("11"));
  int gone = 0;
  for (int s = 1; s <= 7; ++s) gone += !Exists(_paths[s]);
  // Streams 1, 3, 4 and 5: the files leave the disk as well as the index.
  EXPECT_EQ(4, gone);
  EXPECT_TRUE(Exists(_paths[100]));
}

TEST_F(KOSQvxCcEvictionTest, ANameThatIsNoNumberStopsEvictionBeforeAnyStream)
{
  Fill(2);
  SetDeletedUrls({{"9", {1}}, {"x9", {2}}});
  // With strategy 2 everything is to go, and file 9 would come first. Stream 1 still stays, so the
  // names are checked before the first stream is evicted.
  EXPECT_EQ(E_FAIL, Clean(0, 2));
  // The one switch is that of Fill; the failed run added none.
  EXPECT_EQ(1, _cache.Info().NumSwitch);
  EXPECT_EQ(3, Indexed({1, 2, 100}));
  EXPECT_TRUE(Exists(_paths[1]));
}

TEST_F(KOSQvxCcEvictionTest, EverythingUnlockedGoesAndTheSizeStopsAtZero)
{
  Fill(3);
  // The index holds 40 bytes; the information says 25: three streams go.
  SetCacheSize(25);
  // Stream 3's file is open elsewhere; stream 100 is locked.
  KOSVVSURLConnection reader;
  KOSQvxCcStreamEntry entry;
  {
    // The block ends the use of the index before the cleaner runs.
    KOSQvxCcTagdbMgr mgr;
    ASSERT_EQ(S_OK, mgr.Open(_cache.Current().GetIndexDirPath()));
    ASSERT_EQ(S_OK, mgr.GetUrlInfos(CcStreamId(3, 0), entry));
    mgr.CommitAndClose();
  }
  ASSERT_EQ(S_OK, KOSVvsCacheUtil::OpenConnection(entry.GetUrlInfos()[1].GetUrl(), reader));
  // The purge after the switch could not delete the open file: its failure
  // is the run's.
  bool switched = false;
  EXPECT_EQ(KOSMakeHR(0x80070020u), Clean(0, 2, 0, &switched));
  EXPECT_TRUE(switched);
  // The three streams add up to 30 bytes against a recorded 25. The size is unsigned, so it has to
  // stop at 0 instead of wrapping to a huge number.
  EXPECT_EQ(0u, _cache.Info().CacheSize);
  EXPECT_EQ(0, Indexed({1, 2, 3}));
  EXPECT_EQ("10 L1", _cache.Entry(100));
  EXPECT_FALSE(Exists(_paths[1]));
  EXPECT_FALSE(Exists(_paths[2]));
  // A file that cannot be deleted does not keep its stream indexed: stream 3 has left the index
  // while its file remains.
  EXPECT_TRUE(Exists(_paths[3]));
  EXPECT_TRUE(Exists(_paths[100]));
  EXPECT_EQ("unreadable", _cache.DeletedUrls("3026"));
}

TEST_F(KOSQvxCcEvictionTest, AnArchiveThatStillHoldsAStreamIsNotCounted)
{
  std::string path;
  const KOSVVSUrl shared = _cache.File(&path);
  AppendAll({CcLockOf(1, shared, {9}, 10), CcUnlockOf(1, 9), CcLockOf(2, shared, {1}, 10)});
  ASSERT_PRED1(Succeeded, Clean());
  // Two streams of 10 in one archive count once, so the total is 10 and not 20.
  EXPECT_EQ(10u, _cache.Info().CacheSize);
  EXPECT_PRED1(Succeeded, Clean(0, 2));
  EXPECT_EQ("absent", _cache.Entry(1));
  EXPECT_EQ("10 L1", _cache.Entry(2));
  // Stream 1 leaves the index, but the archive must stay for the locked stream 2. No space is
  // freed, so the total does not drop.
  EXPECT_EQ(10u, _cache.Info().CacheSize);
  EXPECT_TRUE(Exists(path));
}

}  // namespace
