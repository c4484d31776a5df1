/*
 * Runs the parser on one thread and reads its results on another, first as chunks taken straight
 * from the parser, then row by row through KOSA5ParserResultsAccessor. Both tests scan the same
 * numbered rows, so a single counter on the reading side reveals a lost, repeated or misplaced
 * row. The producer's result is read only after the join.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "KOSA5CsvRow.h"
#include "KOSA5ParserResultsAccessor.h"
#include "KOSA5RowFixtures.h"
#include "KOSA5TclParser.h"
#include "KOSPlxKind.h"

// The producer scans 16 KiB pieces on its own thread while the consumer waits
// for chunks: every row arrives once, in order, typed.
namespace {

constexpr int kRows = 20000;

std::string Answer()
{
  std::string answer = "{{ZubExpandResponse} {#{COLUMNS} {n} {name}}";
  // Row 5 reads {{5} {row 5}}, so either field alone gives the row's place.
  for (int i = 0; i < kRows; ++i) answer += "\n{{" + std::to_string(i) + "} {row " + std::to_string(i) + "}}";
  return answer + "\n}";
}

// Feeds iAnswer in 16 KiB pieces; the last piece's result lands in oLast.
std::thread Produce(KOSA5TclParser& ioParser, const std::string& iAnswer, HRESULT& oLast)
{
  // Everything is captured by reference: parser, answer and result must outlive the thread, and
  // oLast may be read only after join().
  return std::thread([&ioParser, &iAnswer, &oLast] {
    constexpr std::size_t kPiece = 16384;
    for (std::size_t at = 0; at < iAnswer.size(); at += kPiece) {
      const std::size_t piece = std::min(kPiece, iAnswer.size() - at);
      oLast = ioParser.ScanChunk(iAnswer.data() + at, static_cast<std::int64_t>(piece), at + piece == iAnswer.size());
    }
  });
}

}  // namespace

TEST(KOSA5TclParserThreads, ProducerAndConsumerShareOnlyTheQueue)
{
  const std::string answer = Answer();
  KOSA5TclParser parser;
  HRESULT last = E_UNEXPECTED;
  std::thread producer = Produce(parser, answer, last);
  int expected = 0;
  bool ordered = true;
  // Each chunk belongs to the caller and null ends the loop; a chunk without rows simply skips the
  // inner loop.
  while (KOSA5::CsvRowChunk* chunk = parser.GetNextChunk()) {
    std::unique_ptr<KOSA5::CsvRowChunk> owned(chunk);
    for (int i = 0; i < chunk->count; ++i) {
      const auto& values = chunk->rows[i]->GetValues();
      KOSUnicodeString n, name;
      if (values.size() != 2 || values[0].TryGetString(n) != S_OK || values[1].TryGetString(name) != S_OK ||
          n.ConvertToUTF8() != std::to_string(expected) || name.ConvertToUTF8() != "row " + std::to_string(expected))
        ordered = false;
      // Counting goes on after a mismatch, because leaving before the join would destroy a running
      // std::thread and end the process.
      ++expected;
    }
  }
  producer.join();
  EXPECT_EQ(last, S_OK);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(expected, kRows);
}

TEST(KOSA5TclParserThreads, AccessorWaitsForEachRow)
{
  const std::string answer = Answer();
  KOSPlxSR<KOSA5TclParser> parser(new KOSA5TclParser);
  HRESULT last = E_UNEXPECTED;
  std::thread producer = Produce(*parser, answer, last);
  KOSA5ParserResultsAccessor accessor(parser.get());
  KOSPlxArray<KOSPlxAny> values;
  KOSUnicodeString tag;
  int expected = 0;
  bool ordered = true;
  while (accessor.GetNextRow(values, tag, 1) == S_OK) {
    KOSUnicodeString n;
    // Here n is at index 1, while in a chunk's rows it is at index 0.
    if (values.Size() != 2 || values[1].TryGetString(n) != S_OK || n.ConvertToUTF8() != std::to_string(expected))
      ordered = false;
    ++expected;
  }
  producer.join();
  EXPECT_EQ(last, S_OK);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(expected, kRows);
  // Asking again after the end gives 1 at once instead of waiting.
  EXPECT_EQ(accessor.GetNextRow(values, tag, 1), 1);
}
