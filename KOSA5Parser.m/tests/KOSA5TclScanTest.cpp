/*
 * Tests TclScan, which turns brace-list text arriving in pieces into a tree of TclNode and calls
 * trap() as each list closes, innermost first. The value trap() returns decides whether the list
 * stays in the tree or is released. RecordingScan logs these calls, while StringReader and
 * MappedMemoryReader bring in text by two different roads. The tests compare trees, logs and line
 * counts across cuts, then check node storage, errors and reset, and finally memory use on large
 * inputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KOSA5TclScan.h"
#include "KOSPlxMemoryManager.h"
#include "KOSPlxTextStream.h"

namespace {

using KOSA5::TclNode;

// Reads a string through input(), so the scanner takes its per-byte road.
class StringReader : public KOSA5::Reader {
 public:
  explicit StringReader(std::string iText) : _text(std::move(iText)) {}
  int input() override
  {
    ++calls;
    // The cast keeps bytes from 0x80 up positive; as a signed char, \xFF would be -1 and look like
    // the end of input.
    return _pos < _text.size() ? static_cast<unsigned char>(_text[_pos++]) : -1;
  }
  // Includes the call that returns -1, so a test can tell how far the scanner read.
  int calls = 0;

 private:
  std::string _text;
  std::size_t _pos = 0;
};

// Records every trap call; keeps lists unless told otherwise.
class RecordingScan : public KOSA5::TclScan {
 public:
  bool trap(int iDepth, TclNode* iHead) override
  {
    // An entry is depth, text and a # for a hash list: {{a}} logs "1:a|0:|". flatten() covers the
    // head node alone, so {a {b} c {d}} logs "a " for its outer list.
    log += std::to_string(iDepth) + ":" + iHead->flatten().str() + (iHead->isHash() ? "#" : "") + "|";
    ++traps;
    return keep ? keep(iDepth, iHead) : true;
  }
  void trap_error(int iDepth, const char* iMessage) override
  {
    errorDepth = iDepth;
    error = iMessage;
  }
  std::function<bool(int, TclNode*)> keep;
  std::string log;
  int traps = 0;
  int errorDepth = 0;
  std::string error;
};

struct Outcome {
  HRESULT hr = S_OK;
  std::string log, dump, error;
  int line = 0;
  // Defaulted, so the comparison takes in each field, including one added later.
  bool operator==(const Outcome&) const = default;
};

std::string Dump(const TclNode* iNode)
{
  std::string out;
  // dump() writes a node and its child but not the siblings after it, so the chain is walked here.
  for (; iNode; iNode = iNode->next) iNode->dump(out);
  return out;
}

// Scans iText cut at the given offsets; odd pieces go through input().
Outcome ScanPieces(const std::string& iText, const std::vector<std::size_t>& iCuts)
{
  RecordingScan scan;
  Outcome out;
  std::size_t from = 0;
  // N cuts make N + 1 pieces. Only the last one carries the final flag, and its result is the one
  // kept.
  for (std::size_t i = 0; i <= iCuts.size(); ++i) {
    const std::size_t to = i < iCuts.size() ? iCuts[i] : iText.size();
    const bool last = i == iCuts.size();
    const std::string piece = iText.substr(from, to - from);
    if (i % 2 == 0) {
      KOSA5::MappedMemoryReader reader(piece.data(), static_cast<std::int64_t>(piece.size()));
      out.hr = scan.scan(reader, last);
    } else {
      StringReader reader(piece);
      out.hr = scan.scan(reader, last);
    }
    from = to;
  }
  out.log = scan.log;
  out.error = scan.error;
  out.line = scan.getLine();
  // Must be taken before scan goes out of scope, since the tree is freed with it.
  out.dump = Dump(scan.getTopNode());
  return out;
}

std::string Times(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

}  // namespace

// Every cut of each fixture, and one piece per byte, give the whole scan's
// traps, tree and line count.
TEST(KOSA5TclScan, AnyCutGivesTheSameResult)
{
  // Chosen so that cuts fall in awkward places: between a backslash and the character it escapes,
  // between # and its brace, around the end of a 38-byte segment, or inside a multi-byte
  // character.
  const std::vector<std::string> fixtures = {
      "{a {b} c {d}}",
      "{a\\{b {c\\}} \\\\ d\\\\}",
      "{x #{COLUMNS} {y} \\#{z} #\\{w}",
      "\n{a\n{b\n}\\\nc}\n{\r\n}",
      "{" + Times('a', 37) + "} {" + Times('b', 38) + "} {" + Times('c', 39) + " {" + Times('d', 77) + "}}",
      "{\x80\xC3\xA9 {\xFF\xFE} \xFF\\\xFF}",
      "{{{}}} {} #{}",
  };
  for (const std::string& text : fixtures) {
    const Outcome whole = ScanPieces(text, {});
    EXPECT_EQ(whole.hr, S_OK) << text;
    EXPECT_EQ(whole.error, "") << text;
    // Both ends are included: cut 0 gives an empty first piece, and a cut at the full size an
    // empty last one.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      EXPECT_EQ(ScanPieces(text, {cut}), whole) << text << " cut at " << cut;
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < text.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(ScanPieces(text, everyByte), whole) << text;
  }
}

TEST(KOSA5TclScan, TreeShapeTrapsAndFlags)
{
  struct Case {
    std::string text;
    std::string log;
    // A backslash is written back before a brace or another backslash, so those texts come out as
    // they went in, while an escaped newline comes out bare.
    std::string dump;
    // Counts newlines from 0 but leaves out one that follows a backslash, so the last case
    // contains two and expects 1.
    int line;
  };
  const Case cases[] = {
      {"{a}", "0:a|", "{a}", 0},
      {"{{a}}", "1:a|0:|", "{{a}}", 0},
      {"{a {b} c {d}}", "1:b|1:d|0:a |", "{a {b} c {d}}", 0},
      {"#{x}", "0:x#|", "#{x}", 0},
      {"{a\\{b {c}}", "1:c|0:a{b |", "{a\\{b {c}}", 0},
      {"{\\\\}", "0:\\|", "{\\\\}", 0},
      {"{a\\\n\nb}", "0:a\n\nb|", "{a\n\nb}", 1},
  };
  for (const Case& c : cases) {
    const Outcome out = ScanPieces(c.text, {});
    EXPECT_EQ(out.hr, S_OK) << c.text;
    EXPECT_EQ(out.log, c.log) << c.text;
    EXPECT_EQ(out.dump, c.dump) << c.text;
    EXPECT_EQ(out.line, c.line) << c.text;
  }

  RecordingScan scan;
  const std::string text = "{a {b} c {d}}";
  KOSA5::MappedMemoryReader reader(text.data(), static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(scan.scan(reader, true), S_OK);
  // The top node stands outside every list; its child is the first node of the outermost one.
  const TclNode* outer = scan.getTopNode()->child;
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->flatten().str(), "a ");
  EXPECT_EQ(outer->child->flatten().str(), "b");
  // A node holds a stretch of text and at most one sublist after it, so the list becomes "a " with
  // child "b", then " c " with child "d".
  ASSERT_NE(outer->next, nullptr);
  EXPECT_EQ(outer->next->flatten().str(), " c ");
  EXPECT_EQ(outer->next->child->flatten().str(), "d");
  EXPECT_EQ(outer->next->next, nullptr);
  std::string headDump;
  outer->dump(headDump);
  EXPECT_EQ(headDump, "a {b}");
  KOSPlxTextStream stream;
  ASSERT_EQ(stream.StartMemory(), S_OK);
  outer->next->dump(stream);
  EXPECT_EQ(stream.ToUTF8String().str(), " c {d}");
}

TEST(KOSA5TclScan, SegmentsOf38Bytes)
{
  struct Case {
    int length;
    bool flat;
    int segments;
  };
  // A segment holds 38 bytes, and a flat node needs one to spare: 37 is flat, 38 fills one segment
  // without being flat, 39 opens a second, and 77 is 2 * 38 + 1 and needs a third.
  for (const Case& c : {Case{37, true, 1}, Case{38, false, 1}, Case{39, false, 2}, Case{77, false, 3}}) {
    RecordingScan scan;
    // The final y differs from the filler, so a lost or misplaced last byte shows up in flatten().
    const std::string text = "{" + Times('x', c.length - 1) + "y}";
    StringReader reader(text);
    ASSERT_EQ(scan.scan(reader, true), S_OK);
    const TclNode* node = scan.getTopNode()->child;
    EXPECT_EQ(node->isFlat(), c.flat) << c.length;
    int segments = 0;
    for (const TclNode* seg = node; seg; seg = seg->more) ++segments;
    EXPECT_EQ(segments, c.segments) << c.length;
    EXPECT_EQ(node->flatten().str(), text.substr(1, static_cast<std::size_t>(c.length))) << c.length;
    EXPECT_EQ(node->textLength(), static_cast<std::size_t>(c.length));
    EXPECT_FALSE(node->isSpace());
  }
}

TEST(KOSA5TclScan, FlattenAsStringDecodesFlatAndLongNodesAlike)
{
  // "é" is two bytes: put it across the first segment's end as well.
  const std::string flat = "caf\xC3\xA9";
  // The 37 x's leave \xC3 as byte 38, the last of the first segment, and \xA9 as the first of the
  // second. Decoding each segment by itself would break the character.
  const std::string split = Times('x', 37) + "\xC3\xA9" + "z";
  for (const std::string& text : {flat, split}) {
    RecordingScan scan;
    const std::string input = "{" + text + "}";
    StringReader reader(input);
    ASSERT_EQ(scan.scan(reader, true), S_OK);
    const TclNode* node = scan.getTopNode()->child;
    EXPECT_EQ(node->isFlat(), text == flat);
    EXPECT_EQ(node->flattenAsString(), KOSUnicodeString(text));
    EXPECT_EQ(node->flattenAsString().ConvertToUTF8(), text);
  }
}

TEST(KOSA5TclScan, NestingLimitAndUnderflowFailUntilReset)
{
  {
    RecordingScan scan;
    // The deepest nesting allowed: 63 open lists give 63 traps, and one more brace overflows.
    const std::string ok = Times('{', 63) + Times('}', 63);
    StringReader reader(ok);
    EXPECT_EQ(scan.scan(reader, true), S_OK);
    EXPECT_EQ(scan.traps, 63);
    EXPECT_EQ(scan.error, "");
  }
  {
    RecordingScan scan;
    // The 64th opening brace fails the scan before any list has closed, hence no traps below.
    StringReader reader(Times('{', 64) + Times('}', 64));
    EXPECT_EQ(scan.scan(reader, true), E_FAIL);
    EXPECT_EQ(scan.error, "tcl stack overflow");
    EXPECT_EQ(scan.errorDepth, 64);
    EXPECT_EQ(scan.traps, 0);
    EXPECT_EQ(scan.getTopNode(), nullptr);
    // Frees every open level on Reset and destruction (checked by ASan).
    EXPECT_EQ(scan.Reset(), S_OK);
  }

  RecordingScan scan;
  StringReader bad("}{a}");
  EXPECT_EQ(scan.scan(bad, false), E_FAIL);
  EXPECT_EQ(scan.error, "tcl stack underflow");
  EXPECT_EQ(scan.errorDepth, -1);
  // The scan stops at the offending brace and leaves "{a}" unread.
  EXPECT_EQ(bad.calls, 1);
  EXPECT_EQ(scan.getTopNode(), nullptr);

  StringReader later("{b}");
  // The failure lasts: the next piece is refused without reading a byte, good as its text is,
  // until Reset() is called.
  EXPECT_EQ(scan.scan(later, true), E_FAIL);
  EXPECT_EQ(later.calls, 0);
  EXPECT_EQ(scan.getTopNode(), nullptr);

  EXPECT_EQ(scan.Reset(), S_OK);
  scan.log.clear();
  StringReader again("{c}\n");
  EXPECT_EQ(scan.scan(again, true), S_OK);
  EXPECT_EQ(scan.log, "0:c|");
  EXPECT_EQ(scan.getLine(), 1);
  ASSERT_NE(scan.getTopNode(), nullptr);
  EXPECT_EQ(Dump(scan.getTopNode()), "{c}\n");
}

TEST(KOSA5TclScan, UnclosedListFailsOnlyInTheFinalPiece)
{
  RecordingScan scan;
  StringReader open("{a");
  // A result of 1 means that lists are still open, S_OK that they are all closed; an open list
  // becomes an error only with the final flag.
  EXPECT_EQ(scan.scan(open, false), 1);
  StringReader close("}");
  EXPECT_EQ(scan.scan(close, false), S_OK);
  EXPECT_EQ(scan.log, "0:a|");

  StringReader unclosed("{{b}");
  EXPECT_EQ(scan.scan(unclosed, true), E_FAIL);
  EXPECT_EQ(scan.error, "tcl unclosed curly brace");
  // Two lists were opened and one closed, which leaves one level open.
  EXPECT_EQ(scan.errorDepth, 1);
}

namespace {

// An answer of rows of field lists, with a long text now and then.
std::string MakeAnswer(int iRows)
{
  std::string text = "{{jovq_response} {{{version} {1.0}}} {{body} {{{result} {\n";
  for (int i = 0; i < iRows; ++i) {
    // Each row closes at depth 5, inside the answer (0), the body part (1), the list of parts (2),
    // the result part (3) and its list of rows (4). Its fields close at depth 6.
    text += "{{" + std::to_string(i) + "} {name " + std::to_string(i) + "} {\\{x\\}}";
    if (i % 100 == 0) text += " {" + Times('t', 200) + "}";
    text += "}\n";
  }
  text += "}}}} {{footer} {{{elapsed_ms} {7}}}}}";
  return text;
}

}  // namespace

// Refused rows go back to the pool: the live node count stops growing after
// the first rows, whatever the answer's length.
TEST(KOSA5TclScan, RefusedRowsKeepMemoryFlat)
{
  const std::string answer = MakeAnswer(60000);  // about 2.5 MB
  RecordingScan scan;
  std::int64_t liveAtRow100 = -1;
  int rows = 0;
  scan.keep = [&](int iDepth, TclNode*) {
    // Only the rows reach depth 5 in this answer. Fields are kept until their row closes, and
    // refusing the row then releases them with it.
    if (iDepth != 5) return true;
    // The baseline is taken before row 100 is refused, so that row's own nodes are in it.
    if (++rows == 100) liveAtRow100 = KOSPlxMemoryManager::GetLiveBlockCount();
    return false;
  };
  const std::size_t piece = 4096;
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    const std::size_t n = std::min(piece, answer.size() - at);
    KOSA5::MappedMemoryReader reader(answer.data() + at, static_cast<std::int64_t>(n));
    // Both S_OK and 1 pass, as a piece may end with lists open; failing HRESULT values are
    // negative.
    ASSERT_GE(scan.scan(reader, at + n == answer.size()), 0);
  }
  EXPECT_EQ(rows, 60000);
  // One newline follows the opening of the row list, and each of the 60000 rows ends in another.
  EXPECT_EQ(scan.getLine(), 60001);
  // The footer and the closing lists add a handful of nodes at the end.
  EXPECT_LE(KOSPlxMemoryManager::GetLiveBlockCount(), liveAtRow100 + 16);
}

// A text of several MB and a list of very many siblings are built, dumped
// and freed without recursion (ASan's stack would not hold it).
TEST(KOSA5TclScan, LongTextsAndManySiblings)
{
  const std::int64_t before = KOSPlxMemoryManager::GetLiveBlockCount();
  {
    RecordingScan scan;
    const std::string text = "{" + Times('t', 6 << 20) + "}";
    KOSA5::MappedMemoryReader reader(text.data(), static_cast<std::int64_t>(text.size()));
    ASSERT_EQ(scan.scan(reader, true), S_OK);
    EXPECT_EQ(scan.getTopNode()->child->flatten().GetLength(), std::size_t{6} << 20);
    EXPECT_EQ(scan.getTopNode()->child->flattenAsString().GetLengthInChar(), 6 << 20);
  }
  {
    RecordingScan scan;
    std::string text = "{";
    for (int i = 0; i < 300000; ++i) text += "x{y}";
    text += "}";
    KOSA5::MappedMemoryReader reader(text.data(), static_cast<std::int64_t>(text.size()));
    ASSERT_EQ(scan.scan(reader, true), S_OK);
    EXPECT_EQ(Dump(scan.getTopNode()), text);
    EXPECT_EQ(scan.Reset(), S_OK);
  }
  {
    // The same, standing alone: a node's destructor frees its whole list.
    auto* node = new TclNode;
    // Remembering the last sibling makes each append a single step; walking the chain every time
    // would be quadratic over 300000 nodes.
    TclNode* tail = nullptr;
    for (int i = 0; i < 300000; ++i) {
      auto* sibling = new TclNode;
      sibling->addChar('s');
      sibling->child = new TclNode;
      if (tail) tail->next = sibling;
      else node->child = sibling;
      tail = sibling;
    }
    // At 38 bytes a segment this takes 2632 segments, so the destructor has a long chain of text
    // to free as well as the siblings.
    for (int i = 0; i < 100000; ++i) node->addChar('z');
    EXPECT_EQ(node->textLength(), 100000u);
    delete node;
  }
  // Checked once the three blocks have ended, so the destruction of both scans is covered along
  // with the explicit delete.
  EXPECT_EQ(KOSPlxMemoryManager::GetLiveBlockCount(), before);
}
