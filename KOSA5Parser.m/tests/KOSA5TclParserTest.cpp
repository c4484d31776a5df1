/*
 * Feeds brace-list answers to KOSA5TclParser, whole or cut at random, then drains the queued
 * chunks and compares rows, chunk sizes, status, messages and listener counts. Definitions go in
 * through Define before the first piece, because a jovq "result" part without one fails the parse.
 * Scanning and draining run one after the other on the test's own thread. The last tests cover
 * reset, abort, refused input, damaged answers and the global reader hook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KOSA5CsvRow.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSA5ParserDrain.h"
#include "KOSA5Reader.h"
#include "KOSA5RowFixtures.h"
#include "KOSA5TclAnswers.h"
#include "KOSA5TclParser.h"
#include "KOSPlxKind.h"

namespace {

using KOSA5::CsvRowChunk;
using KOSA5Test::Drain;
using KOSA5Test::Drained;
using KOSA5Test::Finished;

// Feeds iText whole (iSeed 0) or in random pieces; the last call's result.
HRESULT Feed(KOSA5TclParser& ioParser, const std::string& iText, unsigned iSeed)
{
  if (iSeed == 0) return ioParser.ScanChunk(iText.data(), static_cast<std::int64_t>(iText.size()), true);
  // Seeding with iSeed makes each cutting repeatable.
  std::mt19937 random(iSeed);
  std::size_t at = 0;
  while (true) {
    // Pieces are 0 to 8 bytes long, so empty ones occur in the middle of an answer too.
    const std::size_t piece = std::min<std::size_t>(iText.size() - at, random() % 9);
    // Once the text is used up, the last flag is raised only about half the time; otherwise the
    // loop goes on with empty pieces, so some runs end in a final call without data.
    const bool last = at + piece == iText.size() && random() % 2 == 0;
    // Results of earlier pieces are dropped, so a failure has to show in the final call as well.
    const HRESULT hr = ioParser.ScanChunk(iText.data() + at, static_cast<std::int64_t>(piece), last);
    at += piece;
    if (last) return hr;
  }
}

void Define(KOSA5TclParser& ioParser, const char* iTag, std::initializer_list<std::pair<const char*, int>> iColumns)
{
  // The smart pointer from MakeDefinition dies at the end of this statement, so the parse depends
  // on what the context itself keeps.
  ioParser.GetContext().AddDefinition(MakeDefinition(iTag, iColumns).get());
}

std::string Replace(std::string iText, const std::string& iFrom, const std::string& iTo)
{
  // iFrom must occur in iText: find would otherwise give npos and replace would throw. Only the
  // first occurrence changes.
  iText.replace(iText.find(iFrom), iFrom.size(), iTo);
  return iText;
}

}  // namespace

TEST(KOSA5TclParser, JovqAnswersWholeAndInPieces)
{
  const std::string ok = KOSA5Test::JovqAnswer;
  const struct {
    const char* name;
    std::string answer;
    bool withResult;
    HRESULT last;
    // Row counts of the drained chunks in order; the 0 is the end chunk, which follows a failure
    // too.
    std::vector<int> sizes;
    // The footer case expects no rows although "a" was read before the bad footer: a chunk still
    // being filled is not delivered when the parse fails.
    std::vector<std::string> rows;
    // For a refused list the message gives the rules tried in the current state, then the list's
    // text and depth. In the footer case, "other" at depth 4 met the {elapsed_ms} rule and then
    // the error rule.
    std::string message;
  } cases[] = {
      {"one row", ok, true, S_OK, {1, 0}, {"a"}, ""},
      {"version 2.0", Replace(ok, "{1.0}", "{2.0}"), true, E_FAIL, {0}, {}, "incorrect protocol version"},
      {"no result definition", ok, false, E_FAIL, {0}, {}, "cannot locate prototype"},
      {"footer without elapsed", Replace(ok, "{elapsed_ms}", "{other}"), true, E_FAIL, {0}, {},
       "cannot change state expecting: {elapsed_ms}:4->drop() | <error>:0-255->glob() on node other: 4"},
      {"empty answer", "", true, E_FAIL, {0}, {}, ""},
  };
  for (const auto& c : cases) {
    for (unsigned seed : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      KOSA5TclParser parser;
      KOSPlxSR<Finished> listener(new Finished);
      parser.AddParserListener(listener.get());
      if (c.withResult) Define(parser, "result", {{"a", KOSPlxKind::String}});
      EXPECT_EQ(Feed(parser, c.answer, seed), c.last);
      const Drained d = Drain(parser);
      EXPECT_EQ(d.sizes, c.sizes);
      EXPECT_EQ(d.rows, c.rows);
      KOSA5::ErrorInfo info;
      EXPECT_EQ(parser.GetErrorInfo(info), c.last == S_OK ? KOSA5::ParseFinished : KOSA5::ParseFailed);
      EXPECT_EQ(info.message.str(), c.message);
      // Listeners hear one start and one finish on failures as well, even for the empty answer.
      EXPECT_EQ(listener->started, 1);
      EXPECT_EQ(listener->finished, 1);
      if (c.last == S_OK) {
        EXPECT_EQ(listener->elapsed, 7);
        EXPECT_EQ(listener->rows, 1);
      }
      // Nothing more is scanned after the last piece.
      EXPECT_EQ(parser.ScanChunk("{", 1, true), E_FAIL);
      // After the end, Abort() gives 1 if the parse succeeded and 0 if it had failed.
      EXPECT_EQ(parser.Abort(), c.last == S_OK ? 1 : 0);
    }
  }
}

TEST(KOSA5TclParser, GlobalErrorKeepsTheFirstAndFiltersKnownTexts)
{
  const struct {
    const char* text;
    // Whether HasServerGlobalError() is true; the text itself is kept either way.
    bool reported;
  } cases[] = {
      {"boom", true},
      {"x System Error: #1500178 y", false},
      {"Error: #4000036", false},
      {"Error: #5000001!", false},
      {"Error: #1900068: expand business object failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KOSA5TclParser parser;
    Define(parser, "result", {{"a", KOSPlxKind::String}});
    // The error part comes before the footer's "global error" pair, so "later" must not replace
    // its text.
    const std::string answer = std::string("{{jovq_response} {{{version} {1.0}}} {{body} {{{result} {{{a}}}}} {{{error} {") +
                               c.text + "}}}} {{footer} {{{elapsed_ms} {7}} {{global error} {later}}}}}";
    // An error sent by the server does not fail the parse, and row "a" still arrives.
    EXPECT_EQ(Feed(parser, answer, 0), S_OK);
    EXPECT_EQ(parser.GetServerGlobalError().str(), c.text);
    // Known texts are recognised inside longer ones: "x System Error: #1500178 y" is filtered
    // despite the x and y around it.
    EXPECT_EQ(parser.HasServerGlobalError(), c.reported);
    EXPECT_EQ(Drain(parser).rows, (std::vector<std::string>{"a"}));
  }
}

TEST(KOSA5TclParser, ErrorPartTypesOnlyItsOwnRows)
{
  KOSA5TclParser parser;
  Define(parser, "result", {{"a", KOSPlxKind::String}});
  // With this definition the error part yields a row of its own, "12" as Int. The result part that
  // follows must return to the String column, since "r1" is no integer.
  Define(parser, "error", {{"code", KOSPlxKind::Int}});
  const std::string answer =
      "{{jovq_response} {{{version} {1.0}}} {{body} {{{error} {12}} {{result} {{{r1}}}}}} "
      "{{footer} {{{elapsed_ms} {1}}}}}";
  EXPECT_EQ(Feed(parser, answer, 0), S_OK);
  const Drained d = Drain(parser);
  ASSERT_EQ(d.rows, (std::vector<std::string>{"12", "r1"}));
}

TEST(KOSA5TclParser, ZubAndOx4LayoutsInPieces)
{
  for (unsigned seed : {0u, 5u, 6u, 7u}) {
    SCOPED_TRACE(seed);
    // No Define for either layout: the columns item here and the PROTOTYPE part below bring their
    // own columns.
    KOSA5TclParser zub;
    EXPECT_EQ(Feed(zub, KOSA5Test::ZubAnswer, seed), S_OK);
    const Drained z = Drain(zub);
    EXPECT_EQ(z.sizes, (std::vector<int>{2, 0}));
    EXPECT_EQ(z.rows, (std::vector<std::string>{"alpha,1", "beta,2"}));

    KOSA5TclParser ox4;
    EXPECT_EQ(Feed(ox4, KOSA5Test::Ox4Answer, seed), S_OK);
    const Drained o = Drain(ox4);
    EXPECT_EQ(o.sizes, (std::vector<int>{2, 0}));
    EXPECT_EQ(o.rows, (std::vector<std::string>{"alpha,1", "beta,2"}));
  }
}

TEST(KOSA5TclParser, FullChunksAreQueuedWhenTheNextRowArrives)
{
  std::string answer = "{{ZubExpandResponse} {#{COLUMNS} {n}}";
  for (int i = 0; i < 257; ++i) answer += " {{" + std::to_string(i) + "}}";
  answer += "}";
  KOSA5TclParser parser;
  EXPECT_EQ(Feed(parser, answer, 0), S_OK);
  // A chunk holds 256 rows. Row 257 finds it full, which queues it, and starts a second chunk that
  // goes out with one row before the end chunk.
  EXPECT_EQ(Drain(parser).sizes, (std::vector<int>{256, 1, 0}));
}

TEST(KOSA5TclParser, ResetContextStartsAfresh)
{
  KOSA5TclParser parser;
  Define(parser, "result", {{"n", KOSPlxKind::Int}});
  // The column is Int, so row "x" cannot be converted while row "2" can. The parse still returns
  // S_OK, and firstFailedRow alone tells of the bad row, counted from 1, with -1 for none.
  const std::string bad = Replace(KOSA5Test::JovqAnswer, "{{{a}}}", "{{{x}} {{2}}}");
  EXPECT_EQ(Feed(parser, bad, 0), S_OK);
  KOSA5::ErrorInfo info;
  parser.GetErrorInfo(info);
  EXPECT_EQ(info.firstFailedRow, 1);
  // Clears the error info and the chunks not yet drained but keeps the definitions: the next feed
  // finds "result" without a new Define, and Drain gives just "3".
  EXPECT_EQ(parser.ResetContext(), S_OK);
  parser.GetErrorInfo(info);
  EXPECT_EQ(info.firstFailedRow, -1);
  EXPECT_EQ(info.status, KOSA5::ParseNotStarted);
  EXPECT_EQ(Feed(parser, Replace(KOSA5Test::JovqAnswer, "{{{a}}}", "{{{3}}}"), 0), S_OK);
  EXPECT_EQ(Drain(parser).rows, (std::vector<std::string>{"3"}));
}

TEST(KOSA5TclParser, AbortFailsAParseInProgress)
{
  KOSA5TclParser parser;
  Define(parser, "result", {{"a", KOSPlxKind::String}});
  const std::string ok = KOSA5Test::JovqAnswer;
  // Forty bytes end just after "{{b", inside the name of the body part, so lists are still open
  // and the call returns 1.
  EXPECT_EQ(parser.ScanChunk(ok.data(), 40, false), 1);
  EXPECT_EQ(parser.Abort(), 0);
  EXPECT_EQ(parser.GetStatus(), KOSA5::ParseFailed);
  // The rest of the text is well formed, yet it is refused because the abort has already failed
  // the parse.
  EXPECT_EQ(parser.ScanChunk(ok.data() + 40, static_cast<std::int64_t>(ok.size() - 40), true), E_FAIL);
  KOSA5::ErrorInfo info;
  parser.GetErrorInfo(info);
  EXPECT_EQ(info.message.str(), "parse abort requested");
  // The end chunk comes after an abort too, so a consumer waiting for chunks can stop.
  EXPECT_EQ(Drain(parser).sizes, (std::vector<int>{0}));
}

TEST(KOSA5TclParser, NullDataWithALengthIsRefusedAndChangesNothing)
{
  KOSA5TclParser parser;
  KOSPlxSR<Finished> listener(new Finished);
  parser.AddParserListener(listener.get());
  Define(parser, "result", {{"a", KOSPlxKind::String}});
  // Refused before the parse starts, with or without the last flag: the status and the listener's
  // start count stay as they were.
  EXPECT_EQ(parser.ScanChunk(nullptr, 5, false), E_INVALIDARG);
  EXPECT_EQ(parser.ScanChunk(nullptr, 5, true), E_INVALIDARG);
  EXPECT_EQ(parser.GetStatus(), KOSA5::ParseNotStarted);
  EXPECT_EQ(listener->started, 0);
  const std::string ok = KOSA5Test::JovqAnswer;
  EXPECT_EQ(parser.ScanChunk(ok.data(), 40, false), 1);
  EXPECT_EQ(parser.ScanChunk(nullptr, 1, false), E_INVALIDARG);
  // The outermost list closes here, so the result is S_OK even without the last flag; the parse is
  // finished by the empty piece below.
  EXPECT_EQ(parser.ScanChunk(ok.data() + 40, static_cast<std::int64_t>(ok.size() - 40), false), S_OK);
  EXPECT_EQ(parser.ScanChunk(nullptr, 0, true), S_OK) << "an empty last piece may be null";
  EXPECT_EQ(Drain(parser).rows, (std::vector<std::string>{"a"}));
  EXPECT_EQ(listener->rows, 1);
  // The three are the first 40 bytes, the rest of the text and the empty last piece.
  EXPECT_EQ(listener->chunks, 3) << "refused pieces are not counted";
}

// Cut and altered answers end cleanly: a success, or a failure that names its
// cause (text without any list gives none), and the consumer meets exactly
// one end chunk.
TEST(KOSA5TclParser, DamagedAnswersEndCleanly)
{
  const char* const fixtures[] = {KOSA5Test::JovqAnswer, KOSA5Test::JovqFullAnswer, KOSA5Test::ZubAnswer,
                                  KOSA5Test::Ox4Answer};
  std::vector<std::string> inputs;
  for (const char* fixture : fixtures) {
    const std::string text = fixture;
    // Each position gives seven inputs: the text cut off before it, and six copies with that byte
    // replaced by a brace, backslash, hash, space or plain letter. Cut 0 adds the empty answer.
    for (std::size_t cut = 0; cut < text.size(); ++cut) inputs.push_back(text.substr(0, cut));
    for (std::size_t at = 0; at < text.size(); ++at)
      for (char c : std::string("{}\\# x")) {
        std::string mutated = text;
        mutated[at] = c;
        inputs.push_back(mutated);
      }
  }
  unsigned seed = 0;
  for (const std::string& input : inputs) {
    KOSA5TclParser parser;
    // The names used in the jovq answers, including the label "other", are defined here, so a
    // missing definition does not hide damage further on.
    Define(parser, "result", {{"a", KOSPlxKind::String}, {"b", KOSPlxKind::Int}});
    Define(parser, "error", {{"code", KOSPlxKind::String}});
    Define(parser, "other", {{"o", KOSPlxKind::String}});
    // The seed cycles through 0, 1 and 2, so inputs take turns at being fed whole and in two
    // random cuttings.
    const HRESULT hr = Feed(parser, input, seed++ % 3);
    ASSERT_TRUE(hr == S_OK || hr == E_FAIL) << input;
    KOSA5::ErrorInfo info;
    parser.GetErrorInfo(info);
    if (hr == E_FAIL && input.find_first_of("{}") != std::string::npos) EXPECT_NE(info.message.str(), "") << input;
    const Drained d = Drain(parser);
    ASSERT_FALSE(d.sizes.empty()) << input;
    EXPECT_EQ(d.sizes.back(), 0) << input;
    EXPECT_EQ(std::count(d.sizes.begin(), d.sizes.end(), 0), 1) << input;
  }
}

namespace {

// ReplaceReader is a plain function and cannot capture anything, so its text comes from here and
// must be set before the hook is installed.
const char* g_hookText = nullptr;

// Scans g_hookText instead of the piece.
KOSA5::Reader* ReplaceReader(KOSA5::Reader*)
{
  return new KOSA5::MappedMemoryReader(g_hookText, static_cast<std::int64_t>(std::strlen(g_hookText)));
}

}  // namespace

TEST(KOSA5TclParser, ReaderHookReplacesEachPiece)
{
  g_hookText = KOSA5Test::ZubAnswer;
  __KOSA5HookTCLReader.store(&ReplaceReader);
  KOSA5TclParser parser;
  // Scanned as it stands, this piece would fail at its unmatched closing brace, so S_OK shows that
  // the hook's text took its place.
  const HRESULT hr = parser.ScanChunk("garbage}", 8, true);
  // The hook is global: cleared right after the scan, it cannot replace the input of later tests.
  __KOSA5HookTCLReader.store(nullptr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Drain(parser).rows, (std::vector<std::string>{"alpha,1", "beta,2"}));
}
