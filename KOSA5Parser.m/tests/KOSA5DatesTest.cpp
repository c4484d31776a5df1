/*
 * Checks the conversions between a count of seconds since 1970 in UTC and its texts: calendar
 * forms tried from two tables, and the plain decimal number. Reading and writing share a function
 * name, and the argument type picks the direction. What depends on the process environment is
 * tested from outside: the test binary starts itself again under other time zones, and a separate
 * probe program is run so that its output can be searched for assertion reports and XML trace
 * nodes.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <filesystem>
#include <optional>

#include "KOSA5Dates.h"
#include "KOSTestProbe.h"

namespace {

// One text with the result expected from each of the three readers, so a row also checks that the
// other forms refuse it.
struct ReadCase {
  const char* text;
  std::int64_t iso, slash, spaced;
};

// The readers return -1 for a refusal, which is also the true value of 1969-12-31T23:59:59Z, one
// second before the epoch. The result alone cannot tell the two apart.
constexpr std::int64_t R = -1;  // refused

// Each text is tried in the three date forms; most fit one form only.
const ReadCase kReads[] = {
    {"1970-01-01T01:00:00Z", 3600, R, R},
    {"1970-01-01T01:00:00", R, R, R},
    {"1970-01-01T01:00:00+01:00", R, R, R},
    {"1970-01-01T01:00:00.5Z", R, R, R},
    {"1970-01-01T01:00:00UTC", R, R, R},
    {" +1970-01-01T01:00:00 Z and more", 3600, R, R},  // what the scan accepts
    {"0000000000001970-01-01T01:00:00Z", 3600, R, R},  // 32 characters
    {"00000000000001970-01-01T01:00:00Z", R, R, R},    // 33 characters
    {"2024-04-31T00:00:00Z", 1714521600, R, R},        // rolls over to 1 May
    {"1970-02-29T00:00:00Z", 5097600, R, R},
    {"2038-01-19T03:14:08Z", 2147483648, R, R},
    {"2147483647-01-01T00:00:00Z", 67767976201996800, R, R},
    {"2147483648-01-01T00:00:00Z", R, R, R},  // not an int
    {"99999999999999999999-1-1T0:0:0Z", R, R, R},
    {"1969-12-31T23:59:59Z", -1, R, R},
    {"-1-01-01T00:00:00Z", R, R, R},
    {"1970-00-01T00:00:00Z", R, R, R},
    {"1970-13-01T00:00:00Z", R, R, R},
    {"1970-01-00T00:00:00Z", R, R, R},
    {"1970-01-32T00:00:00Z", R, R, R},
    {"1970-01-01T24:00:00Z", R, R, R},
    {"1970-01-01T00:60:00Z", R, R, R},
    {"1970-01-01T00:00:60Z", R, R, R},
    {"1970-01-01T00:00:-1Z", R, R, R},
    {"1970/01/01@01:00:00:GMT", R, 3600, R},
    {"1970/01/01@01:00:00:UTC", R, R, R},
    {"1970/01/01@01:00:00GMT", R, R, R},
    {"1970/04/31@00:00:00:GMT", R, 10368000, R},
    {"1970-01-01-01.00.00.000000", R, R, 3600},
    {"1970-01-01-01.00.00.5", R, R, R},
    {"1970-01-01-01.00.00.0000000", R, R, R},
    {"", R, R, R},
};

struct WriteCase {
  std::int64_t time;
  const char* slash;
  const char* spaced;
};

// The dated rows end with the last second of the year 9999. An empty spaced text marks a time
// without a date, and the loop then skips reading it back.
const WriteCase kWrites[] = {
    {0, "1970/01/01@00:00:00:GMT", "1970-01-01-00.00.00.000000"},
    {3600, "1970/01/01@01:00:00:GMT", "1970-01-01-01.00.00.000000"},
    {-86400, "1969/12/31@00:00:00:GMT", "1969-12-31-00.00.00.000000"},
    {1714521600, "2024/05/01@00:00:00:GMT", "2024-05-01-00.00.00.000000"},
    {253402300799, "9999/12/31@23:59:59:GMT", "9999-12-31-23.59.59.000000"},
    {INT64_MAX, "0000/00/00@00:00:00:GMT", ""},  // no calendar date
};

}  // namespace

// Runs in this process and, through SameInEveryTimeZone, under several zones.
TEST(KOSA5Dates, Table)
{
  // Set by SameInEveryTimeZone for zones other than UTC. Where zone data is missing the C library
  // can fall back to UTC, and the table would then pass without testing a shifted zone.
  if (std::getenv("KOS_A5_SHIFTED_ZONE")) {
    // The child's zone really moves local time away from UTC in 1970.
    ::tzset();
    const std::time_t t = 3600;
    std::tm local{};
    ASSERT_NE(::localtime_r(&t, &local), nullptr);
    EXPECT_NE(local.tm_gmtoff, 0);
  }
  for (const ReadCase& c : kReads) {
    EXPECT_EQ(KOSA5::convert_date_ISOA8601(c.text), c.iso) << c.text;
    EXPECT_EQ(KOSA5::convert_date_ISOA8601_WITH_SLASH_AROBASE(c.text), c.slash) << c.text;
    EXPECT_EQ(KOSA5::convert_date_WEIRD_FORMAT(KOSUnicodeString(c.text)), c.spaced) << c.text;
  }
  EXPECT_EQ(KOSA5::convert_date_ISOA8601(nullptr), -1);

  for (const WriteCase& c : kWrites) {
    EXPECT_EQ(KOSA5::convert_date_ISOA8601_WITH_SLASH_AROBASE(c.time).str(), c.slash) << c.time;
    EXPECT_EQ(KOSA5::convert_date_WEIRD_FORMAT(c.time).str(), c.spaced) << c.time;
    // The all-zero date stands for no time, so the INT64_MAX row cannot be read back.
    if (*c.spaced) {
      EXPECT_EQ(KOSA5::convert_date_ISOA8601_WITH_SLASH_AROBASE(c.slash), c.time);
      EXPECT_EQ(KOSA5::convert_date_WEIRD_FORMAT(KOSUnicodeString(c.spaced)), c.time);
    }
  }

  // Here -1 is an ordinary value. INT64_MIN has a magnitude one larger than INT64_MAX, so reading
  // its digits as a positive number first would overflow.
  for (std::int64_t t : {std::int64_t{3600}, std::int64_t{-1}, INT64_MIN, INT64_MAX}) {
    const std::string text = KOSA5::convert_date_TIME_T_FORMAT(t).str();
    EXPECT_EQ(KOSA5::convert_date_TIME_T_FORMAT(KOSUnicodeString(text)), t) << text;
  }
  EXPECT_EQ(KOSA5::convert_date_TIME_T_FORMAT(3600).str(), "3600");
  EXPECT_EQ(KOSA5::convert_date_TIME_T_FORMAT(KOSUnicodeString("  -42 s")), -42);
}

// A text that holds no time value gives 0 and an assertion report.
TEST(KOSA5Dates, TimeTextThatIsNoNumberGivesZero)
{
  // The last two are one above INT64_MAX and one below INT64_MIN; in "- 5" a blank parts the sign
  // from its digit.
  const std::vector<std::string> texts = {"", "abc", "- 5", "9223372036854775808", "-9223372036854775809"};
  std::vector<std::string> args;
  std::string expected;
  for (const std::string& text : texts) {
    args.push_back("t=" + text);
    expected += "read=0\n";
  }
  // A good text at the end shows that earlier failures leave nothing behind. It must add no
  // report: five are expected for six arguments.
  args.push_back("t=77");
  expected += "read=77\n";
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_a5_date_probe"), args,
                                   {{"KOS_DEVELOPMENT_STAGE", "1"}, {"NUX_XML_TRACE", std::nullopt}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::string reads, asserts;
  std::size_t reports = 0;
  for (std::size_t at = 0, end; at < r.out.size(); at = end + 1) {
    end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    if (line.rfind("read=", 0) == 0) reads += line + "\n";
    if (line.rfind(">> ASSERT ON ", 0) == 0 && line.find("KOSA5Dates.cpp") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reads, expected) << r.out;
  EXPECT_EQ(reports, texts.size()) << r.out;
}

// The width is a minimum, filled with zeros on the left: 7 in width 2 gives 07, while 12345 keeps
// its five digits. A negative value sets failed and is written as zero, so -1 in width 4 gives
// 0000, the same text as a real 0.
TEST(KOSA5Dates, ConvertPieceOfDate)
{
  struct Case {
    int value;
    unsigned width;
    const char* text;
    bool failed;
  };
  const Case cases[] = {
      {7, 2, "07", false}, {-1, 4, "0000", true}, {12345, 2, "12345", false},
      {5, 0, "5", false},  {-1, 0, "0", true},    {0, 4, "0000", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected flag, so the call has to write it on success too.
    bool failed = !c.failed;
    EXPECT_EQ(KOSA5::ConvertPieceOfDate(c.value, c.width, failed), KOSUnicodeString(c.text)) << c.value;
    EXPECT_EQ(failed, c.failed) << c.value;
  }
}

// The machine's zone and its history never change a result: the table runs
// in child processes under zones with summer time, a half-hour offset and an
// offset changed since 1970.
TEST(KOSA5Dates, SameInEveryTimeZone)
{
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // IST-5:30 is a POSIX zone string and needs no zone file; its sign is reversed, so it lies five
  // and a half hours east of UTC.
  for (const char* zone : {"UTC", "Europe/Paris", "Asia/Kolkata", "Pacific/Apia", "IST-5:30"}) {
    const bool shifted = std::string(zone) != "UTC";
    // The filter keeps the child to the table. Without it the child would run this test too and
    // start children of its own without end.
    const auto r = kostest::RunProbe(self, {"--gtest_filter=KOSA5Dates.Table"},
                                     {{"TZ", zone}, {"KOS_A5_SHIFTED_ZONE", shifted ? std::optional<std::string>("1")
                                                                                    : std::nullopt}});
    EXPECT_TRUE(r.Exited(0)) << zone << "\n" << r.Describe();
  }
}

// A time without a calendar date writes its "Stream" error node only while
// the XML trace is active.
TEST(KOSA5Dates, StreamErrorNodeOnlyWhileTracing)
{
  const std::string probe = kostest::ProgramBeside("kos_a5_date_probe");
  const std::string bad = std::to_string(INT64_MAX);
  const std::string expectedOut = "1970/01/01@01:00:00:GMT 0\n0000/00/00@00:00:00:GMT 1\n";
  const std::string node = "***ERROR*** Unable to stream date using KOSPLMxPlxHelpersPrivate::ConvertDate."
                           "0000/00/00@00:00:00:GMT";

  auto traced = kostest::RunProbe(probe, {"trace", "3600", bad}, {{"NUX_XML_TRACE", "stderr"}});
  ASSERT_TRUE(traced.Exited(0)) << traced.Describe();
  EXPECT_EQ(traced.out, expectedOut);
  const std::size_t at = traced.err.find(node);
  ASSERT_NE(at, std::string::npos) << traced.err;
  EXPECT_EQ(traced.err.find(node, at + 1), std::string::npos);
  // Searching back from the node's text finds the tag that opens this very message, so attributes
  // of an earlier message cannot satisfy the checks.
  const std::size_t open = traced.err.rfind("<Message ", at);
  ASSERT_NE(open, std::string::npos);
  const std::string head = traced.err.substr(open, at - open);
  EXPECT_NE(head.find("Tag=\"Stream\""), std::string::npos) << head;
  EXPECT_NE(head.find("Type=\"Error\""), std::string::npos) << head;
  EXPECT_NE(head.find("Owner=\"QRW\""), std::string::npos) << head;

  auto quiet = kostest::RunProbe(probe, {"3600", bad}, {{"NUX_XML_TRACE", std::nullopt}});
  ASSERT_TRUE(quiet.Exited(0)) << quiet.Describe();
  EXPECT_EQ(quiet.out, expectedOut);
  EXPECT_EQ(quiet.err.find("Unable to stream date"), std::string::npos) << quiet.err;

  auto good = kostest::RunProbe(probe, {"trace", "3600"}, {{"NUX_XML_TRACE", "stderr"}});
  ASSERT_TRUE(good.Exited(0)) << good.Describe();
  EXPECT_EQ(good.err.find("Stream"), std::string::npos) << good.err;
}
