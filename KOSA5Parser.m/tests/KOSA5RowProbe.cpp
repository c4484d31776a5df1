// Finishes one row holding "V_isOnceInstantiable" true and "V_isLastVersion"
// false, and prints the stored "V_isLastVersion" and its mask.
#include <cstdio>

#include "KOSA5CsvContext.h"
#include "KOSA5CsvRow.h"
#include "KOSA5RowFixtures.h"
#include "KOSPlxTextStream.h"

int main()
{
  auto definition = MakeDefinition("T", {{"V_isOnceInstantiable", 3}, {"V_isLastVersion", 3}});
  KOSA5::CsvContext context;
  KOSPlxSR<KOSA5::CsvRow> row = KOSPlxSR<KOSA5::CsvRow>::Adopt(definition->NewRow());
  // Fields are fed in column order, each with its own column; the two columns are reached as 1 and
  // 2, not as 0 and 1.
  row->NextField(KOSPlxAny("1"), context, *definition, definition->GetColumn(1));
  row->NextField(KOSPlxAny("false"), context, *definition, definition->GetColumn(2));
  // The block is read after this call, so the output shows what finishing the row left there.
  row->Finish();
  KOSPlxTextStream stream;
  stream.StartMemory();
  std::uint32_t mask = 0;
  row->GetKeyValueBlock().GetMask(KOSPlxKeyString("V_isLastVersion"), mask);
  stream << *row->GetKeyValueBlock().Find(KOSPlxKeyString("V_isLastVersion")) << " " << static_cast<int>(mask);
  std::printf("%s\n", stream.ToUTF8String().c_str());
  return 0;
}
