// Index orders: their journal form and text, the order block, and the
// in-memory orders of a process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KOSQvxCcMemoryOrders.h"
#include "KOSQvxCcOrderStream.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

using kostest::CcBytes;
using kostest::CcLock;
using kostest::CcStreamId;
using kostest::CcUrl;
using kostest::CcUuid;

const std::string kZeroId = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // text of 32 zero bytes
// A default-constructed stream id. The expected values below count on it being written as 32 zero
// bytes and dumped as kZeroId.
const KOSQvxStreamId kZero;

// Joins the parts of the dump with "|" instead of line breaks, so that each expected text fits on
// one line of a table.
std::string Dump(const KOSQvxCcIndexOrder& iOrder)
{
  KOSUnicodeString text;
  iOrder.Dump(text, KOSUnicodeString("|"));
  return text.ConvertToUTF8();
}

// Writes two lowercase digits per byte, high half first, so 0xBE becomes "be". The loop variable
// is unsigned because a negative char would give an index outside kDigits.
std::string Hex(const std::string& iBytes)
{
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : iBytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every kind: its bytes, read back and written again byte for byte, and its text.
TEST(KOSQvxCcIndexOrder, EveryKindRoundTripsThroughItsJournalFormAndDumpsItsText)
{
  const KOSUuid id = CcUuid(0xAB);
  const std::string idText = "00000000-0000-0000-0000-0000000000ab";
  const KOSVVSUrl url = CcUrl("f");
  const std::string urlText = "AW:///p1/c2/f";
  // Computed from the same URL instead of written out, so the expected text follows whatever id
  // GetStreamId derives from that URL.
  const std::string sha = KOSQvxCcUrlInfo::GetStreamId(url).DumpStreamId().ConvertToUTF8();
  // Built ahead of the table because its host and pid are set by a separate call, whose result has
  // to be checked first.
  auto lsid = KOSPlxSR<KOSQvxCcLockUnlockLsidOrder>(new KOSQvxCcLockUnlockLsidOrder(id, true));
  ASSERT_EQ(S_OK, lsid->SetHostAndPid(KOSUnicodeString("host-1"), 4242));
  // Sizes are spelled out field by field. The first LOCK has 32 bytes of stream id, 8 of size, 4 +
  // 13 of URL length and text, 4 of lock id count and 16 for its one id: 77. Numbers are stored
  // low byte first, so size 300 (0x012c) starts with "2c01". The unknown size is eight ff bytes
  // and is dumped as -1. REMOVE stores four strings, each behind its own 4-byte length: 25 bytes.
  const struct {
    KOSPlxSR<KOSQvxCcIndexOrder> order;
    // Stored as two bytes, low byte first: 0xF2CA starts the record with CA F2.
    std::uint16_t tag;
    std::string hexStart;  // the first bytes after the tag
    std::size_t size;      // bytes after the tag
    std::string text;
  } cases[] = {
      {new KOSQvxCcLockIndexOrder(kZero, KOSQvxCcUrlInfo(url, {id}), 300), 0xF2CA, std::string(64, '0') + "2c01",
       32 + 8 + 4 + urlText.size() + 4 + 16,
       "LOCK|" + kZeroId + "|Size:300|" + urlText + " Sha: " + sha + " ; Ctx#1 : " + idText},
      {new KOSQvxCcLockIndexOrder(kZero, KOSQvxCcUrlInfo(url, {}), KOSQvxCcUnknownSize), 0xF2CA,
       std::string(64, '0') + "ffffffffffffffff", 32 + 8 + 4 + urlText.size() + 4,
       "LOCK|" + kZeroId + "|Size:-1|" + urlText + " Sha: " + sha + " ; Ctx#0 : "},
      {new KOSQvxCcUnlockIndexOrder(kZero, id), 0xDE4F, std::string(64, '0'), 32 + 16,
       "UNLOCK|" + kZeroId + "|Ctx : " + idText},
      {lsid, 0xC2CA, "01", 1 + 16 + 4 + 4 + 6, "LOCK_LSID|Ctx : " + idText + "|Pid:4242|HostName:host-1"},
      {new KOSQvxCcLockUnlockLsidOrder(id, false), 0xC2CA, "00", 1 + 16 + 4,
       "UNLOCK_LSID|Ctx : " + idText + "|Pid:0|HostName:"},
      {new KOSQvxCcDlidIndexOrder(id, true), 0xC2CB, "01", 1 + 16, "LOCK_DLID|Ctx : " + idText},
      {new KOSQvxCcDlidIndexOrder(id, false), 0xC2CB, "00", 1 + 16, "UNLOCK_DLID|Ctx : " + idText},
      {new KOSQvxCcInvalidIndexOrder(kZero), 0x3401, std::string(64, '0'), 32, "INVALID|" + kZeroId},
      {new KOSQvxCcRemoveIndexOrder(KOSVVSUrl(KOSPlxKeyString("PW"), KOSPlxKeyString("k"), KOSUnicodeString("a/b"),
                                              KOSUnicodeString("s=1"))),
       0xFECE, "02000000" + Hex("PW") + "01000000" + Hex("k"), 4 + 2 + 4 + 1 + 4 + 3 + 4 + 3, "REMOVE|PW://k/a/b?s=1"},
      {new KOSQvxCcNullIndexOrder(true, 77), 0xBEBE, "4d00000000000000", 8,
       "Error, KOSQvxCcNullIndexOrder should not be dumped"},
      {new KOSQvxCcNullIndexOrder(false), 0xDEAD, "", 0, "Error, KOSQvxCcNullIndexOrder should not be dumped"},
  };
  for (const auto& c : cases) {
    const std::string bytes = CcBytes().Order(*c.order, c.tag).Str();
    // The 2 is the tag. This check is fatal because the lines below index into the bytes and cut
    // them from offset 2.
    ASSERT_EQ(2 + c.size, bytes.size()) << c.text;
    EXPECT_EQ(static_cast<char>(c.tag & 0xFF), bytes[0]) << c.text;
    EXPECT_EQ(static_cast<char>(c.tag >> 8), bytes[1]) << c.text;
    // hexStart has two digits per byte, hence the division by two. Where it is empty, as for the
    // 0xDEAD marker, two empty strings are compared.
    EXPECT_EQ(c.hexStart, Hex(bytes.substr(2, c.hexStart.size() / 2))) << c.text;
    EXPECT_EQ(c.text, Dump(*c.order));

    CcBytes in;
    in.Raw(bytes);
    // The reader takes the tag from the current position, so the stream must be back at its start.
    in.Stream().Get()->SetPosition(0);
    KOSPlxSR<KOSQvxCcIndexOrder> back;
    // KOSQvxCcTagAny lets the reader pick the class of the order from the tag it finds.
    ASSERT_EQ(S_OK, KOSQvxCcReadOrder(in.Stream(), back, KOSQvxCcTagAny)) << c.text;
    ASSERT_TRUE(back) << c.text;
    // Comparing the rewritten bytes covers every stored field at once, including those that the
    // dump leaves out, such as the number in the start marker.
    EXPECT_EQ(bytes, CcBytes().Order(*back, c.tag).Str()) << c.text;
    EXPECT_EQ(c.text, Dump(*back));
  }
  KOSUnicodeString text;
  // The indented form starts and ends with a line break and puts each part on its own line behind
  // the given number of spaces, here three.
  KOSQvxCcDlidIndexOrder(id, true).DumpIndented(text, 3);
  EXPECT_EQ("\n   LOCK_DLID\n   Ctx : " + idText + "\n", text.ConvertToUTF8());
}

TEST(KOSQvxCcIndexOrder, LsidHostAndPidAndTheReadersRules)
{
  KOSQvxCcLockUnlockLsidOrder order(CcUuid(1), true);
  KOSUnicodeString host;
  // Starts at a value that is not 0, so the check below proves that a failing GetHostAndPid sets
  // the pid itself.
  int pid = -5;
  EXPECT_FALSE(order.GetHostAndPid(host, pid));
  EXPECT_EQ(0, pid);
  // Host and pid are accepted as a pair: a pid of 0 or an empty host is refused, and the order
  // still reports neither afterwards.
  EXPECT_EQ(E_FAIL, order.SetHostAndPid(KOSUnicodeString("h"), 0));
  EXPECT_EQ(E_FAIL, order.SetHostAndPid(KOSUnicodeString(""), 7));
  EXPECT_FALSE(order.GetHostAndPid(host, pid));

  // Crafted records: a negative pid with a host, a positive pid with no host.
  const struct {
    std::int32_t pid;
    std::string host;
  } cases[] = {{-1, "host"}, {7, ""}};
  for (const auto& c : cases) {
    CcBytes in;
    // Field order of the record: tag, one byte for lock or unlock, 16 bytes of lock id, pid, host
    // length, then the host's characters without a terminator.
    in.U16(0xC2CA).Raw(std::string(1, '\1')).Raw(std::string(16, '\7')).I32(c.pid).I32(std::int32_t(c.host.size()));
    in.Raw(c.host);
    in.Stream().Get()->SetPosition(0);
    KOSPlxSR<KOSQvxCcIndexOrder> back;
    // The odd pair does not make the record unreadable. The order comes back with its lock flag
    // intact and answers as if it had no host and pid.
    ASSERT_EQ(S_OK, KOSQvxCcReadOrder(in.Stream(), back, KOSQvxCcTagAny)) << c.pid;
    ASSERT_TRUE(back && back->AsLsid());
    EXPECT_FALSE(back->AsLsid()->GetHostAndPid(host, pid));
    EXPECT_EQ(0, pid);
    EXPECT_TRUE(back->AsLsid()->IsLock());
  }
}

TEST(KOSQvxCcIndexOrder, ReadingAnotherTagThanTheExpectedOneReadsNoField)
{
  CcBytes in;
  // A complete, valid lock order is written, so the failure below comes from the tag alone and not
  // from its fields.
  in.Order(*CcLock(1, 2, 1, 5), KOSQvxCcTagLock);
  in.Stream().Get()->SetPosition(0);
  // Holds an order beforehand to show that a failed read clears the output instead of leaving the
  // old order in it.
  KOSPlxSR<KOSQvxCcIndexOrder> order(new KOSQvxCcDlidIndexOrder(CcUuid(1), true));
  EXPECT_EQ(E_FAIL, KOSQvxCcReadOrder(in.Stream(), order, KOSQvxCcTagBlockEnd));
  EXPECT_FALSE(order);
  std::int64_t at = 0;
  in.Stream().Get()->GetPosition(at);
  // Just the two tag bytes are consumed; the fields of the lock are still ahead of the position.
  EXPECT_EQ(2, at);

  CcBytes unknown;
  // Eight bytes follow the unknown tag, so the reader fails on the tag and not because the stream
  // has run out.
  unknown.U16(0x1234).I64(0);
  unknown.Stream().Get()->SetPosition(0);
  EXPECT_EQ(E_FAIL, KOSQvxCcReadOrder(unknown.Stream(), order, KOSQvxCcTagAny));
  EXPECT_FALSE(order);
}

TEST(KOSQvxCcOrderStream, ABlockHoldsItsLengthAndAnEmptyOneIsNeverMade)
{
  KOSQvxCcOrderStream block;
  KOSWPlxBinaryStream out;
  // Without StartOrders there is no open block, and both writing and ending are refused.
  EXPECT_EQ(E_FAIL, block.WriteOrder(CcLock(1, 1, 1, 1).get()));
  EXPECT_EQ(E_FAIL, block.EndOrders(out));

  ASSERT_EQ(S_OK, block.StartOrders());
  // Ending an empty block gives S_FALSE, leaves the output stream invalid and closes the block, so
  // a new StartOrders is needed before the next write.
  EXPECT_EQ(S_FALSE, block.EndOrders(out));
  EXPECT_FALSE(out.IsValid());
  EXPECT_FALSE(block.IsOpen());

  ASSERT_EQ(S_OK, block.StartOrders());
  // Markers are also orders by type, but a caller may not write them: StartOrders and EndOrders
  // are what frames a block.
  KOSQvxCcNullIndexOrder marker(true);
  EXPECT_EQ(E_FAIL, block.WriteOrder(&marker));
  EXPECT_EQ(E_FAIL, block.WriteOrder(nullptr));
  KOSQvxCcMemoryEntry entry(kZero);  // no journal form
  EXPECT_EQ(E_FAIL, block.WriteOrder(&entry));
  KOSQvxCcUnlockIndexOrder unlock(CcStreamId(3, 4), CcUuid(9));
  // The three refusals above leave the block open and usable. The exact size check below shows
  // that they also left no bytes in it.
  ASSERT_EQ(S_OK, block.WriteOrder(&unlock));
  EXPECT_EQ(S_OK, block.EndOrders(out));
  const std::string bytes = CcBytes::BytesOf(out);
  // Start tag and length (2 + 8), one UNLOCK with its tag, stream id and lock id, and the 2-byte
  // end tag. With 16-byte lock ids that is 10 + 50 + 2 = 62.
  const std::size_t expected = 2 + 8 + (2 + 32 + KOSUuid::kSize) + 2;
  ASSERT_EQ(expected, bytes.size());
  // The stored length covers the whole block, both markers included. It fits in one byte here (62
  // is 3e), so the other seven length bytes are zero, which makes 14 digits.
  EXPECT_EQ("bebe" + Hex(std::string(1, char(expected))) + std::string(14, '0'), Hex(bytes.substr(0, 10)));
  EXPECT_EQ("4fde", Hex(bytes.substr(10, 2)));
  EXPECT_EQ("adde", Hex(bytes.substr(expected - 2)));
  EXPECT_EQ(KOSPlxEndiannessExplicit, out.GetEndianness());
  EXPECT_EQ(1u, block.GetNbUnlock());
}

// A cache site with real files, for sizes measured from them.
class KOSQvxCcMemoryOrdersTest : public ::testing::Test {
 protected:
  // Registers a site whose cache head is a directory of this test, so that cache URLs resolve to
  // files the test can create and resize.
  void SetUp() override
  {
    _root = _dir.File("cache");
    ::mkdir(_root.c_str(), 0700);
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(_root));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, _site));
  }
  // The registration is made through static calls and would outlast the fixture, so each test
  // takes back its own site.
  void TearDown() override { KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_site); }

  // A new cache URL whose file holds iBytes bytes.
  KOSVVSUrl CacheFile(std::size_t iBytes)
  {
    KOSVVSUrl url;
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function returning a
    // URL cannot do.
    EXPECT_EQ(S_OK, KOSVvsCacheUtil::CreateUrlFromUrlPattern(KOSVVSUrl("v", "", KOSUnicodeString("s")), url));
    Fill(url, iBytes);
    return url;
  }
  // Replaces the content if the file exists, which lets a test change a size behind the entry's
  // back. The result of mkdir is not checked, since the directory may be there from an earlier
  // call. A fatal failure leaves this function but not the calling test.
  void Fill(const KOSVVSUrl& iUrl, std::size_t iBytes)
  {
    KOSUnicodeString dir, name, path;
    KOSFVSArchiveEntryId entry;
    ASSERT_EQ(S_OK, KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, entry));
    ::mkdir(dir.ConvertToUTF8().c_str(), 0700);
    ASSERT_EQ(S_OK, KOSVvsCacheUtil::GetArchivePath(dir, name, path));
    ASSERT_TRUE(kostest::WriteFile(path.ConvertToUTF8(), std::string(iBytes, 'x')));
  }
  // The stream id is the same for every call, so orders made here meet in one entry; iLock tells
  // their lock ids apart.
  static KOSPlxSR<KOSQvxCcLockIndexOrder> LockOf(const KOSVVSUrl& iUrl, std::uint8_t iLock, std::uint64_t iSize)
  {
    return KOSPlxSR<KOSQvxCcLockIndexOrder>(
        new KOSQvxCcLockIndexOrder(CcStreamId(1, 1), KOSQvxCcUrlInfo(iUrl, {CcUuid(iLock)}), iSize));
  }

  kostest::TempDir _dir;
  std::string _root;
  // Filled in by the registration and needed again to undo it.
  int _site = 0;
};

TEST_F(KOSQvxCcMemoryOrdersTest, ALockOfUnknownSizeIsMeasuredOnceAndCounted)
{
  KOSQvxCcMemoryOrders memory;
  const KOSVVSUrl url = CacheFile(1234);
  auto first = LockOf(url, 1, KOSQvxCcUnknownSize);
  // Applying the order changes the order too: the measured size is written back into it.
  ASSERT_EQ(S_OK, memory.ApplyOrder(first.get()));
  EXPECT_EQ(1234u, first->GetSize());  // the journal gets the measured size
  EXPECT_EQ(1234u, memory.GetSizeAdded());
  ASSERT_TRUE(memory.FindEntry(CcStreamId(1, 1)));
  EXPECT_EQ(1234u, (*memory.FindEntry(CcStreamId(1, 1)))->GetEntry().GetSize());

  // The entry's size is taken: the file is not measured again, nothing is counted.
  Fill(url, 99);
  // The file now has 99 bytes, so a size of 1234 in this order can come from nowhere but the
  // entry.
  auto second = LockOf(url, 2, KOSQvxCcUnknownSize);
  ASSERT_EQ(S_OK, memory.ApplyOrder(second.get()));
  EXPECT_EQ(1234u, second->GetSize());
  EXPECT_EQ(1234u, memory.GetSizeAdded());
  // A known size is taken as it is and not counted either.
  KOSQvxCcLockIndexOrder known(CcStreamId(2, 2), KOSQvxCcUrlInfo(CacheFile(10), {CcUuid(1)}), 5000);
  // The order says 5000 while its file has 10 bytes. The total stays at 1234, so it is made up of
  // measured sizes.
  ASSERT_EQ(S_OK, memory.ApplyOrder(&known));
  EXPECT_EQ(1234u, memory.GetSizeAdded());
  // A conflicting size is refused; a missing file stays unknown and uncounted.
  EXPECT_EQ(E_FAIL, memory.ApplyOrder(LockOf(url, 3, 7).get()));
  KOSQvxCcLockIndexOrder missing(CcStreamId(3, 3), KOSQvxCcUrlInfo(CcUrl("gone"), {CcUuid(1)}), KOSQvxCcUnknownSize);
  ASSERT_EQ(S_OK, memory.ApplyOrder(&missing));
  EXPECT_EQ(KOSQvxCcUnknownSize, missing.GetSize());
  EXPECT_EQ(1234u, memory.GetSizeAdded());
  // A refused order on a new stream leaves no entry.
  KOSQvxCcLockIndexOrder noUrl(CcStreamId(4, 4), KOSQvxCcUrlInfo(), 1);
  EXPECT_EQ(E_FAIL, memory.ApplyOrder(&noUrl));
  EXPECT_EQ(nullptr, memory.FindEntry(CcStreamId(4, 4)));

  // UNLOCK: an absent stream changes nothing; a held one counts its size once.
  KOSQvxCcUnlockIndexOrder absent(CcStreamId(9, 9), CcUuid(1));
  EXPECT_EQ(S_OK, memory.ApplyOrder(&absent));
  EXPECT_EQ(nullptr, memory.FindEntry(CcStreamId(9, 9)));
  KOSQvxCcUnlockIndexOrder unlock(CcStreamId(1, 1), CcUuid(1));
  EXPECT_EQ(S_OK, memory.ApplyOrder(&unlock));
  // The same order a second time still succeeds, but the total stays at 1234 and does not become
  // 2468. Lock id 2 was also put on this stream and does not hold the count back.
  EXPECT_EQ(S_OK, memory.ApplyOrder(&unlock));
  EXPECT_EQ(1234, memory.GetSizeUnlocked());
}

TEST(KOSQvxCcMemoryOrders, ReservationsAndTheOrdersOnlyTheCleanerApplies)
{
  KOSQvxCcMemoryOrders memory;
  const KOSUuid id = CcUuid(5);
  // Kind 0 is the LSID reservation and kind 1 the DLID one. Both rounds use the same id on
  // purpose.
  for (int kind = 0; kind <= 1; ++kind) {
    // The return type is spelled out because the two branches create different classes.
    auto order = [&](bool iLock) -> KOSPlxSR<KOSQvxCcIndexOrder> {
      if (kind == 0) return new KOSQvxCcLockUnlockLsidOrder(id, iLock);
      return new KOSQvxCcDlidIndexOrder(id, iLock);
    };
    // In the second round the id is already reserved as kind 0, so this also shows that the two
    // kinds are kept apart.
    EXPECT_FALSE(memory.IsLockIdLocked(id, kind));
    EXPECT_EQ(S_OK, memory.ApplyOrder(order(true).get())) << kind;
    // S_OK means the reservation changed and S_FALSE that it was already in the wanted state;
    // neither is an error.
    EXPECT_EQ(S_FALSE, memory.ApplyOrder(order(true).get())) << kind;
    EXPECT_TRUE(memory.IsLockIdLocked(id, kind));
    EXPECT_EQ(S_OK, memory.ApplyOrder(order(false).get())) << kind;
    EXPECT_EQ(S_FALSE, memory.ApplyOrder(order(false).get())) << kind;
    EXPECT_FALSE(memory.IsLockIdLocked(id, kind));
    // Reserved again and left so, for the checks after the loop.
    EXPECT_EQ(S_OK, memory.ApplyOrder(order(true).get())) << kind;
  }
  EXPECT_TRUE(memory.IsLockIdLocked(id, 0));
  EXPECT_TRUE(memory.IsLockIdLocked(id, 1));
  // A kind other than 0 and 1 is answered with false.
  EXPECT_FALSE(memory.IsLockIdLocked(id, 2));

  KOSQvxCcInvalidIndexOrder invalid(kZero);
  KOSQvxCcRemoveIndexOrder remove(CcUrl("r"));
  KOSQvxCcNullIndexOrder marker(false);
  // INVALID and REMOVE are accepted without effect, which S_FALSE tells apart from the failure
  // given for a marker or a null pointer.
  EXPECT_EQ(S_FALSE, memory.ApplyOrder(&invalid));
  EXPECT_EQ(S_FALSE, memory.ApplyOrder(&remove));
  EXPECT_EQ(E_FAIL, memory.ApplyOrder(&marker));
  EXPECT_EQ(E_FAIL, memory.ApplyOrder(nullptr));
  // The reservations made above are not stream entries either, so the list is still empty.
  EXPECT_TRUE(memory.GetEntries().empty());
}

}  // namespace
