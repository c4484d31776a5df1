#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "KOSA5CsvRow.h"
#include "KOSA5RowFixtures.h"
#include "KOSA5TclParser.h"
#include "KOSPlxKind.h"

// The producer scans 16 KiB pieces on its own thread while the consumer waits
// for chunks: every row arrives once, in order, typed.
TEST(KOSA5TclParserThreads, ProducerAndConsumerShareOnlyTheQueue)
{
  constexpr int kRows = 20000;
  std::string answer = "{{ZubExpandResponse} {#{COLUMNS} {n} {name}}";
  for (int i = 0; i < kRows; ++i) answer += "\n{{" + std::to_string(i) + "} {row " + std::to_string(i) + "}}";
  answer += "\n}";

  KOSA5TclParser parser;
  HRESULT last = E_UNEXPECTED;
  std::thread producer([&] {
    constexpr std::size_t kPiece = 16384;
    for (std::size_t at = 0; at < answer.size(); at += kPiece) {
      const std::size_t piece = std::min(kPiece, answer.size() - at);
      last = parser.ScanChunk(answer.data() + at, static_cast<std::int64_t>(piece), at + piece == answer.size());
    }
  });
  int expected = 0;
  bool ordered = true;
  while (KOSA5::CsvRowChunk* chunk = parser.GetNextChunk()) {
    std::unique_ptr<KOSA5::CsvRowChunk> owned(chunk);
    for (int i = 0; i < chunk->count; ++i) {
      const auto& values = chunk->rows[i]->GetValues();
      KOSUnicodeString n, name;
      if (values.size() != 2 || values[0].TryGetString(n) != S_OK || values[1].TryGetString(name) != S_OK ||
          n.ConvertToUTF8() != std::to_string(expected) || name.ConvertToUTF8() != "row " + std::to_string(expected))
        ordered = false;
      ++expected;
    }
  }
  producer.join();
  EXPECT_EQ(last, S_OK);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(expected, kRows);
}
