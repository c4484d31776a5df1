/*
 * Checks that streaming a row into an asynchronous trace message appends the row's verbose dump to
 * the text already there. The expected text comes from DumpRow() itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "KOSA5CsvContext.h"
#include "KOSA5CsvRow.h"
#include "KOSA5CsvRowTrace.h"
#include "KOSA5RowFixtures.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"

TEST(KOSA5CsvRowTrace, MessageGetsTheVerboseDumpAfterItsText)
{
  KOSPlxSR<KOSA5::CsvRowDefinition> definition = MakeDefinition("T", {{"n", KOSPlxKind::Int}});
  KOSPlxSR<KOSA5::CsvRow> row = KOSPlxSR<KOSA5::CsvRow>::Adopt(definition->NewRow());
  KOSA5::CsvContext context;
  row->NextField(KOSPlxAny(42), context, *definition, definition->GetColumn(1));
  row->Finish();

  KOSPlxTextStream expected;
  expected.StartMemory();
  row->DumpRow(expected, 1, "| ");
  // Without this, an empty dump on both sides would let the comparison below pass.
  ASSERT_NE(expected.ToUTF8String().str().find("42"), std::string::npos);

  KOSAsync::Msg message("row: ");
  message << *row;
  EXPECT_EQ(message.Text().ConvertToUTF8(), "row: " + expected.ToUTF8String().str());
}
