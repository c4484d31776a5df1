// Incident groups and their summary.

#include <gtest/gtest.h>

#include <string>

#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxIncidentGroup.h"
#include "KOSQvxIncidentInhibitor.h"
#include "KOSQvxIncidentTestUtil.h"

using namespace kosincidenttest;

namespace {

// Checks how incident groups divide the process collector's incidents by nesting level and fold
// them into one summary incident. Add puts incidents into that shared collector, not into a group;
// the level open at that moment decides which group lists them through Iterator. Groups must
// therefore be opened before the incidents meant for them and closed in reverse order. Summarize
// reads the group's incidents, derives source, details and result code, and leaves the summary in
// their place.
KOSIQvxIncidentCollector_var Collector() { return KOSQvxIncidentCollectorFactory::GetIncidentCollector(); }

KOSPlxSR<KOSError> Add(const char* iKey, const char* iCatalog, KOSErrorType iType, const char* iSource = "",
                       HRESULT iReturnCode = E_FAIL)
{
  KOSPlxSR<KOSError> e = Collector()->AddIncident(iKey, iCatalog, iType, iSource);
  // The code is set on the stored error itself, so Summarize sees it later. The pointer is not
  // checked, so Add must not be called under an inhibitor, where AddIncident returns an empty one.
  e->SetReturnCode(iReturnCode);
  return e;
}

std::vector<std::string> Keys(KOSPlxIter<KOSIQvxIncidentCell> iCells)
{
  std::vector<std::string> out;
  for (const auto& cell : iCells) out.push_back(cell->GetError()->GetMsgId());
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(KOSQvxIncidentGroup, InnerIncidentsPassToTheOuterGroup)
{
  KOSQvxIncidentGroup outer;
  Add("K1", "C1", KOSErrorErrorType);
  {
    KOSQvxIncidentGroup inner;
    EXPECT_GT(inner.GetLevel(), outer.GetLevel());
    Add("K2", "C2", KOSErrorErrorType);
    // While both groups live, each lists the incidents of its own level and not those of the
    // other.
    EXPECT_EQ(Keys(inner.Iterator()), Strings{"K2"});
    EXPECT_EQ(Keys(outer.Iterator()), Strings{"K1"});
  }
  // Closing the inner level hands K2 to outer, after the incident already there.
  EXPECT_EQ(Keys(outer.Iterator()), (Strings{"K1", "K2"}));
  outer.Empty();
  EXPECT_TRUE(Keys(outer.Iterator()).empty());
}

TEST(KOSQvxIncidentGroup, DestroyingACopyClosesTheCurrentLevel)
{
  KOSQvxIncidentGroup outer;
  {
    KOSQvxIncidentGroup inner;
    {
      KOSQvxIncidentGroup copy(inner);
      EXPECT_EQ(copy.GetLevel(), inner.GetLevel());
    }
    // The copy closed inner's level: new incidents belong to outer, and the
    // still living inner group, now above the current level, acts on nothing.
    Add("K1", "C1", KOSErrorErrorType);
    EXPECT_EQ(Keys(outer.Iterator()), Strings{"K1"});
    EXPECT_TRUE(Keys(inner.Iterator()).empty());
    EXPECT_FALSE(inner.SevereErrors());
  }
  // inner's destruction closed outer's level in turn.
  Add("K2", "C2", KOSErrorErrorType);
  // K2 was added when no group's level was open, so outer does not list it although outer is still
  // alive.
  EXPECT_EQ(Keys(outer.Iterator()), Strings{});
  // K2 belongs to no group, so it is removed by hand to keep the shared collector clear for later
  // cases.
  Collector()->Empty();
}

TEST(KOSQvxIncidentGroup, SevereErrorsOnlyForFatalErrorsAndErrors)
{
  KOSQvxIncidentGroup group;
  Add("K1", "C1", KOSWarningErrorType);
  Add("K1", "C1", KOSInformationErrorType);
  EXPECT_FALSE(group.SevereErrors());
  Add("K1", "C1", KOSFatalErrorType);
  EXPECT_TRUE(group.SevereErrors());
}

TEST(KOSQvxIncidentGroup, SummaryListsTheKeysAndReplacesTheIncidents)
{
  KOSQvxIncidentGroup group;
  Add("K1", "C1", KOSErrorErrorType, "[u1]");
  Add("K2", "C2", KOSErrorErrorType);
  HRESULT hr = S_OK;
  KOSPlxSR<KOSError> summary = group.Summarize(S_OK, "KPlain", "C1", KOSErrorErrorType, "S1", hr);
  ASSERT_TRUE(summary);
  EXPECT_EQ(hr, E_FAIL);
  KOSIQvxIncidentCell_var cell = KOSIQvxIncidentCell_var::Query(summary.get());
  // The key list goes between the mark and the summary's own source. K1's source was stored as
  // "QVX|[u1]"; its mark and opening bracket are dropped and its closing one kept, giving "[K1
  // C1:u1]]". K2 has a bare "QVX", which adds nothing after its key.
  EXPECT_EQ(U8(cell->GetSource()), "QVX|[K1 C1:u1]][K2 C2]S1");
  EXPECT_EQ(Keys(group.Iterator()), Strings{"KPlain"});
}

TEST(KOSQvxIncidentGroup, SummaryMovesNuxFirst)
{
  KOSQvxIncidentGroup group;
  Add("K1", "C1", KOSWarningErrorType);
  HRESULT hr = S_OK;
  KOSPlxSR<KOSError> summary = group.Summarize(S_OK, "K1", "C1", KOSErrorErrorType, "NUX|x", hr);
  // The mark of "NUX|x" moves ahead of the key list, so the source still starts with it and gets
  // no "QVX|".
  EXPECT_EQ(U8(KOSIQvxIncidentCell_var::Query(summary.get())->GetSource()), "NUX|[K1 C1]x");
  EXPECT_EQ(hr, E_FAIL);  // nothing failed: still a failure
}

TEST(KOSQvxIncidentGroup, SummaryResultCodes)
{
  constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005), kInvalid = static_cast<HRESULT>(0x80070057),
                    kMemory = static_cast<HRESULT>(0x8007000E), kSaveLoad = static_cast<HRESULT>(0x8004A070);
  struct Incident {
    const char* key;
    const char* catalog;
    KOSErrorType type;
    HRESULT rc;
  };
  // iHR goes in, oHR comes back through the last argument, and summaryCode is stored on the
  // summary. S_OK and E_FAIL count as unspecific and give way to a more specific code.
  struct Row {
    const char* name;
    std::vector<Incident> incidents;
    HRESULT iHR;
    HRESULT oHR;
    HRESULT summaryCode;
  };
  const Incident vn11{"ERR_YRM_VN11", "KOSYrmSaveLoadError", KOSErrorErrorType, E_FAIL};
  const Incident al11{"ERR_YRM_AL11", "KOSYrmSaveLoadError", KOSErrorErrorType, E_FAIL};
  // The version pair yields its own code when no other error joins it and no incident has a
  // specific one. In the last row the two results part: the caller gets kDenied back, while the
  // summary keeps kMemory from the incident.
  const Row rows[] = {
      {"nothing", {}, S_OK, E_FAIL, E_FAIL},
      {"nothing, specific given", {}, kDenied, kDenied, kDenied},
      {"version pair", {vn11, al11}, S_OK, kSaveLoad, kSaveLoad},
      {"version pair with a specific code", {vn11, al11, {"K1", "C1", KOSWarningErrorType, kInvalid}}, S_OK,
       kInvalid, kInvalid},
      {"pair and another error", {vn11, al11, {"K1", "C1", KOSErrorErrorType, E_FAIL}}, S_OK, E_FAIL, E_FAIL},
      {"first specific code wins", {{"K1", "C1", KOSWarningErrorType, kMemory}, {"K2", "C2", KOSErrorErrorType, kInvalid}},
       E_FAIL, kMemory, kMemory},
      {"given code beats the incidents'", {{"K1", "C1", KOSWarningErrorType, kMemory}}, kDenied, kDenied, kMemory},
  };
  for (const Row& row : rows) {
    KOSQvxIncidentGroup group;
    for (const Incident& i : row.incidents) Add(i.key, i.catalog, i.type, "", i.rc);
    HRESULT hr = S_OK;
    KOSPlxSR<KOSError> summary = group.Summarize(row.iHR, "K1", "C1", KOSErrorErrorType, "S1", hr);
    ASSERT_TRUE(summary) << row.name;
    EXPECT_EQ(hr, row.oHR) << row.name;
    EXPECT_EQ(summary->GetReturnCode(), row.summaryCode) << row.name;
    if (row.incidents.empty()) {
      EXPECT_EQ(U8(KOSIQvxIncidentCell_var::Query(summary.get())->GetSource()), "QVX|S1") << row.name;
    }
    // Removes the summary, which would otherwise be left in the collector for the next row.
    group.Empty();
  }
}

TEST(KOSQvxIncidentGroup, SummaryGathersDetailsAndTheVersionMessage)
{
  KOSQvxIncidentGroup group;
  KOSPlxSR<KOSError> first = Add("K1", "C1", KOSErrorErrorType);
  KOSIQvxIncidentCell_var::Query(first.get())->AppendDetails("d1;");
  // Add takes no parameters, so this incident goes to the collector directly; "doc" has to reach
  // the version message.
  KOSPlxSR<KOSError> vn11 = Collector()->AddIncidentWithParams("ERR_YRM_VN11", "KOSYrmSaveLoadError",
                                                               KOSErrorErrorType, "", Params({"doc"}), {}, {});
  HRESULT hr = S_OK;
  KOSPlxSR<KOSError> summary = group.Summarize(S_OK, "K1", "C1", KOSErrorErrorType, "", hr);
  // Details follow the order of the incidents: the text appended to K1, then the message built for
  // the version error.
  EXPECT_EQ(U8(KOSIQvxIncidentCell_var::Query(summary.get())->GetDetails()), "d1;Version of doc not saved.");
}

TEST(KOSQvxIncidentGroup, InhibitedSummaryStillDropsTheIncidents)
{
  KOSQvxIncidentGroup group;
  Add("K1", "C1", KOSErrorErrorType);
  // The inhibitor comes after Add, so the incident is really stored and there is something for
  // Summarize to drop.
  KOSQvxIncidentInhibitor inhibitor;
  HRESULT hr = S_OK;
  EXPECT_FALSE(group.Summarize(S_OK, "K1", "C1", KOSErrorErrorType, "", hr));
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_TRUE(Keys(group.Iterator()).empty());
}
