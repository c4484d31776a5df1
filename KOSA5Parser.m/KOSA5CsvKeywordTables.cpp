/*
 * Maps the type keywords and option keys of column definitions to value kinds, and registers the
 * event source "kosa5" with its four events. All of this happens once, at the first Get(); the
 * lookups then just read the tables.
 */
#include "KOSA5CsvKeywordTables.h"

#include "KOSPlxEventController.h"
#include "KOSPlxKind.h"

namespace KOSA5 {

const CsvKeywordTables& CsvKeywordTables::Get()
{
  // C++ initializes a function static once even when several threads arrive together, so the
  // events are not registered twice.
  static const CsvKeywordTables tables;
  return tables;
}

CsvKeywordTables::CsvKeywordTables()
{
  // Several keywords may share a kind: "int" and "integer" both give Int. "extension_set" gives
  // Map, which CsvRow::NextField() handles apart from the other kinds.
  const std::pair<const char*, int> types[] = {
      {"string", KOSPlxKind::String}, {"int", KOSPlxKind::Int},         {"int64", KOSPlxKind::Int64},
      {"integer", KOSPlxKind::Int},   {"double", KOSPlxKind::Double},   {"boolean", KOSPlxKind::Boolean},
      {"binary", KOSPlxKind::Binary}, {"void", KOSPlxKind::Void},       {"time", KOSPlxKind::Time},
      {"uuid", KOSPlxKind::Uuid},     {"identifier", KOSPlxKind::Identifier}, {"extension_set", KOSPlxKind::Map},
  };
  for (const auto& [keyword, kind] : types) _types.emplace(KOSPlxKeyString(keyword), kind);
  const std::pair<const char*, int> options[] = {
      {"key", KOSPlxKind::Identifier},
      {"multivaluated", KOSPlxKind::Identifier},
      {"select", KOSPlxKind::Boolean},
      {"sizeofnextcolumn", KOSPlxKind::Boolean},
      {"flatten", KOSPlxKind::Int},
      {"set::mask", KOSPlxKind::Int},
      {"multivaluated::mask", KOSPlxKind::Int},
      {"type", KOSPlxKind::Identifier},
      {"factory_name", KOSPlxKind::Identifier},
      {"mv_def_value", KOSPlxKind::Identifier},
      {"accept_empty", KOSPlxKind::Boolean},
  };
  for (const auto& [key, kind] : options) _options.emplace(KOSPlxKeyString(key), kind);
  _source = KOSPlxEventController::get().AddSource("kosa5");
  _source->AddEvent("error", 1);
  _source->AddEvent("transition", 2);
  _source->AddEvent("processing", 3);
  _source->AddEvent("rejection", 4);
}

int CsvKeywordTables::FindType(const KOSPlxKeyString& iKeyword) const
{
  auto found = _types.find(iKeyword);
  // -1 means an unknown keyword; CsvContext::ConvertText() refuses a negative kind too.
  return found == _types.end() ? -1 : found->second;
}

int CsvKeywordTables::FindOption(const KOSPlxKeyString& iKey) const
{
  auto found = _options.find(iKey);
  return found == _options.end() ? -1 : found->second;
}

}  // namespace KOSA5
