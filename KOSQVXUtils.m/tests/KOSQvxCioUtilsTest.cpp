// Stream identifiers and cache patterns against ids computed apart from the
// library (fixtures/make_stream_ids.py), scrambling, the broda canonical path
// and the number packed in a UUID.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KOSPlxHex.h"
#include "KOSQvxCioUtils.h"
#include "KOSQvxLogLines.h"
#include "KOSVVSBrodaServicesAccess.h"

// Forwards to the two conversions so that the scrambling test can call them directly.
struct KOSQvxCioUtilsAccess {
  static KOSUnicodeString Scramble(const KOSUnicodeString& iText) { return KOSQvxCioUtils::_ScrambleUrl(iText); }
  static KOSUnicodeString UnScramble(const KOSUnicodeString& iText) { return KOSQvxCioUtils::_UnScrambleUrl(iText); }
};

namespace {

// One fixture line. The fields stand in the order of the columns, and ReadFixture fills them by
// position, so neither order can change alone.
struct Row {
  std::string protocol, key, path;
  unsigned int stamp = 0;
  std::string lateType, idHex, patternKey, patternName;
};

// Splits each line at its tabs and keeps empty fields, which a late type may be. Lines without
// exactly eight fields are skipped, and a file that can't be opened gives an empty list, so the
// caller has to check the number of rows.
std::vector<Row> ReadFixture()
{
  std::ifstream in(KOS_STREAM_ID_FIXTURE);
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    // The loop ends when no tab is left, so the text after the last tab is added here.
    f.push_back(line.substr(start));
    if (f.size() != 8) continue;
    rows.push_back({f[0], f[1], f[2], static_cast<unsigned int>(std::stoul(f[3])), f[4], f[5], f[6], f[7]});
  }
  return rows;
}

// High half first and in upper case, as the fixture writes it: the byte 0x4D becomes "4D".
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

// Gives an identifier with a known content, so that a test can see whether a failing call wrote to
// it.
KOSQvxStreamId Filled(std::uint8_t iByte)
{
  KOSQvxStreamId id;
  for (auto& b : id._bytes) b = iByte;
  return id;
}

TEST(KOSQvxCioUtils, IdentifiersAndPatternsMatchTheFixture)
{
  const std::vector<Row> rows = ReadFixture();
  // Without this check a missing or damaged fixture would leave the loop empty and the test would
  // pass.
  ASSERT_GE(rows.size(), 10u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.protocol + " " + r.path);
    // The search part is there to prove that it doesn't count: the identifier still matches the
    // fixture, and the pattern carries no search part.
    const KOSVVSUrl url(KOSPlxKeyString(r.protocol), KOSPlxKeyString(r.key), KOSUnicodeString(r.path),
                        KOSUnicodeString("?ignored=1"));
    KOSQvxStreamId id;
    ASSERT_EQ(KOSQvxCioUtils::CreateStreamId(url, KOSUnicodeString(r.lateType), r.stamp, &id), S_OK);
    EXPECT_EQ(Hex(id), r.idHex);

    // The same data goes in by the second way, through a reference, and must give the same
    // identifier as the direct call.
    const KOSQvxResourceReference reference(url, static_cast<int>(r.stamp), KOSUnicodeString(r.lateType));
    KOSVVSUrl pattern;
    KOSQvxStreamId fromReference;
    ASSERT_EQ(KOSQvxCioUtils::CreateURLPatternAndStreamId(reference, pattern, &fromReference), S_OK);
    EXPECT_EQ(fromReference, id);
    EXPECT_EQ(pattern.GetProtocol(), KOSPlxKeyString(r.protocol));
    EXPECT_EQ(pattern.GetKey().GetUTF8(), r.patternKey);
    EXPECT_EQ(pattern.GetPath().ConvertToUTF8(), r.patternName);
    EXPECT_TRUE(pattern.GetSearchPart().IsEmpty());
    // The name: 44 characters of Base64 ending in one "=", no "/", "#", the late type.
    const std::string name = pattern.GetPath().ConvertToUTF8();
    // Eleven groups of four characters with one "=" hold 32 bytes. The "=" is at position 43, the
    // "#" at 44, and the late type starts at 45.
    EXPECT_EQ(name.substr(43, 2), "=#");
    EXPECT_EQ(name.substr(0, 44).find('/'), std::string::npos);
    EXPECT_EQ(name.substr(45), r.lateType);
  }
}

TEST(KOSQvxCioUtils, OnlyPathStampAndLateTypeCount)
{
  KOSQvxStreamId a, b, c;
  const KOSUnicodeString lateType("LT1");
  KOSQvxCioUtils::CreateStreamId(KOSVVSUrl("vault", "one", KOSUnicodeString("/a")), lateType, 12, &a);
  // Protocol, key and search part all differ from the first address; only the path, the stamp and
  // the late type are the same.
  KOSQvxCioUtils::CreateStreamId(KOSVVSUrl("other", "two", KOSUnicodeString("/a"), KOSUnicodeString("q")), lateType,
                                 12, &b);
  EXPECT_EQ(a, b);
  // No separators: "/a" 12 "LT1" and "/a1" 2 "LT1" are one text.
  KOSQvxCioUtils::CreateStreamId(KOSVVSUrl("vault", "one", KOSUnicodeString("/a1")), lateType, 2, &c);
  // Both join to "/a12LT1". Putting a separator between the parts would change the identifiers and
  // break the match with the fixture.
  EXPECT_EQ(a, c);
}

HRESULT FailingCanonicalizer(const KOSUnicodeString&, KOSUnicodeString&) { return E_ACCESSDENIED; }
// Reports success but gives no path. The caller has to treat that as a failure too.
HRESULT EmptyCanonicalizer(const KOSUnicodeString&, KOSUnicodeString& oCanonical)
{
  oCanonical = KOSUnicodeString();
  return S_OK;
}

TEST(KOSQvxCioUtils, FailingCanonicalPathLogsOnceAndLeavesOutputsUntouched)
{
  const KOSVVSUrl url("broda", "svc", KOSUnicodeString("/srv/a"));
  const KOSQvxResourceReference reference(url, 3, KOSUnicodeString("LT"));
  // Both kinds of failure must end in the same E_FAIL; the canonicalizer's own E_ACCESSDENIED is
  // not passed on.
  for (auto canonicalizer : {&FailingCanonicalizer, &EmptyCanonicalizer}) {
    const auto previous = KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(canonicalizer);
    // The log keeps growing during the run, so the test counts from here: one more record after
    // the first call, two after the second.
    const std::size_t before = kosqvxtest::LogRecordsWith("QVX_BRODA_001").size();
    KOSQvxStreamId id = Filled(0xAB);
    EXPECT_EQ(KOSQvxCioUtils::CreateStreamId(url, KOSUnicodeString("LT"), 3, &id), E_FAIL);
    EXPECT_EQ(id, Filled(0xAB));
    std::vector<std::string> records = kosqvxtest::LogRecordsWith("QVX_BRODA_001");
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_NE(records.back().find("Impossible to get canonical broda url of : /srv/a"), std::string::npos)
        << records.back();

    // A pattern with content of its own shows that the failing call doesn't clear or half fill it.
    KOSVVSUrl pattern("keep", "me", KOSUnicodeString("/x"));
    EXPECT_EQ(KOSQvxCioUtils::CreateURLPatternAndStreamId(reference, pattern, &id), E_FAIL);
    EXPECT_EQ(id, Filled(0xAB));
    EXPECT_EQ(pattern, KOSVVSUrl("keep", "me", KOSUnicodeString("/x")));
    EXPECT_EQ(kosqvxtest::LogRecordsWith("QVX_BRODA_001").size(), before + 2);
    // The replacement is global to the process; the last case below needs the real canonicalizer
    // again.
    KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(previous);
  }
  // A path the vault library cannot normalise fails the same way.
  KOSQvxStreamId id;
  // This path climbs above its root, so it has no normal form.
  EXPECT_EQ(KOSQvxCioUtils::CreateStreamId(KOSVVSUrl("broda", "svc", KOSUnicodeString("/../a")),
                                           KOSUnicodeString("LT"), 3, &id),
            E_FAIL);
}

TEST(KOSQvxCioUtilsDeathTest, NullIdentifierIsAFatalCheck)
{
  const KOSVVSUrl url("vault", "k", KOSUnicodeString("/a"));
  // The check ends the process, so it runs in a child, and the failed condition is looked for in
  // the child's error output.
  EXPECT_DEATH(KOSQvxCioUtils::CreateStreamId(url, KOSUnicodeString(), 0, nullptr), "oStreamId != NULL");
  KOSVVSUrl pattern;
  EXPECT_DEATH(KOSQvxCioUtils::CreateURLPatternAndStreamId(KOSQvxResourceReference(url, 0, KOSUnicodeString()),
                                                            pattern, nullptr),
               "oStreamId != NULL");
}

TEST(KOSQvxCioUtils, Scrambling)
{
  // A null scrambled text means that only the round trip and the absence of "/" are checked.
  struct Case {
    const char* plain;
    const char* scrambled;
  } cases[] = {
      {"", ""},
      {"a", "YS=="},  // the final-byte rule of the cache's coder
      {"ab", "YWI="},
      {"\xff\xfe?", nullptr},  // invalid UTF-8 becomes U+FFFD in the string itself
      {"site/\xc3\xa9t\xc3\xa9?>", nullptr},
  };
  for (const Case& c : cases) {
    const KOSUnicodeString plain(c.plain);
    const KOSUnicodeString scrambled = KOSQvxCioUtilsAccess::Scramble(plain);
    if (c.scrambled) {
      EXPECT_EQ(scrambled.ConvertToUTF8(), c.scrambled);
    }
    EXPECT_EQ(scrambled.ConvertToUTF8().find('/'), std::string::npos);
    // Compares with the constructed string and not with the literal, because invalid bytes were
    // already replaced when the string was built.
    EXPECT_EQ(KOSQvxCioUtilsAccess::UnScramble(scrambled), plain) << c.plain;
  }
  // "?>" encodes with a "/", written as "_".
  EXPECT_EQ(KOSQvxCioUtilsAccess::Scramble(KOSUnicodeString("?>?")).ConvertToUTF8(), "Pz4_");
  // A zero unit ends the scrambled text.
  EXPECT_EQ(KOSQvxCioUtilsAccess::Scramble(KOSUnicodeString(std::u16string(u"ab\0cd", 5))).ConvertToUTF8(), "YWI=");
}

TEST(KOSQvxCioUtils, NumberInUuid)
{
  KOSUuid uuid;
  KOSQvxCioUtils::Uint2Uuid(258, uuid);
  // The number fills the first four bytes, highest byte first: 258 is 0x0102, so bytes 2 and 3
  // hold 1 and 2, and the rest are zero.
  const KOSUuid::Bytes expected = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(uuid.GetBytes(), expected);
  unsigned int value = 7;
  EXPECT_EQ(KOSQvxCioUtils::Uuid2Uint(uuid, value), S_OK);
  EXPECT_EQ(value, 258u);

  // The ends of the range, and a number with only the top bit set, which a signed step on the way
  // could spoil.
  for (unsigned int n : {0u, 1u, 0xFFFFFFFFu, 0x80000000u}) {
    KOSQvxCioUtils::Uint2Uuid(n, uuid);
    EXPECT_EQ(KOSQvxCioUtils::Uuid2Uint(uuid, value), S_OK);
    EXPECT_EQ(value, n);
  }
  KOSUuid::Bytes bytes = expected;
  bytes[15] = 1;
  value = 9;
  // A byte that isn't zero after the first four means that the UUID holds no packed number. The
  // output is cleared to 0 rather than left at 9.
  EXPECT_EQ(KOSQvxCioUtils::Uuid2Uint(KOSUuid(bytes), value), E_FAIL);
  EXPECT_EQ(value, 0u);
  bytes = expected;
  // Byte 4 is the first one past the number, so this tests the border itself.
  bytes[4] = 0x80;
  EXPECT_EQ(KOSQvxCioUtils::Uuid2Uint(KOSUuid(bytes), value), E_FAIL);
}

}  // namespace
