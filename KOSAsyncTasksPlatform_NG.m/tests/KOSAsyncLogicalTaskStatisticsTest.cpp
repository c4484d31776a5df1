// The logical task's statistics record: children sorted by name under
// "tasks", the execution mode, and a failing child print.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "KOSAsyncLogicalTaskStatistics.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxSR.h"
#include "KOSTestTempDir.h"

namespace {

// Times change from run to run: the value of every time text, timestamp and
// elapse member (one member a line in the indented text) becomes "*".
std::string MaskTimes(const std::string& iText)
{
  std::istringstream in(iText);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"\"local\":", "\"utc\":", "\"timestampMs\":", "\"elapse\":"}) {
      const std::size_t at = line.find(key);
      if (at == std::string::npos) continue;
      const bool comma = !line.empty() && line.back() == ',';
      // A line reading "elapse": 12, becomes "elapse":"*", and keeps its comma, so a member that
      // moves to or from the end of its object still shows up against the golden text.
      line = line.substr(0, at + std::string(key).size()) + "\"*\"" + (comma ? "," : "");
    }
    out += line + "\n";
  }
  return out;
}

KOSPlxSR<KOSAsyncTaskStatistics> Child(const char* iName)
{
  // Started and finished here, so the record has its times before a parent prints it.
  auto record = KOSPlxSR<KOSAsyncTaskStatistics>(new KOSAsyncTaskStatistics(iName, "Physical Task"));
  record->NotifyTaskStarted();
  record->NotifyTaskFinished();
  return record;
}

// A record whose print fails.
class BrokenStatistics : public KOSAsyncTaskStatistics {
 public:
  BrokenStatistics() : KOSAsyncTaskStatistics("00002_broken", "Physical Task") {}
  // The name sorts between "00001_before" and "00003_after", which puts the failure in the middle
  // of the children.
  HRESULT GetJson(KOSPlxJsonObject&) override { return E_UNEXPECTED; }
};

TEST(KOSAsyncLogicalTaskStatisticsTest, ChildrenSortedByNameAgainstGolden)
{
  auto parent = KOSPlxSR<KOSAsyncLogicalTaskStatistics>(new KOSAsyncLogicalTaskStatistics("00001_root", "Logical Task", KOSAsyncLogicalTaskStatistics::Parallel));
  parent->NotifyTaskStarted();
  // Added out of order, with an empty name among them, so that insertion order cannot pass for
  // sorting. The handle Child returns ends with the statement, so the parent has to keep the
  // record by itself.
  for (const char* name : {"00004_c", "00002_a", "", "00003_b"}) ASSERT_EQ(parent->AddStatistics(*Child(name)), S_OK);
  // A logical child nests its own children.
  auto inner = KOSPlxSR<KOSAsyncLogicalTaskStatistics>(new KOSAsyncLogicalTaskStatistics("00005_inner", "Logical Task", KOSAsyncLogicalTaskStatistics::Sequential));
  ASSERT_EQ(inner->AddStatistics(*Child("00006_leaf")), S_OK);
  ASSERT_EQ(parent->AddStatistics(*inner), S_OK);
  parent->NotifyTaskFinished();

  KOSPlxJsonObject json;
  ASSERT_EQ(parent->GetJson(json), S_OK);
  const std::string golden = kostest::ReadFile(KOS_LOGICAL_STATISTICS_GOLDEN);
  // Stops before the comparison when the golden file gave no text.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(MaskTimes(json.PrettyPrint().ConvertToUTF8()), golden);
}

TEST(KOSAsyncLogicalTaskStatisticsTest, ExecutionModeTexts)
{
  // Values on either side of the two known modes are tried, 2 above and -1 below; both must read
  // "Undefined".
  const struct {
    int mode;
    const char* text;
  } rows[] = {{0, "Sequential"}, {1, "Parallel"}, {2, "Undefined"}, {-1, "Undefined"}};
  for (const auto& row : rows) {
    auto record =
        KOSPlxSR<KOSAsyncLogicalTaskStatistics>(new KOSAsyncLogicalTaskStatistics("n", "t", row.mode));
    KOSPlxJsonObject json;
    ASSERT_EQ(record->GetJson(json), S_OK);
    EXPECT_EQ(json.OptString("executionMode").ConvertToUTF8(), row.text) << row.mode;
    KOSPlxJsonArray tasks;
    // A record without children still has its "tasks" member, as an empty array.
    EXPECT_EQ(json.GetJsonArray("tasks", tasks), S_OK);
    EXPECT_EQ(tasks.Length(), 0);
  }
}

TEST(KOSAsyncLogicalTaskStatisticsTest, FailingChildStopsTheArray)
{
  auto parent = KOSPlxSR<KOSAsyncLogicalTaskStatistics>(new KOSAsyncLogicalTaskStatistics("root", "Logical Task", KOSAsyncLogicalTaskStatistics::Sequential));
  // The children go in as 3, 2 (the broken one) and 1 but are printed by name: 1 succeeds, 2 fails
  // and 3 is not reached.
  parent->AddStatistics(*Child("00003_after"));
  parent->AddStatistics(*KOSPlxSR<BrokenStatistics>(new BrokenStatistics));
  parent->AddStatistics(*Child("00001_before"));

  KOSPlxJsonObject json;
  EXPECT_EQ(parent->GetJson(json), E_UNEXPECTED);
  KOSPlxJsonArray tasks;
  // The error comes back to the caller, yet the array built up to the failure is still in the
  // object.
  ASSERT_EQ(json.GetJsonArray("tasks", tasks), S_OK);
  ASSERT_EQ(tasks.Length(), 1);
  KOSPlxJsonObject first;
  // Array positions start at 1, so this is the first and sole entry.
  ASSERT_EQ(tasks.GetJsonObject(1, first), S_OK);
  EXPECT_EQ(first.OptString("name").ConvertToUTF8(), "00001_before");
}

}  // namespace
