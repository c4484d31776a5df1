// Trace nodes, stack files, performance transactions and side files.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "KOSQvsXmlTestUtil.h"
#include "KOSQvsXmlTraces.h"

using namespace kosqvstest;
namespace fs = std::filesystem;

namespace {

// The error_code overload gives an empty set for a directory that is missing or is a plain file.
// The breakstacks case needs this, as Stacks is a file there.
std::set<std::string> Names(const std::string& iDir)
{
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(iDir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Collects the file names that the trace refers to, without the Stacks/ prefix, so they compare
// directly with a listing by Names.
std::set<std::string> StackFileChildren(const std::string& iXml)
{
  std::set<std::string> found;
  // Kept in a named object because the regex iterator holds a pointer to it.
  static const std::regex child("<StackFile>Stacks/([^<]*)</StackFile>");
  for (std::sregex_iterator it(iXml.begin(), iXml.end(), child), end; it != end; ++it) found.insert((*it)[1]);
  return found;
}

}  // namespace

TEST(KOSQvsXmlNodes, IdsContinueAcrossSessions)
{
  kostest::TempDir tmp;
  // Session directories are named to the second and by process id, and both sessions run in one
  // process; the sleep of 1100 ms gives them different names.
  const auto r = RunProbe({"start", "info:A", "info:A", "info:B", "stop", "sleep:1100", "start", "info:A", "stop"},
                          {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string all;
  for (const auto& name : Names(tmp.path())) all += kostest::ReadFile(tmp.File(name) + "/NuxTrace.xml");
  // The first session numbers its own Session node 0, the two A nodes 1 and 2, and B 3. The second
  // goes on with Session 4 and A 5. TagId counts per tag in the same way, so this A is the third,
  // with TagId 2.
  for (const char* node : {R"(Id="3" Tag="B" TagId="0")", R"(Id="4" Tag="Session" TagId="1")",
                           R"(Id="5" Tag="A" TagId="2")"})
    EXPECT_NE(all.find(node), std::string::npos) << node << "\n" << all;
}

TEST(KOSQvsXmlNodes, EasyCompareZeroesIdsAndTagZeroMatchesAll)
{
  kostest::TempDir tmp;
  // With all ids written as 0, this request for A;0 fits both A nodes, which then share one stack
  // file.
  kostest::WriteFile(tmp.File("StackRequest.conf"), "STACKREQUEST=A;0\n");
  const auto r = RunProbe({"start", "info:A", "info:A", "info:B", "stop"},
                          {{"NUX_XML_TRACE", tmp.path()}, {"NUX_EASY_COMPARE", "1"}, {"NUX_XML_TRACE_VERB", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Session s = OnlySession(tmp.path());
  // Once the A and B nodes with zero ids are cut out, no Id or TagId starting with 1 may remain;
  // the search text matches the end of TagId as well.
  EXPECT_EQ(std::regex_replace(s.xml, std::regex(R"(Id="0" Tag="[AB]" TagId="0")"), "").find("Id=\"1"),
            std::string::npos);
  static const std::regex nodeA(R"(Id="0" Tag="A" TagId="0"[^>]*>\n    <StackFile>Stacks/StackA_0.txt</StackFile>)");
  EXPECT_EQ(std::distance(std::sregex_iterator(s.xml.begin(), s.xml.end(), nodeA), std::sregex_iterator()), 2) << s.xml;
  EXPECT_EQ(Names(s.dir + "/Stacks"), std::set<std::string>{"StackA_0.txt"});
}

// One run of the probe: variables added to the trace directory, the text of StackRequest.conf, the
// commands between start and stop, and the stack files expected on disk and in the trace.
struct StackCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* conf;
  std::vector<std::string> nodes;
  std::set<std::string> files;
};

TEST(KOSQvsXmlNodes, StackFileRules)
{
  using Env = std::map<std::string, std::string>;
  // A stack file is named after the tag and its TagId. In the case with invalid characters the tag
  // is A:B, cleaned to A_B; the three info nodes take TagId 0 to 2 and ask for no stack, so the
  // error node gives StackA_B_3.txt.
  const StackCase cases[] = {
      {"tag;id asks for one node", Env{{"NUX_XML_TRACE_VERB", "1"}}, "STACKREQUEST=A;1\n", {"info:A", "info:A", "info:A"},
       {"StackA_1.txt"}},
      {"tag;* asks for every node", Env{{"NUX_XML_TRACE_VERB", "1"}}, "STACKREQUEST=A;*\n", {"info:A", "info:A", "info:B"},
       {"StackA_0.txt", "StackA_1.txt"}},
      {"errors at verbose 0 outside the development stage", Env{}, "", {"error:E"}, {}},
      {"errors at verbose 1", Env{{"NUX_XML_TRACE_VERB", "1"}}, "", {"error:E"}, {"StackE_0.txt"}},
      {"errors in the development stage", Env{{"KOS_DEVELOPMENT_STAGE", "1"}}, "", {"error:E"}, {"StackE_0.txt"}},
      {"warnings at verbose 1", Env{{"NUX_XML_TRACE_VERB", "1"}}, "", {"warning:W"}, {}},
      {"warnings at verbose 2", Env{{"NUX_XML_TRACE_VERB", "2"}}, "", {"warning:W"}, {"StackW_0.txt"}},
      {"invalid characters in the key", Env{{"NUX_XML_TRACE_VERB", "1"}}, "",
       {"info:A:B", "info:A:B", "info:A:B", "error:A:B"}, {"StackA_B_3.txt"}},
      {"a stack file that cannot be written", Env{{"NUX_XML_TRACE_VERB", "1"}}, "", {"breakstacks", "error:E"}, {}},
      {"NO_STACK in the environment", Env{{"NUX_XML_TRACE_VERB", "1"}, {"NO_STACK", "1"}}, "", {"error:E"}, {}},
      {"NO_STACK as a parameter", Env{{"NUX_XML_TRACE_VERB", "1"}}, "PARAM=NO_STACK\n", {"error:E"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kostest::TempDir tmp;
    // The request file lies in the trace base directory, and has to be there before the probe
    // starts its session.
    kostest::WriteFile(tmp.File("StackRequest.conf"), c.conf);
    std::vector<std::string> commands{"start"};
    commands.insert(commands.end(), c.nodes.begin(), c.nodes.end());
    commands.push_back("stop");
    auto env = c.env;
    env["NUX_XML_TRACE"] = tmp.path();
    const auto r = RunProbe(commands, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Session s = OnlySession(tmp.path());
    // Without this stop, a run that made no session would pass the cases that expect no files.
    ASSERT_FALSE(s.dir.empty());
    // Disk and trace are compared with the same set, so a file without a StackFile child fails,
    // and so does a child without a file.
    EXPECT_EQ(Names(s.dir + "/Stacks"), c.files);
    EXPECT_EQ(StackFileChildren(s.xml), c.files) << s.xml;
    // The stack names the probe's code that wrote the node.
    for (const auto& f : c.files) {
      const std::string stack = kostest::ReadFile(s.dir + "/Stacks/" + f);
      // A stack text starts with an empty line and then a frame marked with #.
      EXPECT_EQ(stack.rfind("\n#", 0), 0u) << stack;
      EXPECT_NE(stack.find("main"), std::string::npos) << stack;
    }
    EXPECT_TRUE(WellFormed(s.dir + "/NuxTrace.xml"));
  }
}

TEST(KOSQvsXmlNodes, NoStackWritesItsNode)
{
  for (const bool byEnv : {true, false}) {
    SCOPED_TRACE(byEnv ? "environment" : "parameter");
    kostest::TempDir tmp;
    kostest::WriteFile(tmp.File("StackRequest.conf"), byEnv ? "" : "PARAM=NO_STACK\n");
    std::map<std::string, std::string> env{{"NUX_XML_TRACE", tmp.path()}, {"NUX_XML_TRACE_VERB", "1"}};
    if (byEnv) env["NO_STACK"] = "1";
    const auto r = RunProbe({"start", "error:E", "stop"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string xml = WithoutTimes(OnlySession(tmp.path()).xml);
    const std::string text = byEnv ? "KOSQvsXmlTraces::DumpStack NO_STACK is set"
                                   : "KOSQvsXmlTraces::DumpStack KOSQvsXmlTraces::_AliasRequest contains NO_STACK";
    // Id 0 is the Session node and 1 the error node, so the explanation comes as node 2, under a
    // tag of its own.
    EXPECT_NE(xml.find("<Message Id=\"2\" Tag=\"QRW\" TagId=\"0\" Type=\"Info\" Owner=\"QRW\" TimeStamp=\"T\">\n"
                       "      <Info>" + text + "</Info>"),
              std::string::npos)
        << xml;
  }
}

TEST(KOSQvsXmlNodes, PerformanceTransactions)
{
  kostest::TempDir tmp;
  kostest::WriteFile(tmp.File("StackRequest.conf"), "PARAM=PCS\n");
  // Two transactions of the same tag are nested, with the sleep between their starts. U is stopped
  // without having been started.
  const auto r = RunProbe({"start", "pcsstart:T", "sleep:40", "pcsstart:T", "pcsstop:T", "pcsstop:T", "pcsstop:U", "stop"},
                          {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string xml = OnlySession(tmp.path()).xml;
  static const std::regex pcs(R"re(<PCS CPU="(\d+)" ELAPSED="(\d+)"/>)re");
  std::vector<long> elapsed;
  for (std::sregex_iterator it(xml.begin(), xml.end(), pcs), end; it != end; ++it) elapsed.push_back(std::stol((*it)[2]));
  // Two results, not three: the stop of U has nothing to measure. The check below allows one unit
  // less than the 40 slept, for rounding.
  ASSERT_EQ(elapsed.size(), 2u) << xml;
  // The first stop measured the later start, the second the earlier one.
  EXPECT_GE(elapsed[1], elapsed[0] + 39);
  // The unmatched stop still writes its node with the caller's text, here without a PCS child. The
  // match also shows that these nodes carry a Level and no TimeStamp.
  EXPECT_NE(xml.find(R"(Tag="U" TagId="0" Type="Info" Level="7" Owner="QVS">
    <Info>U</Info>)"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(Tag="T" TagId="1" Type="Info" Level="7" Owner="QVS">
    <PCS )"),
            std::string::npos);
}

TEST(KOSQvsXmlNodes, NoPcsWithoutTheParameter)
{
  kostest::TempDir tmp;
  const auto r = RunProbe({"start", "pcsstart:T", "pcsstop:T", "stop"}, {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string xml = OnlySession(tmp.path()).xml;
  // Transactions are measured on request: without PARAM=PCS the stop leaves just its text.
  EXPECT_EQ(xml.find("<PCS"), std::string::npos);
  EXPECT_NE(xml.find("<Info>T</Info>"), std::string::npos);
}

TEST(KOSQvsXmlNodes, DumpStreamHeader)
{
  kostest::TempDir tmp;
  std::string bytes(5000, '\0');
  // The pattern contains zero bytes, so a dump that treated the data as text would be cut short,
  // and 5000 bytes are more than the 3072 that are kept.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  kostest::WriteFile(tmp.File("stream.bin"), bytes);
  const std::string base = tmp.File("base"), stream = tmp.File("stream.bin"), missing = tmp.File("none.bin");
  fs::create_directories(base);

  // Without a session, or without the parameter: 1 and nothing written.
  auto r = RunProbe({"header:" + stream}, {});
  EXPECT_EQ(r.out, "header=1 path=\n");
  r = RunProbe({"start", "header:" + stream, "stop"}, {{"NUX_XML_TRACE", base}});
  EXPECT_EQ(r.out, "start=0\nheader=1 path=\nstop=0\n");
  EXPECT_EQ(OnlySession(base).xml.find("Hdr"), std::string::npos);
  // Leaves the base directory free for the next run, so that OnlySession finds a single session
  // again.
  fs::remove_all(OnlySession(base).dir);

  kostest::WriteFile(base + "/StackRequest.conf", "PARAM=ALL_STREAM_HEADERS\n");
  // Three streams: a readable file, a file that does not exist, and a null pointer. They give 0,
  // the HRESULT for file not found (0x80070002 as a signed number) and 1; the path is filled in
  // for the first alone.
  r = RunProbe({"start", "header:" + stream, "header:" + missing, "header:", "stop"}, {{"NUX_XML_TRACE", base}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Session s = OnlySession(base);
  const std::string dump = s.dir + "/Header_1.dump";
  EXPECT_EQ(r.out, "start=0\nheader=0 path=" + dump + "\nheader=-2147024894 path=\nheader=1 path=\nstop=0\n");
  EXPECT_EQ(kostest::ReadFile(dump), bytes.substr(0, 3072));
  for (const std::string& text : std::vector<std::string>{"ILockBytes2 is openable RC 0", "Header dumped RC 0 into " + dump,
                                 "ILockBytes2 is NOT openable RC -2147024894", "No stream to be dumped"})
    EXPECT_NE(s.xml.find("<Info>" + text + "</Info>"), std::string::npos) << text << "\n" << s.xml;
  EXPECT_NE(s.xml.find(R"(Tag="Hdr" TagId="2" Type="Error" Owner="NUX")"), std::string::npos);
}

TEST(KOSQvsXmlNodes, DumpToNuxFileKeepsTheNameOnly)
{
  kostest::TempDir tmp;
  // The first call comes before the session and gives 1. The next two end up in the same file,
  // which is appended to, hence two lines. A name of .. leaves no file name and gives the HRESULT
  // for an invalid argument, 0x80070057.
  const auto r = RunProbe({"nuxfile:a.txt", "start", "nuxfile:../../a.txt", "nuxfile:a.txt", "nuxfile:..", "stop"},
                          {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "nuxfile=1\nstart=0\nnuxfile=0\nnuxfile=0\nnuxfile=-2147024809\nstop=0\n");
  EXPECT_EQ(kostest::ReadFile(OnlySession(tmp.path()).dir + "/NuxDebugDir/a.txt"), "line\nline\n");
  // This is where ../../a.txt would lead from NuxDebugDir if the directories in the name were
  // kept.
  EXPECT_FALSE(fs::exists(tmp.File("a.txt")));
}

TEST(KOSQvsXmlNodes, RemoveInvalidChar)
{
  // Sixteen characters, line breaks included, become one underscore each; the space and the
  // accented letter stay.
  EXPECT_EQ(KOSQvsXmlTraces::RemoveInvalidChar(KOSUnicodeString(";,:?!./\\*<>|&\"\n\rok é")).ConvertToUTF8(),
            "________________ok é");
}

TEST(KOSQvsXmlNodes, VerboseModeOnlyWhileActive)
{
  // The variable asks for level 2 throughout, yet 0 is reported before the start and after the
  // stop.
  const auto r = RunProbe({"verbose", "start", "verbose", "stop", "verbose"},
                          {{"NUX_XML_TRACE", "stderr"}, {"NUX_XML_TRACE_VERB", "2"}});
  EXPECT_EQ(r.out, "verbose=0\nstart=0\nverbose=2\nstop=0\nverbose=0\n");
}
