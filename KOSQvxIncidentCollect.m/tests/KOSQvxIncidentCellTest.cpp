// Incident cells, tags, the incident message and the collector's own error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSIQvxIncidentCell.h"
#include "KOSPlxMlkTracker.h"
#include "KOSQvxErrorExtensions.h"
#include "KOSQvxIncidentCollectorError.h"
#include "KOSQvxIncidentTestUtil.h"

using namespace kosincidenttest;

namespace {

// Goes up and down with the constructor and destructor below, which makes a missing or an extra
// release visible as a wrong count.
int gAttachmentsAlive = 0;

class Attachment : public KOSBaseUnknown {
 public:
  Attachment() { ++gAttachmentsAlive; }

 protected:
  ~Attachment() override { --gAttachmentsAlive; }
};

}  // namespace

TEST(KOSQvxIncidentCell, FieldsAndOneCellPerError)
{
  KOSError* error = new KOSError("K1", "C1");
  KOSIQvxIncidentCell_var cell = KOSIQvxIncidentCell_var::Query(error);
  ASSERT_TRUE(cell);
  // A second query must find the same cell; with a new one for each query, a source set through
  // one handle would be missing from the next.
  EXPECT_EQ(KOSIQvxIncidentCell_var::Query(error).get(), cell.get());

  cell->SetSource("QVX|here");
  cell->AppendDetails("d1");
  cell->AppendDetails("d2");
  EXPECT_EQ(U8(cell->GetSource()), "QVX|here");
  // Details are joined without a separator.
  EXPECT_EQ(U8(cell->GetDetails()), "d1d2");
  // No message was set on the cell: the text is derived from the error's key and catalog.
  EXPECT_EQ(U8(cell->GetMessage()), "M1");

  ASSERT_EQ(cell->AttachText("some text", "TextAttachment"), S_OK);
  KOSString name;
  KOSUnicodeString text;
  cell->GetAttachmentName(name);
  cell->GetAttachedText(text);
  EXPECT_EQ(name.Bytes(), "TextAttachment");
  EXPECT_EQ(U8(text), "some text");

  EXPECT_EQ(cell->GetErrorPtr(nullptr), E_UNEXPECTED);
  KOSError* out = nullptr;
  ASSERT_EQ(cell->GetErrorPtr(&out), S_OK);
  EXPECT_EQ(out, error);
  // GetErrorPtr hands out a reference that the caller has to give back.
  out->Release();
  EXPECT_EQ(cell->GetError().get(), error);

  // The handle goes first, because the cell lives no longer than its error.
  cell.Reset();
  error->Release();
}

TEST(KOSQvxIncidentCell, SecondObjectReleasesTheFirst)
{
  KOSError* error = new KOSError("K1", "C1");
  {
    KOSIQvxIncidentCell_var cell = KOSIQvxIncidentCell_var::Query(error);
    Attachment* first = new Attachment;
    Attachment* second = new Attachment;
    cell->AttachObject(first, "ObjectAttachment");
    first->Release();
    EXPECT_EQ(gAttachmentsAlive, 2);  // the cell keeps the first one alive
    cell->AttachObject(second, "ObjectAttachment");
    second->Release();
    // Down from 2: attaching the second object dropped the cell's reference on the first, which
    // was its last.
    EXPECT_EQ(gAttachmentsAlive, 1);
    KOSBaseUnknown* held = nullptr;
    cell->GetAttachedObject(held);
    // held is not released, since the call adds no reference; if it did, the count would stay at 1
    // after the error is gone.
    EXPECT_EQ(held, second);
  }
  error->Release();  // the cell dies with its error, and releases the second
  EXPECT_EQ(gAttachmentsAlive, 0);
}

TEST(KOSQvxIncidentCell, BuildIncidentMessage)
{
  struct Row {
    const char* key;
    const char* catalog;
    KOSErrorParameterBlock block;
    const char* separator;
    const char* expected;
  };
  KOSErrorParameterBlock plain, composite;
  plain.message = {"a", "b"};
  composite.request = {"r"};
  composite.diagnostic = {"d"};
  composite.advice = {"x"};
  // Absent sections add no separator: "req" and "adv" are joined by a single one although the
  // diagnostic between them is missing. In the composite row each section takes its own
  // parameters. An unknown key or an empty catalog gives an empty text, not the key.
  const Row rows[] = {
      {"K1", "C1", {}, "\n", "M1"},
      {"KPlain", "C1", plain, "\n", "Plain a and b"},
      {"KReqAdv", "C1", {}, "\n", "req\nadv"},
      // No request: the advice alone, without a leading separator.
      {"KAdvOnly", "C1", {}, "\n", "adv"},
      {"KComposite", "C1", composite, " ", "Request r Diagnostic d Advice x"},
      {"Unknown", "C1", {}, "\n", ""},
      {"K1", "", {}, "\n", ""},
  };
  for (const Row& row : rows) {
    KOSError* error = new KOSError(row.key, row.catalog);
    error->SetParameterBlock(row.block);
    EXPECT_EQ(U8(BuildIncidentMessage(*error, row.separator)), row.expected) << row.key;
    error->Release();
  }
}

TEST(KOSQvxErrorExtensions, GivenTagIsKeptAndZeroDrawsTheNext)
{
  KOSError* a = new KOSError;
  KOSError* b = new KOSError;
  KOSError* c = new KOSError;
  // 0 means that no tag has been set yet.
  EXPECT_EQ(KOSQvxErrorExtensions::GetTag(*a), 0u);
  KOSQvxErrorExtensions::SetTag(*a, 0);
  KOSQvxErrorExtensions::SetTag(*b, 7);
  KOSQvxErrorExtensions::SetTag(*c, 0);
  // Only a lower bound, as other tests in the process may have drawn tags before.
  EXPECT_GE(KOSQvxErrorExtensions::GetTag(*a), 1u);
  EXPECT_EQ(KOSQvxErrorExtensions::GetTag(*b), 7u);
  // The explicit 7 uses up no number: if a draws 3, c draws 4.
  EXPECT_EQ(KOSQvxErrorExtensions::GetTag(*c), KOSQvxErrorExtensions::GetTag(*a) + 1);
  for (KOSError* e : {a, b, c}) e->Release();
}

TEST(KOSQvxIncidentCollectorError, ConstructionsAreCountedForTheLeakTracker)
{
  // The counter covers the whole process, so the checks are relative to its value at the start.
  const int before = KOSQvxIncidentCollectorError::Constructions();
  KOSError* e = new KOSQvxIncidentCollectorError("K1", "C1");
  EXPECT_EQ(KOSQvxIncidentCollectorError::Constructions(), before + 1);
  EXPECT_STREQ(e->IsA(), "KOSQvxIncidentCollectorError");
  EXPECT_TRUE(e->IsAKindOf("KOSInternalError"));
  // Its cell is the KOSError extension.
  EXPECT_TRUE(KOSIQvxIncidentCell_var::Query(e));
  // Released before printing on purpose: the count does not go down, so the tracker must still
  // print before + 1.
  e->Release();

  testing::internal::CaptureStderr();
  KOSPlxMlkTracker::Print();
  const std::string printed = testing::internal::GetCapturedStderr();
  // Searches for the line rather than comparing the whole output, since other registered counters
  // may print too.
  EXPECT_NE(printed.find("Quorvex KOSQvxIncidentCollectorError " + std::to_string(before + 1) + "\n"),
            std::string::npos)
      << printed;
}
