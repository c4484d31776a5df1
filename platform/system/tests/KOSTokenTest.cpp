/*
 * Checks two ways of cutting a text. KOSToken hands out pieces one call at a time and remembers
 * its position, while HLM::Split returns the whole list at once. They differ in what a separator
 * is and in how they treat a trailing one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "HLMText.h"
#include "KOSTextTestPrint.h"
#include "KOSToken.h"

namespace {

std::vector<std::string> Pieces(const KOSListValKOSUnicodeString& iList)
{
  std::vector<std::string> out;
  for (const KOSUnicodeString& piece : iList) out.push_back(piece.ConvertToUTF8());
  return out;
}

TEST(KOSToken, SplitsAtEverySeparator)
{
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> pieces;
  };
  // The separators form a set of characters: "=;" cuts at either one. A separator at the end adds
  // no empty piece, so "a\n" gives one piece, but a leading or doubled one does. With no
  // separators the whole text is one piece.
  const Case cases[] = {
      {"", "\n", {}},
      {"one", "\n", {"one"}},
      {"a\nb\nc", "\n", {"a", "b", "c"}},
      {"a\n\nb", "\n", {"a", "", "b"}},
      {"a\n", "\n", {"a"}},
      {"\n", "\n", {""}},
      {"\na", "\n", {"", "a"}},
      {"k=v;w", "=;", {"k", "v", "w"}},
      {"\xC3\xA9\xE2\x82\xAC\xC3\xA9", "\xE2\x82\xAC", {"\xC3\xA9", "\xC3\xA9"}},
      {"a b", "", {"a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KOSToken token(c.text);
    std::vector<std::string> pieces;
    while (token.HasMoreTokens()) pieces.push_back(token.GetNextToken(c.separators).ConvertToUTF8());
    EXPECT_EQ(pieces, c.pieces);
    // An exhausted token returns an empty text, just as an empty piece does, so loops have to ask
    // HasMoreTokens.
    EXPECT_TRUE(token.GetNextToken(c.separators).IsEmpty());
    token.Reset();
    EXPECT_EQ(token.GetPosition(), 0);
    EXPECT_EQ(token.HasMoreTokens(), !c.pieces.empty());
  }
}

TEST(KOSToken, SeparatorsChangeFromCallToCall)
{
  // Bracketed groups as an incident source holds them: up to "[", then up to "]".
  KOSToken token("QVX|x[a:1]y[b]");
  EXPECT_EQ(token.GetNextToken("["), KOSUnicodeString("QVX|x"));
  EXPECT_EQ(token.GetNextToken("]"), KOSUnicodeString("a:1"));
  // The position lies behind the consumed separator: "]" is at index 9, so reading goes on at 10.
  EXPECT_EQ(token.GetPosition(), 10);
  EXPECT_EQ(token.GetNextToken("["), KOSUnicodeString("y"));
  EXPECT_EQ(token.GetNextToken("]"), KOSUnicodeString("b"));
  EXPECT_FALSE(token.HasMoreTokens());
}

TEST(HLMText, SplitKeepsEmptyPiecesAndCopyConverts)
{
  EXPECT_EQ(Pieces(HLM::Split("#/definitions/item", "/")), (std::vector<std::string>{"#", "definitions", "item"}));
  // Unlike KOSToken, Split keeps the empty piece after a trailing separator.
  EXPECT_EQ(Pieces(HLM::Split("/a//b/", "/")), (std::vector<std::string>{"", "a", "", "b", ""}));
  // The separator is matched as a whole string here, so the single "-" in "b-c" does not cut.
  EXPECT_EQ(Pieces(HLM::Split("a--b-c", "--")), (std::vector<std::string>{"a", "b-c"}));
  EXPECT_EQ(Pieces(HLM::Split("abc", "")), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(HLM::Split("", "/").IsEmpty());

  const KOSString narrow("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
  const KOSUnicodeString wide = HLM::Copy(narrow);
  EXPECT_EQ(wide.Units(), std::u16string(u"\u00E9t\u00E9 \U0001F600"));
  EXPECT_EQ(HLM::Copy(wide), narrow);
}

}  // namespace
