// Task statistics records: identity by name, their JSON form with fixed
// clocks, and the unsupported merge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "KOSAsyncStatsTestHelpers.h"
#include "KOSAsyncSysHttpStatistics.h"
#include "KOSAsyncTaskStatistics.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxSR.h"

namespace {

using kosasynctest::FixedClock;

// Local times three hours ahead of UTC, so "local" and "utc" differ.
class KOSAsyncTaskStatisticsTest : public ::testing::Test {
 protected:
  // In a POSIX TZ value the sign counts west of UTC, so "XYZ-3" lies three hours east: 00h00 UTC
  // prints as 03h00 local. The call to tzset makes the C library take up the new value.
  void SetUp() override
  {
    ::setenv("TZ", "XYZ-3", 1);
    ::tzset();
  }
};

// Returns the record's JSON as text. The object is given a member beforehand, and since no
// expected text contains "stale", GetJson must replace the old content and not add to it.
std::string Json(KOSAsyncStatistics& iRecord)
{
  KOSPlxJsonObject object;
  object.PutString("stale", "member");
  EXPECT_EQ(iRecord.GetJson(object), S_OK);
  return object.ToString().ConvertToUTF8();
}

// Each row sends notifications at chosen times and compares the whole text. A record that was
// never notified prints the epoch for both times and the "Undefined" texts for name and type.
TEST_F(KOSAsyncTaskStatisticsTest, JsonForms)
{
  // 1715940001 is 2024-05-17 10:00:01 UTC.
  struct Row {
    const char* name;
    std::function<void(KOSAsyncTaskStatistics&, FixedClock&)> notify;
    const char* json;
  } rows[] = {
      {"never notified", [](KOSAsyncTaskStatistics&, FixedClock&) {},
       R"({"name":"Undefined name","type":"Undefined type","lifeCycle":{)"
       R"("startTime":{"local":"70-01-01_03h00m00s","utc":"70-01-01_00h00m00s","timestampMs":0},)"
       R"("elapse":"0ms",)"
       R"("endTime":{"local":"70-01-01_03h00m00s","utc":"70-01-01_00h00m00s","timestampMs":0}}})"},
      {"started and finished 1.5 s later",
       [](KOSAsyncTaskStatistics& r, FixedClock& clock) {
         // Microseconds are given and milliseconds come out: 250000 becomes the 250 at the end of
         // 1715940001250. The finish at 1715940002750 makes the elapsed time 1500 ms.
         clock.Set(1715940001, 250000);
         r.NotifyTaskStarted();
         clock.Set(1715940002, 750000);
         r.NotifyTaskFinished();
       },
       R"({"name":"Undefined name","type":"Undefined type","lifeCycle":{)"
       R"("startTime":{"local":"24-05-17_13h00m01s","utc":"24-05-17_10h00m01s","timestampMs":1715940001250},)"
       R"("elapse":"1500ms",)"
       R"("endTime":{"local":"24-05-17_13h00m02s","utc":"24-05-17_10h00m02s","timestampMs":1715940002750}}})"},
      {"finished, never started",
       [](KOSAsyncTaskStatistics& r, FixedClock& clock) {
         // 999999 microseconds are cut to 999 ms, not rounded up, so the end is 5999. The start
         // was never set and counts as 0, which makes the elapsed time 5999 ms as well.
         clock.Set(5, 999999);
         r.NotifyTaskFinished();
       },
       R"({"name":"Undefined name","type":"Undefined type","lifeCycle":{)"
       R"("startTime":{"local":"70-01-01_03h00m00s","utc":"70-01-01_00h00m00s","timestampMs":0},)"
       R"("elapse":"5999ms",)"
       R"("endTime":{"local":"70-01-01_03h00m05s","utc":"70-01-01_00h00m05s","timestampMs":5999}}})"},
      {"ended before it started, scheduled time not printed",
       [](KOSAsyncTaskStatistics& r, FixedClock& clock) {
         // The end is stamped at 100005 ms and the start afterwards at 100010 ms. The elapsed time
         // is the plain difference, -5 ms, and is not raised to zero.
         clock.Set(100, 5000);
         r.NotifyTaskFinished();
         clock.Set(100, 10000);
         r.NotifyTaskStarted();
         // A time of 200 s would stand out in the text; it appears nowhere, because the scheduled
         // time is not part of the JSON.
         clock.Set(200);
         r.NotifyTaskScheduled();
       },
       R"({"name":"Undefined name","type":"Undefined type","lifeCycle":{)"
       R"("startTime":{"local":"70-01-01_03h01m40s","utc":"70-01-01_00h01m40s","timestampMs":100010},)"
       R"("elapse":"-5ms",)"
       R"("endTime":{"local":"70-01-01_03h01m40s","utc":"70-01-01_00h01m40s","timestampMs":100005}}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row begins with the clock at zero and a new record, so no stamp carries over from the
    // row before.
    FixedClock clock(0);
    KOSPlxSR<KOSAsyncTaskStatistics> record(new KOSAsyncTaskStatistics());
    row.notify(*record, clock);
    EXPECT_EQ(Json(*record), row.json);
  }
}

// Checks that each notification writes its own field and that repeating one replaces the earlier
// stamp, while processing time adds up.
TEST_F(KOSAsyncTaskStatisticsTest, NotificationsOverwriteAndKeepTheirFields)
{
  FixedClock clock(1000, 1000);
  KOSPlxSR<KOSAsyncTaskStatistics> record(new KOSAsyncTaskStatistics("Load", "Physical Task"));
  record->NotifyTaskScheduled();
  clock.Set(2000, 2000);
  record->NotifyTaskStarted();
  // The second call replaces the first stamp of 1000001 ms with 2000002 ms, that is 2000 s and
  // 2000 microseconds.
  record->NotifyTaskScheduled();
  clock.Set(3000, 3000);
  record->NotifyTaskFinished();
  record->AddProcessingElapseMs(40);
  record->AddProcessingElapseMs(2);
  EXPECT_EQ(record->GetScheduledTimeMs(), 2000002);
  // This getter gives whole seconds, so the 2 ms that GetScheduledTimeMs reports are gone.
  EXPECT_EQ(record->GetScheduledTime(), KOSTime(2000));
  EXPECT_EQ(record->GetStartTimeMs(), 2000002);
  EXPECT_EQ(record->GetEndTimeMs(), 3000003);
  EXPECT_EQ(record->GetEndTime(), KOSTime(3000));
  // The two amounts are summed, 40 and 2, and do not depend on the start and end stamps.
  EXPECT_EQ(record->GetProcessingElapseMs(), 42);
  EXPECT_TRUE(record->GetTaskId().IsNull());
  EXPECT_TRUE(record->GetBuilderId().IsNull());
  const KOSUuid id;
  record->SetTaskId(id);
  EXPECT_EQ(record->GetTaskId(), id);
  // The first 49 characters end just after the "lifeCycle" key, which covers the name and type
  // given to the constructor and leaves out the times.
  EXPECT_EQ(Json(*record).substr(0, 49), R"({"name":"Load","type":"Physical Task","lifeCycle")");
}

// Shows that comparison and hash look at the name alone. The records a and b differ in type and in
// their stamps and still count as equal.
TEST_F(KOSAsyncTaskStatisticsTest, IdentityIsTheName)
{
  FixedClock clock(50);
  KOSPlxSR<KOSAsyncTaskStatistics> a(new KOSAsyncTaskStatistics("same", "one"));
  KOSPlxSR<KOSAsyncTaskStatistics> b(new KOSAsyncTaskStatistics("same", "other"));
  a->NotifyTaskStarted();
  clock.Set(90);
  b->NotifyTaskFinished();
  EXPECT_EQ(a->Cmp(b.get()), 0);
  EXPECT_EQ(a->Hash(), b->Hash());
  EXPECT_EQ(a->Hash(), KOSUnicodeString("same").ComputeHashKey());

  // Differs from "same" only in its last letter, so the order is that of the text: "same" comes
  // before "samf", and swapping the two turns the sign round.
  KOSPlxSR<KOSAsyncTaskStatistics> later(new KOSAsyncTaskStatistics("samf", "one"));
  EXPECT_LT(a->Cmp(later.get()), 0);
  EXPECT_GT(later->Cmp(a.get()), 0);
  // A null pointer is accepted and sorts before a record.
  EXPECT_GT(a->Cmp(nullptr), 0);

  // Records of different classes compare by name too.
  KOSPlxSR<KOSAsyncSysHttpStatistics> http(new KOSAsyncSysHttpStatistics());
  KOSPlxSR<KOSAsyncTaskStatistics> named(new KOSAsyncTaskStatistics("SysHttp", "x"));
  EXPECT_EQ(named->Cmp(http.get()), 0);
  EXPECT_EQ(named->Hash(), http->Hash());
  // A rename changes the record's identity, so code that keeps records in a container keyed by
  // Hash or Cmp must not rename one while it is stored there.
  named->SetName("renamed");
  EXPECT_EQ(named->GetName(), KOSUnicodeString("renamed"));
  EXPECT_NE(named->Cmp(http.get()), 0);
}

// Both record classes refuse to merge, whichever class the argument has, and each writes its own
// line to the error log.
TEST_F(KOSAsyncTaskStatisticsTest, AddStatisticsIsNotSupported)
{
  KOSPlxSR<KOSAsyncTaskStatistics> a(new KOSAsyncTaskStatistics());
  KOSPlxSR<KOSAsyncTaskStatistics> b(new KOSAsyncTaskStatistics());
  KOSPlxSR<KOSAsyncSysHttpStatistics> http(new KOSAsyncSysHttpStatistics());
  // The value is the standard E_NOTIMPL. The literal is unsigned, so it is cast to the signed
  // HRESULT for the comparison.
  EXPECT_EQ(a->AddStatistics(*b), static_cast<HRESULT>(0x80004001));
  EXPECT_EQ(http->AddStatistics(*a), static_cast<HRESULT>(0x80004001));
  // Only the end of the line is compared, letter for letter, since the part before it can vary.
  // The count of exactly 1 also means that nothing else in this log may have written the same
  // message.
  EXPECT_EQ(kosasynctest::ErrorLogLinesEndingWith(
                ") ***ERROR*** KOSAsyncTaskStatistics::AddStatistics is not implemeted"),
            1);
  EXPECT_EQ(kosasynctest::ErrorLogLinesEndingWith(
                ") ***ERROR*** KOSAsyncSysHttpStatistics::AddStatistics is not implemeted"),
            1);
}

}  // namespace
