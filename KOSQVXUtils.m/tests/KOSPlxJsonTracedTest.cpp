// What each failing load, insert and cast returns, traces and reports, each
// case in a section of a child process with the XML trace on standard error.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// "== <op>" lines cut a stream into sections by op.
std::map<std::string, std::string> Sections(const std::string& iText)
{
  // A section gets an entry only once it has a line, so an operation that wrote nothing is absent
  // from the map. Lines before the first marker go under the empty key, and a repeated op adds to
  // its earlier section.
  std::map<std::string, std::string> sections;
  std::string current;
  for (std::size_t at = 0, end; at < iText.size(); at = end + 1) {
    end = iText.find('\n', at);
    // The last line may lack its newline; it is still taken, and gets one when stored.
    if (end == std::string::npos) end = iText.size();
    const std::string line = iText.substr(at, end - at);
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind("== ", 0) == 0) current = line.substr(3);
    else sections[current] += line + "\n";
  }
  return sections;
}

// The search resumes one character after each match, so overlapping occurrences would count too.
int Count(const std::string& iText, const std::string& iPart)
{
  int n = 0;
  for (std::size_t at = iText.find(iPart); at != std::string::npos; at = iText.find(iPart, at + 1)) ++n;
  return n;
}

// One row of the table: what to run, and what it must print and trace.
struct Expect {
  // Passed to the probe unchanged and used again as the section's key, so each row needs its own
  // op.
  std::string op;
  std::string result;   // the probe's result line
  std::string tag;      // "" when no node is expected
  std::string type;
  std::string text;     // the node's text
};

// The two streams by op: results and assertion reports in out, trace nodes in err.
struct ProbeRun {
  std::map<std::string, std::string> out, err;
};

// Runs all cases in one child process, in table order. The "trace" argument and the NUX_XML_TRACE
// value go together: without both set, the run counts as one outside a session.
ProbeRun RunCases(const std::vector<Expect>& iCases, bool iTrace)
{
  std::vector<std::string> args;
  if (iTrace) args.push_back("trace");
  for (const Expect& c : iCases) args.push_back(c.op);
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_json_probe"), args,
                                   {{"NUX_XML_TRACE", iTrace ? std::optional<std::string>("stderr") : std::nullopt},
                                    {"KOS_DEVELOPMENT_STAGE", "1"}});
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return {Sections(r.out), Sections(r.err)};
}

TEST(KOSPlxJsonTraced, LoadsInsertsAndCasts)
{
  kostest::TempDir tmp;
  // Readable and valid JSON but no object, so loading it fails at the content and not at the file.
  kostest::WriteFile(tmp.File("a.json"), "[1]");
  const std::string missing = tmp.File("none.json");
  // What a failed object load prints: E_FAIL, and null in place of {"held":1}, so the old content
  // is gone. The null pointer row differs: it is refused before the object is touched.
  const std::string err = "hr=80004005 valid=0 text=null\n";
  // Rows from constructors show hr=00000000 even when refused, with valid=0 as the sign. The
  // insert rows start from [7], of size 1: positions 1 and 2 are taken, -1 appends, and 0, -2 and
  // 3 are refused and leave [7]. The temporary directory's own path exists but cannot be read as a
  // file, which separates the "cannot read" text from "does not exist".
  const std::vector<Expect> cases = {
      {"obj-str:{\"k\":[1]}", "hr=00000000 valid=1 text={\"k\":[1]}\n", "", "", ""},
      {"obj-str:[1]", err, "Json", "Error",
       "KOSPlxJsonObject::LoadFromString - The given input string is not a valid json object: [1]"},
      {"obj-str:{\"k\":", err, "Json", "Error",
       "KOSPlxJsonObject::LoadFromString - The given input string is not a valid json object: {\"k\":"},
      {"obj-char:[2]", err, "Json", "Error",
       "KOSPlxJsonObject::LoadFromString - The given input string is not a valid json object: [2]"},
      {"obj-char-null", "hr=80070057 valid=1 text={\"held\":1}\n", "", "", ""},
      {"obj-file:" + missing, err, "KOSPlxJsonObject::KOSPlxJsonObject", "Error",
       "The given input file does not exist: " + missing},
      {"obj-file:" + tmp.path(), err, "KOSPlxJsonObject::LoadFromFilePath", "Error",
       "Cannot read the given input file: " + tmp.path()},
      {"obj-file:" + tmp.File("a.json"), err, "Json", "Error",
       "KOSPlxJsonObject::LoadFromString - The given input string is not a valid json object: [1]"},
      {"arr-str:[1,{}]", "hr=00000000 valid=1 text=[1,{}]\n", "", "", ""},
      {"arr-str:{}", "hr=00000000 valid=0 text=null\n", "KOSPlxJsonArray::KOSPlxJsonArray", "Error",
       "The given input string is not a valid json array: {}"},
      {"arr-file:" + missing, "hr=00000000 valid=0 text=null\n", "KOSPlxJsonArray::KOSPlxJsonArray", "Error",
       "The given input file does not exist: " + missing},
      {"arr-file:" + tmp.path(), "hr=00000000 valid=0 text=null\n", "KOSPlxJsonArray::KOSPlxJsonArray", "Error",
       "Cannot read the given input file: " + tmp.path()},
      {"arr-any", "hr=00000000 valid=0 text=null\n", "KOSPlxJsonArray::KOSPlxJsonArray", "Error",
       "The given input KOSPlxAny is not an array, real type: 0"},
      {"arr-assign", "hr=00000000 valid=0 text=null\n", "KOSPlxJsonArray::operator=", "Info",
       "The given input KOSPlxAny is not an array, real type: 4"},
      {"obj-any", "hr=00000000 valid=0 text=null\n", "KOSPlxJsonObject::KOSPlxJsonObject", "Error",
       "The given input KOSPlxAny is not a map, real type: 1"},
      {"insert:1", "hr=00000000 valid=1 text=[5,7]\n", "", "", ""},
      {"insert:2", "hr=00000000 valid=1 text=[7,5]\n", "", "", ""},
      {"insert:-1", "hr=00000000 valid=1 text=[7,5]\n", "", "", ""},
      {"insert:0", "hr=00000000 valid=1 text=[7]\n", "JSON", "Info",
       "KOSPlxJsonArray::_AppendOrInsertAtIndex() - Cannot insert the given value at index: 0 -> index out of bound, "
       "array size: 1"},
      {"insert:-2", "hr=00000000 valid=1 text=[7]\n", "JSON", "Info",
       "KOSPlxJsonArray::_AppendOrInsertAtIndex() - Cannot insert the given value at index: -2 -> index out of "
       "bound, array size: 1"},
      {"insert:3", "hr=00000000 valid=1 text=[7]\n", "JSON", "Info",
       "KOSPlxJsonArray::_AppendOrInsertAtIndex() - Cannot insert the given value at index: 3 -> index out of bound, "
       "array size: 1"},
      {"deadref", "hr=80004005 valid=0 text=\n", "", "", ""},
  };

  // The same cases run with and without a session: the first run supplies the nodes, the second
  // shows that results do not depend on tracing.
  const ProbeRun traced = RunCases(cases, true);
  const ProbeRun quiet = RunCases(cases, false);
  for (const Expect& c : cases) {
    const std::string& out = traced.out.at(c.op);
    // No entry is normal for an operation without trace output. The reference binds to a temporary
    // string here, which lives as long as the reference does.
    const std::string& nodes = traced.err.count(c.op) ? traced.err.at(c.op) : std::string();
    // Searched for and not compared whole, because assertion reports share this stream.
    EXPECT_NE(out.find(c.result), std::string::npos) << c.op << "\n" << out;
    EXPECT_NE(quiet.out.at(c.op).find(c.result), std::string::npos) << c.op;
    const std::string quietErr = quiet.err.count(c.op) ? quiet.err.at(c.op) : std::string();
    EXPECT_EQ(quietErr.find("<Message"), std::string::npos) << c.op << ": no node outside a session\n" << quietErr;
    // An empty tag means that no node with this owner may appear, and the checks below have
    // nothing to look for.
    if (c.tag.empty()) {
      EXPECT_EQ(Count(nodes, "Owner=\"QRW\""), 0) << c.op << "\n" << nodes;
      continue;
    }
    // Exactly one, so a load that passes through several methods must not trace its failure twice.
    EXPECT_EQ(Count(nodes, "<Message "), 1) << c.op << "\n" << nodes;
    EXPECT_NE(nodes.find("Tag=\"" + c.tag + "\""), std::string::npos) << c.op << "\n" << nodes;
    EXPECT_NE(nodes.find("Type=\"" + c.type + "\""), std::string::npos) << c.op << "\n" << nodes;
    EXPECT_NE(nodes.find("Owner=\"QRW\""), std::string::npos) << c.op << "\n" << nodes;
    // Node text is XML, so the expected text is escaped the same way before the search: {"k":
    // becomes {&quot;k&quot;:. Other characters, the single quote among them, are expected
    // unchanged.
    std::string escaped;
    for (char ch : c.text) {
      switch (ch) {
        case '"': escaped += "&quot;"; break;
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += ch;
      }
    }
    EXPECT_NE(nodes.find(escaped), std::string::npos) << c.op << "\n" << nodes;
  }

  // One assertion report each, naming the source or the caller.
  const std::string& nullChar = traced.out.at("obj-char-null");
  EXPECT_EQ(Count(nullChar, ">> ASSERT ON "), 1) << nullChar;
  EXPECT_NE(nullChar.find("KOSPlxJsonObject.cpp"), std::string::npos) << nullChar;
  // Taken from the quiet run, which shows that the report does not need a trace session. Its file
  // and number are the ones the probe passed in.
  const std::string& dead = quiet.out.at("deadref");
  EXPECT_EQ(Count(dead, ">> ASSERT ON "), 1) << dead;
  EXPECT_NE(dead.find(">> ASSERT ON CallerFile.cpp (4242) Object no longer exist on weak ref"), std::string::npos)
      << dead;
  // Malformed input is traced but raises no assertion, unlike a null pointer.
  EXPECT_EQ(Count(traced.out.at("obj-str:[1]"), ">> ASSERT ON "), 0);
}

}  // namespace

namespace {

// Assertion lines shortened to "A:<file>:<message>".
std::string Normalised(const std::string& iText)
{
  // Drops the directory and the line number, so expectations survive edits to the reporting source
  // and other build locations. For example, ">> ASSERT ON /src/X.cpp (12) text" becomes
  // "A:X.cpp:text". Other lines pass unchanged.
  std::string result;
  for (std::size_t at = 0, end; at < iText.size(); at = end + 1) {
    end = iText.find('\n', at);
    if (end == std::string::npos) end = iText.size();
    std::string line = iText.substr(at, end - at);
    const std::string head = ">> ASSERT ON ";
    if (line.rfind(head, 0) == 0) {
      const std::size_t open = line.find(" (", head.size());
      // The search starts at the opening bracket, so brackets inside the message do not matter. A
      // report that ends with its closing bracket has no match and gets an empty message.
      const std::size_t close = line.find(") ", open);
      std::string file = line.substr(head.size(), open - head.size());
      // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
      file = file.substr(file.rfind('/') + 1);
      line = "A:" + file + ":" + (close == std::string::npos ? std::string() : line.substr(close + 2));
    }
    result += line + "\n";
  }
  return result;
}

// Covers storing and reading back for object keys, array appends and array positions, including
// the reports and their order relative to the result lines.
TEST(KOSPlxJsonTraced, BinaryFormatsAndEncodings)
{
  const std::string convert = "A:KOSQVXBinaryHelpers.cpp:***ERROR*** KOSQVXBinaryHelpers::Convert() - iFormat != 16 && "
                              "iFormat != 64\n";
  // Rows for arrays expect these same texts even though they name the object's method; likewise
  // the expected-encoding text below names the array's method in rows for objects.
  const std::string format = "A:KOSPlxJsonBinary.cpp:***ERROR*** KOSPlxJsonObject::PutBinary() - Format is not supported\n";
  const std::string encoding =
      "A:KOSPlxJsonBinary.cpp:***ERROR*** KOSPlxJsonObject::PutBinary() - Encoding is not supported\n";
  const std::string expected =
      "A:KOSPlxJsonBinary.cpp:***ERROR*** KOSPlxJsonArray::GetBinary() - iEncodingExpected != "
      "KOSPlxJsonEncoding::eString\n";
  // A report with no message, as raised by reads that find a value of another type or a position
  // out of range.
  const std::string bare = "A:KOSPlxJsonBinary.cpp:\n";
  // With format 32 and eString this text is stored in place of the encoded bytes, so those rows
  // show it with the string type.
  const std::string fallback = "***ERROR*** KOSPlxJsonObject::PutBinary() - Cannot convert KOSBinary into a string";
  // The base64 form follows from the bits: 01 AB FF splits into the six-bit groups 0, 26, 47 and
  // 63, which are A, a, v and /. Both "Aav/" and the hexadecimal "01ABFF" must decode to the same
  // three bytes.
  const std::string back = "get=00000000 bytes=01ABFF\n";
  // bytes 01 AB FF; encodings 0 eString, 1 eBinary, 7 none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bin:o:64:0", "stored={\"k\":\"Aav/\"} type=5\n" + back + "opt=00000000 bytes=01ABFF\n"},
      {"bin:o:16:0", "stored={\"k\":\"01ABFF\"} type=5\n" + back + "opt=00000000 bytes=01ABFF\n"},
      {"bin:o:32:0", convert + "stored={\"k\":\"" + fallback + "\"} type=5\n" + convert + "get=00000000 bytes=\n" +
                         convert + "opt=00000000 bytes=EE\n"},
      {"bin:o:64:1",
       "stored={\"k\":null} type=0\n" + bare + "get=8000FFFF bytes=EE\n" + bare + "opt=00000000 bytes=EE\n"},
      {"bin:o:16:1", format + "stored={} type=0\nget=80004005 bytes=EE\nopt=00000000 bytes=EE\n"},
      {"bin:o:32:1", format + "stored={} type=0\nget=80004005 bytes=EE\nopt=00000000 bytes=EE\n"},
      {"bin:o:64:7", encoding + "stored={} type=0\nget=80004005 bytes=EE\nopt=00000000 bytes=EE\n"},
      {"bin:a:64:0", "stored=[0,\"Aav/\"] type=5\n" + back},
      {"bin:a:16:0", "stored=[0,\"01ABFF\"] type=5\n" + back},
      {"bin:a:32:0", convert + "stored=[0,\"" + fallback + "\"] type=5\n" + convert + "get=00000000 bytes=\n"},
      {"bin:a:64:1", "stored=[0,null] type=0\n" + bare + "get=8000FFFF bytes=EE\n"},
      {"bin:a:16:1", format + "stored=[0] type=0\n" + bare + "get=80070057 bytes=EE\n"},
      {"bin:a:16:7", encoding + "stored=[0] type=0\n" + bare + "get=80070057 bytes=EE\n"},
      // With a position the text is stored whatever the encoding.
      {"bin:p:64:1", "stored=[\"Aav/\",0] type=5\n" + back},
      {"bin:p:16:7", "stored=[\"01ABFF\",0] type=5\n" + back},
      {"bin:p:64:0", "stored=[\"Aav/\",0] type=5\n" + back},
      {"bin:p:32:0", format + "stored=[0] type=3\n" + bare + "get=8000FFFF bytes=EE\n"},
      {"binget:o:1", expected + "get=80004005 bytes=EE\n" + expected + "opt=00000000 bytes=EE\n"},
      {"binget:a:1", expected + "get=80004005 bytes=EE\n"},
      {"binget:o:0", back + "opt=00000000 bytes=01ABFF\n"},
      {"binmissing:o:0", "get=80004005 bytes=EE\n"},
      {"binmissing:a:0", bare + "get=80070057 bytes=EE\n"},
  };
  // One process serves all rows, without the "trace" argument, since only standard output is
  // compared.
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back(c.first);
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_json_probe"), args,
                                   {{"KOS_DEVELOPMENT_STAGE", "1"}, {"NUX_XML_TRACE", std::nullopt}});
  // Checked before the lookup below, where at() would throw for an operation that a dying probe
  // never reached.
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const auto sections = Sections(r.out);
  // Whole sections are compared, so an extra, missing or misplaced report fails as surely as a
  // wrong result.
  for (const auto& c : cases) EXPECT_EQ(Normalised(sections.at(c.first)), c.second) << c.first;
}

}  // namespace
