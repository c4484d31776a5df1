#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KOSA5CsvRow.h"
#include "KOSA5Parser.h"
#include "KOSPlxAny.h"

namespace KOSA5Test {

// Counts the parsing events and keeps the finished event's arguments.
struct Finished : KOSA5ParserListener {
  void ParsingStarted() override { ++started; }
  void ParsingFinished(std::int64_t iElapsed, std::int64_t iRows, std::int32_t iChunks) override
  {
    ++finished;
    elapsed = iElapsed;
    rows = iRows;
    chunks = iChunks;
  }
  void ChunkStarted() override {}
  void ChunkFinished() override {}
  int started = 0, finished = 0;
  std::int64_t elapsed = -1, rows = -1;
  std::int32_t chunks = -1;
};

// A row's values in column order, joined by ","; texts as they are, numbers
// in decimal, anything else as "?".
inline std::string RowText(const KOSA5::CsvRow& iRow)
{
  std::string text;
  for (const KOSPlxAny& value : iRow.GetValues()) {
    KOSUnicodeString s;
    int n = 0;
    if (!text.empty()) text += ",";
    if (value.TryGetString(s) == S_OK) text += s.ConvertToUTF8();
    else if (value.TryGetInt(n) == S_OK) text += std::to_string(n);
    else text += "?";
  }
  return text;
}

struct Drained {
  std::vector<int> sizes;
  std::vector<std::string> rows;
};

// Takes chunks without waiting until the end chunk or an empty queue.
inline Drained Drain(KOSA5::Parser& ioParser)
{
  Drained out;
  while (KOSA5::CsvRowChunk* chunk = ioParser.GetNextChunkNoWait()) {
    std::unique_ptr<KOSA5::CsvRowChunk> owned(chunk);
    out.sizes.push_back(chunk->count);
    for (int i = 0; i < chunk->count; ++i) out.rows.push_back(RowText(*chunk->rows[i]));
  }
  return out;
}

}  // namespace KOSA5Test
