/*
 * Tests the parser that turns a JSON server answer into rows. An answer is fed in pieces through
 * ScanChunk, with the last piece flagged. The records under a result's label become rows by the
 * definition of that name, and the rows wait in chunks that the consumer takes out until an empty
 * chunk marks the end. A failed answer gives that end chunk alone, plus the message of its first
 * failure. The tests compare what listeners, error info and drained chunks show across piece
 * counts, damaged texts, resets and the order of label and output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "KOSA5CsvRowDefinition.h"
#include "KOSA5JsonParser.h"
#include "KOSA5ParserDrain.h"
#include "KOSA5RowFixtures.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"
#include "KOSTestJsonNumbers.h"

namespace {

using KOSA5Test::Drain;
using KOSA5Test::Drained;
using KOSA5Test::Finished;

// The strings are pasted in unescaped, so they must not hold quotes or backslashes. Column c sits
// one level deeper than the rest, in selectdata.
std::string Record(const std::string& iName, const std::string& iC)
{
  return "{\"type\":\"A\",\"name\":\"" + iName + "\",\"revision\":\"1\",\"selectdata\":{\"c\":\"" + iC + "\"}}";
}

// iResults is the inside of the result array without its brackets; it may hold several results
// parted by commas, or be empty.
std::string Answer(const std::string& iResults, const std::string& iFooter = "{\"elapsed_ms\":12}")
{
  return "{\"jovq_response\":{\"body\":{\"result\":[" + iResults + "]},\"footer\":" + iFooter + "}}";
}

const std::string kOneRecord = Answer("{\"label\":\"T\",\"output\":[" + Record("P", "x") + "]}");

// Feeds iText in iPieces pieces of about equal size (1: whole).
HRESULT FeedInPieces(KOSA5JsonParser& ioParser, const std::string& iText, int iPieces)
{
  // The division rounds down and the last piece takes the rest: 20 characters in 3 pieces go as 6,
  // 6 and 8. A text shorter than iPieces gives size 0, so the pieces before the last are empty.
  const std::size_t size = iText.size() / static_cast<std::size_t>(iPieces);
  HRESULT hr = S_OK;
  for (int i = 0; i < iPieces; ++i) {
    const std::size_t at = size * static_cast<std::size_t>(i);
    const std::size_t n = i + 1 == iPieces ? iText.size() - at : size;
    // Overwritten on each turn, so the caller sees the result of the last piece, the one that ends
    // the answer.
    hr = ioParser.ScanChunk(iText.data() + at, static_cast<std::int64_t>(n), i + 1 == iPieces);
  }
  return hr;
}

void DefineT(KOSA5JsonParser& ioParser)
{
  // The column order here is the order of the values in a row, which gives A,P,1,x for kOneRecord.
  ioParser.GetContext().AddDefinition(MakeDefinition("T", {{"type", KOSPlxKind::String},
                                                           {"name", KOSPlxKind::String},
                                                           {"revision", KOSPlxKind::String},
                                                           {"c", KOSPlxKind::String}})
                                          .get());
}

}  // namespace

TEST(KOSA5JsonParser, AnswersWholeAndInPieces)
{
  const std::string second = "{\"label\":\"T\",\"output\":" + Record("Q", "y") + "}";
  const struct {
    const char* name;
    std::string answer;
    HRESULT last;
    // Row counts of the chunks in order; the closing 0 is the end chunk, which comes after a
    // failure too.
    std::vector<int> sizes;
    std::vector<std::string> rows;
    // Record numbers in messages count from 1: in the list P, 5, "s" the 5 is at index 2, and the
    // later failure of "s" does not replace it.
    std::string message;
    bool finished;  // whether ParsingFinished comes
    // The footer's time is not reported when the body is missing: that case has elapsed_ms 3 and
    // still expects 0. Where finished is false, this value is not compared.
    std::int64_t elapsed;
  } cases[] = {
      {"one record", kOneRecord, S_OK, {1, 0}, {"A,P,1,x"}, "", true, 12},
      {"output as one object, then two results", Answer("{\"label\":\"T\",\"output\":[" + Record("P", "x") + "]}," + second),
       S_OK, {1, 1, 0}, {"A,P,1,x", "A,Q,1,y"}, "", true, 12},
      {"results without output", Answer("{\"label\":\"T\"},{},7"), S_OK, {0}, {}, "", true, 12},
      {"no result at all", Answer(""), S_OK, {0}, {}, "", true, 12},
      {"footer without elapsed", Answer("", "{}"), S_OK, {0}, {}, "", true, 0},
      {"text after a NUL is not read", kOneRecord + std::string(1, '\0') + "garbage", S_OK, {1, 0}, {"A,P,1,x"}, "",
       true, 12},
      {"output as a string", Answer("{\"label\":\"T\",\"output\":\"x\"}"), E_FAIL, {0}, {},
       "Output of label T is neither a JsonArray nor a JsonObject", true, 12},
      {"output as a number", Answer("{\"label\":\"T\",\"output\":3}"), E_FAIL, {0}, {},
       "Output of label T is neither a JsonArray nor a JsonObject", true, 12},
      {"not JSON", "{\"jovq_response\":", E_FAIL, {0}, {}, "Invalid json", false, -1},
      {"empty answer", "", E_FAIL, {0}, {}, "Invalid json", false, -1},
      {"a JSON array", "[1]", E_FAIL, {0}, {}, "Invalid json", false, -1},
      {"no jovq_response", "{\"other\":{}}", E_FAIL, {0}, {}, "Cannot find 'jovq_response' object", false, -1},
      {"no body", "{\"jovq_response\":{\"footer\":{\"elapsed_ms\":3}}}", E_FAIL, {0}, {}, "Cannot find 'body' object",
       true, 0},
      {"no footer", "{\"jovq_response\":{\"body\":{\"result\":[]}}}", E_FAIL, {0}, {}, "Cannot find 'footer' object",
       true, 0},
      {"no result array", "{\"jovq_response\":{\"body\":{\"result\":{}},\"footer\":{}}}", E_FAIL, {0}, {},
       "Cannot find 'result' array", true, 0},
      {"no label", Answer("{\"output\":[]}"), E_FAIL, {0}, {}, "Cannot find 'label' value", true, 12},
      {"unknown label", Answer("{\"label\":\"U\",\"output\":[]}"), E_FAIL, {0}, {},
       "Cannot find CsvRow definition for label: U", true, 12},
      {"a record that is no object, the first failure kept",
       Answer("{\"label\":\"T\",\"output\":[" + Record("P", "x") + ",5,\"s\"]}"), E_FAIL, {0}, {},
       "Record at index 2 is not a valid JsonObject", true, 12},
      {"a record without selectdata",
       Answer("{\"label\":\"T\",\"output\":[{\"type\":\"A\",\"name\":\"P\",\"revision\":\"1\"}]}"), E_FAIL, {0}, {},
       "Unable to retrieve selectdata tag in Json received from server.", true, 12},
      {"a record without its name",
       Answer("{\"label\":\"T\",\"output\":[{\"type\":\"A\",\"revision\":\"1\",\"selectdata\":{\"c\":\"x\"}}]}"),
       E_FAIL, {0}, {}, "Missing key in parsed json: /name", true, 12},
      {"a selectdata without the column",
       Answer("{\"label\":\"T\",\"output\":[{\"type\":\"A\",\"name\":\"P\",\"revision\":\"1\",\"selectdata\":{}}]}"),
       E_FAIL, {0}, {}, "Missing key in parsed json: /c", true, 12},
  };
  for (const auto& c : cases) {
    for (int pieces : {1, 3, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces " + std::to_string(pieces));
      KOSA5JsonParser parser;
      DefineT(parser);
      KOSPlxSR<Finished> listener(new Finished);
      parser.AddParserListener(listener.get());
      EXPECT_EQ(FeedInPieces(parser, c.answer, pieces), c.last);
      EXPECT_EQ(listener->started, 1);
      EXPECT_EQ(listener->finished, c.finished ? 1 : 0);
      if (c.finished) {
        EXPECT_EQ(listener->elapsed, c.elapsed);
        if (c.last == S_OK) {
          EXPECT_EQ(listener->rows, static_cast<std::int64_t>(c.rows.size()));
        }
        // Each call of ScanChunk counts as one chunk here, unlike the chunks of rows drained
        // below.
        EXPECT_EQ(listener->chunks, pieces);
      }
      KOSA5::ErrorInfo info;
      // A parse that succeeds goes back to ParseNotStarted, so this status does not tell a success
      // from a parser never used.
      EXPECT_EQ(parser.GetErrorInfo(info), c.last == S_OK ? KOSA5::ParseNotStarted : KOSA5::ParseFailed);
      EXPECT_EQ(info.message.str(), c.message);
      // Aborting an ended parse changes nothing: the rows are still there.
      EXPECT_EQ(parser.Abort(), c.last == S_OK ? 1 : 0);
      EXPECT_EQ(parser.GetStatus(), info.status);
      // A failed answer delivers no rows, not even the good record P that came before the failure.
      const Drained d = Drain(parser);
      EXPECT_EQ(d.sizes, c.sizes);
      EXPECT_EQ(d.rows, c.rows);
      EXPECT_FALSE(parser.DataAreAvailable());
    }
  }
}

TEST(KOSA5JsonParser, EachResultFillsItsOwnChunksThenOneEnd)
{
  std::string records;
  for (int i = 0; i < 300; ++i) records += (i ? "," : "") + Record(std::to_string(i), "x");
  KOSA5JsonParser parser;
  DefineT(parser);
  EXPECT_EQ(FeedInPieces(parser, Answer("{\"label\":\"T\",\"output\":[" + records + "]},{\"label\":\"T\",\"output\":" +
                                            Record("last", "y") + "}"),
                         5),
            S_OK);
  const Drained d = Drain(parser);
  // 300 rows split as 256 and 44. The second result opens a chunk of its own instead of topping up
  // the 44, and a single 0 ends the whole answer, not each result.
  EXPECT_EQ(d.sizes, (std::vector<int>{256, 44, 1, 0}));
  ASSERT_EQ(d.rows.size(), 301u);
  EXPECT_EQ(d.rows[299], "A,299,1,x");
  EXPECT_EQ(d.rows[300], "A,last,1,y");
  KOSA5::ErrorInfo info;
  parser.GetErrorInfo(info);
  EXPECT_EQ(info.rowInResult, 301);
}

TEST(KOSA5JsonParser, FooterGlobalErrorAndPostError)
{
  KOSA5JsonParser parser;
  DefineT(parser);
  EXPECT_FALSE(parser.HasServerGlobalError());
  // A global error in the footer does not fail the parse: the answer succeeds and the text has to
  // be asked for. PostError replaces that text and leaves the status alone too, so a caller must
  // check both.
  EXPECT_EQ(FeedInPieces(parser, Answer("", "{\"global error\":\"x\"}"), 1), S_OK);
  EXPECT_TRUE(parser.HasServerGlobalError());
  EXPECT_EQ(parser.GetServerGlobalError().str(), "x");
  EXPECT_EQ(parser.GetStatus(), KOSA5::ParseNotStarted);
  parser.PostError(KOSUnicodeString("posted"));
  EXPECT_EQ(parser.GetServerGlobalError().str(), "posted");
  EXPECT_EQ(parser.GetStatus(), KOSA5::ParseNotStarted);
}

TEST(KOSA5JsonParser, AbortBeforeTheLastPieceFailsTheAnswer)
{
  KOSA5JsonParser parser;
  DefineT(parser);
  // Twenty characters end inside the answer. Abort marks the parse as failed and returns 0, the
  // rest is then refused, and the end chunk is still queued so that a consumer sees an end.
  EXPECT_EQ(parser.ScanChunk(kOneRecord.data(), 20, false), S_OK);
  EXPECT_EQ(parser.Abort(), 0);
  EXPECT_EQ(parser.GetStatus(), KOSA5::ParseFailed);
  EXPECT_EQ(parser.ScanChunk(kOneRecord.data() + 20, static_cast<std::int64_t>(kOneRecord.size() - 20), true), E_FAIL);
  KOSA5::ErrorInfo info;
  parser.GetErrorInfo(info);
  EXPECT_EQ(info.message.str(), "Parse abort requested");
  EXPECT_EQ(Drain(parser).sizes, (std::vector<int>{0}));
  EXPECT_FALSE(parser.DataAreAvailable());
}

TEST(KOSA5JsonParser, ResetContextForgetsTheLastAnswer)
{
  KOSA5JsonParser parser;
  DefineT(parser);
  EXPECT_EQ(FeedInPieces(parser, Answer("{\"label\":\"U\"}", "{\"elapsed_ms\":1,\"global error\":\"g\"}"), 1), E_FAIL);
  // A piece of the next answer that the reset drops.
  EXPECT_EQ(parser.ScanChunk("garbage", 7, false), S_OK);
  // If the piece were kept, it would stand before the next answer and make it invalid JSON. Row
  // definitions do survive: T is not defined again, yet its row comes out below.
  EXPECT_EQ(parser.ResetContext(), S_OK);
  KOSA5::ErrorInfo info;
  // Preset to show that GetErrorInfo leaves this field untouched when there is no failure to
  // report.
  info.firstFailedRow = 9;
  EXPECT_EQ(parser.GetErrorInfo(info), KOSA5::ParseNotStarted);
  EXPECT_EQ(info.message.str(), "");
  EXPECT_EQ(info.firstFailedRow, 9);
  EXPECT_FALSE(parser.HasServerGlobalError());
  KOSPlxSR<Finished> listener(new Finished);
  parser.AddParserListener(listener.get());
  EXPECT_EQ(FeedInPieces(parser, kOneRecord, 2), S_OK);
  EXPECT_EQ(Drain(parser).rows, (std::vector<std::string>{"A,P,1,x"}));
  EXPECT_EQ(listener->chunks, 2);
  EXPECT_EQ(listener->rows, 1);
}

TEST(KOSA5JsonParser, PieceHelpers)
{
  KOSA5JsonParser::Pieces pieces;
  // No pieces give null and not an empty string, so a caller has to check before reading.
  EXPECT_EQ(KOSA5JsonParser::ConcatenateChuncks(pieces), nullptr);
  // Null data is ignored even with a length, as is a length of 0; neither leaves an empty piece
  // behind.
  KOSA5JsonParser::AppendData(pieces, nullptr, 3);
  KOSA5JsonParser::AppendData(pieces, "ab", 0);
  EXPECT_TRUE(pieces.empty());
  // Copies 2 of the 3 characters and ends them with a NUL, so a piece can be read as a C string.
  KOSA5JsonParser::AppendData(pieces, "abc", 2);
  KOSA5JsonParser::AppendData(pieces, "cd", 2);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_STREQ(pieces[0].first.get(), "ab");
  EXPECT_STREQ(KOSA5JsonParser::ConcatenateChuncks(pieces).get(), "abcd");
  KOSA5JsonParser::FreeChunks(pieces);
  EXPECT_TRUE(pieces.empty());
  // Null counts as an empty start, and a length of 0 or less adds nothing.
  EXPECT_STREQ(KOSA5JsonParser::AddCharacters(nullptr, "xyz", 2).get(), "xy");
  EXPECT_STREQ(KOSA5JsonParser::AddCharacters("ab", "xyz", 0).get(), "ab");
  EXPECT_STREQ(KOSA5JsonParser::AddCharacters("ab", "xyz", -1).get(), "ab");
  EXPECT_STREQ(KOSA5JsonParser::AddCharacters("ab", "xyz", 3).get(), "abxyz");
}

// Cut and altered answers end cleanly: a success, or a failure with its
// message, and exactly one end chunk with nothing queued behind it.
TEST(KOSA5JsonParser, DamagedAnswersEndCleanly)
{
  // The first has one result with an array; the second has two results, an array and a single
  // object, and a global error, so the damage reaches those paths as well.
  const std::string fixtures[] = {
      kOneRecord,
      Answer("{\"label\":\"T\",\"output\":[" + Record("P", "x") + "," + Record("Q", "y") +
                 "]},{\"label\":\"T\",\"output\":" + Record("R", "z") + "}",
             "{\"elapsed_ms\":12,\"global error\":\"g\"}"),
  };
  std::vector<std::string> inputs;
  for (const std::string& text : fixtures) {
    // A text of 100 characters would give 100 cut copies, from empty to one character short, and
    // 900 altered ones, with one character replaced by each of nine.
    for (std::size_t cut = 0; cut < text.size(); ++cut) inputs.push_back(text.substr(0, cut));
    for (std::size_t at = 0; at < text.size(); ++at)
      for (char c : std::string("{}[]\":,x1")) {
        std::string mutated = text;
        mutated[at] = c;
        inputs.push_back(mutated);
      }
  }
  int pieces = 0;
  for (const std::string& input : inputs) {
    KOSA5JsonParser parser;
    DefineT(parser);
    const HRESULT hr = FeedInPieces(parser, input, pieces++ % 3 + 1);
    ASSERT_TRUE(hr == S_OK || hr == E_FAIL) << input;
    KOSA5::ErrorInfo info;
    parser.GetErrorInfo(info);
    EXPECT_EQ(info.status, hr == S_OK ? KOSA5::ParseNotStarted : KOSA5::ParseFailed) << input;
    // Damage may still leave a valid answer, such as a changed letter in a name, so success is
    // allowed; a failure has to explain itself.
    if (hr == E_FAIL) {
      EXPECT_NE(info.message.str(), "") << input;
    }
    const Drained d = Drain(parser);
    ASSERT_FALSE(d.sizes.empty()) << input;
    EXPECT_EQ(d.sizes.back(), 0) << input;
    // A second end chunk would reach the consumer as an empty next answer.
    EXPECT_EQ(std::count(d.sizes.begin(), d.sizes.end(), 0), 1) << input;
    EXPECT_FALSE(parser.DataAreAvailable()) << input;
  }
}

// Numbers whose values were computed apart (testing/fixtures) reach the rows
// bit for bit, whole and in pieces; one beyond the largest double fails the
// answer.
TEST(KOSA5JsonParser, NumberFixtureReachesTheRowsBitForBit)
{
  const std::vector<kostest::JsonNumber> numbers = kostest::LoadJsonNumbers(KOS_JSON_NUMBERS);
  // Keeps an empty or shortened fixture from passing with little or nothing compared.
  ASSERT_GT(numbers.size(), 1000u);
  const struct {
    const char* label;
    // The blank at the end matters: without it the prefix int would also match the int64 entries.
    const char* kind;
    int column;
  } labels[] = {{"I", "int ", KOSPlxKind::Int}, {"L", "int64 ", KOSPlxKind::Int64}, {"D", "double ", KOSPlxKind::Double}};
  std::string results;
  std::vector<std::string> expected;
  // Going label by label puts expected in the order in which the rows come out. The number's text
  // is pasted in unquoted, so the parser meets the fixture's own spelling.
  for (const auto& l : labels) {
    std::string records;
    for (const kostest::JsonNumber& n : numbers) {
      if (!n.expected.starts_with(l.kind)) continue;
      records += (records.empty() ? "" : ",") + std::string("{\"type\":\"A\",\"name\":\"n\",\"revision\":\"1\",") +
                 "\"selectdata\":{\"v\":" + n.text + "}}";
      expected.push_back(n.expected);
    }
    results += (results.empty() ? "" : ",") + std::string("{\"label\":\"") + l.label + "\",\"output\":[" + records + "]}";
  }
  for (int pieces : {1, 13}) {
    KOSA5JsonParser parser;
    for (const auto& l : labels)
      parser.GetContext().AddDefinition(MakeDefinition(l.label, {{"type", KOSPlxKind::String},
                                                                  {"name", KOSPlxKind::String},
                                                                  {"revision", KOSPlxKind::String},
                                                                  {"v", l.column}})
                                            .get());
    ASSERT_EQ(FeedInPieces(parser, Answer(results), pieces), S_OK);
    std::vector<std::string> read;
    while (KOSA5::CsvRowChunk* chunk = parser.GetNextChunkNoWait()) {
      // The caller owns a chunk it has taken out. Value 3 of a row is v, the fourth column, and
      // the end chunk has a count of 0 and adds nothing.
      std::unique_ptr<KOSA5::CsvRowChunk> owned(chunk);
      for (int i = 0; i < chunk->count; ++i) read.push_back(kostest::DescribeNumber(chunk->rows[i]->GetValues()[3]));
    }
    EXPECT_EQ(read, expected) << pieces << " pieces";
  }
  KOSA5JsonParser parser;
  DefineT(parser);
  // 1e309 lies beyond the largest double, about 1.8e308. It sits in the footer, after the output,
  // and still fails the whole answer.
  EXPECT_EQ(FeedInPieces(parser, Answer("{\"label\":\"T\",\"output\":[]}", "{\"elapsed_ms\":1e309}"), 2), E_FAIL);
  KOSA5::ErrorInfo info;
  parser.GetErrorInfo(info);
  EXPECT_EQ(info.message.str(), "Invalid json");
}

namespace {

// Everything a consumer and a listener can see of one answer.
std::string Outcome(const std::string& iAnswer, int iPieces)
{
  KOSA5JsonParser parser;
  DefineT(parser);
  // N orders its columns unlike the records and leaves out revision, so values have to be matched
  // by name and not by position.
  parser.GetContext().AddDefinition(
      MakeDefinition("N", {{"name", KOSPlxKind::String}, {"n", KOSPlxKind::Int}, {"type", KOSPlxKind::String}}).get());
  KOSPlxSR<Finished> listener(new Finished);
  parser.AddParserListener(listener.get());
  const HRESULT hr = FeedInPieces(parser, iAnswer, iPieces);
  KOSA5::ErrorInfo info;
  parser.GetErrorInfo(info);
  KOSPlxTextStream out;
  out.StartMemory();
  // The first line holds the result, status, message, row number, count of end events and the
  // listener's row count. The chunks follow, and the end chunk shows as chunk 0.
  out << static_cast<int>(hr) << " " << static_cast<int>(info.status) << " " << info.message << " "
      << info.rowInResult << " " << listener->finished << " " << static_cast<int>(listener->rows) << "\n";
  while (KOSA5::CsvRowChunk* chunk = parser.GetNextChunkNoWait()) {
    std::unique_ptr<KOSA5::CsvRowChunk> owned(chunk);
    out << "chunk " << chunk->count << "\n";
    for (int i = 0; i < chunk->count; ++i) chunk->rows[i]->DumpRow(out, 1, "| ");
  }
  return out.ToUTF8String().str();
}

}  // namespace

// Records become rows while the text is read when the label comes first, and
// in the walk of the parsed answer otherwise: both give the same rows, errors
// and chunks.
TEST(KOSA5JsonParser, TheLabelBeforeOrAfterTheOutputGivesTheSameAnswer)
{
  // The value of n is a quoted text that must become the integer 12; title belongs to no column of
  // N and is ignored.
  const std::string n = R"({"type":"A","name":"m","revision":"1","selectdata":{"n":"12","title":"t"}})";
  // Up to three results make one answer. Entries left as {} have a null label and are skipped in
  // the loop.
  const struct {
    const char* label;
    std::string output;
  } results[][3] = {
      {{"T", "[" + Record("P", "x") + "," + Record("Q", "y") + "]"}, {"T", Record("R", "z")}, {"N", "[" + n + "]"}},
      {{"T", "[" + Record("P", "x") + ",5,[{\"type\":1}]," + Record("Q", "y") + "]"}, {"T", "[]"}, {"T", "{}"}},
      {{"T", R"([{"type":"A","revision":"1","selectdata":{"c":"x"}}])"}, {"T", "[" + Record("Q", "y") + "]"}, {}},
      {{"T", R"([{"type":"A","name":"P","revision":"1","selectdata":[{"c":"x"}]}])"}, {}, {}},
      {{"T", R"([{"type":"A","name":"P","revision":"1","selectdata":{}}])"}, {}, {}},
      {{"T", R"([{"c":"top","type":"A","name":"P","revision":"1","extra":{"d":[1,{"e":[2]}]},)"
             R"("selectdata":{"type":"inner","c":"x","more":{"f":{"g":[3]}}}}])"},
       {"N", R"({"type":"B","name":"o","selectdata":{"n":7}})"}, {}},
      {{"N", R"([{"type":"A","name":"m","selectdata":{"n":"twelve"}}])"}, {"U", "[" + n + "]"}, {}},
      {{"T", R"([{"type":"A","type":"B","name":"P","revision":"1","selectdata":{"c":"x"}}])"}, {}, {}},
      {{"T", R"([{"type":"A","name":"P","revision":"1","selectdata":{"c":"x","c":"y"}}])"}, {}, {}},
      {{"T", "[" + Record("P", "x") + "]"}, {"T", "[" + Record("Q", "y") + ",}"}, {}},
  };
  for (const auto& answer : results) {
    std::string first, last;
    for (const auto& r : answer) {
      if (!r.label) continue;
      const std::string label = std::string("\"label\":\"") + r.label + "\"";
      first += (first.empty() ? "" : ",") + ("{" + label + ",\"output\":" + r.output + "}");
      last += (last.empty() ? "" : ",") + ("{\"output\":" + r.output + "," + label + "}");
    }
    SCOPED_TRACE(first);
    // The form with the label last is the reference here. Equality would also hold if both ways
    // went wrong alike, which is why the lines after the loop check exact values.
    const std::string expected = Outcome(Answer(last), 1);
    EXPECT_EQ(Outcome(Answer(first), 1), expected);
    EXPECT_EQ(Outcome(Answer(first), 5), expected);
  }
  // What the first answer gives, in full.
  const std::string whole = Outcome(Answer("{\"label\":\"T\",\"output\":[" + Record("P", "x") + "]},{\"label\":\"N\","
                                           "\"output\":" + n + "}"), 1);
  // Result 0, status 0, an empty message between two blanks, row number 2, one end event and 2
  // rows at the listener.
  EXPECT_EQ(whole.substr(0, whole.find('\n')), "0 0  2 1 2");
  EXPECT_NE(whole.find("-- val : 12"), std::string::npos) << whole;
  EXPECT_NE(whole.find("-- val : \"x\""), std::string::npos) << whole;
}

// Rows built as the text is read hold one reference each to their
// definition, and a record that fails holds none once the parse is over,
// also past a few hundred rows and when the parser goes first.
TEST(KOSA5JsonParser, RowsHoldTheirDefinitionAndNothingMore)
{
  KOSPlxSR<KOSA5::CsvRowDefinition> definition = MakeDefinition("T", {{"type", KOSPlxKind::String},
                                                                     {"name", KOSPlxKind::String},
                                                                     {"revision", KOSPlxKind::String},
                                                                     {"c", KOSPlxKind::String}});
  const std::uint32_t alone = definition->GetRefCount();
  // This record has no name and fails the answer, though 600 good ones follow it.
  std::string records = R"({"type":"A","revision":"1","selectdata":{"c":"x"}})";
  for (int i = 0; i < 600; ++i) records += "," + Record("P" + std::to_string(i), "x");
  std::vector<KOSPlxSR<KOSA5::CsvRow>> rows;
  {
    KOSA5JsonParser parser;
    parser.GetContext().AddDefinition(definition.get());
    const std::uint32_t held = definition->GetRefCount();
    EXPECT_EQ(FeedInPieces(parser, Answer("{\"label\":\"T\",\"output\":[" + records + "]}"), 3), E_FAIL);
    while (KOSA5::CsvRowChunk* chunk = parser.GetNextChunkNoWait()) {
      std::unique_ptr<KOSA5::CsvRowChunk> owned(chunk);
      for (int i = 0; i < chunk->count; ++i) rows.push_back(chunk->rows[i]);
    }
    EXPECT_TRUE(rows.empty()) << "the first record fails the answer";
    // Back to the count before the feed: what was built while reading has given its references
    // back.
    EXPECT_EQ(definition->GetRefCount(), held);
    ASSERT_EQ(parser.ResetContext(), S_OK);
    // The first "}," closes the failing record, since its inner brace is followed by another
    // brace; two characters further the next record starts. The same parser now succeeds with the
    // 600 good ones.
    EXPECT_EQ(FeedInPieces(parser, Answer("{\"label\":\"T\",\"output\":[" + records.substr(records.find("},") + 2) + "]}"), 4),
              S_OK);
    while (KOSA5::CsvRowChunk* chunk = parser.GetNextChunkNoWait()) {
      std::unique_ptr<KOSA5::CsvRowChunk> owned(chunk);
      for (int i = 0; i < chunk->count; ++i) rows.push_back(chunk->rows[i]);
    }
    ASSERT_EQ(rows.size(), 600u);
    EXPECT_EQ(definition->GetRefCount(), held + 600);
  }
  // The parser and its context are gone, and the rows keep the definition alive by themselves,
  // with one reference each.
  EXPECT_EQ(definition->GetRefCount(), alone + 600);
  rows.resize(100);
  EXPECT_EQ(definition->GetRefCount(), alone + 100);
  rows.clear();
  EXPECT_EQ(definition->GetRefCount(), alone);
}
