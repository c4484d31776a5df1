#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KOSUnicodeString.h"
#include "KOSUuid.h"

TEST(KOSUuid, NewValuesAreRandomVersion4)
{
  std::set<KOSUuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const KOSUuid u;
    EXPECT_EQ(u.GetBytes()[6] >> 4, 4);         // version
    EXPECT_EQ(u.GetBytes()[8] & 0xC0, 0x80);    // RFC 4122 variant
    EXPECT_FALSE(u.IsNull());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(KOSUuid, TextRoundTrip)
{
  const KOSUuid u;
  const std::string text = u.ToString();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(KOSUuid(text.c_str()), u);
  EXPECT_EQ(KOSUuid(u.ConvertToString()), u);

  std::string upper;
  for (char c : text) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  EXPECT_EQ(KOSUuid(upper.c_str()), u);
  std::string bare;
  for (char c : text) if (c != '-') bare.push_back(c);
  EXPECT_EQ(KOSUuid(bare.c_str()), u);

  const std::uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  EXPECT_EQ(KOSUuid(bytes).ToString(), "01234567-89ab-cdef-1032-547698badcfe");
}

TEST(KOSUuid, BadTextGivesNullAndLeavesValue)
{
  const char* bad[] = {"", "0123", "01234567-89ab-cdef-1032-547698badcf",  "01234567+89ab-cdef-1032-547698badcfe",
                       "0123456789abcdef0123456789abcdeg", "01234567-89ab-cdef-1032-547698badcfe0"};
  for (const char* text : bad) {
    EXPECT_TRUE(KOSUuid(text).IsNull()) << text;
    KOSUuid u;
    const KOSUuid before = u;
    EXPECT_EQ(u.FromText(KOSUnicodeString(text)), E_INVALIDARG) << text;
    EXPECT_EQ(u, before);
  }
  EXPECT_TRUE(KOSUuid(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_EQ(KOSUuid::Null().ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(KOSUuid, OrderAndHashFollowTheBytes)
{
  const KOSUuid a("00000000-0000-0000-0000-000000000001");
  const KOSUuid b("00000000-0000-0000-0000-000000000100");
  EXPECT_LT(a, b);
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_EQ(KOSUuid(a).ComputeHashKey(), a.ComputeHashKey());
  EXPECT_NE(a.ComputeHashKey(), b.ComputeHashKey());
}
