// Resource references and stream identifiers against identifiers computed
// apart from the library (KOSQVXUtils.m/tests/fixtures/make_stream_ids.py).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "KOSPlxBase64.h"
#include "KOSQvxResourceReference.h"
#include "KOSTestTempDir.h"
#include "KOSVVSBrodaServicesAccess.h"
#include "KOSWPlxBinaryStream.h"

// Gives tests a way to call _SetStreamId, so they can plant an identifier the hash would not give
// and see whether a copy recomputes it.
struct KOSQvxResourceReferenceAccess {
  static void Set(KOSQvxResourceReference& ioRef, const KOSQvxStreamId& iId) { ioRef._SetStreamId(iId); }
};

namespace {

struct Row {
  std::string protocol, key, path, stamp, lateType, idHex;
};

// Splits each line at its tabs and keeps the lines with exactly 8 fields, of which the first six
// fill a Row. Other lines are skipped without a word, and a file that cannot be opened gives no
// rows, so the caller has to check how many it got.
std::vector<Row> ReadFixture()
{
  std::ifstream in(KOS_STREAM_ID_FIXTURE);
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    // The text after the last tab is a field too, even when empty: "a<tab>b<tab>" gives three
    // fields.
    f.push_back(line.substr(start));
    if (f.size() == 8) rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return rows;
}

// Upper case and high half first, to match the fixture's idHex: the byte 0x5A gives "5A", and the
// 32 bytes give 64 characters.
std::string Hex(const KOSQvxStreamId& iId)
{
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : iId._bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string StandardBase64(const KOSQvxStreamId& iId)
{
  // The text is allocated with malloc's family, so it is copied into a string before free.
  char* text = KOSPlx::BytesToBase64(iId._bytes, KOSQvxStreamId::kSize);
  std::string out(text);
  std::free(text);
  return out;
}

KOSQvxResourceReference Ref(const Row& r, const char* iSearch = "")
{
  // std::stoi throws for 4294967295, which does not fit a 32-bit int. That stamp is passed as -1,
  // which has the same 32 bits.
  return KOSQvxResourceReference(
      KOSVVSUrl(KOSPlxKeyString(r.protocol), KOSPlxKeyString(r.key), KOSUnicodeString(r.path), KOSUnicodeString(iSearch)),
      std::stoi(r.stamp == "4294967295" ? std::string("-1") : r.stamp), KOSUnicodeString(r.lateType));
}

// Installed as the canonicalizer, it makes the identifier of a "broda" URL fail while the other
// protocols used here still work.
HRESULT FailingCanonicalizer(const KOSUnicodeString&, KOSUnicodeString&) { return E_FAIL; }

TEST(KOSQvxResourceReference, IdentifiersOfTheFixtureAndTheCFunction)
{
  const std::vector<Row> rows = ReadFixture();
  // Without this a missing or badly split fixture would leave the loop nothing to check, and the
  // test would pass.
  ASSERT_GE(rows.size(), 12u);
  bool sawNegative = false;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.protocol + " " + r.path + " " + r.stamp);
    const KOSQvxResourceReference ref = Ref(r);
    EXPECT_EQ(ref.GetStreamIdStatus(), S_OK);
    EXPECT_EQ(Hex(ref.GetStreamId()), r.idHex);
    // The row stamped 4294967295 arrives as -1; the check after the loop proves that the fixture
    // still has one.
    sawNegative |= ref.GetWMStamp() == -1;

    // Same identifier, unequal references, one element of a set by identifier.
    const KOSQvxResourceReference other = Ref(r, "rev=2");
    // The two references differ in the search text alone, which operator== compares and the
    // identifier leaves out.
    EXPECT_EQ(other.GetStreamId(), ref.GetStreamId());
    EXPECT_FALSE(other == ref);
    std::unordered_set<KOSQvxResourceReference, KOSQvxResourceReferenceIdHash, KOSQvxResourceReferenceIdEqual> set;
    set.insert(ref);
    set.insert(other);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(KOSQvxResourceReferenceManager::Get().Compare(&ref, &other), 0);
    EXPECT_EQ(KOSQvxResourceReferenceManager::Get().Hash(&ref), KOSQvxResourceReferenceManager::Get().Hash(&other));

    // The C function takes the stamp as text, and this passes the signed form, "-1" rather than
    // "4294967295".
    const std::string stamp = std::to_string(ref.GetWMStamp());
    char* text = GetStreamId(r.path.c_str(), r.protocol.c_str(), r.key.c_str(), stamp.c_str(), r.lateType.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), StandardBase64(ref.GetStreamId()));
    // 32 bytes make 11 groups of up to three, and 11 times 4 characters is 44, the last one a
    // padding sign.
    EXPECT_EQ(std::strlen(text), 44u);
    FreeStreamId(text);
  }
  EXPECT_TRUE(sawNegative);
}

TEST(KOSQvxResourceReference, CFunctionRefusesNullsBadStampsAndFailedIdentifiers)
{
  const char* args[5] = {"/a", "vault", "site1", "12", "LT1"};
  // One argument is null at a time and the other four stay valid, so each refusal can come from
  // that null alone.
  for (int nulled = 0; nulled < 5; ++nulled) {
    const char* a[5] = {args[0], args[1], args[2], args[3], args[4]};
    a[nulled] = nullptr;
    EXPECT_EQ(GetStreamId(a[0], a[1], a[2], a[3], a[4]), nullptr) << nulled;
  }
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold; the others are empty or not
  // whole decimal numbers.
  for (const char* stamp : {"", "12x", "x", "4294967296", "1.5"})
    EXPECT_EQ(GetStreamId("/a", "vault", "site1", stamp, "LT1"), nullptr) << stamp;
  // The setter returns the canonicalizer it replaces, which must be put back or later tests with
  // "broda" URLs would fail too.
  const auto previous = KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(&FailingCanonicalizer);
  EXPECT_EQ(GetStreamId("/a", "broda", "svc", "3", "LT"), nullptr);
  KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(previous);
}

TEST(KOSQvxResourceReference, FailedIdentifierIsRecordedAndCopied)
{
  const auto previous = KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(&FailingCanonicalizer);
  const KOSQvxResourceReference ref(KOSVVSUrl("broda", "svc", KOSUnicodeString("/a")), 3, KOSUnicodeString("LT"));
  // The status is read while the failing canonicalizer is still installed, so the failure is
  // recorded before the working one returns.
  EXPECT_EQ(ref.GetStreamIdStatus(), E_FAIL);
  EXPECT_EQ(ref.GetStreamId(), KOSQvxStreamId());
  KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(previous);
  // The copy keeps the failure rather than computing again now that it would work.
  const KOSQvxResourceReference copy(ref);
  EXPECT_EQ(copy.GetStreamIdStatus(), E_FAIL);
  // A new reference built from the same URL computes its own identifier and succeeds: the failure
  // belongs to the object, not to the URL.
  EXPECT_EQ(KOSQvxResourceReference(ref.GetVVSUrl(), 3, KOSUnicodeString("LT")).GetStreamIdStatus(), S_OK);
}

TEST(KOSQvxResourceReference, CopiesKeepTheIdentifierWithoutRecomputing)
{
  KOSQvxResourceReference ref(KOSVVSUrl("vault", "site1", KOSUnicodeString("/a")), 12, KOSUnicodeString("LT1"));
  KOSQvxStreamId given;
  given._bytes[0] = 0x5A;
  KOSQvxResourceReferenceAccess::Set(ref, given);  // not what the hash would give
  const KOSQvxResourceReference copy(ref);
  EXPECT_EQ(copy.GetStreamId(), given);
  KOSQvxResourceReference assigned;
  assigned = ref;
  EXPECT_EQ(assigned.GetStreamId(), given);
  // Self-assignment must not clear the identifier before copying it.
  assigned = assigned;
  EXPECT_EQ(assigned.GetStreamId(), given);
  EXPECT_TRUE(assigned == ref);
  EXPECT_FALSE(KOSQvxResourceReference().IsSet());
  EXPECT_TRUE(ref.IsSet());
}

TEST(KOSQvxResourceReference, DumpTexts)
{
  const KOSQvxResourceReference ref(KOSVVSUrl("vault", "site1", KOSUnicodeString("/a")), -1, KOSUnicodeString("LT1"));
  EXPECT_EQ(ref.Dump(0).ConvertToUTF8(), "vault://site1//a WS=-1 LT=LT1");
  // Level 2 prints the same as level 0; of the three levels tried here, 1 is the one that adds the
  // identifier.
  EXPECT_EQ(ref.Dump(2).ConvertToUTF8(), "vault://site1//a WS=-1 LT=LT1");
  // Hashed as 4294967295: the fixture's /a row with that stamp is another
  // stamp, so compute the expectation through the C function.
  char* text = GetStreamId("/a", "vault", "site1", "-1", "LT1");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(ref.Dump(1).ConvertToUTF8(), std::string("vault://site1//a WS=-1 LT=LT1 Sha=") + text);
  FreeStreamId(text);
  // An empty URL prints as nothing, without the "://" separator.
  EXPECT_EQ(KOSQvxResourceReference().Dump(0).ConvertToUTF8(), " WS=0 LT=");
}

TEST(KOSQvxResourceReference, StreamIdReadsAndWritesExactly32Bytes)
{
  kostest::TempDir dir;
  const KOSUnicodeString path(dir.File("ids"));
  KOSQvxStreamId a, b;
  // The bytes of a run from 1 to 32 and those of b are all alike, so a shifted, reordered or
  // mixed-up read shows in the comparisons.
  for (int i = 0; i < 32; ++i) a._bytes[i] = static_cast<std::uint8_t>(i + 1), b._bytes[i] = 0xF0;
  {
    KOSIPlxBinaryStream* raw = nullptr;
    ASSERT_EQ(KOSWPlxBinaryStream::CreateFileStream(path, "wb", raw), S_OK);
    KOSWPlxBinaryStream out(raw);
    a.WriteInStream(out);
    b.WriteInStream(out);
    // Three bytes beyond the two identifiers, 67 in all, leave the third read below too short.
    raw->Write("xyz", 3);
    ASSERT_EQ(raw->Close(), S_OK);
  }
  KOSIPlxBinaryStream* raw = nullptr;
  ASSERT_EQ(KOSWPlxBinaryStream::CreateFileStream(path, "rb", raw), S_OK);
  KOSWPlxBinaryStream in(raw);
  KOSQvxStreamId ra, rb;
  ra.ReadFromStream(in);
  std::int64_t position = 0;
  raw->GetPosition(position);
  // The first read must stop at 32, with no length prefix or read-ahead, for the second to start
  // at the right byte.
  EXPECT_EQ(position, 32);
  rb.ReadFromStream(in);
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
  EXPECT_NE(ra, rb);
  // Three bytes left: a short read gives the zero identifier.
  KOSQvxStreamId rc = a;
  // Since rc starts as a copy of a, a zero result proves that the failed read cleared it.
  rc.ReadFromStream(in);
  EXPECT_EQ(rc, KOSQvxStreamId());
  EXPECT_EQ(a.DumpStreamId().ConvertToUTF8(), StandardBase64(a));
}

}  // namespace
