/*
 * Runs the brace-list and JSON parsers under the same two-thread load and compares their rows with
 * rows computed directly. ProduceAndConsume() registers the column definition, starts a thread
 * that feeds the answer in pieces, and reads rows on the calling thread until the accessor stops
 * returning S_OK. The producer is joined before the result is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "KOSA5AnswerText.h"
#include "KOSA5JsonParser.h"
#include "KOSA5ParserDrain.h"
#include "KOSA5ParserResultsAccessor.h"
#include "KOSA5RowFixtures.h"
#include "KOSA5TclParser.h"
#include "KOSPlxKind.h"

// One generated answer in both syntaxes, fed in 16 KiB pieces on a producer
// thread while the consumer reads through the accessor with wait: the same
// typed rows, each once and in order.
namespace {

constexpr int kRows = 5000;

struct Read {
  // Stays E_UNEXPECTED when the answer is empty, since the feeding loop then makes no call.
  HRESULT last = E_UNEXPECTED;
  std::vector<std::string> rows;
  bool typed = true;  // every n is an integer
};

Read ProduceAndConsume(KOSA5::Parser& ioParser, const std::string& iAnswer)
{
  // The definition is registered before the producer starts, so no piece is parsed without it.
  ioParser.GetContext().AddDefinition(MakeDefinition("result", {{"type", KOSPlxKind::String},
                                                                {"name", KOSPlxKind::String},
                                                                {"revision", KOSPlxKind::String},
                                                                {"n", KOSPlxKind::Int},
                                                                {"title", KOSPlxKind::String}})
                                          .get());
  Read out;
  std::thread producer([&] {
    constexpr std::size_t kPiece = 16384;
    for (std::size_t at = 0; at < iAnswer.size(); at += kPiece) {
      const std::size_t piece = std::min(kPiece, iAnswer.size() - at);
      // The last flag is true just for the piece that reaches the end: 40000 bytes go as 16384,
      // 16384 and 7232, flagged false, false, true. This thread writes out.last while the consumer
      // writes the other members, so they share no data member.
      out.last = ioParser.ScanChunk(iAnswer.data() + at, static_cast<std::int64_t>(piece), at + piece == iAnswer.size());
    }
  });
  KOSA5ParserResultsAccessor accessor(&ioParser);
  KOSPlxSR<KOSA5::CsvRow> row;
  while (accessor.GetNextRow(row, 1) == S_OK) {
    int n = 0;
    // The size test comes first and guards index 3, the place of n.
    if (row->GetValues().size() != 5 || row->GetValues()[3].TryGetInt(n) != S_OK) out.typed = false;
    out.rows.push_back(KOSA5Test::RowText(*row));
  }
  producer.join();
  return out;
}

}  // namespace

TEST(KOSA5AnswerThreads, BothSyntaxesGiveTheSameTypedRows)
{
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) {
    const KOSA5AnswerText::Row r = KOSA5AnswerText::MakeRow(i, true);
    expected.push_back(r.type + "," + r.name + "," + r.revision + "," + std::to_string(r.n) + "," + r.title);
  }

  KOSPlxSR<KOSA5TclParser> braces(new KOSA5TclParser);
  const Read fromBraces = ProduceAndConsume(*braces, KOSA5AnswerText::BraceList(kRows, true));
  EXPECT_EQ(fromBraces.last, S_OK);
  EXPECT_TRUE(fromBraces.typed);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of rows.
  EXPECT_TRUE(fromBraces.rows == expected);
  EXPECT_EQ(fromBraces.rows.size(), expected.size());

  KOSPlxSR<KOSA5JsonParser> json(new KOSA5JsonParser);
  const Read fromJson = ProduceAndConsume(*json, KOSA5AnswerText::Json(kRows, true));
  EXPECT_EQ(fromJson.last, S_OK);
  EXPECT_TRUE(fromJson.typed);
  EXPECT_TRUE(fromJson.rows == expected);
  EXPECT_EQ(fromJson.rows.size(), expected.size());
}
