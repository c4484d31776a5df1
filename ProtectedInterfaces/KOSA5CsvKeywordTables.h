#pragma once

#include <unordered_map>

#include "KOSPlxKeyString.h"
#include "KOSQvxExport.h"

class KOSPlxEventSource;

namespace KOSA5 {

// The parser's process-wide keyword tables: type keywords to kind codes,
// option keys to the kind of their value, and the event source "kosa5".
// Built once under thread-safe static initialisation, read-only afterwards,
// so any thread may read it.
class KOSQVX_EXPORT CsvKeywordTables {
 public:
  static const CsvKeywordTables& Get();

  // Kind code of a type keyword, or -1. Exact (case-sensitive) lookup.
  int FindType(const KOSPlxKeyString& iKeyword) const;
  // Kind code of an option's value, or -1 for an unknown option.
  int FindOption(const KOSPlxKeyString& iKey) const;
  // The source "kosa5" with its events "error" 1, "transition" 2,
  // "processing" 3, "rejection" 4.
  KOSPlxEventSource* GetEventSource() const { return _source; }

  CsvKeywordTables(const CsvKeywordTables&) = delete;
  CsvKeywordTables& operator=(const CsvKeywordTables&) = delete;

 private:
  CsvKeywordTables();
  std::unordered_map<KOSPlxKeyString, int> _types;
  std::unordered_map<KOSPlxKeyString, int> _options;
  KOSPlxEventSource* _source = nullptr;
};

}  // namespace KOSA5
