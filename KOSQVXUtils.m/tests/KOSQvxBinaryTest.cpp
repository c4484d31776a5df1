// The cache's own Base64 coder, the standard coder behind Convert, and the
// hexadecimal and UUID conversions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KOSQVXBinaryHelpers.h"
#include "KOSQvxBase64Converter.h"
#include "KOSQvxLogLines.h"

namespace {

using kosqvxtest::ReportsDuring;

// The result goes out as UTF-8 so that the tests can compare it with plain literals.
std::string Encode(const std::vector<std::uint8_t>& iBytes)
{
  KOSUnicodeString text;
  KOSQvxBase64Converter::SequenceToBase64String(iBytes, text);
  return text.ConvertToUTF8();
}

// A negative iLength stands for the whole text. The sequence starts with two bytes in it, so a
// decoder that left its output alone, or appended to it, would fail even the rows that expect no
// bytes.
_SEQUENCE_octet Decode(const std::string& iText, int iLength = -1)
{
  _SEQUENCE_octet bytes{9, 9};  // replaced by the decoder
  KOSQvxBase64Converter::Base64StringToSequence(KOSUnicodeString(iText),
                                                iLength < 0 ? static_cast<int>(iText.size()) : iLength, bytes);
  return bytes;
}

KOSBinary Bytes(std::initializer_list<std::uint8_t> iBytes) { return KOSBinary(std::vector<std::uint8_t>(iBytes)); }

TEST(KOSQvxBase64Converter, Vectors)
{
  // Three bytes fill a group exactly: 4D 61 6E splits into the six-bit values 19, 22, 5 and 46,
  // which are T, W, F and u.
  EXPECT_EQ(Encode({0x4D, 0x61, 0x6E}), "TWFu");
  // The missing second byte is taken as a space, 0x20. The second character joins the two low bits
  // of 0x00 with the four high bits of 0x20, giving 2, which is "C"; zero filling would give "A".
  EXPECT_EQ(Encode({0x00}), "AC==");  // the space filling the last group shows in its low bits
  // With two bytes only the two high bits of the space reach the third character, and they are
  // zero, so this text equals the standard one.
  EXPECT_EQ(Encode({0x00, 0x00}), "AAA=");
  // 0xFF gives 63, "/", then 11 followed by 0010, which is 50, "y".
  EXPECT_EQ(Encode({0xFF}), "/y==");
  EXPECT_EQ(Encode({0xFB, 0xFF, 0xBF, 0x01}), "+/+/AS==");
  EXPECT_EQ(Encode({}), "");

  // Decoding drops the bits left over in an unfinished byte, so "AC==" and "AA==" give the same
  // byte. A lone character before the padding holds six bits, too few for a byte, so "A===" gives
  // none.
  struct Row {
    const char* text;
    _SEQUENCE_octet bytes;
  } rows[] = {
      {"AC==", {0x00}},
      {"AA==", {0x00}},
      {"AAA=", {0x00, 0x00}},
      {"TWFu", {0x4D, 0x61, 0x6E}},
      {"TWFuAA", {0x4D, 0x61, 0x6E}},  // the unfinished group is ignored
      {"TW*u", {0x4D, 0x60, 0x2E}},    // outside the alphabet reads as "A"
      {"TWAu", {0x4D, 0x60, 0x2E}},
      {"A===", {}},
      {"", {}},
      {"TWF", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(Decode(r.text), r.bytes) << r.text;
  // A length beyond the text does not read past it; a shorter one cuts it.
  EXPECT_EQ(Decode("TWFu", 400), (_SEQUENCE_octet{0x4D, 0x61, 0x6E}));
  // The length counts characters: 4 keeps the first group and leaves the second unread.
  EXPECT_EQ(Decode("TWFuTWFu", 4), (_SEQUENCE_octet{0x4D, 0x61, 0x6E}));
}

TEST(KOSQvxBase64Converter, CharBufferForm)
{
  // Both outputs start with values no correct call can leave behind, so the checks prove that they
  // were written. The pointer is never followed.
  char* buffer = reinterpret_cast<char*>(1);
  unsigned int length = 7;
  KOSQvxBase64Converter::SequenceToBase64String({0x4D, 0x61}, buffer, length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer, "TWE=");
  // The length counts the four characters and not the zero that ends them.
  EXPECT_EQ(length, 4u);
  // The buffer belongs to the caller and must be freed with the array form of delete.
  delete[] buffer;
  // The old pointer is already freed here, so the call may only overwrite it. Empty input gives a
  // null pointer, not an empty string.
  KOSQvxBase64Converter::SequenceToBase64String({}, buffer, length);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(KOSQvxBase64Converter, RandomBuffersRoundTripThroughBothCoders)
{
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(20240305);
  // Lengths 0 to 64 cover the empty buffer and every remainder modulo 3, hence each form of the
  // last group.
  for (int n = 0; n <= 64; ++n) {
    for (int trial = 0; trial < 8; ++trial) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      EXPECT_EQ(Decode(Encode(bytes)), bytes) << n;
      const KOSBinary binary(bytes);
      const KOSUnicodeString standard = KOSQVXBinaryHelpers::Convert(binary, 64, KOSUnicodeString("fallback"));
      // Full circle through the standard coder. The fallback 0xEE would show up as a mismatch if
      // the text were refused.
      EXPECT_EQ(KOSQVXBinaryHelpers::Convert(standard, 64, Bytes({0xEE})), binary) << n;
      // The own decoder reads the standard text too.
      EXPECT_EQ(Decode(standard.ConvertToUTF8()), bytes) << n;
    }
  }
}

TEST(KOSQVXBinaryHelpers, StandardBase64)
{
  // The standard coder fills the last group with zero bits, so one zero byte is "AA==" here and
  // "AC==" in the cache's own coder. The two texts must not be compared with each other.
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(Bytes({0x00}), 64, KOSUnicodeString()), KOSUnicodeString("AA=="));
  // Empty input is a valid value: it gives an empty text and not the fallback.
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(KOSBinary(), 64, KOSUnicodeString("x")), KOSUnicodeString(""));
  // A text the standard decoder refuses: one report without a message, the fallback.
  KOSBinary out;
  // Three characters are no whole group. The cache's own decoder ignores them and gives no bytes,
  // while this one refuses the text.
  const auto reports = ReportsDuring([&] { out = KOSQVXBinaryHelpers::Convert(KOSUnicodeString("TWF"), 64, Bytes({7})); });
  EXPECT_EQ(out, Bytes({7}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("KOSQVXBinaryHelpers.cpp"), std::string::npos) << reports[0];
  // The report ends in the space after which a message would stand.
  EXPECT_EQ(reports[0].back(), ' ') << reports[0];
  // Leftover bits that are not zero are accepted, so text written by the cache's own coder can be
  // read here too.
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(KOSUnicodeString("AC=="), 64, Bytes({7})), Bytes({0x00}));
  // Unlike the own decoder, which reads "*" as "A", the standard one refuses a character outside
  // the alphabet.
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(KOSUnicodeString("A*=="), 64, Bytes({7})), Bytes({7}));
}

TEST(KOSQVXBinaryHelpers, Hexadecimal)
{
  EXPECT_EQ(KOSQVXBinaryHelpers::GetHexaName(Bytes({0x0A, 0xFF})), KOSUnicodeString("0AFF"));
  EXPECT_EQ(KOSQVXBinaryHelpers::GetHexaName2(Bytes({0x0A, 0xFF})), KOSUnicodeString("x'0AFF'"));
  EXPECT_EQ(KOSQVXBinaryHelpers::GetHexaName(KOSBinary()), KOSUnicodeString(""));
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(Bytes({0x0A, 0xFF}), 16, KOSUnicodeString()), KOSUnicodeString("0AFF"));

  // An odd length, a digit outside 0 to F, a null text and a length of zero or less all give an
  // empty binary, so the caller can't tell a refusal from an empty value.
  struct Row {
    const char* text;
    int length;
    KOSBinary bytes;
  } rows[] = {
      {"0AFF", 4, Bytes({0x0A, 0xFF})}, {"0aFf", 4, Bytes({0x0A, 0xFF})}, {"0AF", 3, KOSBinary()},
      {"0G", 2, KOSBinary()},           {nullptr, 2, KOSBinary()},         {"0A", 0, KOSBinary()},
      {"0A", -2, KOSBinary()},
  };
  for (const Row& r : rows)
    EXPECT_EQ(KOSQVXBinaryHelpers::GetSeqFromHexa(r.text, r.length), r.bytes) << (r.text ? r.text : "null");
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(KOSUnicodeString("0aFf"), 16, Bytes({1})), Bytes({0x0A, 0xFF}));

  int values[4] = {-1, -1, -1, -1};
  // The return value is 0 for success and 1 for a refusal. Each digit fills one int, so the array
  // needs as many places as there are characters.
  EXPECT_EQ(KOSQVXBinaryHelpers::BuildHexaValueFromChar("0aFf", 4, values), 0);
  EXPECT_EQ(std::vector<int>(values, values + 4), (std::vector<int>{0, 10, 15, 15}));
  int partial[4] = {-1, -1, -1, -1};
  EXPECT_EQ(KOSQVXBinaryHelpers::BuildHexaValueFromChar("1x22", 4, partial), 1);
  EXPECT_EQ(partial[0], 1);  // written before the refusal
  EXPECT_EQ(partial[1], -1);
  // An odd count is refused even though each digit is valid, because two digits make a byte.
  EXPECT_EQ(KOSQVXBinaryHelpers::BuildHexaValueFromChar("123", 3, partial), 1);
  EXPECT_EQ(KOSQVXBinaryHelpers::BuildHexaValueFromChar(nullptr, 2, partial), 1);
  EXPECT_EQ(KOSQVXBinaryHelpers::BuildHexaValueFromChar("12", 2, nullptr), 1);
  // Zero characters is a success with nothing to write, unlike a null text or a null array.
  EXPECT_EQ(KOSQVXBinaryHelpers::BuildHexaValueFromChar("12", 0, partial), 0);
}

TEST(KOSQVXBinaryHelpers, Uuids)
{
  const KOSUuid uuid("00112233-4455-6677-8899-aabbccddeeff");
  const KOSUnicodeString hex = KOSQVXBinaryHelpers::Convert(uuid, 16, KOSUnicodeString());
  EXPECT_EQ(hex, KOSUnicodeString("00112233445566778899AABBCCDDEEFF"));
  const KOSBinary asBinary = KOSQVXBinaryHelpers::Convert(uuid, 16, KOSBinary());
  EXPECT_EQ(asBinary, KOSBinary("00112233445566778899AABBCCDDEEFF", 32));

  // Differs from uuid, so a returned fallback can't pass for a converted value.
  const KOSUuid fallback("ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(hex, 16, fallback), uuid);
  KOSUnicodeString lower = hex;
  lower.ToLower();
  EXPECT_EQ(KOSQVXBinaryHelpers::Convert(lower, 16, fallback), uuid);
  // Wrong length, bad digit or format: the fallback, silently.
  const auto reports = ReportsDuring([&] {
    EXPECT_EQ(KOSQVXBinaryHelpers::Convert(hex.SubString(0, 31), 16, fallback), fallback);
    EXPECT_EQ(KOSQVXBinaryHelpers::Convert(KOSUnicodeString("0011223344556677889XAABBCCDDEEFF"), 16, fallback),
              fallback);
    // Text to UUID with format 64 stays silent, whereas UUID to text with the same format writes a
    // report.
    EXPECT_EQ(KOSQVXBinaryHelpers::Convert(hex, 64, fallback), fallback);
  });
  EXPECT_TRUE(reports.empty());
}

TEST(KOSQVXBinaryHelpers, UnsupportedFormatsReportAndGiveTheFallback)
{
  const std::string kTextMessage = "***ERROR*** KOSQVXBinaryHelpers::Convert() - iFormat != 16 && iFormat != 64";
  const std::string kUuidMessage = "***ERROR*** KOSQVXBinaryHelpers::Convert() - iFormat != 16 is not supported";
  const KOSUuid uuid("00112233-4455-6677-8899-aabbccddeeff");
  const auto reports = ReportsDuring([&] {
    // The order of these four calls must match the order of the expected messages below: two
    // between text and binary, then two from a UUID, for which 64 is unsupported as well.
    EXPECT_EQ(KOSQVXBinaryHelpers::Convert(KOSUnicodeString("0AFF"), 32, Bytes({1})), Bytes({1}));
    EXPECT_EQ(KOSQVXBinaryHelpers::Convert(Bytes({2}), 32, KOSUnicodeString("fb")), KOSUnicodeString("fb"));
    EXPECT_EQ(KOSQVXBinaryHelpers::Convert(uuid, 64, KOSUnicodeString("fu")), KOSUnicodeString("fu"));
    EXPECT_EQ(KOSQVXBinaryHelpers::Convert(uuid, 32, Bytes({3})), Bytes({3}));
  });
  ASSERT_EQ(reports.size(), 4u);
  const std::string expected[] = {kTextMessage, kTextMessage, kUuidMessage, kUuidMessage};
  for (int i = 0; i < 4; ++i) {
    const std::string& r = reports[static_cast<std::size_t>(i)];
    // Only the end of the report is compared, because the text in front of the message tells where
    // the check stands.
    EXPECT_EQ(r.substr(r.size() - expected[i].size()), expected[i]) << r;
    EXPECT_NE(r.find(">> ASSERT ON "), std::string::npos) << r;
  }
}

}  // namespace
