// The incident collector: keys, sources, outputs, attachments, iteration,
// inhibition and the factory.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "KOSEnv.h"
#include "KOSQvxErrorExtensions.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxIncidentInhibitor.h"
#include "KOSQvxIncidentTestUtil.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

using namespace kosincidenttest;

namespace {

// Drives the collector and its factory through their public calls, mostly on a fresh collector
// from NewCollector so that counts and order start at nothing. Incidents come back as KOSError
// objects, and the same object is queried for KOSIQvxIncidentCell to read its source and
// attachments. The factory compares keys by address and holds on to the first one it is given, so
// calls meant to succeed must pass the same variable throughout the process. Cases that change the
// development stage set it back to 0 for those that follow.
int kKey;         // the key of this program's own collectors
int kReleaseKey;  // and of its releases

KOSIQvxIncidentCollector_var NewCollector() { return KOSQvxIncidentCollectorFactory::GetANewCollector(&kKey); }

int CountCells(KOSIQvxIncidentCollector_var& iCollector) { return iCollector->GetCells().Size(); }

// The cell is an interface of the error itself, so iError must be non-null and support it; the
// result of Query is used unchecked.
std::string SourceOf(KOSError* iError) { return U8(KOSIQvxIncidentCell_var::Query(iError)->GetSource()); }

std::vector<std::string> Texts(const KOSListValKOSUnicodeString& iList)
{
  std::vector<std::string> out;
  for (const KOSUnicodeString& t : iList) out.push_back(U8(t));
  return out;
}

using Texts_t = std::vector<std::string>;

}  // namespace

TEST(KOSQvxIncidentCollector, KeysArePlainCompositeOrReplacedByTheDefault)
{
  // Each row runs with the same five parameters, so the expected lists show where they land. A
  // plain key puts p1 and p2 in the message and drops the rest. The default error instead carries
  // the key and catalog that were asked for, as in {"Unknown", "C1"}.
  struct Row {
    const char* key;
    const char* catalog;
    const char* expectedKey;
    const char* expectedCatalog;
    Texts_t message, request, diagnostic, advice;
    // A null text means that the built message is not checked for that row.
    const char* expectedText;
  };
  const Row rows[] = {
      {"KPlain", "C1", "KPlain", "C1", {"p1", "p2"}, {}, {}, {}, "Plain p1 and p2"},
      // Known only through ".Advice": the three lists fill the block's last three.
      {"KAdvice", "C1", "KAdvice", "C1", {}, {"p1", "p2"}, {"d1"}, {"a1"}, "Advice a1"},
      {"", "C1", "QVX_Default_Error", "KOSQvxDefaultErrors", {"", "C1"}, {}, {}, {},
       "An error occurred whose message \"\" was not found in the catalog \"C1\"."},
      {"K1", "", "QVX_Default_Error", "KOSQvxDefaultErrors", {"K1", ""}, {}, {}, {}, nullptr},
      {"Unknown", "C1", "QVX_Default_Error", "KOSQvxDefaultErrors", {"Unknown", "C1"}, {}, {}, {}, nullptr},
  };
  KOSIQvxIncidentCollector_var collector = NewCollector();
  for (const Row& row : rows) {
    KOSPlxSR<KOSError> e = collector->AddIncidentWithParams(row.key, row.catalog, KOSWarningErrorType, "",
                                                            Params({"p1", "p2"}), Params({"d1"}), Params({"a1"}));
    ASSERT_TRUE(e) << row.key;
    EXPECT_STREQ(e->GetMsgId(), row.expectedKey);
    EXPECT_STREQ(e->GetMsgCatalog(), row.expectedCatalog);
    EXPECT_EQ(e->GetInformationOnErrorType(), KOSWarningErrorType);
    // Zero means no tag here, so adding an incident must have assigned one, also when the default
    // error took its place.
    EXPECT_NE(KOSQvxErrorExtensions::GetTag(*e), 0u);
    const KOSErrorParameterBlock& block = e->GetParameterBlock();
    EXPECT_EQ(Texts(block.message), row.message) << row.key;
    EXPECT_EQ(Texts(block.request), row.request) << row.key;
    EXPECT_EQ(Texts(block.diagnostic), row.diagnostic) << row.key;
    EXPECT_EQ(Texts(block.advice), row.advice) << row.key;
    if (row.expectedText) {
      EXPECT_EQ(U8(BuildIncidentMessage(*e, "\n")), row.expectedText);
    }
  }
  // One cell for each row: a key that is not found still leaves an incident in the collector.
  EXPECT_EQ(CountCells(collector), 5);
}

TEST(KOSQvxIncidentCollector, SourcesAreNormalised)
{
  // An existing "NUX|" suppresses the prefix even when it is not at the start, so "xNUX|y" stays
  // whole while "abc" becomes "QVX|abc". With nothing after the bar, the bar goes: "NUX|" gives
  // "NUX", and an empty source gives a bare "QVX".
  const std::pair<const char*, const char*> rows[] = {
      {"NUX|", "NUX"}, {"abc", "QVX|abc"}, {"xNUX|y", "xNUX|y"}, {"", "QVX"}, {"NUX|abc", "NUX|abc"}};
  KOSIQvxIncidentCollector_var collector = NewCollector();
  for (const auto& [given, expected] : rows)
    EXPECT_EQ(SourceOf(collector->AddIncident("K1", "C1", KOSErrorErrorType, given).get()), expected) << given;
}

TEST(KOSQvxIncidentCollector, IncidentsGoToTheErrorStreamAndTheErrorLog)
{
  // The stage decides whether the error stream is written, so it is fixed before the first
  // incident rather than taken from the environment.
  KOSPutEnv("KOS_DEVELOPMENT_STAGE=0");
  KOSIQvxIncidentCollector_var collector = NewCollector();
  collector->AddIncident("K1", "C1", KOSErrorErrorType, "");
  collector->AddIncident("K1", "C1", KOSInformationErrorType, "src");
  // In the development stage the error stream stays quiet; the log does not.
  KOSPutEnv("KOS_DEVELOPMENT_STAGE=1");
  // K2 is used in this stage alone, so its lines can be told from those of K1 when the log is read
  // once at the end.
  collector->AddIncident("K2", "C2", KOSErrorErrorType, "");
  KOSPutEnv("KOS_DEVELOPMENT_STAGE=0");

  // Both outputs are looked up in the same file: lines with "logerr" came through the error
  // stream, and lines with ") [key catalog]:" are the log's own. K2 must therefore appear in the
  // second form and not in the first.
  const std::string log = kostest::ReadFile(KOSSysErrorLogPath());
  EXPECT_NE(log.find("logerr E IncidentCollect: [K1 C1][E]QVX|M1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("logerr I IncidentCollect: [K1 C1][I]QVX|src|M1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(") [K1 C1]: [E]QVX|M1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(") [K2 C2]: [E]QVX|M2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("logerr E IncidentCollect: [K2 C2]"), std::string::npos) << log;
}

TEST(KOSQvxIncidentCollector, CollectErrorKeepsAKnownErrorAndReplacesAMissingOne)
{
  KOSIQvxIncidentCollector_var collector = NewCollector();
  // The test owns the reference from new and gives it back in the loop further down, so the raw
  // pointer stays valid for the address comparisons.
  KOSError* known = new KOSError("K1", "C1");
  // A tag set beforehand must survive collection; a newly assigned one would break the link to
  // whatever was recorded under 7.
  KOSQvxErrorExtensions::SetTag(*known, 7);
  KOSPlxSR<KOSError> got = collector->CollectError(known, "abc");
  EXPECT_EQ(got.get(), known);
  EXPECT_EQ(KOSQvxErrorExtensions::GetTag(*known), 7u);
  EXPECT_EQ(SourceOf(known), "QVX|abc");

  KOSError* missing = new KOSError("Unknown", "C1");
  missing->SetInformationOnErrorType(KOSWarningErrorType);
  // The replacement is another object, but it takes over the type of the error it stands for, here
  // a warning, and gets a tag of its own.
  KOSPlxSR<KOSError> other = collector->CollectError(missing, "");
  ASSERT_TRUE(other);
  EXPECT_NE(other.get(), missing);
  EXPECT_STREQ(other->GetMsgId(), "QVX_Default_Error");
  EXPECT_EQ(other->GetInformationOnErrorType(), KOSWarningErrorType);
  EXPECT_NE(KOSQvxErrorExtensions::GetTag(*other), 0u);

  KOSError* added = new KOSError("K2", "C2");
  EXPECT_EQ(collector->AddError(added), S_OK);
  // A null error is refused with E_FAIL and adds no cell, as the list of three below confirms.
  EXPECT_EQ(collector->AddError(nullptr), E_FAIL);

  // Addresses are compared, in order of arrival: the known error itself, the replacement instead
  // of the missing one, then the added one.
  std::vector<KOSError*> collected;
  for (const auto& cell : collector->GetCells()) collected.push_back(cell->GetError().get());
  EXPECT_EQ(collected, (std::vector<KOSError*>{known, other.get(), added}));
  EXPECT_EQ(collector->GetLastCell()->GetError().get(), added);
  // The replacement is not in this list because its smart pointer already holds and drops that
  // reference.
  for (KOSError* e : {known, missing, added}) e->Release();

  EXPECT_EQ(collector->Empty(), S_OK);
  EXPECT_EQ(CountCells(collector), 0);
  EXPECT_FALSE(collector->GetLastCell());
}

TEST(KOSQvxIncidentCollector, AttachmentsNeedTheirTypeInTheAllowedCatalog)
{
  KOSIQvxIncidentCollector_var collector = NewCollector();
  // An error serves as the attached object because it is reference counted and its last Release
  // returns a count that can be checked.
  KOSBaseUnknown* object = new KOSError("object", "");
  struct Row {
    bool text;
    const char* name;
    bool attached;
  };
  const Row rows[] = {{false, "ObjectAttachment", true},
                      {false, "TextAttachment", false},
                      {true, "TextAttachment", true},
                      {true, "ObjectAttachment", false},
                      {false, "Unlisted", false}};
  for (const Row& row : rows) {
    KOSIQvxIncidentCell_var cell;
    const HRESULT hr = row.text ? collector->AddIncidentWithText("K1", "C1", KOSErrorErrorType, row.name, "t", cell)
                                : collector->AddIncidentWithObject("K1", "C1", KOSErrorErrorType, row.name, object, cell);
    // A refused attachment is not a failure: the incident is still added and its cell returned,
    // just without name, text or object.
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(cell);
    KOSString name;
    KOSUnicodeString text;
    // This pointer is never released, yet the final count must reach 0, so GetAttachedObject must
    // hand it out without adding a reference.
    KOSBaseUnknown* held = nullptr;
    cell->GetAttachmentName(name);
    cell->GetAttachedText(text);
    cell->GetAttachedObject(held);
    EXPECT_EQ(name.Bytes(), row.attached ? row.name : "") << row.name;
    // Comparing two conditions checks both directions: the text is "t" when it was attached, and
    // is not "t" when it was refused or an object was given.
    EXPECT_EQ(row.attached && row.text, U8(text) == "t") << row.name;
    EXPECT_EQ(row.attached && !row.text, held == object) << row.name;
    EXPECT_EQ(U8(cell->GetSource()), "QVX");
  }
  collector.Reset();  // the collector's last reference: its incidents go, and with them the object's references
  EXPECT_EQ(object->Release(), 0u);
}

TEST(KOSQvxIncidentCollector, IteratorFiltersAndVisitsAFixedCount)
{
  KOSIQvxIncidentCollector_var collector = NewCollector();
  KOSIQvxIncidentCell_var cell;
  collector->AddIncidentWithText("K1", "C1", KOSErrorErrorType, "TextAttachment", "a", cell);
  // This incident has no attachment, so the filtered walk must step over it and yield "ab".
  collector->AddIncident("K2", "C2", KOSErrorErrorType, "");
  collector->AddIncidentWithText("K1", "C1", KOSErrorErrorType, "TextAttachment", "b", cell);

  KOSIQvxIncidentIterator_var it;
  ASSERT_EQ(collector->GetIterator("TextAttachment", it), S_OK);
  std::string seen;
  while (it->Next(cell) == S_OK) {
    KOSUnicodeString text;
    cell->GetAttachedText(text);
    seen += U8(text);
  }
  EXPECT_EQ(seen, "ab");
  // The Next call that ended the loop must also have cleared the cell left from the previous step.
  EXPECT_FALSE(cell);

  // A filter that matches nothing: E_FAIL and an empty cell, after skipping all.
  collector->GetIterator("Nothing", it);
  // The cell is filled first, so that finding it empty afterwards proves that Next cleared it.
  cell = KOSIQvxIncidentCell_var::Query(collector->GetLastCell()->GetError().get());
  EXPECT_EQ(it->Next(cell), E_FAIL);
  EXPECT_FALSE(cell);

  // Entries added after the iterator was made are seen only after Reset.
  collector->GetIterator("", it);
  // The iterator was made with three incidents, so this fourth one is missed by the first walk and
  // counted after Reset.
  collector->AddIncident("K1", "C1", KOSErrorErrorType, "");
  int count = 0;
  while (it->Next(cell) == S_OK) ++count;
  EXPECT_EQ(count, 3);
  it->Reset();
  count = 0;
  while (it->Next(cell) == S_OK) ++count;
  EXPECT_EQ(count, 4);
  // Entries removed meanwhile shorten the walk.
  it->Reset();
  // Reset has just fixed the count at four; Next must still check the collector's present size
  // instead of reaching for a cell that is gone.
  collector->Empty();
  EXPECT_EQ(it->Next(cell), E_FAIL);
}

TEST(KOSQvxIncidentCollector, InhibitionIsPerThreadAndNests)
{
  KOSIQvxIncidentCollector_var collector = NewCollector();
  {
    KOSQvxIncidentInhibitor outer;
    {
      // The end of the inner inhibitor must not lift the outer one, which a plain on/off flag
      // would do.
      KOSQvxIncidentInhibitor inner;
    }
    EXPECT_TRUE(KOSQvxIncidentInhibitor::IsActive());
    EXPECT_FALSE(collector->AddIncident("K1", "C1", KOSErrorErrorType, ""));
    KOSError* error = new KOSError("K1", "C1");
    // AddError reports S_OK though nothing is stored, so callers cannot detect inhibition from the
    // result. The calls that return an error or a cell show it by an empty one.
    EXPECT_EQ(collector->AddError(error), S_OK);
    EXPECT_FALSE(collector->CollectError(error, ""));
    error->Release();
    KOSIQvxIncidentCell_var cell;
    EXPECT_EQ(collector->AddIncidentWithText("K1", "C1", KOSErrorErrorType, "TextAttachment", "t", cell), S_OK);
    EXPECT_FALSE(cell);
    EXPECT_EQ(CountCells(collector), 0);
    // The other thread shares the collector but not the inhibition, so its incident is the one
    // counted after the join. The join must come first, since the thread uses locals by reference.
    std::thread other([&] {
      EXPECT_FALSE(KOSQvxIncidentInhibitor::IsActive());
      EXPECT_TRUE(collector->AddIncident("K1", "C1", KOSErrorErrorType, ""));
    });
    other.join();
    EXPECT_EQ(CountCells(collector), 1);
  }
  EXPECT_FALSE(KOSQvxIncidentInhibitor::IsActive());
  EXPECT_TRUE(collector->AddIncident("K1", "C1", KOSErrorErrorType, ""));
}

TEST(KOSQvxIncidentCollectorFactory, OneProcessCollectorUntilReleased)
{
  KOSIQvxIncidentCollector_var a = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  KOSIQvxIncidentCollector_var b;
  // A process collector already exists, so Create hands back that same one.
  EXPECT_EQ(KOSQvxIncidentCollectorFactory::CreateIncidentCollector(b), S_OK);
  EXPECT_EQ(a.get(), b.get());
  a->AddIncident("K1", "C1", KOSErrorErrorType, "");

  // This drops the factory's hold on the collector; the next request builds an empty one, while
  // handles already given out keep the old one and its incident alive.
  KOSQvxIncidentCollectorFactory::ReleaseCollector(&kReleaseKey);
  KOSIQvxIncidentCollector_var c = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(CountCells(c), 0);
  EXPECT_EQ(CountCells(a), 1);  // still alive through the old handle
  EXPECT_NE(NewCollector().get(), c.get());
}

TEST(KOSQvxIncidentCollectorFactoryDeathTest, KeyedEntryPointsKeepTheirFirstKey)
{
  int other;
  // This call and the next fix both keys. Without them, when this case runs alone, the address of
  // other would be the first key seen and would be accepted.
  NewCollector();
  KOSQvxIncidentCollectorFactory::ReleaseCollector(&kReleaseKey);
  EXPECT_DEATH(KOSQvxIncidentCollectorFactory::GetANewCollector(&other), "sLocKey == iUseKey");
  EXPECT_DEATH(KOSQvxIncidentCollectorFactory::ReleaseCollector(&other), "sDeleteKey == iUseKey");
}
