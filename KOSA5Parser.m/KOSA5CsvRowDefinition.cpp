/*
 * Holds the columns of a row kind and what is derived from them. AppendDefinition joins column
 * lists, Configure readies each column and recounts, NewRow makes rows bound to this definition.
 * Configure has to run after columns are appended, because appending leaves the counts as they
 * were.
 */
#include "KOSA5CsvRowDefinition.h"

#include <set>

#include "KOSA5CsvRow.h"
#include "KOSPlxTextStream.h"

namespace KOSA5 {

void CsvRowDefinition::Finish(CsvRow&) const {}

void CsvRowDefinition::AppendDefinition(const CsvRowDefinition* iOther)
{
  if (!iOther) return;
  std::vector<FieldDescription> columns = iOther->_columns;  // iOther may be this
  _columns.insert(_columns.end(), columns.begin(), columns.end());
}

void CsvRowDefinition::Configure()
{
  _keyedColumns = 0;
  std::set<KOSPlxKeyString> types;
  for (FieldDescription& column : _columns) {
    column.Configure();
    if (column.Has(FieldDescription::HasKey)) ++_keyedColumns;
    if (column.classification == FieldDescription::ExtensionAttribute)
      types.insert(column.extensionTypeNames.begin(), column.extensionTypeNames.end());
  }
  // Counts distinct names across columns: one column with A and B and another with B and C give 3.
  _extensionTypes = static_cast<int>(types.size());
}

CsvRow* CsvRowDefinition::NewRow()
{
  CsvRow* row = new CsvRow(this);
  // This reference belongs to the caller.
  row->AddRef();
  return row;
}

void CsvRowDefinition::TCLDump(KOSPlxTextStream& ioStream, unsigned char iFramed, unsigned char iLinePerColumn) const
{
  if (iFramed) ioStream << "{";
  for (const FieldDescription& column : _columns) {
    if (iLinePerColumn) {
      ioStream << "\n ";
      column.TCLDump(ioStream, 1);
    } else {
      column.TCLDump(ioStream, 1);
      ioStream << " ";
    }
  }
  if (iFramed) {
    if (iLinePerColumn) ioStream << "\n";
    ioStream << "}";
  }
}

}  // namespace KOSA5
