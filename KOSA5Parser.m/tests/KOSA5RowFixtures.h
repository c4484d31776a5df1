/*
 * Builds a configured row definition from a tag and an ordered list of key and kind pairs, so a
 * test can set up its columns in one call.
 */
#pragma once

#include <initializer_list>
#include <string>

#include "KOSA5CsvRowDefinition.h"
#include "KOSA5FieldDescription.h"
#include "KOSPlxSR.h"

// A configured definition of keyed columns (key, kind).
inline KOSPlxSR<KOSA5::CsvRowDefinition> MakeDefinition(const char* iTag,
                                                        std::initializer_list<std::pair<const char*, int>> iColumns)
{
  KOSPlxSR<KOSA5::CsvRowDefinition> definition(new KOSA5::CsvRowDefinition);
  definition->SetCsvTag(KOSUnicodeString(iTag));
  for (const auto& [key, kind] : iColumns) {
    KOSA5::FieldDescription column;
    column.SetKey(KOSPlxKeyString(key));
    column.kind = static_cast<std::int16_t>(kind);
    definition->AppendColumn(column);
  }
  // Runs after the last column is appended, so Configure() sees the full column list.
  definition->Configure();
  return definition;
}
