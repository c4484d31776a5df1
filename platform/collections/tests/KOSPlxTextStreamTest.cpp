/*
 * Checks the text stream in memory, on files and on standard error, and then the reader that takes
 * files apart by lines. The stream cases compare the whole output, so one stray space or escape
 * fails them. Memory cases run through one helper that opens, writes, collects and closes a
 * stream. File cases write into a temporary directory and read the bytes back without the stream
 * under test, and the reader cases start from raw bytes written the same way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSPlxTextFileReader.h"
#include "KOSPlxTextStream.h"
#include "KOSTestTempDir.h"

namespace {

// Runs iWrite on a fresh memory stream and returns the UTF-8 collected. The text has to be taken
// before Close, because a closed stream gives an empty string.
std::string MemoryText(const std::function<void(KOSPlxTextStream&)>& iWrite)
{
  KOSPlxTextStream s;
  EXPECT_EQ(S_OK, s.StartMemory());
  iWrite(s);
  const std::string text = s.ToUTF8String().str();
  EXPECT_EQ(KOSUnicodeString(text), s.ToString());
  EXPECT_EQ(S_OK, s.Close());
  return text;
}

TEST(KOSPlxTextStream, EscapingAndIndentation)
{
  const struct {
    const char* what;
    std::function<void(KOSPlxTextStream&)> write;
    std::string expected;
  } cases[] = {
      {"plain text passes as it is", [](KOSPlxTextStream& s) { s << "a<b & \"c\" 'd'>"; }, "a<b & \"c\" 'd'>"},
      {"escaping on", [](KOSPlxTextStream& s) { s.SetXmlEscaping(true); s << "a<b & \"c\" 'd'>"; },
       "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;"},
      {"escaping off again",
       [](KOSPlxTextStream& s) { s.SetXmlEscaping(true); s << '<'; s.SetXmlEscaping(false); s << '<'; }, "&lt;<"},
      {"forbidden controls become U+FFFD, tab and line ends stay",
       [](KOSPlxTextStream& s) { s.SetXmlEscaping(true); s << std::string_view("a\x01\tb\r\n", 6); },
       "a\xEF\xBF\xBD\tb\r\n"},
      {"every kind of text",
       [](KOSPlxTextStream& s) {
         // Escaping reaches the UTF-16, UTF-8 and view overloads alike, while é, the digits and
         // the minus sign come out unchanged.
         s.SetXmlEscaping(true);
         s << KOSUnicodeString(u"\u00e9<") << KOSPlxUTF8String("&") << std::string_view("'") << 42 << -7L;
       },
       "\xC3\xA9&lt;&amp;&apos;42-7"},
      {"nested indentation, empty lines stay empty",
       [](KOSPlxTextStream& s) {
         // Indentation is added when the first character of a line arrives, not when the previous
         // line feed is written. So <c/> gets the 4 spaces set after the line feed before it, the
         // blank line gets none, and "y" continues the line of "x" without any.
         s << "<a>\n";
         s.IncreaseIndentation(2);
         s << "<b>\n";
         s.IncreaseIndentation(2);
         s << "<c/>\n\n" << "x" << "y\n";
         s.DecreaseIndentation(2);
         s << "</b>\n";
         s.DecreaseIndentation(2);
         s << "</a>\n";
       },
       "<a>\n  <b>\n    <c/>\n\n    xy\n  </b>\n</a>\n"},
      {"indentation never goes below 0",
       [](KOSPlxTextStream& s) { s.DecreaseIndentation(4); s.IncreaseIndentation(1); s << "\nz"; }, "\n z"},
      {"indentation applies to numbers at a line start",
       [](KOSPlxTextStream& s) { s.IncreaseIndentation(3); s << 1 << "\n" << 2.5; }, "   1\n   2.5"},
      {"escaped line feeds are indented too",
       [](KOSPlxTextStream& s) { s.SetXmlEscaping(true); s.IncreaseIndentation(1); s << "<\n<"; }, " &lt;\n &lt;"},
      {"a null text writes nothing", [](KOSPlxTextStream& s) { s << static_cast<const char*>(nullptr) << "x"; }, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, MemoryText(c.write)) << c.what;
}

// Whole values keep a ".0", so they still read as doubles, and -0.0 keeps its sign. JSON has no
// NaN or infinity, which is why json_mode turns those three into null and leaves the other texts
// alone.
TEST(KOSPlxTextStream, DoublesHaveOneShortestForm)
{
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
    const char* json;
  } cases[] = {
      {1.0, "1.0", "1.0"},         {-0.0, "-0.0", "-0.0"},      {0.1, "0.1", "0.1"},
      {100.0, "100.0", "100.0"},   {1e300, "1e+300", "1e+300"}, {5e-324, "5e-324", "5e-324"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {123456789012.0, "123456789012.0", "123456789012.0"},
      {std::nan(""), "nan", "null"}, {inf, "inf", "null"},    {-inf, "-inf", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, MemoryText([&](KOSPlxTextStream& s) { s << c.value; }));
    EXPECT_EQ(c.json, MemoryText([&](KOSPlxTextStream& s) { s << json_mode << c.value; }));
  }
}

TEST(KOSPlxTextStream, UnopenedStreamSwallowsWrites)
{
  KOSPlxTextStream s;
  EXPECT_FALSE(s.IsOpened());
  s.IncreaseIndentation(2);
  s << "text" << 'c' << 1 << 2L << 3.0 << KOSUnicodeString("u") << json_mode;
  EXPECT_EQ(KOSUnicodeString(), s.ToString());
  EXPECT_EQ(S_OK, s.flush());
  EXPECT_EQ(S_OK, s.Close());

  ASSERT_EQ(S_OK, s.StartMemory());
  // This text is gone after Close: ToString below is empty, and the later write neither fails nor
  // reopens the stream.
  s << "kept";
  ASSERT_EQ(S_OK, s.Close());
  s << "dropped";
  EXPECT_FALSE(s.IsOpened());
  EXPECT_EQ(KOSUnicodeString(), s.ToString());
}

TEST(KOSPlxTextStream, FileOnANonAsciiPathReadsBackByteExact)
{
  kostest::TempDir dir;
  const std::string path = dir.File("trac\xC3\xA9s-\xE6\x97\xA5\xE6\x9C\xAC.xml");
  std::string expected = "<?xml-stylesheet?>\n";
  KOSPlxTextStream s(path.c_str());
  ASSERT_TRUE(s.IsOpened());
  s << "<?xml-stylesheet?>\n";
  // The lines add up to about 269 kB, and i has one to five digits, so line lengths vary and a
  // buffer boundary can fall inside a line or a character.
  for (int i = 0; i < 20000; ++i) {  // several buffer flushes
    s << "line " << i << " \xC3\xA9\n";
    expected += "line " + std::to_string(i) + " \xC3\xA9\n";
  }
  EXPECT_EQ(S_OK, s.flush());
  EXPECT_EQ(S_OK, s.Close());
  EXPECT_EQ(expected, kostest::ReadFile(path));

  // Reopening truncates; mode 1 appends, to a new file too.
  ASSERT_EQ(S_OK, s.Open(path.c_str()));
  s << "new";
  s.Close();
  EXPECT_EQ("new", kostest::ReadFile(path));
  KOSPlxTextStream other;
  // The first file already holds "new", the second does not exist yet.
  for (const std::string& file : {path, dir.File("appended")}) {
    ASSERT_EQ(S_OK, s.Open(file.c_str(), 1));
    ASSERT_EQ(S_OK, other.Open(file.c_str(), 1));
    // Two streams hold the same file open and flush in turn. The order one, two, three comes out
    // only if each write goes to the current end: a stream that kept its own offset would put
    // "[three]" over "[two]".
    s << "[one]\n";
    s.flush();
    other << "[two]\n";
    other.flush();
    s << "[three]\n";
    EXPECT_EQ(S_OK, s.Close());
    EXPECT_EQ(S_OK, other.Close());
  }
  EXPECT_EQ("new[one]\n[two]\n[three]\n", kostest::ReadFile(path));
  EXPECT_EQ("[one]\n[two]\n[three]\n", kostest::ReadFile(dir.File("appended")));
}

TEST(KOSPlxTextStream, RefusedOpens)
{
  kostest::TempDir dir;
  const std::string target = dir.File("target");
  const std::string link = dir.File("link");
  ASSERT_TRUE(kostest::WriteFile(target, "precious"));
  // A link as the last part of the path is refused in both modes, though its target exists and
  // could be written.
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  KOSPlxTextStream s;
  EXPECT_EQ(E_ACCESSDENIED, s.Open(link.c_str()));
  EXPECT_EQ(E_NOT_FOUND, s.Open(dir.File("no/such").c_str()));
  EXPECT_EQ(E_INVALIDARG, s.Open(""));
  EXPECT_EQ(E_INVALIDARG, s.Open(nullptr));
  // This call names the target itself, so the "precious" check below also shows that a bad mode is
  // refused before the file is truncated.
  EXPECT_EQ(E_INVALIDARG, s.Open(target.c_str(), 2));
  EXPECT_EQ(E_ACCESSDENIED, s.Open(link.c_str(), 1));
  EXPECT_FALSE(s.IsOpened());
  EXPECT_EQ("precious", kostest::ReadFile(target));
}

TEST(KOSPlxTextStream, StderrReachesTheStandardErrorOfAChild)
{
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, so the exit handlers and buffered output it inherited from the test
  // process do not run a second time.
  if (child == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    {
      // The name "stderr" selects standard error instead of a file. The inner block is needed
      // because _exit skips destructors, and "x" is never flushed by hand.
      KOSPlxTextStream s("stderr");
      s.SetXmlEscaping(true);
      s << "<err>\n";
      s.flush();
      s.IncreaseIndentation(1);
      s << "x\n";
    }  // the destructor flushes
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buf[256];
  // read returns 0 only once no write end is open, so the parent had to close its own copy first
  // or this loop would never end.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("&lt;err&gt;\n x\n", got);
}

TEST(KOSPlxTextFileReader, LinesOfEveryEnding)
{
  kostest::TempDir dir;
  const std::string longLine(1 << 20, 'L');
  // With 65535 letters the CR is byte 65536 and the LF byte 65537, so a cut after 64 KiB falls
  // between them.
  const std::string edge(65535, 'e');  // its CR LF straddles the reader's first refill
  const struct {
    const char* what;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", {}},
      {"LF", "a\nb\n", {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"unterminated last line", "a\nlast", {"a", "last"}},
      {"lone CR stays", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"1 MiB line", longLine + "\nend", {longLine, "end"}},
      {"CR LF across a refill", edge + "\r\nz", {edge, "z"}},
      {"bytes as they are", "\xFF\xFE\xC3\n", {"\xFF\xFE\xC3"}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("f.txt");
    ASSERT_TRUE(kostest::WriteFile(path, c.content));
    KOSPlxTextFileReader reader{KOSUnicodeString(path)};
    ASSERT_EQ(S_OK, reader.GetOpenResult()) << c.what;
    std::vector<std::string> lines;
    KOSPlxUTF8String line;
    HRESULT hr;
    while ((hr = reader.ReadLine(line)) == S_OK) lines.push_back(line.str());
    // S_FALSE means the end of the file, as opposed to a negative error code, and asking again at
    // the end gives the same answer.
    EXPECT_EQ(S_FALSE, hr) << c.what;
    EXPECT_EQ(S_FALSE, reader.ReadLine(line)) << c.what;
    EXPECT_EQ(c.lines, lines) << c.what;

    // The first reader has used up its input, so a second one starts from the top. ReadAll must
    // keep the line endings that ReadLine strips.
    KOSPlxTextFileReader whole{KOSUnicodeString(path)};
    KOSPlxUTF8String all;
    EXPECT_EQ(S_OK, whole.ReadAll(all)) << c.what;
    EXPECT_EQ(c.content, all.str()) << c.what;
  }
}

TEST(KOSPlxTextFileReader, ReadAllTakesTheRestAndMissingFilesGiveACode)
{
  kostest::TempDir dir;
  const std::string path = dir.File("f.txt");
  ASSERT_TRUE(kostest::WriteFile(path, "head\nrest\nmore"));
  KOSPlxTextFileReader reader{KOSUnicodeString(path)};
  KOSPlxUTF8String text;
  ASSERT_EQ(S_OK, reader.ReadLine(text));
  EXPECT_EQ("head", text.str());
  // ReadAll replaces "head" rather than adding to it, and starts right after the line already
  // read, including what the reader has buffered beyond it.
  ASSERT_EQ(S_OK, reader.ReadAll(text));
  EXPECT_EQ("rest\nmore", text.str());

  KOSPlxTextFileReader missing{KOSUnicodeString(dir.File("missing.json"))};
  EXPECT_FALSE(missing.IsOpened());
  EXPECT_EQ(E_NOT_FOUND, missing.GetOpenResult());
  EXPECT_LT(missing.ReadLine(text), 0);
  EXPECT_LT(missing.ReadAll(text), 0);
  // text still held "rest\nmore" before the two failed reads, so a failure clears the output.
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(E_INVALIDARG, missing.Open(KOSUnicodeString()));
  KOSPlxTextFileReader directory{KOSUnicodeString(dir.path())};
  EXPECT_LT(directory.ReadAll(text), 0) << "a directory opens but cannot be read";
}

}  // namespace
