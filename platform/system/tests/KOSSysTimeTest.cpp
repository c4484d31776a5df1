/*
 * Checks process timers, the replaceable clock and time formatting. The clock and format tests
 * share k2100, a UTC midnight too large for a signed 32-bit time. Local-time formatting runs in a
 * child, so that this process keeps its own zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KOSSysTime.h"
#include "KOSTime.h"
#include "KOSTestProbe.h"

namespace {

constexpr std::int64_t k2100 = 4102444800;  // 2100-01-01T00:00:00Z, after 2038

TEST(KOSSysTime, TimersCountAtLeastTheSleepAndRefuseReleasedHandles)
{
  const std::size_t before = KOSCountLiveTimes();
  // A number that is not a live handle asks for a new one.
  const unsigned int timer = KOSResetTimes(0xFFFFFFFFu);
  EXPECT_NE(timer, 0u);
  EXPECT_EQ(KOSCountLiveTimes(), before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long cpu = -1, elapsed = -1;
  ASSERT_EQ(KOSGetTimes(timer, cpu, elapsed), S_OK);
  EXPECT_GE(elapsed, 20);
  EXPECT_GE(cpu, 0);
  EXPECT_EQ(KOSResetTimes(timer), timer) << "a live handle is restarted";
  EXPECT_EQ(KOSReleaseTimes(timer), S_OK);
  EXPECT_EQ(KOSCountLiveTimes(), before);
  EXPECT_EQ(KOSGetTimes(timer, cpu, elapsed), E_INVALIDARG);
  // A refused call still sets elapsed, to 0, so the earlier measurement does not remain in it.
  EXPECT_EQ(elapsed, 0);
  EXPECT_EQ(KOSReleaseTimes(timer), E_INVALIDARG);
  const unsigned int again = KOSResetTimes(timer);
  EXPECT_NE(again, timer) << "handles are not reused";
  KOSReleaseTimes(again);
}

TEST(KOSSysTime, FixedClockPast2038)
{
  // 999999 microseconds shows that milliseconds are cut, not rounded: 999. In units of 100 ns it
  // is 9999990.
  const HLMSysTimeOfDay fixed{k2100, 999999};
  KOSSysSetFixedTimeOfDay(&fixed);
  HLMSysTimeOfDay now;
  EXPECT_EQ(HLMSysTimerGetTimeOfDay(&now, nullptr), 0);
  EXPECT_EQ(now.tv_sec, k2100);
  EXPECT_EQ(now.tv_usec, 999999);
  EXPECT_EQ(KOSPlx::CurrentTimeMillis(), k2100 * 1000 + 999);
  // 11644473600 is the number of seconds from 1601, where file time starts, to 1970.
  EXPECT_EQ(KOSGetSystemTimeAsFileTime(), (static_cast<std::uint64_t>(k2100) + 11644473600ULL) * 10000000ULL + 9999990ULL);
  // Null brings back the real clock, which later tests in this process need.
  KOSSysSetFixedTimeOfDay(nullptr);
  HLMSysTimerGetTimeOfDay(&now, nullptr);
  EXPECT_LT(now.tv_sec, k2100);
  EXPECT_GT(now.tv_sec, 1700000000);
  EXPECT_EQ(HLMSysTimerGetTimeOfDay(nullptr, nullptr), -1);
}

struct FormatRow {
  const char* format;
  const char* utc;
  const char* tokyo;  // the same instant in the zone "JST-9"
};
const FormatRow kFormats[] = {
    {"%Y-%m-%d %H:%M:%S", "2100-01-01 00:00:00", "2100-01-01 09:00:00"},
    {"%y-%m-%d_h%Hm%Ms%S", "00-01-01_h00m00s00", "00-01-01_h09m00s00"},
    {"d%j_h%Hm%Ms%S", "d001_h00m00s00", "d001_h09m00s00"},
    {"%H:%M:%S", "00:00:00", "09:00:00"},
};

TEST(KOSSysTime, FormatsInUtcAndInAChildsZone)
{
  for (const FormatRow& row : kFormats) {
    EXPECT_EQ(KOSFormatTime(k2100, row.format, true), row.utc) << row.format;
    EXPECT_EQ(KOSTime(k2100).ConvertToString(row.format, KOSTime::UTC).ConvertToUTF8(), row.utc) << row.format;
  }
  EXPECT_EQ(KOSFormatTime(k2100, "", true), "");
  EXPECT_EQ(KOSTime(k2100).ConvertToString(nullptr).ConvertToUTF8(), "");
  for (const FormatRow& row : kFormats) {
    // In a POSIX TZ value the sign is reversed: "JST-9" is nine hours ahead of UTC, so midnight
    // becomes 09:00 on the same day.
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_platform_probe"),
                                     {"time", std::to_string(k2100), row.format}, {{"TZ", "JST-9"}});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, std::string(row.tokyo) + "\n") << row.format;
  }
}

}  // namespace
