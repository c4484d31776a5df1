/*
 * Tests the accessor that hides chunks and hands out a parser's rows one at a time, as values, as
 * a row object or as a key-value block. Each test scans an answer on its own thread and then reads
 * it back. S_OK means a row was given and 1 means there is none, while a failed parse or a bad row
 * gives an error code.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "KOSA5CsvRow.h"
#include "KOSA5ParserResultsAccessor.h"
#include "KOSA5TclParser.h"
#include "KOSPlxKind.h"
#include "KOSA5RowFixtures.h"
#include "KOSSysLog.h"

namespace {

// A brace-list answer of iRows rows of one integer column "n".
std::string Answer(int iRows, const char* iBadRow = nullptr)
{
  // Answer(2) gives "{{ZubExpandResponse} {#{COLUMNS} {n}} {{0}} {{1}}}": a head, the column
  // names, then one braced list per row.
  std::string text = "{{ZubExpandResponse} {#{COLUMNS} {n}}";
  for (int i = 0; i < iRows; ++i) text += " {{" + std::to_string(i) + "}}";
  if (iBadRow) text += iBadRow;
  return text + "}";
}

KOSPlxSR<KOSA5TclParser> Parsed(const std::string& iAnswer)
{
  KOSPlxSR<KOSA5TclParser> parser(new KOSA5TclParser);
  EXPECT_EQ(parser->ScanChunk(iAnswer.data(), static_cast<std::int64_t>(iAnswer.size()), true), S_OK);
  return parser;
}

std::string AbendLog()
{
  // If the log cannot be opened, the result is an empty string, so a first entry still counts as
  // added text.
  std::ifstream in(KOSSysAbendLogPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(KOSA5ParserResultsAccessor, EveryFormReadsEachRowThenEnds)
{
  // 300 rows need more than one chunk of 256, so the accessor has to cross a chunk border without
  // losing or repeating a row.
  KOSPlxSR<KOSA5TclParser> parser = Parsed(Answer(300));
  KOSA5ParserResultsAccessor values(parser.get());
  KOSPlxArray<KOSPlxAny> row;
  KOSUnicodeString tag;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(values.GetNextRow(row, tag, 1), S_OK) << i;
    KOSUnicodeString n;
    ASSERT_EQ(row.Size(), 1);
    // Indexes start at 1, so row[1] is the only value.
    ASSERT_EQ(row[1].TryGetString(n), S_OK);
    EXPECT_EQ(n.ConvertToUTF8(), std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(values.GetNextRow(row, tag, 1), 1);
  // Reading past the end also empties the caller's array, so no values of the last row linger.
  EXPECT_EQ(row.Size(), 0);

  // The pointer returned by Parsed dies at the end of this statement, so the accessor must hold
  // its own reference to the parser.
  KOSA5ParserResultsAccessor rows(Parsed(Answer(300)).get());
  KOSPlxSR<KOSA5::CsvRow> taken;
  int count = 0;
  while (rows.GetNextRow(taken, 1) == S_OK) ++count;
  EXPECT_EQ(count, 300);
  EXPECT_EQ(rows.GetNextRow(taken, 1), 1);

  KOSA5ParserResultsAccessor blocks(Parsed(Answer(2)).get());
  KOSPlxKeyValueBlock block;
  EXPECT_EQ(blocks.GetNextRowAsKVB(block, tag, 0), S_OK);
  EXPECT_NE(block.Find(KOSPlxKeyString("n")), nullptr);
  EXPECT_EQ(blocks.GetNextRowAsKVB(block, tag, 0), S_OK);
  EXPECT_EQ(blocks.GetNextRowAsKVB(block, tag, 0), 1);
}

TEST(KOSA5ParserResultsAccessor, NoRowYetFailedParseAndCopies)
{
  KOSPlxSR<KOSA5TclParser> waiting(new KOSA5TclParser);
  KOSA5ParserResultsAccessor early(waiting.get());
  KOSPlxSR<KOSA5::CsvRow> row;
  // The last argument 0 means do not wait; waiting would hang here, since this same thread does
  // the scan later.
  EXPECT_EQ(early.GetNextRow(row, 0), 1);  // nothing queued yet
  const std::string answer = Answer(3);
  EXPECT_EQ(waiting->ScanChunk(answer.data(), static_cast<std::int64_t>(answer.size()), true), S_OK);
  // The earlier 1 was not final: the same accessor picks up rows that were queued afterwards.
  EXPECT_EQ(early.GetNextRow(row, 0), S_OK);

  // A copy reads on from the queue, never from the original's chunk.
  KOSA5ParserResultsAccessor copy(early);
  EXPECT_EQ(copy.GetNextRow(row, 0), 1);  // the one chunk is the original's
  EXPECT_EQ(early.GetNextRow(row, 0), S_OK);
  EXPECT_EQ(early.GetNextRow(row, 0), S_OK);
  EXPECT_EQ(early.GetNextRow(row, 0), 1);

  KOSPlxSR<KOSA5TclParser> failed(new KOSA5TclParser);
  // Thirty characters end inside the word COLUMNS, before any row, so the scan returns 1 for an
  // unfinished answer.
  const std::string half = Answer(3).substr(0, 30);
  EXPECT_EQ(failed->ScanChunk(half.data(), static_cast<std::int64_t>(half.size()), false), 1);
  failed->PostError(KOSUnicodeString("stop"));
  KOSA5ParserResultsAccessor accessor(failed.get());
  // Even with waiting asked for, the posted error ends the wait and comes back as a failure, not
  // as the normal end 1.
  EXPECT_EQ(accessor.GetNextRow(row, 1), E_FAIL);
  EXPECT_TRUE(failed->DataAreAvailable());
}

TEST(KOSA5ParserResultsAccessor, RowWithAFailureIsLoggedOnce)
{
  KOSPlxSR<KOSA5TclParser> parser(new KOSA5TclParser);
  // Declares column n as an integer beforehand, so the text "notanumber" cannot be converted.
  parser->GetContext().AddDefinition(MakeDefinition("result", {{"n", KOSPlxKind::Int}}).get());
  const std::string answer =
      "{{jovq_response} {{{version} {1.0}}} {{body} {{{result} {{{notanumber}}}}}} {{footer} {{{elapsed_ms} {1}}}}}";
  // The bad value spoils its row, not the parse, so the scan itself still succeeds.
  EXPECT_EQ(parser->ScanChunk(answer.data(), static_cast<std::int64_t>(answer.size()), true), S_OK);
  // Taken after the scan, so the text added later comes from reading the row; cutting at this
  // length relies on the log only growing.
  const std::string before = AbendLog();
  KOSA5ParserResultsAccessor accessor(parser.get());
  KOSPlxArray<KOSPlxAny> values;
  KOSUnicodeString tag;
  EXPECT_EQ(accessor.GetNextRow(values, tag, 1), E_UNEXPECTED);
  // The tag is filled in even though the row is refused, so a caller can tell which kind of row
  // failed.
  EXPECT_EQ(tag.ConvertToUTF8(), "result");
  EXPECT_EQ(accessor.GetNextRow(values, tag, 1), 1);
  const std::string added = AbendLog().substr(before.size());
  const std::string head = "JOVQ Error Answer line Answer:  ";
  const std::size_t at = added.find(head);
  ASSERT_NE(at, std::string::npos) << added;
  // Searching again from one past the first hit proves there is no second entry.
  EXPECT_EQ(added.find(head, at + 1), std::string::npos) << added;
}

TEST(KOSA5ParserResultsAccessorDeathTest, UnboundOrRebound)
{
  KOSA5ParserResultsAccessor unbound;
  KOSPlxSR<KOSA5::CsvRow> row;
  // The statement runs in a child process that must die with this text in its error output; the
  // test itself goes on.
  EXPECT_DEATH(unbound.GetNextRow(row, 0), "_parser");
  KOSPlxSR<KOSA5TclParser> parser(new KOSA5TclParser);
  KOSA5ParserResultsAccessor bound(parser.get());
  EXPECT_DEATH(bound.Initialize(parser.get()), "!_parser && iParser");
}
