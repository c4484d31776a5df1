/*
 * Checks the UTF-16 string class: conversion from and to UTF-8, hashing, number formatting and
 * parsing, searching, replacing and case mapping. Positions and lengths count 16-bit units, so a
 * character above U+FFFF takes two. Many cases start from a marker value, which shows whether a
 * failing call left its target alone. The hash test also starts a helper program to compare values
 * across processes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSTextTestPrint.h"
#include "KOSUnicodeString.h"

extern char** environ;

namespace {

TEST(KOSUnicodeString, Utf8RoundTripsWithSurrogatePairs)
{
  struct Case {
    const char* utf8;
    std::u16string units;
  };
  // The rows include both sides of the encoding limits: U+FFFF is the last character in one unit,
  // U+E000 the first after the surrogates, and U+10FFFF the last of all.
  const Case cases[] = {
      {"", u""},
      {"plain ascii", u"plain ascii"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC 5", u"\u20AC 5"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xEF\xBF\xBF\xEE\x80\x80", u"\uFFFF\uE000"},
      // Long enough for the wide paths, with the multi-byte characters at odd offsets.
      {"0123456\xF0\x9F\x98\x80" "abcdefghijklmnop", u"0123456\U0001F600abcdefghijklmnop"},  // pair across 8-unit blocks
      {"0123456789abcdefghi\xF0\x9F\x98\x80jklmnopqrstuvwxyz0123\xC3\xA9", u"0123456789abcdefghi\U0001F600jklmnopqrstuvwxyz0123\u00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    const KOSUnicodeString text(c.utf8);
    EXPECT_EQ(text.Units(), c.units);
    EXPECT_EQ(text.ConvertToUTF8(), c.utf8);
    EXPECT_EQ(text.ConvertToChar(), c.utf8);
    KOSUnicodeString built;
    EXPECT_EQ(built.BuildFromUTF8(c.utf8), S_OK);
    EXPECT_EQ(built, text);
  }
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00, hence
  // two units.
  EXPECT_EQ(KOSUnicodeString("\xF0\x9F\x98\x80").GetLengthInChar(), 2);
}

TEST(KOSUnicodeString, InvalidUtf8BecomesReplacementCharacters)
{
  // One U+FFFD per maximal ill-formed subpart.
  struct Case {
    std::string bytes;
    std::u16string units;
  };
  // A cut sequence that was valid so far counts once, so E2 82 gives one replacement. ED A0 80
  // gives three: after ED only 80 to 9F may follow, so ED stands alone, and A0 and 80 are then
  // stray bytes.
  const Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},                          // lone continuation byte
      {"\xE2\x82" "A", u"\uFFFDA"},                     // truncated sequence, then ASCII
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                    // overlong "/"
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},          // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},                      // truncated at the end
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      {std::string("0123456789abcdef\x80", 17), u"0123456789abcdef\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(KOSUnicodeString(std::string_view(c.bytes)).Units(), c.units);
    // Ill-formed input returns E_FAIL but still replaces the old text with the repaired one. The
    // null pointer below is different: it is refused and the text stays.
    KOSUnicodeString built("old");
    EXPECT_EQ(built.BuildFromUTF8(c.bytes), E_FAIL);
    EXPECT_EQ(built.Units(), c.units);
  }
  KOSUnicodeString text("kept");
  EXPECT_EQ(text.BuildFromUTF8(nullptr, 3), E_INVALIDARG);
  EXPECT_EQ(text, KOSUnicodeString("kept"));
  EXPECT_EQ(KOSUnicodeString(static_cast<const char*>(nullptr)), KOSUnicodeString());
}

TEST(KOSUnicodeString, LoneSurrogatesWriteAsReplacementCharacter)
{
  // UTF-8 has no form for half a surrogate pair, so it is written as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(KOSUnicodeString(std::u16string(u"a\xD800z")).ConvertToUTF8(), "a\xEF\xBF\xBDz");
  EXPECT_EQ(KOSUnicodeString(std::u16string(u"\xDC00")).ConvertToUTF8(), "\xEF\xBF\xBD");
  EXPECT_EQ(KOSUnicodeString(std::u16string(u"x\xD83D")).ConvertToUTF8(), "x\xEF\xBF\xBD");
}

// Runs kos_text_hash_child from this program's own directory and returns what it prints. Failures
// come back as words, so the caller's comparison fails and shows the reason.
std::string ChildHash(const std::string& iText)
{
  char self[4096];
  // readlink adds no terminating null, so the path is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "no self";
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/')) + "/kos_text_hash_child";
  int fds[2];
  // Both pipe ends close on exec. The copy that dup2 makes as descriptor 1 does not inherit that
  // flag, so it is the child's only link to the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv = {path.data(), const_cast<char*>(iText.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end had to be closed before this loop: while it is open, read would never
  // report the end of the data and the loop would hang.
  std::string out;
  if (rc == 0) {
    char buffer[64];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A bad exit status replaces any output, so a partial result cannot pass for a hash.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "child failed";
  } else {
    out = "spawn failed";
  }
  ::close(fds[0]);
  return out;
}

TEST(KOSUnicodeString, HashIsTheSameInAnotherProcess)
{
  for (const char* text : {"", "KOSPart", "Streams/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(text);
    // The child prints the number followed by a line break, hence the added "\n".
    EXPECT_EQ(ChildHash(text), std::to_string(KOSUnicodeString(text).ComputeHashKey()) + "\n");
  }
  // Stored data relies on the values themselves, not only on agreement.
  EXPECT_EQ(KOSUnicodeString("").ComputeHashKey(), 2166136261u);
  // Both fixed values match 32-bit FNV-1a over the bytes of the units, low byte first. An empty
  // text leaves the starting value; for "a", byte 0x61 gives 0xE40C292C and byte 0x00 then gives
  // 0x2B24D044.
  EXPECT_EQ(KOSUnicodeString("a").ComputeHashKey(), 0x2B24D044u);
  EXPECT_NE(KOSUnicodeString("ab").ComputeHashKey(), KOSUnicodeString("ba").ComputeHashKey());
}

TEST(KOSUnicodeString, BuildFromNumFollowsTheFormat)
{
  struct Case {
    const char* name;
    HRESULT hr;
    const char* text;
  };
  // Starts from "unchanged" and returns status and text together, so that one comparison covers
  // both.
  auto run = [](auto value, const char* format) {
    KOSUnicodeString s("unchanged");
    const HRESULT hr = s.BuildFromNum(value, format);
    return std::pair<HRESULT, std::string>(hr, s.ConvertToUTF8());
  };
  const std::int64_t big = std::int64_t(1) << 40;
  // The width comes from the type of the value, not from the format: -1 as an int prints eight
  // f's, as a 64-bit value sixteen, and "%ld" prints 2^40 in full. An integer may be printed with
  // "%g", but a fraction is refused by "%d". A format needs exactly one conversion for the one
  // value; "%%" does not count as one, and "%*d" would need a second argument.
  const std::vector<std::pair<std::pair<HRESULT, std::string>, std::pair<HRESULT, std::string>>> cases = {
      {run(42, "%d"), {S_OK, "42"}},
      {run(42, nullptr), {S_OK, "42"}},
      {run(-7, "%5d"), {S_OK, "   -7"}},
      {run(5, "%03d"), {S_OK, "005"}},
      {run(-7, "%-4d|"), {S_OK, "-7  |"}},
      {run(big, "%I64d"), {S_OK, "1099511627776"}},
      {run(-big, "%ld"), {S_OK, "-1099511627776"}},
      {run(std::numeric_limits<std::uint64_t>::max(), "%I64u"), {S_OK, "18446744073709551615"}},
      {run(std::numeric_limits<std::int64_t>::min(), "%lld"), {S_OK, "-9223372036854775808"}},
      {run(4000000000u, nullptr), {S_OK, "4000000000"}},
      {run(-1, "%u"), {S_OK, "4294967295"}},
      {run(-1, "%x"), {S_OK, "ffffffff"}},
      {run(std::int64_t(-1), "%I64x"), {S_OK, "ffffffffffffffff"}},
      {run(255, "%#X"), {S_OK, "0XFF"}},
      {run(8, "%o"), {S_OK, "10"}},
      {run(4294967295u, "%d"), {S_OK, "-1"}},
      {run('A', "%c"), {S_OK, "A"}},
      {run(7, "id=%d;"), {S_OK, "id=7;"}},
      {run(7, "100%% of %d"), {S_OK, "100% of 7"}},
      {run(7, "\xC3\xA9%d"), {S_OK, "\xC3\xA9" "7"}},
      {run(3, "%g"), {S_OK, "3"}},
      {run(0.5, "%g"), {S_OK, "0.5"}},
      {run(0.5, nullptr), {S_OK, "0.5"}},
      {run(3.14159, "%.2f"), {S_OK, "3.14"}},
      {run(1e21, "%g"), {S_OK, "1e+21"}},
      {run(1.5f, "%8.3f"), {S_OK, "   1.500"}},
      // Formats that cannot print the value leave the text as it was.
      {run(0.5, "%d"), {E_INVALIDARG, "unchanged"}},
      {run(1, "%s"), {E_INVALIDARG, "unchanged"}},
      {run(1, "%n"), {E_INVALIDARG, "unchanged"}},
      {run(1, "%*d"), {E_INVALIDARG, "unchanged"}},
      {run(1, "%d %d"), {E_INVALIDARG, "unchanged"}},
      {run(1, "no conversion"), {E_INVALIDARG, "unchanged"}},
      {run(1, "%"), {E_INVALIDARG, "unchanged"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].first, cases[i].second);
  }
}

TEST(KOSUnicodeString, ConvertToNumReadsALeadingNumber)
{
  // The -99 shows whether a failing call wrote to its output.
  auto readInt = [](const char* text, const char* format) {
    int value = -99;
    const HRESULT hr = KOSUnicodeString(text).ConvertToNum(value, format);
    return std::pair<HRESULT, int>(hr, value);
  };
  using R = std::pair<HRESULT, int>;
  EXPECT_EQ(readInt("42", "%d"), R(S_OK, 42));
  EXPECT_EQ(readInt("  -12abc", nullptr), R(S_OK, -12));
  EXPECT_EQ(readInt("+7", "%d"), R(S_OK, 7));
  // The width limits the digits read, so "12345" stops after "12".
  EXPECT_EQ(readInt("12345", "%2d"), R(S_OK, 12));
  EXPECT_EQ(readInt("ff", "%x"), R(S_OK, 255));
  // "%i" takes the base from the prefix: 0x1F is 31, and 017 is octal, 1*8+7 = 15.
  EXPECT_EQ(readInt("0x1F", "%i"), R(S_OK, 31));
  EXPECT_EQ(readInt("017", "%i"), R(S_OK, 15));
  EXPECT_EQ(readInt("2147483647", "%d"), R(S_OK, 2147483647));
  EXPECT_EQ(readInt("-2147483648", "%d"), R(S_OK, std::numeric_limits<int>::min()));
  // Nothing read, or a number that does not fit: value untouched.
  EXPECT_EQ(readInt("", "%d"), R(E_FAIL, -99));
  EXPECT_EQ(readInt("abc", "%d"), R(E_FAIL, -99));
  EXPECT_EQ(readInt("-", "%d"), R(E_FAIL, -99));
  // One more than the largest int fails; it neither wraps nor is clamped.
  EXPECT_EQ(readInt("2147483648", "%d"), R(E_FAIL, -99));
  EXPECT_EQ(readInt("99999999999999999999999", "%d"), R(E_FAIL, -99));
  EXPECT_EQ(readInt("-1", "%x"), R(E_FAIL, -99));
  // E_INVALIDARG reports a format that does not suit an integer, whatever the text; E_FAIL reports
  // a text that does not yield a value.
  EXPECT_EQ(readInt("1", "%s"), R(E_INVALIDARG, -99));
  EXPECT_EQ(readInt("1", "x%d"), R(E_INVALIDARG, -99));
  EXPECT_EQ(readInt("1", "%f"), R(E_INVALIDARG, -99));

  unsigned u = 0;
  // A minus sign is refused for an unsigned target, where C's own scanning would wrap -1 to the
  // largest value.
  EXPECT_EQ(KOSUnicodeString("-1").ConvertToNum(u, "%u"), E_FAIL);
  EXPECT_EQ(KOSUnicodeString("4294967295").ConvertToNum(u, "%u"), S_OK);
  EXPECT_EQ(u, 4294967295u);
  std::uint64_t u64 = 0;
  EXPECT_EQ(KOSUnicodeString("18446744073709551615#3").ConvertToNum(u64, "%I64u"), S_OK);
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  std::int64_t i64 = 0;
  EXPECT_EQ(KOSUnicodeString("-9223372036854775808").ConvertToNum(i64, "%I64d"), S_OK);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  double d = 0;
  // Reading stops at the "x", so "1.5e3" gives 1500.
  EXPECT_EQ(KOSUnicodeString(" 1.5e3xyz").ConvertToNum(d), S_OK);
  EXPECT_EQ(d, 1500.0);
  EXPECT_EQ(KOSUnicodeString("1e999").ConvertToNum(d), E_FAIL);
  float f = 0;
  // 1e300 fits a double but not a float, whose largest value is about 3.4e38, so the range is
  // checked against the target type.
  EXPECT_EQ(KOSUnicodeString("1e300").ConvertToNum(f, "%f"), E_FAIL);
  EXPECT_EQ(KOSUnicodeString("0.25").ConvertToNum(f, "%f"), S_OK);
  EXPECT_EQ(f, 0.25f);
}

TEST(KOSUnicodeString, SearchAndSubStrings)
{
  // Units by index: H 0, 2 1, K 2, 3 3, K 4, a 5, b 6, the surrogate pair 7 and 8, K 9. The length
  // is 10.
  const KOSUnicodeString text("H2K3Kab\xF0\x9F\x98\x80K");
  EXPECT_EQ(text.SearchSubString("K"), 2);
  EXPECT_EQ(text.SearchSubString("K", 3), 4);
  // A backward search looks from the start position towards the beginning, so from 0 it misses the
  // K at 2. A start of -1 means the end of the text.
  EXPECT_EQ(text.SearchSubString("K", 0, KOSUnicodeString::SearchBackward), -1);
  EXPECT_EQ(text.SearchSubString("K", -1, KOSUnicodeString::SearchBackward), 9);
  EXPECT_EQ(text.SearchSubString("K", 8, KOSUnicodeString::SearchBackward), 4);
  EXPECT_EQ(text.SearchSubString("\xF0\x9F\x98\x80"), 7);
  EXPECT_EQ(text.SearchSubString("Z"), -1);
  EXPECT_EQ(text.SearchSubString("K", 99), -1);
  // An empty text is found right at the start position.
  EXPECT_EQ(text.SearchSubString("", 3), 3);
  EXPECT_EQ(text.SubString(1, 1), KOSUnicodeString("2"));
  EXPECT_EQ(text.SubString(5), KOSUnicodeString("ab\xF0\x9F\x98\x80K"));
  // Index 8 is the second half of the pair, so the result begins with a lone surrogate. The count
  // of 100 is cut to what is left.
  EXPECT_EQ(text.SubString(8, 100).Units(), std::u16string(u"\xDE00K"));
  EXPECT_TRUE(text.SubString(10).IsEmpty());
  EXPECT_TRUE(text.SubString(-1, 2).IsEmpty());
  EXPECT_EQ(text[0], u'H');
  // Reading at the length itself gives 0, as with a terminated string.
  EXPECT_EQ(text[10], 0);
  EXPECT_TRUE(text.StartsWith("H2"));
  EXPECT_FALSE(text.StartsWith("H3"));
  EXPECT_TRUE(text.EndsWith("\xF0\x9F\x98\x80K"));
  EXPECT_TRUE(text.StartsWith(""));

  KOSUnicodeString source("NUX|aNUX|NUX|b");
  EXPECT_EQ(source.ReplaceSubString("NUX|", ""), 3);
  EXPECT_EQ(source, KOSUnicodeString("ab"));
  KOSUnicodeString overlap("aaaa");
  // Matches do not overlap: the search goes on behind each replaced piece, so "aaaa" holds two.
  EXPECT_EQ(overlap.ReplaceSubString("aa", "b"), 2);
  EXPECT_EQ(overlap, KOSUnicodeString("bb"));
  // An empty search text replaces nothing, although SearchSubString finds it.
  EXPECT_EQ(overlap.ReplaceSubString("", "x"), 0);
  EXPECT_EQ(overlap.ReplaceSubString("b", "\xC3\xA9"), 2);
  EXPECT_EQ(overlap, KOSUnicodeString("\xC3\xA9\xC3\xA9"));
}

TEST(KOSUnicodeString, CaseMappingAndOrder)
{
  // Mapping goes character by character and keeps the length: sharp s stays as it is because its
  // capital form is "SS". The Deseret letter is a surrogate pair and has to be mapped as one
  // character, U+10428 to U+10400.
  KOSUnicodeString text("abc-\xC3\xA9\xC3\x9F-\xD0\xB4-\xF0\x90\x90\xA8");  // a b c - é ß - д - Deseret small
  text.ToUpper();
  EXPECT_EQ(text, KOSUnicodeString("ABC-\xC3\x89\xC3\x9F-\xD0\x94-\xF0\x90\x90\x80"));
  text.ToLower();
  EXPECT_EQ(text, KOSUnicodeString("abc-\xC3\xA9\xC3\x9F-\xD0\xB4-\xF0\x90\x90\xA8"));
  KOSUnicodeString lone(std::u16string(u"a\xD800"));
  lone.ToUpper();
  EXPECT_EQ(lone.Units(), std::u16string(u"A\xD800"));

  EXPECT_LT(KOSUnicodeString("abc").Compare("abd"), 0);
  EXPECT_EQ(KOSUnicodeString("abc").Compare("abc"), 0);
  EXPECT_GT(KOSUnicodeString("b").Compare("abc"), 0);
  EXPECT_TRUE(KOSUnicodeString("a") < KOSUnicodeString("b"));
  EXPECT_EQ(KOSUnicodeString("a") + "b" + KOSUnicodeString(u"c"), KOSUnicodeString("abc"));
}

}  // namespace
