/*
 * Checks the log record class KOSQvxLogInfos, which holds a record both as a flat list of names
 * and values and as one line of text. ToList and FromList carry plain strings into and out of the
 * class, so each test compares ordinary vectors. The tests go from list to text and back, then to
 * the added Time_t pair, and last to the records built by Create and by the theme constructor.
 * Clock values can't be known beforehand, so they are matched by pattern.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "KOSQvxAuditLogMgt.h"
#include "KOSTime.h"

namespace {

using List = std::vector<std::string>;

KOSListValKOSUnicodeString ToList(const List& iEntries)
{
  KOSListValKOSUnicodeString list;
  for (const std::string& e : iEntries) list.Append(KOSUnicodeString(e));
  return list;
}

List FromList(const KOSListValKOSUnicodeString& iList)
{
  List entries;
  for (const KOSUnicodeString& e : iList) entries.push_back(e.ConvertToUTF8());
  return entries;
}

// Used with regex_match, which must cover the whole value, so five or seven decimals fail.
const std::regex kTime_t(R"(\d+\.\d{6})");
const std::regex kTime(R"(\d\d\.\d\d\.\d{4}-\d\d:\d\d:\d\d (AM|PM))");

}  // namespace

TEST(KOSQvxLogInfos, StringFormAndBack)
{
  KOSQvxLogInfos infos(ToList({"A", "1", "B", "2"}));
  EXPECT_EQ(infos.ConvertToString().ConvertToUTF8(), "A=1;B=2\n");
  // A name without a value makes no pair, so the text is empty, without even a line feed.
  EXPECT_EQ(KOSQvxLogInfos(ToList({"A"})).ConvertToString().ConvertToUTF8(), "");

  struct Case {
    const char* text;
    List entries;
  };
  // Only the first equals sign of a piece splits it: "Operation=DUMMY=x" gives "Operation" and
  // "DUMMY=x". "k=" keeps its empty value as an entry, while "junk", having no equals sign, gives
  // none.
  for (const Case& c : {Case{"A=1;B=2\n", {"A", "1", "B", "2"}},
                        Case{"Operation=DUMMY=x;k=\n", {"Operation", "DUMMY=x", "k", ""}},
                        Case{"A=1", {"A", "1"}},  // no line feed: nothing is cut
                        Case{"A=1;junk\n", {"A", "1"}},
                        Case{"", {}}}) {
    SCOPED_TRACE(c.text);
    KOSQvxLogInfos parsed{KOSUnicodeString(c.text)};
    EXPECT_EQ(FromList(parsed.ExtractInfos()), c.entries);
    EXPECT_EQ(parsed.ConvertToString().ConvertToUTF8(), c.text);  // the given text is kept
  }
}

TEST(KOSQvxLogInfos, TimeTPairGoesAfterTheTimeValueOrAtTheEnd)
{
  struct Case {
    List entries;
    int at;  // index of "Time_t" afterwards
  };
  for (const Case& c : {Case{{"Them", "X", "Time", "T", "Operation", "O"}, 4}, Case{{"Time", "T"}, 2},
                        Case{{"A", "1"}, 2}, Case{{}, 0}}) {
    SCOPED_TRACE(testing::PrintToString(c.entries));
    KOSQvxLogInfos infos(ToList(c.entries));
    // Without this earlier call no text would exist yet, and the last check of the loop could not
    // catch an outdated one.
    infos.ConvertToString();  // the kept text is made again afterwards
    infos.AddTime_tInfo();
    EXPECT_TRUE(infos.IsTimed());
    List expected = c.entries;
    const List after = FromList(infos.ExtractInfos());
    // Asserted, not just expected, because the indexing below needs the two added entries.
    ASSERT_EQ(after.size(), expected.size() + 2);
    EXPECT_EQ(after[c.at], "Time_t");
    EXPECT_TRUE(std::regex_match(after[c.at + 1], kTime_t)) << after[c.at + 1];
    // The pair goes into the expected list with the value just read, so this comparison proves
    // that the other entries kept their content and order.
    expected.insert(expected.begin() + c.at, {"Time_t", after[c.at + 1]});
    EXPECT_EQ(after, expected);
    EXPECT_NE(infos.ConvertToString().ConvertToUTF8().find("Time_t=" + after[c.at + 1]), std::string::npos);
  }

  // A record known by its text only gets the pair in its text too.
  KOSQvxLogInfos fromText(KOSUnicodeString("Them=X;Time=T;Operation=O\n"));
  fromText.AddTime_tInfo();
  EXPECT_TRUE(std::regex_match(fromText.ConvertToString().ConvertToUTF8(),
                               std::regex(R"(Them=X;Time=T;Time_t=\d+\.\d{6};Operation=O\n)")));
}

TEST(KOSQvxLogInfos, CreateAddsTheMeasuresOnlyAtTheEndOfACommand)
{
  const List begin = FromList(KOSQvxLogInfos::Create("P", "JOVQCommandBegin", 1, 2, 3, 4).ExtractInfos());
  ASSERT_EQ(begin.size(), 8u);
  EXPECT_EQ(begin[0] + begin[1], "ThemJOVQPerfo");
  EXPECT_EQ(begin[2], "Time");
  EXPECT_TRUE(std::regex_match(begin[3], kTime)) << begin[3];
  EXPECT_EQ(List(begin.begin() + 4, begin.end()), (List{"Operation", "JOVQCommandBegin", "processor", "P"}));

  KOSQvxLogInfos end = KOSQvxLogInfos::Create("P", "JOVQCommandEnd", 1, 2, 3, 4);
  EXPECT_FALSE(end.IsTimed());
  const std::string text = end.ConvertToString().ConvertToUTF8();
  // The text is compared from Operation on, since the time before it varies. The arguments 3 and 4
  // come out as readBytes and writtenBytes, with writtenBytes written first.
  EXPECT_EQ(text.substr(text.find(";Operation=")),
            ";Operation=JOVQCommandEnd;processor=P;elaps=1;cpu=2;writtenBytes=4;readBytes=3\n");
}

TEST(KOSQvxLogInfos, ThemeConstructorTimesTheRecordWhenNoTimeIsGiven)
{
  const KOSTime given(1706691907);
  KOSQvxLogInfos at(KOSUnicodeString("Perfo"), KOSUnicodeString("Op"), ToList({"k", "v"}), &given);
  EXPECT_FALSE(at.IsTimed());
  // The expected time comes from FormatTime itself, so the test fixes no time text of its own.
  EXPECT_EQ(FromList(at.ExtractInfos()),
            (List{"Them", "Perfo", "Time", KOSQvxLogInfos::FormatTime(given).ConvertToUTF8(), "Operation", "Op", "k",
                  "v"}));

  KOSQvxLogInfos now(KOSUnicodeString("Perfo"), KOSUnicodeString("Op"), ToList({}), nullptr);
  EXPECT_TRUE(now.IsTimed());
  EXPECT_TRUE(std::regex_match(now.ConvertToString().ConvertToUTF8(),
                               std::regex(R"(Them=Perfo;Time=[^;]+;Time_t=\d+\.\d{6};Operation=Op\n)")))
      << now.ConvertToString().ConvertToUTF8();
}
