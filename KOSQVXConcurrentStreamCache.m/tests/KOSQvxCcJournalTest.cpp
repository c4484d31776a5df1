// The journal in one process: appends over damaged tails, block-mode and
// plain readings of good and bad journals, the cleaner's collector, the dump.
#include <gtest/gtest.h>

#include <limits>

#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSTestTempDir.h"

namespace {

using kostest::CcBytes;
using kostest::CcLock;
using kostest::CcLockBlock;

// A sink that counts what it is given.
class CountingSink : public KOSQvxCcJournalSink {
 public:
  // The mode decides what OnOrder gets: in block mode the markers are kept back, in plain mode
  // they arrive as orders.
  explicit CountingSink(bool iBlockMode) : KOSQvxCcJournalSink(iBlockMode) {}
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int iCount) override
  {
    // The count handed in starts at 1 and goes up by one per delivered order, so it must be one
    // more than what has been seen so far.
    EXPECT_EQ(orders + 1, iCount);
    ++orders;
    if (ioOrder->AsNull(true) || ioOrder->AsNull(false)) ++markers;
    // Compared after the increment, so failAt = 2 fails on the second order and the default of -1
    // matches none.
    return orders == failAt ? E_ACCESSDENIED : S_OK;
  }
  HRESULT OnEnd(HRESULT iResult) override
  {
    ended = iResult;
    return S_OK;
  }
  HRESULT OnBlockEnd(std::int64_t iPosition) override
  {
    blockEnds.push_back(iPosition);
    return S_OK;
  }
  int orders = 0, markers = 0, failAt = -1;
  // A value that none of the expected results has, so a reading that does not call OnEnd is
  // noticed.
  HRESULT ended = 12345;
  std::vector<std::int64_t> blockEnds;
};

class KOSQvxCcJournal : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_dir.path()), _fixed));
    _fixed->CreateDirIfNecessary();
    _path = _fixed->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(0)).ConvertToUTF8();
  }
  // The path object is held for the whole test because the writers are given its pointer.
  void TearDown() override { _fixed->Release(); }

  // Each call uses a new writer, so nothing is carried from one append to the next and the end of
  // the journal has to be found in the file.
  HRESULT Append(const std::string& iBlock, std::int64_t* oAfter = nullptr)
  {
    CcBytes block;
    block.Raw(iBlock);
    std::int64_t after = 0;
    KOSQvxCcJournalWriter writer(_fixed, 0);
    const HRESULT hr = writer.WriteJournalsInLogFile(block.Stream(), after);
    if (oAfter) *oAfter = after;
    return hr;
  }
  // The block-mode reading from 0: its result, with the sink's counts.
  HRESULT Read(CountingSink& ioSink, std::int64_t iFrom = 0)
  {
    // A copy, so the position the reading reaches does not come back to the caller.
    std::int64_t at = iFrom;
    return KOSQvxCcReadJournal(KOSUnicodeString(_path), at, ioSink);
  }

  kostest::TempDir _dir;
  KOSQvxCcDirPathsFixed* _fixed = nullptr;
  std::string _path;
};

TEST_F(KOSQvxCcJournal, AppendsFollowEachOtherAndTheWriterCreatesTheFile)
{
  KOSQvxCcJournalWriter writer(_fixed, 0);
  ASSERT_EQ(S_OK, writer.CreateJournalFile());
  EXPECT_EQ("", kostest::ReadFile(_path));
  // The last argument is the number of locks in the block: one in a, three in b.
  const std::string a = CcLockBlock(1, 1, 1), b = CcLockBlock(1, 2, 3);
  std::int64_t after = 0;
  ASSERT_EQ(S_OK, Append(a, &after));
  EXPECT_EQ(std::int64_t(a.size()), after);
  ASSERT_EQ(S_OK, Append(b, &after));
  EXPECT_EQ(std::int64_t(a.size() + b.size()), after);
  EXPECT_EQ(a + b, kostest::ReadFile(_path));
  ASSERT_EQ(S_OK, writer.CreateJournalFile());  // an existing journal is kept
  EXPECT_EQ(a + b, kostest::ReadFile(_path));

  KOSWPlxBinaryStream none;
  // An invalid stream means there is nothing to write, which is S_FALSE. Without a path object the
  // same call is an error, even though there is still nothing to write.
  EXPECT_EQ(S_FALSE, writer.WriteJournalsInLogFile(none, after));
  KOSQvxCcJournalWriter unbound(nullptr, 0);
  EXPECT_EQ(E_FAIL, unbound.WriteJournalsInLogFile(none, after));

  CountingSink sink(true);
  EXPECT_EQ(S_OK, Read(sink));
  EXPECT_EQ(4, sink.orders);
  EXPECT_EQ(0, sink.markers);
  // Each position is the one just behind a block's end marker, which is also where a later reading
  // may start.
  EXPECT_EQ((std::vector<std::int64_t>{std::int64_t(a.size()), std::int64_t(a.size() + b.size())}), sink.blockEnds);
  CountingSink plain(false);  // markers are orders too
  EXPECT_EQ(S_OK, Read(plain));
  // Four locks plus a start and an end marker for each of the two blocks.
  EXPECT_EQ(8, plain.orders);
  EXPECT_EQ(4, plain.markers);
  CountingSink fromB(true);
  EXPECT_EQ(S_OK, Read(fromB, std::int64_t(a.size())));
  EXPECT_EQ(3, fromB.orders);
  CountingSink atEnd(true);
  // Starting at the very end is not an error: S_FALSE says that there was nothing to read.
  EXPECT_EQ(S_FALSE, Read(atEnd, std::int64_t(a.size() + b.size())));
  CountingSink failing(true);
  failing.failAt = 2;
  // The sink's own error code stops the reading, comes back unchanged as its result, and is also
  // what OnEnd receives.
  EXPECT_EQ(E_ACCESSDENIED, Read(failing));
  EXPECT_EQ(E_ACCESSDENIED, failing.ended);
}

// A damaged tail behind intact blocks: the next append cuts it off and writes
// there, and the journal then reads whole.
TEST_F(KOSQvxCcJournal, AnAppendRepairsADamagedTail)
{
  const std::string intact = CcLockBlock(1, 1, 2) + CcLockBlock(1, 2, 1);
  const std::string last = CcLockBlock(1, 3, 2);
  const std::string next = CcLockBlock(2, 1, 1);
  struct Case {
    std::string what, before, kept;
  };
  std::vector<Case> cases;
  // Every possible cut is tried, from a single byte to all but the last one, so the damage falls
  // inside the tag, the length, each field and the end marker in turn.
  for (std::size_t cut = 1; cut < last.size(); ++cut)
    cases.push_back({"last block cut at " + std::to_string(cut), intact + last.substr(0, cut), intact});
  // Shorter than the tag and length of a block, and with no intact block before it: the whole
  // content goes and the new block starts at 0.
  cases.push_back({"a 5-byte journal", "\x01\x02\x03\x04\x05", ""});
  cases.push_back({"stray bytes", intact + "stray", intact});
  // Cuts longer than the new block leave nothing of themselves behind it.
  ASSERT_GT(last.size(), next.size());
  for (const Case& c : cases) {
    ASSERT_TRUE(kostest::WriteFile(_path, c.before));
    std::int64_t after = 0;
    ASSERT_EQ(S_OK, Append(next, &after)) << c.what;
    EXPECT_EQ(c.kept + next, kostest::ReadFile(_path)) << c.what;
    EXPECT_EQ(std::int64_t(c.kept.size() + next.size()), after) << c.what;
    CountingSink sink(true);
    EXPECT_EQ(S_OK, Read(sink)) << c.what;
    // The intact part holds 2 + 1 locks and the new block one, so four; where nothing was kept,
    // just the new one is left.
    EXPECT_EQ(c.kept.empty() ? 1 : 4, sink.orders) << c.what;
    ASSERT_EQ(S_OK, Append(next)) << c.what;  // clean now: written at the end
    EXPECT_EQ(c.kept + next + next, kostest::ReadFile(_path)) << c.what;
  }
}

// Damaged journals: the blocks before the damage are delivered, the reading
// fails, and nothing beyond the file is read or allocated.
TEST_F(KOSQvxCcJournal, ABadJournalFailsAfterItsCompleteBlocks)
{
  const std::string good = CcLockBlock(1, 1, 2);
  // A lock order on its own, without the markers of a block. It serves as the body of several
  // cases and, bare, as the case of an order outside a block.
  const std::string lock = CcBytes().Order(*CcLock(5, 5, 1, 9), KOSQvxCcTagLock).Str();
  // The true length is the body plus 12: two bytes of tag, eight of length and two of end tag. The
  // delta makes the stored length wrong while the bytes stay as they are.
  auto block = [](const std::string& iBody, std::int64_t iLengthDelta = 0) {
    return CcBytes().U16(0xBEBE).I64(std::int64_t(iBody.size()) + 12 + iLengthDelta).Raw(iBody).U16(0xDEAD).Str();
  };
  // The order has one lock id, so its last 20 bytes are the 4-byte count and the 16 bytes of that
  // id. Cutting them off lets a case put its own count there.
  const std::string uuidCountAt = lock.substr(0, lock.size() - 20);  // up to the UUID array's count
  // Tag, stream id and size, 42 bytes in all; the next field would be the length of the URL's
  // text.
  const std::string stringAt = lock.substr(0, 2 + 32 + 8);           // up to the URL's length
  // Each entry damages one thing. In the case of the end before its length, "zz" supplies the two
  // bytes that the length promises, so the block does fit in the file and the fault lies in where
  // its end marker stands.
  const struct {
    const char* what;
    std::string bad;
  } cases[] = {
      {"an unknown tag", block(CcBytes().U16(0x1234).I64(0).Str())},
      {"a block inside a block", block(CcBytes().U16(0xBEBE).I64(12).Str() + lock)},
      {"an order outside a block", lock},
      {"an end past its length", block(lock, -1)},
      {"an end before its length", block(lock, +2) + "zz"},
      {"a negative length", block(lock, -1000)},
      {"a huge length", CcBytes().U16(0xBEBE).I64(std::numeric_limits<std::int64_t>::max()).Raw(lock).U16(0xDEAD).Str()},
      {"a length below a block's", CcBytes().U16(0xBEBE).I64(4).U16(0xDEAD).Str()},
      {"a huge UUID count", block(uuidCountAt + CcBytes().I32(-1).Str() + std::string(16, 'u'))},
      {"a string past the end", block(stringAt + CcBytes().I32(0x7FFFFFF0).Str() + "abc")},
      {"a host past the end", block(CcBytes().U16(0xC2CA).Raw("\1").Raw(std::string(16, 'h')).I32(3).I32(99).Str())},
      {"a file ending inside a block", block(lock).substr(0, 20)},
      {"a cut tag", std::string("\xBE")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kostest::WriteFile(_path, good + c.bad));
    CountingSink sink(true);
    EXPECT_EQ(E_FAIL, Read(sink)) << c.what;
    // A lower bound, because orders of the damaged block may be delivered before the damage is
    // met. What tells a caller that orders are complete is OnBlockEnd, which comes here for the
    // good block alone.
    EXPECT_LE(2, sink.orders) << c.what;
    EXPECT_EQ(std::vector<std::int64_t>{std::int64_t(good.size())}, sink.blockEnds) << c.what;
    EXPECT_EQ(E_FAIL, sink.ended) << c.what;

    KOSQvxCcLsidOrders lsids;
    KOSQvxCcDlidOrders dlids;
    KOSQvxCcStreamOrders streams;
    std::set<KOSQvxStreamId> invalid;
    KOSPlxArray<KOSVVSUrl> removed;
    std::int64_t start = 0;
    // Unlike the plain reading, the collector succeeds once it has a whole block. It moves the
    // start behind that block, so the next call begins at the damage.
    EXPECT_EQ(S_OK, ReadOrderFiles(KOSUnicodeString(_path), start, lsids, dlids, streams, invalid, removed)) << c.what;
    EXPECT_EQ(std::int64_t(good.size()), start) << c.what;
    // Just the two locks of the good block: orders read from the damaged one are not handed out.
    EXPECT_EQ(2, streams.Size()) << c.what;
    // The damage itself as the first block: nothing delivered, the start kept.
    ASSERT_TRUE(kostest::WriteFile(_path, c.bad));
    KOSQvxCcStreamOrders none;
    start = 0;
    // The collector refuses lists that already hold orders, so this one is emptied and a new
    // stream list is used.
    lsids.RemoveAll();
    EXPECT_EQ(E_FAIL, ReadOrderFiles(KOSUnicodeString(_path), start, lsids, dlids, none, invalid, removed)) << c.what;
    EXPECT_EQ(0, start) << c.what;
    EXPECT_TRUE(none.IsEmpty()) << c.what;
  }
}

TEST_F(KOSQvxCcJournal, TheCollectorSortsWholeBlocksAndWaitsForAnUnfinishedOne)
{
  KOSQvxCcOrderStream stream;
  ASSERT_EQ(S_OK, stream.StartOrders());
  KOSQvxCcLockUnlockLsidOrder lsid(kostest::CcUuid(1), true);
  KOSQvxCcDlidIndexOrder dlid(kostest::CcUuid(2), false);
  KOSQvxCcUnlockIndexOrder unlock(kostest::CcStreamId(7, 7), kostest::CcUuid(3));
  KOSQvxCcInvalidIndexOrder invalid(kostest::CcStreamId(8, 8));
  KOSQvxCcRemoveIndexOrder remove(kostest::CcUrl("gone"));
  const auto lock = CcLock(1, 1, 1, 1);
  // The INVALID order is written twice, to show below that the set of ids keeps it once.
  for (KOSQvxCcIndexOrderBase* order :
       std::initializer_list<KOSQvxCcIndexOrderBase*>{lock.get(), &lsid, &dlid, &unlock, &invalid, &remove, &invalid})
    ASSERT_EQ(S_OK, stream.WriteOrder(order));
  KOSWPlxBinaryStream out;
  ASSERT_EQ(S_OK, stream.EndOrders(out));
  const std::string block = CcBytes::BytesOf(out);

  // Only a start of the block is there yet.
  ASSERT_TRUE(kostest::WriteFile(_path, block.substr(0, block.size() / 2)));
  KOSQvxCcLsidOrders lsids;
  KOSQvxCcDlidOrders dlids;
  KOSQvxCcStreamOrders streams;
  std::set<KOSQvxStreamId> invalids;
  KOSPlxArray<KOSVVSUrl> removed;
  std::int64_t start = 0;
  // With no complete block yet, the call fails and leaves the start and all outputs as they were,
  // so it can be repeated with the same variables once the rest has been written.
  EXPECT_EQ(E_FAIL, ReadOrderFiles(KOSUnicodeString(_path), start, lsids, dlids, streams, invalids, removed));
  EXPECT_EQ(0, start);
  EXPECT_TRUE(lsids.IsEmpty() && dlids.IsEmpty() && streams.IsEmpty() && invalids.empty() && removed.IsEmpty());

  ASSERT_TRUE(kostest::WriteFile(_path, block));
  ASSERT_EQ(S_OK, ReadOrderFiles(KOSUnicodeString(_path), start, lsids, dlids, streams, invalids, removed));
  EXPECT_EQ(std::int64_t(block.size()), start);
  ASSERT_EQ(1, lsids.Size());
  // These arrays count from 1.
  EXPECT_TRUE(lsids[1]->IsLock());
  ASSERT_EQ(1, dlids.Size());
  EXPECT_FALSE(dlids[1]->IsLock());
  // LOCK and UNLOCK share one list in the order they were written, since the result for a stream
  // depends on which came first.
  ASSERT_EQ(2, streams.Size());
  EXPECT_TRUE(streams[1]->AsLock() && streams[2]->AsUnlock());
  EXPECT_EQ(std::set<KOSQvxStreamId>{kostest::CcStreamId(8, 8)}, invalids);
  ASSERT_EQ(1, removed.Size());
  EXPECT_EQ(kostest::CcUrl("gone"), removed[1]);

  // Outputs must come empty; nothing new after the end.
  EXPECT_EQ(E_FAIL, ReadOrderFiles(KOSUnicodeString(_path), start, lsids, dlids, streams, invalids, removed));
  KOSQvxCcLsidOrders l2;
  KOSQvxCcStreamOrders s2;
  // Fresh LSID and stream lists are enough here: dlids, invalids and removed still have their
  // content and the call is not refused.
  EXPECT_EQ(S_FALSE, ReadOrderFiles(KOSUnicodeString(_path), start, l2, dlids, s2, invalids, removed));
  EXPECT_EQ(std::int64_t(block.size()), start);
  const std::string missing = _dir.File("none.log");
  std::int64_t zero = 0;
  // A journal that does not exist is treated like one with nothing new.
  EXPECT_EQ(S_FALSE, ReadOrderFiles(KOSUnicodeString(missing), zero, l2, dlids, s2, invalids, removed));
}

TEST_F(KOSQvxCcJournal, TheDumpWritesEveryOrderItRead)
{
  KOSQvxCcOrderStream stream;
  ASSERT_EQ(S_OK, stream.StartOrders());
  KOSQvxCcDlidIndexOrder dlid(kostest::CcUuid(0x2a), true);
  KOSQvxCcInvalidIndexOrder invalid{KOSQvxStreamId()};
  ASSERT_EQ(S_OK, stream.WriteOrder(&dlid));
  ASSERT_EQ(S_OK, stream.WriteOrder(&invalid));
  KOSWPlxBinaryStream out;
  ASSERT_EQ(S_OK, stream.EndOrders(out));
  const std::string block = CcBytes::BytesOf(out);
  // The numbers count orders from 1 and skip the block markers. Each order is its indented dump
  // between a heading and an empty line.
  const std::string golden =
      "\n-- Order[1] --\n   LOCK_DLID\n   Ctx : 00000000-0000-0000-0000-00000000002a\n\n"
      "\n-- Order[2] --\n   INVALID\n   AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n\n";

  const std::string text = _dir.File("dump.txt");
  ASSERT_TRUE(kostest::WriteFile(_path, block));
  EXPECT_EQ(0, KOSQvxCcDumpJournalFile(_path.c_str(), text.c_str()));
  EXPECT_EQ(golden, kostest::ReadFile(text));

  // A damaged journal: what was read, orders of the cut block included, and 1.
  const std::string damaged = _dir.File("damaged.txt");
  // The second block lacks just its 2-byte end marker, so both of its orders can still be read.
  ASSERT_TRUE(kostest::WriteFile(_path, block + block.substr(0, block.size() - 2)));
  EXPECT_EQ(1, KOSQvxCcDumpJournalFile(_path.c_str(), damaged.c_str()));
  std::string again = golden;
  // The numbering runs on over the block boundary, so the second block's orders are 3 and 4. The 8
  // is the length of "Order[2]".
  again.replace(again.find("Order[2]"), 8, "Order[4]");
  again.replace(again.find("Order[1]"), 8, "Order[3]");
  EXPECT_EQ(golden + again, kostest::ReadFile(damaged));

  const std::string empty = _dir.File("empty.txt");
  // A missing journal is dumped as an empty text with result 0, not as an error.
  EXPECT_EQ(0, KOSQvxCcDumpJournalFile(_dir.File("missing.log").c_str(), empty.c_str()));
  EXPECT_EQ("", kostest::ReadFile(empty));
  // Puts the whole journal back, so that the result 1 below comes from the null argument and not
  // from the damage.
  EXPECT_TRUE(kostest::WriteFile(_path, block));
  EXPECT_EQ(1, KOSQvxCcDumpJournalFile(nullptr, empty.c_str()));
  EXPECT_EQ(1, KOSQvxCcDumpJournalFile(_path.c_str(), nullptr));
}

}  // namespace
