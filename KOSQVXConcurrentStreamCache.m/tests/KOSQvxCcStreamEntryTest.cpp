// A stream's index record: LOCK and UNLOCK orders merged into it, the choice
// of a URL for a reader, the unlocked-URL helpers and its binary form.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcStreamEntry.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// Lock ids named by one letter.
KOSUuid Id(char iLetter)
{
  // The letter goes in the last of the 16 bytes and the rest stay zero, so Letters can read it
  // back from byte 15.
  KOSUuid::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(iLetter);
  return KOSUuid(bytes);
}

// Keeps the order of the letters and any repeats, since the tests compare the order of lock ids as
// well as their presence.
KOSPlxArray<KOSUuid> Ids(const std::string& iLetters)
{
  KOSPlxArray<KOSUuid> ids;
  for (char c : iLetters) ids.Append(Id(c));
  return ids;
}

// Reverses Ids; a null id shows as '0', so that it stays visible in an expected string.
std::string Letters(const KOSPlxArray<KOSUuid>& iIds)
{
  std::string out;
  for (const KOSUuid& id : iIds) out += id.IsNull() ? '0' : static_cast<char>(id.GetBytes()[15]);
  return out;
}

// The name becomes the last path segment, which Describe cuts out again after the last slash, so a
// name must not contain a slash itself.
KOSVVSUrl Url(const std::string& iName)
{
  return KOSVVSUrl(KOSPlxKeyString("AW"), KOSPlxKeyString(""), KOSUnicodeString("p1/c2/" + iName));
}

KOSQvxStreamId Stream(std::uint8_t iByte)
{
  KOSQvxStreamId id;
  for (auto& b : id._bytes) b = iByte;
  return id;
}

KOSPlxSR<KOSQvxCcLockIndexOrder> Lock(const std::string& iUrl, const std::string& iIds, std::uint64_t iSize)
{
  // An empty name leaves the URL unset, which is how a test builds an order that has to be
  // refused.
  const KOSVVSUrl url = iUrl.empty() ? KOSVVSUrl() : Url(iUrl);
  return KOSPlxSR<KOSQvxCcLockIndexOrder>(new KOSQvxCcLockIndexOrder(Stream(1), KOSQvxCcUrlInfo(url, Ids(iIds)), iSize));
}

// "<size> <name>[<ids>] ..." with URL names as given to Url.
std::string Describe(const KOSQvxCcStreamEntry& iEntry)
{
  std::string out = iEntry.GetSize() == KOSQvxCcUnknownSize ? "?" : std::to_string(iEntry.GetSize());
  for (const KOSQvxCcUrlInfo& info : iEntry.GetUrlInfos()) {
    const std::string path = info.GetUrl().GetPath().ConvertToUTF8();
    out += " " + path.substr(path.rfind('/') + 1) + "[" + Letters(info.GetLockIds()) + "]";
  }
  return out;
}

// The explicit endianness fixes the byte order, so tests can check single bytes. The buffer
// belongs to the memory stream, so it is copied out while the stream is still in scope.
std::vector<std::uint8_t> Marshalled(const KOSQvxCcStreamEntry& iEntry)
{
  KOSIPlxBinaryStream* raw = nullptr;
  KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, raw);
  KOSWPlxBinaryStream stream(raw);
  stream.SetEndianness(KOSPlxEndiannessExplicit);
  EXPECT_EQ(S_OK, iEntry.Marshal(stream));
  const void* bytes = nullptr;
  std::int64_t length = 0;
  KOSWPlxBinaryStream::GetMemoryStreamBuffer(raw, bytes, length);
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  return std::vector<std::uint8_t>(begin, begin + length);
}

// Must set the same endianness as Marshalled, or sizes and counts would be read with the wrong
// byte order. The HRESULT goes back unchecked because some tests expect a failure.
HRESULT Unmarshal(const std::vector<std::uint8_t>& iBytes, KOSQvxCcStreamEntry& ioEntry)
{
  KOSIPlxBinaryStream* raw = nullptr;
  KOSWPlxBinaryStream::CreateMemoryStream(iBytes.data(), static_cast<std::int64_t>(iBytes.size()), raw);
  KOSWPlxBinaryStream stream(raw);
  stream.SetEndianness(KOSPlxEndiannessExplicit);
  return ioEntry.Unmarshal(stream);
}

// Orders applied one after the other to one entry that starts fresh.
TEST(KOSQvxCcStreamEntry, LockAndUnlockOrdersMergeIntoTheRecord)
{
  struct Step {
    const char* what;
    std::string url;   // LOCK of this URL ("" unset); UNLOCK when ids has one letter and url is "-"
    std::string ids;
    std::uint64_t size;
    HRESULT hr;
    bool changed, newUrl;
    std::string added;  // ioAddedLockIds after the step
    std::string entry;  // Describe after the step
  };
  const std::uint64_t kUnknown = KOSQvxCcUnknownSize;
  // Each row starts from the entry the row before left, so the order of rows matters. The added
  // ids pile up too: the order {A, D} on V turns "ABC" into "ABCAD", because A counts as added to
  // V although U already holds it. Refused orders and UNLOCK rows leave that list alone.
  const Step steps[] = {
      {"LOCK {A, B} on a fresh entry", "U", "AB", 100, S_OK, true, true, "AB", "100 U[AB]"},
      {"the same order again", "U", "AB", 100, S_OK, false, false, "AB", "100 U[AB]"},
      {"a second URL of the stream", "V", "C", 100, S_OK, true, true, "ABC", "100 U[AB] V[C]"},
      {"a known size that conflicts", "U", "D", 200, E_FAIL, false, false, "ABC", "100 U[AB] V[C]"},
      {"an order without URL", "", "D", 100, E_FAIL, false, false, "ABC", "100 U[AB] V[C]"},
      {"an unknown size keeps the known one", "V", "AD", kUnknown, S_OK, true, false, "ABCAD", "100 U[AB] V[CAD]"},
      {"UNLOCK A from every URL", "-", "A", 0, S_OK, true, false, "ABCAD", "100 U[B] V[CD]"},
      {"UNLOCK of an id nothing holds", "-", "Z", 0, S_OK, false, false, "ABCAD", "100 U[B] V[CD]"},
      {"UNLOCK B leaves U without holder", "-", "B", 0, S_OK, true, false, "ABCAD", "100 U[] V[CD]"},
  };
  KOSQvxCcStreamEntry entry;
  EXPECT_EQ("?", Describe(entry));
  KOSPlxArray<KOSUuid> added;
  for (const Step& s : steps) {
    // Both flags start as the opposite of what is expected, so a call that forgets to set one
    // fails the row.
    bool changed = !s.changed, newUrl = !s.newUrl;
    HRESULT hr;
    if (s.url == "-") {
      const KOSQvxCcUnlockIndexOrder unlock(Stream(1), Id(s.ids[0]));
      hr = entry.ApplyUnlockOrder(&unlock, changed);
      // An UNLOCK order has no such output, so the flag gets the value its rows expect.
      newUrl = false;
    } else {
      hr = entry.ApplyLockOrder(Lock(s.url, s.ids, s.size).get(), changed, &added, &newUrl);
      if (FAILED(hr)) changed = false;  // not set on a refusal
    }
    EXPECT_EQ(s.hr, hr) << s.what;
    EXPECT_EQ(s.changed, changed) << s.what;
    EXPECT_EQ(s.newUrl, newUrl) << s.what;
    EXPECT_EQ(s.added, Letters(added)) << s.what;
    EXPECT_EQ(s.entry, Describe(entry)) << s.what;
  }
  bool changed = true;
  EXPECT_EQ(E_FAIL, entry.ApplyLockOrder(nullptr, changed));
  EXPECT_EQ(E_FAIL, entry.ApplyUnlockOrder(nullptr, changed));

  // The unlocked-URL helpers.
  KOSQvxCcUrlInfo unlocked;
  // U lost A and then B in the last rows, so it is the one URL without a holder; V still has C and
  // D.
  ASSERT_TRUE(entry.FindUnlockedUrlInfo(&unlocked));
  EXPECT_EQ(Url("U"), unlocked.GetUrl());
  KOSPlxArray<KOSQvxCcUrlInfo> removed;
  // The result is false when an info was taken out and true when there was none to take. The
  // second call below returns true and leaves the array at its one element.
  EXPECT_FALSE(entry.ExtractUnlockedUrlInfos(removed));
  ASSERT_EQ(1, removed.Size());
  // KOSPlxArray counts from 1, so this is the first element.
  EXPECT_EQ(Url("U"), removed[1].GetUrl());
  EXPECT_EQ("100 V[CD]", Describe(entry));
  EXPECT_FALSE(entry.FindUnlockedUrlInfo());
  EXPECT_TRUE(entry.ExtractUnlockedUrlInfos(removed));
  EXPECT_EQ(1, removed.Size());
}

TEST(KOSQvxCcStreamEntry, ChooseUrlInfoPrefersTheGivenHolderElseTheMostHeld)
{
  KOSQvxCcStreamEntry entry;
  KOSQvxCcUrlInfo chosen;
  // With no URL at all there is nothing to choose, whatever the other arguments.
  EXPECT_EQ(E_FAIL, entry.ChooseUrlInfo(chosen, false));
  entry.GetUrlInfos() = {KOSQvxCcUrlInfo(Url("1"), Ids("A")), KOSQvxCcUrlInfo(Url("2"), Ids("BC")),
                         KOSQvxCcUrlInfo(Url("3"), Ids("DE"))};
  const KOSUuid d = Id('D'), z = Id('Z'), a = Id('A');
  // URLs 2 and 3 tie with two ids each, so 2 wins by position until D is preferred. Preferring A
  // picks URL 1 although it has just one id: a matching holder outranks the count. Asking for a
  // single URL fails here because the entry has three.
  const struct {
    const KOSUuid* preferred;
    bool onlyOne;
    HRESULT hr;
    const char* url;
  } cases[] = {
      {nullptr, false, S_OK, "2"},  // the most lock ids, the first of equals
      {&d, false, S_OK, "3"},
      {&a, false, S_OK, "1"},
      {&z, false, S_OK, "2"},  // nobody of that id: the most held
      {nullptr, true, E_FAIL, nullptr},
  };
  for (const auto& c : cases) {
    // Clears the choice of the previous row, which could otherwise pass for this one's.
    chosen = KOSQvxCcUrlInfo();
    EXPECT_EQ(c.hr, entry.ChooseUrlInfo(chosen, c.onlyOne, c.preferred));
    if (c.url) {
      EXPECT_EQ(Url(c.url), chosen.GetUrl());
    }
  }
  // A lone URL is accepted even when no lock id holds it.
  entry.GetUrlInfos() = {KOSQvxCcUrlInfo(Url("9"), Ids(""))};
  EXPECT_EQ(S_OK, entry.ChooseUrlInfo(chosen, true));
  EXPECT_EQ(Url("9"), chosen.GetUrl());
}

// An index that knows D and F as reserved download ids and L as a local-save id.
class FakeIndex : public KOSIQvxCcLockIdIndex {
 public:
  // The kind follows from the letter: 1 for D and F, 0 for C and 2 for the rest, such as A.
  int GetLockIdKind(const KOSUuid& iId) const override
  {
    ++asked;
    const char c = static_cast<char>(iId.GetBytes()[15]);
    return c == 'D' || c == 'F' ? 1 : c == 'C' ? 0 : 2;
  }
  mutable int asked = 0;
};

TEST(KOSQvxCcUrlInfo, AnOrderWithADownloadIdKeepsOtherHoldersOneWithoutDropsThem)
{
  // D and F are download ids, C a local-save id.
  const struct {
    // Ids of kind 1 are dropped only when the order brings none itself. Held "CD" with order "A"
    // loses D, keeps C and appends A, giving "CA"; with order "F" both stay and F is appended.
    // Order "C" on "CDF" adds nothing but drops D and F, which still counts as a change. Without
    // an index no kind can be looked up, so D stays.
    const char* what;
    std::string held, order;
    bool withIndex;
    bool changed;
    std::string after;
    std::string added;
  } cases[] = {
      {"no download id: the held ones go", "CD", "A", true, true, "CA", "A"},
      {"a download id: every holder stays", "CD", "F", true, true, "CDF", "F"},
      {"the held download id again", "D", "D", true, false, "D", ""},
      {"a removal alone is a change", "CDF", "C", true, true, "C", ""},
      {"without index nothing is dropped", "CD", "A", false, true, "CDA", "A"},
  };
  for (const auto& c : cases) {
    KOSQvxCcUrlInfo info(Url("U"), Ids(c.held));
    const auto order = Lock("U", c.order, 10);
    FakeIndex index;
    KOSPlxArray<KOSUuid> added;
    bool changed = !c.changed;
    EXPECT_EQ(S_OK, info.MergeLockOrder(order.get(), changed, &added, c.withIndex ? &index : nullptr)) << c.what;
    EXPECT_EQ(c.changed, changed) << c.what;
    EXPECT_EQ(c.after, Letters(info.GetLockIds())) << c.what;
    EXPECT_EQ(c.added, Letters(added)) << c.what;
  }
  // A fresh info takes the order's URL; another URL is refused unchanged.
  KOSQvxCcUrlInfo fresh;
  bool changed = false;
  EXPECT_EQ(S_OK, fresh.MergeLockOrder(Lock("U", "", 1).get(), changed, nullptr, nullptr));
  // Taking over the URL is a change by itself, as this order carries no lock ids.
  EXPECT_TRUE(changed);
  EXPECT_EQ(Url("U"), fresh.GetUrl());
  EXPECT_EQ(E_FAIL, fresh.MergeLockOrder(Lock("V", "A", 1).get(), changed, nullptr, nullptr));
  EXPECT_EQ("", Letters(fresh.GetLockIds()));
  EXPECT_EQ(E_FAIL, fresh.MergeLockOrder(nullptr, changed, nullptr, nullptr));
}

TEST(KOSQvxCcStreamEntry, RemoveLockIdsAndRemoveUrlInfosOfStreams)
{
  const struct {
    // Every occurrence of a removed id goes and the others keep their order. Null ids go along
    // only if some id matched: "0B0C" without B becomes "C", while "0B" without Z keeps its null.
    std::string ids, removed, after;
  } cases[] = {
      {"ABCA", "A", "BC"}, {"ABC", "", "ABC"}, {"ABC", "Z", "ABC"}, {"0B0C", "B", "C"}, {"0B", "Z", "0B"},
  };
  for (const auto& c : cases) {
    KOSPlxArray<KOSUuid> ids;
    // Ids would not do here: it turns '0' into an id whose last byte is that character, not into
    // the null id, and Letters would print both alike.
    for (char l : c.ids) ids.Append(l == '0' ? KOSUuid::Null() : Id(l));
    std::set<KOSUuid> set;
    for (char l : c.removed) set.insert(Id(l));
    KOSQvxCcRemoveLockIds(ids, set);
    EXPECT_EQ(c.after, Letters(ids)) << c.ids << " - " << c.removed;
  }

  KOSQvxCcStreamEntry entry;
  entry.GetUrlInfos() = {KOSQvxCcUrlInfo(Url("1"), Ids("A")), KOSQvxCcUrlInfo(Url("2"), Ids("B")),
                         KOSQvxCcUrlInfo(Url("3"), Ids("C"))};
  // An empty set of streams is refused, whereas a stream that no URL matches, such as Stream(7)
  // below, is ignored.
  EXPECT_EQ(E_FAIL, entry.RemoveUrlInfosOfStreams({}));
  EXPECT_EQ(S_OK, entry.RemoveUrlInfosOfStreams({KOSQvxCcUrlInfo::GetStreamId(Url("2")), Stream(7)}));
  EXPECT_EQ("? 1[A] 3[C]", Describe(entry));
  EXPECT_NE(KOSQvxCcUrlInfo::GetStreamId(Url("1")), KOSQvxCcUrlInfo::GetStreamId(Url("3")));
}

TEST(KOSQvxCcStreamEntry, BinaryFormRoundTripsAndACutRecordChangesNothing)
{
  KOSQvxCcStreamEntry unknown;
  std::vector<std::uint8_t> bytes = Marshalled(unknown);
  // Size64 all ones, then a count of 0.
  EXPECT_EQ((std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), bytes);
  KOSQvxCcStreamEntry back;
  // A size other than the unknown one shows that reading really overwrites it.
  back.SetSize(5);
  EXPECT_EQ(S_OK, Unmarshal(bytes, back));
  EXPECT_EQ(KOSQvxCcUnknownSize, back.GetSize());

  KOSQvxCcStreamEntry entry;
  // Eight different bytes reveal the byte order: the lowest, 0x08, must come first.
  entry.SetSize(0x0102030405060708ull);
  entry.GetUrlInfos() = {KOSQvxCcUrlInfo(Url("first"), Ids("AB")), KOSQvxCcUrlInfo(Url("second"), Ids("C"))};
  bytes = Marshalled(entry);
  const std::string url1 = "AW:///p1/c2/first";
  // Size, count, then per info: string (count + UTF-8) and UUID array (count + 16 each).
  ASSERT_EQ(8u + 4 + (4 + url1.size() + 4 + 32) + (4 + url1.size() + 1 + 4 + 16), bytes.size());
  EXPECT_EQ(0x08, bytes[0]);
  EXPECT_EQ(2, bytes[8]);
  EXPECT_EQ(S_OK, Unmarshal(bytes, back));
  EXPECT_TRUE(back == entry) << Describe(back);

  // Cut anywhere in the second info, or with counts beyond the bytes: nothing changes.
  const KOSQvxCcStreamEntry before = back;
  // Offset 69, where the second info starts. A cut there leaves a complete first info but a count
  // that still says 2, so a reader that stored infos as it went would already have altered the
  // entry.
  const std::size_t second = 8 + 4 + 4 + url1.size() + 4 + 32;
  for (std::size_t cut = second; cut < bytes.size(); ++cut) {
    const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_LT(Unmarshal(shorter, back), 0) << cut;
    EXPECT_TRUE(back == before) << cut;
  }
  for (std::uint8_t high : {0x7F, 0x80}) {  // a huge count, a negative one
    std::vector<std::uint8_t> bad = bytes;
    // Byte 11 is the top byte of the URL count, which becomes 0x7F000002 or, as a signed number, a
    // negative one.
    bad[11] = high;
    EXPECT_EQ(E_FAIL, Unmarshal(bad, back));
    EXPECT_TRUE(back == before);
  }
  std::vector<std::uint8_t> bad = bytes;
  // The count becomes 0x40000001 ids with 16 bytes left. Times 16 in 32 bits, that wraps to
  // exactly 16, so a length check has to use wider arithmetic or a division.
  bad[second + 4 + url1.size() + 1 + 3] = 0x40;  // the second info's UUID count
  EXPECT_LT(Unmarshal(bad, back), 0);
  EXPECT_TRUE(back == before);
}

TEST(KOSQvxCcStreamEntry, TextForms)
{
  KOSQvxCcStreamEntry entry;
  entry.SetSize(42);
  entry.GetUrlInfos() = {KOSQvxCcUrlInfo(Url("x"), Ids("AB")), KOSQvxCcUrlInfo(KOSVVSUrl(), Ids(""))};
  const std::string sha = KOSQvxCcUrlInfo::GetStreamId(Url("x")).DumpStreamId().ConvertToUTF8();
  const std::string shaUnset = KOSQvxCcUrlInfo::GetStreamId(KOSVVSUrl()).DumpStreamId().ConvertToUTF8();
  const std::string a = Id('A').ToString(), b = Id('B').ToString();
  EXPECT_EQ("AW:///p1/c2/x Sha: " + sha + " ; Ctx#2 : " + a + " ; " + b,
            entry.GetUrlInfos()[1].ToString().ConvertToUTF8());
  KOSUnicodeString text;
  // The indent of 2 applies to each line, and the URLs are numbered from 1.
  entry.Dump(text, 2);
  EXPECT_EQ("  SizeCacheUrl(42)\n  UI[1]AW:///p1/c2/x Sha: " + sha + " ; Ctx#2 : " + a + " ; " + b +
                "\n  UI[2]InvalidUrl Sha: " + shaUnset + " ; Ctx#0 : \n",
            text.ConvertToUTF8());
  entry.SetSize(KOSQvxCcUnknownSize);
  entry.GetUrlInfos().RemoveAll();
  // The text still holds the previous dump, so the exact match below shows that Dump replaces it.
  entry.Dump(text, 0);
  EXPECT_EQ("SizeCacheUrl(-1)\n", text.ConvertToUTF8());
  EXPECT_EQ("#1: " + Stream(0).DumpStreamId().ConvertToUTF8() + " #2: " + Stream(1).DumpStreamId().ConvertToUTF8() +
                "\n",
            KOSQvxCcDumpStreamIdList({Stream(0), Stream(1)}).ConvertToUTF8());
  // The line end is written even for an empty list.
  EXPECT_EQ("\n", KOSQvxCcDumpStreamIdList({}).ConvertToUTF8());
}

}  // namespace
