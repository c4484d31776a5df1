#pragma once

#include <cstdint>
#include <unordered_map>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxList.h"
#include "KOSPlxShortTexts.h"
#include "KOSPlxVector.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxTextStream;

namespace KOSA5 {

class TclNode;
class FieldDescription;
class CsvRowDefinition;
class DefinitionLoader;

// The row definitions a parser knows, by tag, with the caller's loaders for
// unknown tags; and the conversion of one field's raw value to its column's
// typed variant. Between two fields it carries the element count announced
// by a size column. Used by one thread at a time (the parser's); no lock.
// Results: S_OK or a failure code; no conversion throws.
class KOSQVX_EXPORT CsvContext {
 public:
  CsvContext();
  ~CsvContext();
  CsvContext(const CsvContext&) = delete;
  CsvContext& operator=(const CsvContext&) = delete;

  // Appends iDefinition (a reference taken) and indexes it under its tag;
  // the first definition of a tag keeps the index. E_FAIL for null.
  HRESULT AddDefinition(CsvRowDefinition* iDefinition);
  HRESULT AddDefinitions(const KOSPlxList<CsvRowDefinition>& iDefinitions);
  // The definition of iTag, asking the loaders in order when it is not
  // known (the first answer is kept); null when none knows it.
  CsvRowDefinition* FindDefinition(const KOSUnicodeString& iTag);
  // Appends a loader (a reference taken); null is ignored.
  void AddDefinitionLoader(DefinitionLoader* iLoader);
  // "{tag} " and the framed definition, one line each, in order.
  void DumpDefinitions(KOSPlxTextStream& ioStream) const;
  const KOSPlxVector<CsvRowDefinition>& GetDefinitions() const { return _definitions; }
  // Drops every definition and loader.
  void Clear();

  // A field from the first node inside its braces.
  HRESULT ConvertNode(const FieldDescription& iColumn, const TclNode* iNode, KOSPlxAny& oValue);
  // The value of one node's text.
  HRESULT ConvertText(const FieldDescription& iColumn, const TclNode* iNode, KOSPlxAny& oValue);
  // A multi-value written as {value} {rank} pairs, sorted by rank.
  HRESULT ConvertRankedList(const FieldDescription& iColumn, const TclNode* iNode, KOSPlxAny& oValue);
  // A field from a variant (JSON records).
  HRESULT ConvertAny(const FieldDescription& iColumn, const KOSPlxAny& iInput, KOSPlxAny& oValue);
  HRESULT ConvertAnyValue(const FieldDescription& iColumn, const KOSPlxAny& iInput, KOSPlxAny& oValue);

  // Forgets a size announced by a size column.
  void ResetExpectedSize()
  {
    _expectedSize = 0;
    _expectingSize = false;
  }
  std::int32_t GetExpectedSize() const { return _expectedSize; }
  bool IsExpectingSize() const { return _expectingSize; }

 private:
  HRESULT _ConvertBytes(const FieldDescription& iColumn, const char* iText, int iLength, KOSPlxAny& oValue);
  HRESULT _ConvertString(const FieldDescription& iColumn, const char* iText, int iLength, KOSPlxAny& oValue);

  KOSPlxVector<DefinitionLoader> _loaders;
  KOSPlxVector<CsvRowDefinition> _definitions;
  std::unordered_map<KOSUnicodeString, CsvRowDefinition*> _byTag;
  KOSPlxShortTexts _texts;  // String fields that repeat
  std::int32_t _expectedSize = 0;
  bool _expectingSize = false;
};

}  // namespace KOSA5
