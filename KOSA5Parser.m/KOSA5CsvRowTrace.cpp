/*
 * Streams a row into a message by dumping it to a memory stream first and then appending the
 * resulting string.
 */
#include "KOSA5CsvRowTrace.h"

#include "KOSA5CsvRow.h"
#include "KOSPlxTextStream.h"
#include "KOSQVXToolboxEnv.h"

namespace KOSA5 {

KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMessage, const CsvRow& iRow)
{
  KOSPlxTextStream dump;
  dump.StartMemory();
  dump.ActivateConsistentDoubleStream(KOSQVXToolboxEnv::s().GetConsistentDoubleFlag() != 0);
  iRow.DumpRow(dump, 1, "| ");
  return ioMessage << dump.ToString();
}

}  // namespace KOSA5
