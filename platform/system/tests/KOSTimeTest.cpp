/*
 * Checks the conversion between a count of seconds since 1970 and calendar parts, in UTC and in
 * the local zone. Each row is converted to parts and back, so an error in either direction shows
 * up.
 */
#include <gtest/gtest.h>

#include "KOSTime.h"

TEST(KOSTime, BreaksDownUTCBeyond2038AndBefore1970)
{
  struct Row {
    std::int64_t seconds;
    std::int64_t year;
    int month, day, hour, minute, second;
  };
  const Row rows[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {2147483648LL, 2038, 1, 19, 3, 14, 8},  // one past the 32-bit limit
      {4102444800LL, 2100, 1, 1, 0, 0, 0},
      {253402300799LL, 9999, 12, 31, 23, 59, 59},
  };
  for (const Row& r : rows) {
    KOSTime::Parts p;
    ASSERT_EQ(KOSTime(r.seconds).GetParts(KOSTime::UTC, p), S_OK) << r.seconds;
    EXPECT_EQ(p.year, r.year);
    EXPECT_EQ(p.month, r.month);
    EXPECT_EQ(p.day, r.day);
    EXPECT_EQ(p.hour, r.hour);
    EXPECT_EQ(p.minute, r.minute);
    EXPECT_EQ(p.second, r.second);
    // No row uses 12345, so a FromParts that returned S_OK without writing its result would be
    // caught.
    KOSTime back(12345);
    ASSERT_EQ(KOSTime::FromParts(KOSTime::UTC, p, back), S_OK);
    EXPECT_EQ(back.GetSeconds(), r.seconds);
  }
  EXPECT_EQ(KOSTime().GetSeconds(), 0);
  EXPECT_GT(KOSTime::GetCurrentLocalTime().GetSeconds(), 1700000000);
  EXPECT_EQ(KOSTime(10) - KOSTime(4), 6);
  EXPECT_LT(KOSTime(-5), KOSTime(3));
}

TEST(KOSTime, FromPartsRollsOverAndFollowsTheLocalZone)
{
  // April has 30 days, so day 31 is carried over to 1 May and not refused.
  KOSTime::Parts april31;
  april31.year = 2024;
  april31.month = 4;
  april31.day = 31;
  KOSTime t;
  ASSERT_EQ(KOSTime::FromParts(KOSTime::UTC, april31, t), S_OK);
  KOSTime::Parts p;
  ASSERT_EQ(t.GetParts(KOSTime::UTC, p), S_OK);
  EXPECT_EQ(p.month, 5);
  EXPECT_EQ(p.day, 1);

  const KOSTime winter(1736942400);  // 2025-01-15 12:00:00 UTC, clear of any change of hour
  ASSERT_EQ(winter.GetParts(KOSTime::Local, p), S_OK);
  ASSERT_EQ(KOSTime::FromParts(KOSTime::Local, p, t), S_OK);
  EXPECT_EQ(t, winter);

  // 2^40 years are about 3.5e19 seconds, more than a signed 64-bit count can hold (about 9.2e18).
  // The call must fail and leave the 7 in t.
  KOSTime::Parts huge;
  huge.year = std::int64_t{1} << 40;
  t = KOSTime(7);
  EXPECT_EQ(KOSTime::FromParts(KOSTime::UTC, huge, t), E_FAIL);
  EXPECT_EQ(t.GetSeconds(), 7);
}
