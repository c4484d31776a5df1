// The tasks builder's record prints exactly its four members.
#include <gtest/gtest.h>

#include "KOSAsyncTasksBuilderStatistics.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxSR.h"

TEST(KOSAsyncTasksBuilderStatisticsTest, JsonHoldsExactlyFourMembers)
{
  KOSPlxSR<KOSAsyncTasksBuilderStatistics> record(new KOSAsyncTasksBuilderStatistics("0123", "Tasks Builder"));
  record->NotifyTaskStarted();
  record->SetCreatedRequestsCount(5);
  record->SetBuilderName("streams");
  KOSPlxJsonObject json;
  // The stale member is put in first, so the exact comparison below also shows that GetJson
  // replaces what the object held. Merging into it would leave "stale" in the text and fail the
  // test.
  json.PutString("stale", "member");
  ASSERT_EQ(record->GetJson(json), S_OK);
  EXPECT_EQ(json.ToString().ConvertToUTF8(),
            R"({"taskId":"0123","type":"Tasks Builder","builderName":"streams","createdRequestsCount":5})");
}
