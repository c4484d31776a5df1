/*
 * Exercises KOSPlxRegex, whose patterns use "/" as the escape character and have to match the
 * whole subject. Compile comes first; Match then answers S_OK, S_FALSE for no match, or an error
 * code, and can fill a KOSPlxRegexGroups with the captured texts, group 0 being the whole match.
 * Besides the table of ordinary matches, the tests cover refused patterns, runaway backtracking,
 * invalid UTF-8 and moved objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSPlxRegex.h"

namespace {

struct Case {
  const char* pattern;
  std::string text;
  HRESULT expected;
  std::vector<const char*> groups;  // from group 1 on, checked on a match; nullptr for an unset group
};

TEST(KOSPlxRegex, WholeTextMatchesAndGroups)
{
  // Group 1 is a bracketed step, 2 its content, 3 the quoted form and 4 the digits. On "$['a'][2]"
  // the second step sets 1, 2 and 4, while 3 still holds 'a' from the first.
  const char* path = "^/$(/[(('[^']+')|([0-9]+))/])+$";
  // The prefix is optional, so group 1 may be unset. The body is greedy and runs to the last
  // closing parenthesis, which is why "SDANDURL(SDv2(x))" leaves "x)" in group 3.
  const char* sd = "^(SDANDURL/()?(.{4})/((.+)/)/s*$";
  const Case cases[] = {
      {path, "$", S_FALSE, {}},
      {path, "$[]", S_FALSE, {}},
      {path, "$['']", S_FALSE, {}},
      {path, "$[a]", S_FALSE, {}},
      {path, "$['a']x", S_FALSE, {}},
      {path, "['a']", S_FALSE, {}},
      {path, "$['a'][2]", S_OK, {"[2]", "2", "'a'", "2"}},  // a group keeps its last repetition's text
      {path, "$[0]", S_OK, {}},
      {path, "$['a]b']", S_OK, {}},
      {path, "$['lifeCycle']['startTime']['timestampMs']", S_OK, {"['timestampMs']", "'timestampMs'"}},
      {"'([^']+)'", "'name'", S_OK, {"name"}},
      {"'([^']+)'", "''", S_FALSE, {}},
      {"'([^']+)'", "'a'b'", S_FALSE, {}},
      {"'([^']+)'", "x'a'", S_FALSE, {}},
      {"([0-9]*)", "042", S_OK, {"042"}},
      {"([0-9]*)", "", S_OK, {""}},
      {"([0-9]*)", "4a", S_FALSE, {}},
      {"#.*", "#/definitions/a", S_OK, {}},
      {"#.*", "#", S_OK, {}},
      {"#.*", "a#b", S_FALSE, {}},
      {"M?/d+_/d+", "12_3", S_OK, {}},
      {"M?/d+_/d+", "M12_3", S_OK, {}},
      {"M?/d+_/d+", "M_3", S_FALSE, {}},
      {"M?/d+_/d+", "12_", S_FALSE, {}},
      {"M?/d+_/d+", "m1_2", S_FALSE, {}},
      {"M?/d+_/d+", "12_3.tmp", S_FALSE, {}},
      {"M?/d+_/d+", "\xD9\xA1_\xD9\xA2", S_FALSE, {}},  // non-ASCII digits are no "/d"
      {sd, "SDv1(body)", S_OK, {nullptr, "SDv1", "body"}},
      {sd, "SDv1(a)b) \t\n", S_OK, {nullptr, "SDv1", "a)b"}},
      {sd, "SDANDURL(SDv2(x))", S_OK, {"SDANDURL(", "SDv2", "x)"}},
      {sd, "SDv1()", S_FALSE, {}},
      {sd, "SDv(x)", S_FALSE, {}},
      {sd, "SDv1(x)y", S_FALSE, {}},
      {"(.*): (.*)", "Content-Type: text/html", S_OK, {"Content-Type", "text/html"}},
      {"(.*): (.*)", "a: b: c", S_OK, {"a: b", "c"}},
      {"(.*): (.*)", "HTTP/1.1 200 OK", S_FALSE, {}},
      {"(.*): (.*)", "", S_FALSE, {}},
      {"(.*): (.*)", "Key: ", S_OK, {"Key", ""}},
      {"WrittenBytes=(/d+)", "WrittenBytes=123", S_OK, {"123"}},
      {"a//b", "a/b", S_OK, {}},
      {"a\\b", "a\\b", S_OK, {}},        // a backslash is an ordinary character
      {"a\\d", "a5", S_FALSE, {}},
      {"/(x/)", "(x)", S_OK, {}},
      {"\xC3\xA9.", "\xC3\xA9\xC3\xBC", S_OK, {}},  // a character, not a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.text + "\"");
    KOSPlxRegex re;
    ASSERT_EQ(S_OK, re.Compile(c.pattern, 1));
    KOSPlxRegexGroups groups;
    const HRESULT hr = re.Match(KOSUnicodeString(c.text), groups);
    EXPECT_EQ(c.expected, hr);
    // The overloads without groups, for UTF-16 and UTF-8 subjects, must agree with the one that
    // captures.
    EXPECT_EQ(hr, re.Match(KOSUnicodeString(c.text)));
    EXPECT_EQ(hr, re.Match(KOSPlxUTF8String(c.text)));
    if (hr != S_OK) continue;
    EXPECT_EQ(c.text, groups.GetUTF8(0));
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
      const int g = static_cast<int>(i) + 1;
      if (c.groups[i] == nullptr) {
        EXPECT_FALSE(groups.IsSet(g)) << "group " << g;
      } else {
        EXPECT_TRUE(groups.IsSet(g)) << "group " << g;
        EXPECT_EQ(KOSUnicodeString(c.groups[i]), groups.Get(g)) << "group " << g;
      }
    }
  }
}

TEST(KOSPlxRegex, BadPatternsAndFlagsGiveACode)
{
  // The last two rows have an ordinary pattern, so there it is the flags 0 and 3 that are refused.
  const struct {
    const char* pattern;
    int flags;
  } cases[] = {{"(", 1}, {"a/", 1}, {"[z-a]", 1}, {"a{2,1}", 1}, {"/C", 1}, {"abc", 0}, {"abc", 3}};
  for (const auto& c : cases) {
    KOSPlxRegex re;
    EXPECT_EQ(E_INVALIDARG, re.Compile(c.pattern, c.flags)) << c.pattern << " flags " << c.flags;
    EXPECT_FALSE(re.IsCompiled());
    EXPECT_FALSE(re.GetErrorText().IsEmpty());
    EXPECT_EQ(E_UNEXPECTED, re.Match(KOSUnicodeString("abc")));
  }
  KOSPlxRegex re;
  ASSERT_EQ(S_OK, re.Compile("x", 1));
  EXPECT_EQ(E_INVALIDARG, re.Compile("(", 1));
  EXPECT_EQ(E_UNEXPECTED, re.Match(KOSUnicodeString("x"))) << "a failed compile drops the old pattern";
}

TEST(KOSPlxRegex, RunawayBacktrackingHitsTheLimitNotNoMatch)
{
  KOSPlxRegex re;
  ASSERT_EQ(S_OK, re.Compile("(a+)+$", 1));
  EXPECT_EQ(S_OK, re.Match(KOSUnicodeString(std::string(40, 'a'))));
  // Forty letters can be split into runs in 2^39 ways, and the "!" makes each of them fail.
  // Reporting S_FALSE here would pass off an abandoned search as an answer.
  EXPECT_EQ(KOS_E_REGEX_MATCH_LIMIT, re.Match(KOSUnicodeString(std::string(40, 'a') + "!")));
  // A long subject that only needs linear work stays a plain answer.
  KOSPlxRegex header;
  ASSERT_EQ(S_OK, header.Compile("(.*): (.*)", 1));
  // The first group swallows the whole subject and gives characters back one by one until ": "
  // fits. Up to about a million steps back must stay within the limit.
  EXPECT_EQ(S_OK, header.Match(KOSPlxUTF8String(std::string(1 << 20, 'k') + ": v")));
  EXPECT_EQ(S_FALSE, header.Match(KOSPlxUTF8String(std::string(1 << 20, 'k'))));
}

TEST(KOSPlxRegex, InvalidUTF8SubjectsAreAnswered)
{
  KOSPlxRegex re;
  ASSERT_EQ(S_OK, re.Compile("a.b", 1));
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(S_FALSE, re.Match(KOSPlxUTF8String(std::string("a\xFF" "b"))));
  ASSERT_EQ(S_OK, re.Compile("(.*)", 1));
  // The subject ends in the middle of a two-byte sequence; even a pattern that accepts everything
  // gives no match.
  EXPECT_EQ(S_FALSE, re.Match(KOSPlxUTF8String(std::string("ok\xC3"))));
}

TEST(KOSPlxRegex, MovesKeepThePattern)
{
  KOSPlxRegex a;
  ASSERT_EQ(S_OK, a.Compile("(x)(y)?", 1));
  KOSPlxRegex b(std::move(a));
  EXPECT_FALSE(a.IsCompiled());
  // The count belongs to the pattern, so the optional second group is included whether or not it
  // takes part in a match.
  EXPECT_EQ(2, b.GetGroupCount());
  EXPECT_EQ(S_OK, b.Match(KOSUnicodeString("x")));
}

}  // namespace
