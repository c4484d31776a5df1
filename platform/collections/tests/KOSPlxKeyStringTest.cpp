#include <gtest/gtest.h>

#include <string>

#include "KOSPlxKeyString.h"

// Every way of building a key reaches the same entry: short ASCII (looked up
// without a string), non-ASCII and long texts, and UTF-16 input.
TEST(KOSPlxKeyString, SameTextSameKeyWhateverTheInput)
{
  const std::string longText(300, 'q');
  const char* texts[] = {"plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80 smile", longText.c_str()};
  for (const char* text : texts) {
    const KOSPlxKeyString fromUTF8(text);
    const KOSPlxKeyString fromView{std::string_view(text)};
    const KOSPlxKeyString fromUnits{KOSUnicodeString(text)};
    EXPECT_EQ(fromUTF8, fromView) << text;
    EXPECT_EQ(fromUTF8, fromUnits) << text;
    EXPECT_EQ(fromUTF8.GetUTF8(), text);
    EXPECT_EQ(fromUTF8.GetString(), KOSUnicodeString(text));
    EXPECT_EQ(fromUTF8.GetHashKey(), KOSUnicodeString(text).ComputeHashKey());
  }
  EXPECT_NE(KOSPlxKeyString("Key"), KOSPlxKeyString("key"));  // case-sensitive

  const KOSPlxKeyString empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty, KOSPlxKeyString(""));
  EXPECT_EQ(empty, KOSPlxKeyString(static_cast<const char*>(nullptr)));
  EXPECT_EQ(empty, KOSPlxKeyString(KOSUnicodeString()));
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(empty.GetHashKey(), KOSUnicodeString().ComputeHashKey());
  EXPECT_LT(empty, KOSPlxKeyString("a"));
}
