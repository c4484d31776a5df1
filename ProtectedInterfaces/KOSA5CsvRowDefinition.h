#pragma once

#include <vector>

#include "KOSA5FieldDescription.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxTextStream;

namespace KOSA5 {

class CsvRow;

// A tag and its ordered columns (1-based). Built, configured, then only read;
// rows hold references to it. The count is atomic; the rest is unguarded.
class KOSQVX_EXPORT CsvRowDefinition : public KOSPlxSharable {
 public:
  CsvRowDefinition() = default;
  CsvRowDefinition(const CsvRowDefinition&) = default;
  ~CsvRowDefinition() override = default;

  // Called at the end of every row's Finish; nothing here.
  virtual void Finish(CsvRow& ioRow) const;
  // Appends copies of iOther's columns; null does nothing.
  virtual void AppendDefinition(const CsvRowDefinition* iOther);

  // Configures every column and counts keyed columns and extension types.
  void Configure();
  // A new row bound to this definition, holding one reference for the caller.
  CsvRow* NewRow();
  void AppendColumn(const FieldDescription& iColumn) { _columns.push_back(iColumn); }
  // The column at iPosition (1-based); iPosition must be valid.
  const FieldDescription& GetColumn(int iPosition) const { return _columns[static_cast<std::size_t>(iPosition - 1)]; }
  FieldDescription& GetColumn(int iPosition) { return _columns[static_cast<std::size_t>(iPosition - 1)]; }
  void TCLDump(KOSPlxTextStream& ioStream, unsigned char iFramed, unsigned char iLinePerColumn) const;
  int Columns() const { return static_cast<int>(_columns.size()); }
  bool IsEmpty() const { return _columns.empty(); }
  int GetKeyedColumns() const { return _keyedColumns; }
  int GetExtensionTypes() const { return _extensionTypes; }
  const KOSUnicodeString& GetCsvTag() const { return _tag; }
  void SetCsvTag(const KOSUnicodeString& iTag) { _tag = iTag; }
  const KOSPlxKeyString& GetCsvTagType() const { return _tagType; }
  void SetCsvTagType(const KOSPlxKeyString& iType) { _tagType = iType; }

 private:
  KOSPlxKeyString _tagType;
  KOSUnicodeString _tag;
  std::vector<FieldDescription> _columns;
  int _keyedColumns = 0;
  int _extensionTypes = 0;
};

}  // namespace KOSA5
