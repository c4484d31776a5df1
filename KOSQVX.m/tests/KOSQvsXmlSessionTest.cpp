// Opening and closing the XML trace session, each case in a probe process
// with its own environment.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "KOSQvsXmlTestUtil.h"

using namespace kosqvstest;
namespace fs = std::filesystem;

namespace {
// Expected at the very start of a trace, so the tests look for it at position 0.
const char kStylesheet[] = "<?xml-stylesheet href=\"data/xslt.xml\" type=\"text/xsl\"?>\n";
}

TEST(KOSQvsXmlSession, LayoutResourcesAndWellFormedTrace)
{
  kostest::TempDir tmp;
  const std::string res = tmp.File("res"), base = tmp.File("base");
  fs::create_directories(res);
  fs::create_directories(base);
  // Just three resources are supplied. Those left out, such as minus.gif, must not appear in the
  // session, nor stop it from opening.
  kostest::WriteFile(res + "/xslt.xml", "<xsl/>");
  kostest::WriteFile(res + "/plus.gif", "GIF");
  kostest::WriteFile(res + "/MakeHtmlReport.ps1", "ps1");
  // Bad lines are ignored; the good request still counts.
  kostest::WriteFile(base + "/StackRequest.conf",
                     "STACKREQUEST\nSTACKREQUEST=B;0=x\nstackrequest=C;0\n=\nSTACKREQUEST=A;0\r\nPARAM\n");
  // One node for each tag named in the requests. B's line has a second equals sign and C's keyword
  // is in lower case, so neither counts; A's line counts despite its carriage return. The missing
  // first directory of KOSGraphicPath must be passed over for the second.
  const auto r = RunProbe({"start", "info:A", "info:B", "info:C", "stop", "pid"},
                          {{"NUX_XML_TRACE", base},
                           {"KOSGraphicPath", tmp.File("missing") + ":" + res},
                           {"NUX_XML_TRACE_VERB", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "[I] NUX_XML_TRACE : traces will be generated in " + base + " directory\n");
  // Takes the digits between pid= and the end of that line; the session name and the first node
  // are both checked against them.
  const std::string pid = r.out.substr(r.out.find("pid=") + 4, r.out.find('\n', r.out.find("pid=")) - r.out.find("pid=") - 4);

  const Session s = OnlySession(base);
  ASSERT_FALSE(s.dir.empty());
  EXPECT_TRUE(std::regex_match(fs::path(s.dir).filename().string(),
                               std::regex("Session_NUX_\\d\\d-\\d\\d-\\d\\d_h\\d\\dm\\d\\ds\\d\\d_ZOLTA_" + pid)))
      << s.dir;
  for (const char* sub : {"Data", "Stacks", "NuxDebugDir", "ErrorStacks"}) EXPECT_TRUE(fs::is_directory(s.dir + "/" + sub));
  EXPECT_EQ(kostest::ReadFile(s.dir + "/Data/xslt.xml"), "<xsl/>");
  EXPECT_EQ(kostest::ReadFile(s.dir + "/Data/plus.gif"), "GIF");
  EXPECT_EQ(kostest::ReadFile(s.dir + "/MakeHtmlReport.ps1"), "ps1");
  EXPECT_FALSE(fs::exists(s.dir + "/Data/minus.gif"));
  EXPECT_FALSE(fs::exists(s.dir + "/MakeHtmlReport.bat"));

  EXPECT_EQ(s.xml.rfind(kStylesheet, 0), 0u);
  // The tracer writes this Session node itself when it opens the trace, so a program's own nodes
  // start at Id 1.
  EXPECT_TRUE(std::regex_search(
      s.xml, std::regex(std::string("^<\\?xml-stylesheet[^\n]*\n<SessionDebug TimeStamp=\"\\d{4}-\\d\\d-\\d\\d@\\d\\d:\\d\\d:\\d\\d\" "
                                    "TimeStampUTC=\"[^\"]+\">\n  <Message Id=\"0\" Tag=\"Session\" TagId=\"0\" "
                                    "Type=\"Info\" Owner=\"VYT\" TimeStamp=\"\\d\\d:\\d\\d:\\d\\d\">\n    "
                                    "<Info>Tool has been launched on [^<]*, PID=") +
                        pid + ", exeName=kosqvx_xmltrace_probe, VerboseMode=1, KOSDevelopmentStage=0</Info>")))
      << s.xml;
  EXPECT_TRUE(WellFormed(s.dir + "/NuxTrace.xml"));
  // Only A was asked for in StackRequest.conf.
  EXPECT_TRUE(fs::exists(s.dir + "/Stacks/StackA_0.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir + "/Stacks"), fs::directory_iterator()), 1);
}

TEST(KOSQvsXmlSession, HelperProcessNamesItsHostAndItself)
{
  kostest::TempDir tmp;
  // The helper command must come before start, because the host's id, 1200, goes into the
  // directory name made there.
  const auto r = RunProbe({"helper", "start", "stop", "pid"}, {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Works because pid is the last command: the 5 stands for the four characters of pid= and the
  // final line break. From pid=4321 with its line break, 9 characters, it keeps 4.
  const std::string pid = r.out.substr(r.out.find("pid=") + 4, r.out.size() - r.out.find("pid=") - 5);
  const Session s = OnlySession(tmp.path());
  EXPECT_TRUE(std::regex_match(fs::path(s.dir).filename().string(),
                               std::regex("Session_NUX_[^Z]*_ZOLTA_1200_AP_" + pid)))
      << s.dir;
}

// A row gives the probe's commands and the exact standard output they must produce.
struct StartCase {
  const char* name;
  std::vector<std::string> commands;
  const char* out;
};

// Counted starts and stops.
TEST(KOSQvsXmlSession, StartStopCounting)
{
  // In the first row the count goes 2, 1, 0: after the first stop the session is still active and
  // takes the node X. In the second, a count that fell below zero at the stray stop would be out
  // of step with the start and stop that follow.
  const StartCase cases[] = {
      {"two starts, one stop stay open", {"start", "start", "stop", "active", "info:X", "stop", "active"},
       "start=0\nstart=0\nstop=0\nactive=1\nstop=0\nactive=0\n"},
      {"a stray stop does not keep the next session open", {"stop", "start", "stop", "active"},
       "stop=0\nstart=0\nstop=0\nactive=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kostest::TempDir tmp;
    const auto r = RunProbe(c.commands, {{"NUX_XML_TRACE", tmp.path()}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    const Session s = OnlySession(tmp.path());
    ASSERT_FALSE(s.dir.empty());
    EXPECT_TRUE(WellFormed(s.dir + "/NuxTrace.xml")) << s.xml;
    const std::string end = "</SessionDebug>\n";
    // The closing tag has to be the last thing in the file, written once the final stop has ended
    // the session.
    EXPECT_EQ(s.xml.substr(s.xml.size() - end.size()), end);
  }
}

TEST(KOSQvsXmlSession, UncreatableBaseFailsOnceThenStaysQuiet)
{
  kostest::TempDir tmp;
  kostest::WriteFile(tmp.File("file"), "x");
  // A path below a regular file can't be created whatever rights the user has, so the failure does
  // not depend on who runs the test.
  const std::string bad = tmp.File("file") + "/sub";
  const auto r = RunProbe({"start", "start", "active"}, {{"NUX_XML_TRACE", bad}});
  ASSERT_EQ(r.exitCode, 0);
  // The second start gives 0 although no session is open, so a caller has to ask IsActive. The
  // exact match on standard error shows that the messages came once.
  EXPECT_EQ(r.out, "start=-1\nstart=0\nactive=0\n");
  EXPECT_EQ(r.err, "[E] NUX_XML_TRACE : Impossible to generate traces in \"" + bad +
                       "\"\n[E] NUX_XML_TRACE : Fatal error, no traces will generated\n");
}

TEST(KOSQvsXmlSession, WozapOutputIsTheFallback)
{
  kostest::TempDir tmp;
  kostest::WriteFile(tmp.File("file"), "x");
  // The fallback directory does not exist yet either; the start has to create it.
  const std::string bad = tmp.File("file") + "/sub", fallback = tmp.File("woz");
  const auto r = RunProbe({"start", "stop"}, {{"NUX_XML_TRACE", bad}, {"WOZAPOUTPUT", fallback}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "start=0\nstop=0\n");
  EXPECT_EQ(r.err, "[E] NUX_XML_TRACE : Impossible to generate traces in \"" + bad +
                       "\"\n[I] NUX_XML_TRACE : will use WOZAPOUTPUT variable to generate traces : \"" + fallback +
                       "\"\n[I] NUX_XML_TRACE : traces will be generated in " + fallback + " directory\n");
  EXPECT_FALSE(OnlySession(fallback).dir.empty());
}

TEST(KOSQvsXmlSession, ForbiddenCharactersAreCleaned)
{
  kostest::TempDir tmp;
  // The space after a is dropped, but the one between the quotes stays, and so do the quotes; the
  // bar and the question mark go.
  const std::string given = tmp.File("a b\"c d\"|e?"), cleaned = tmp.File("ab\"c d\"e");
  const auto r = RunProbe({"start", "stop"}, {{"NUX_XML_TRACE", given}});
  ASSERT_EQ(r.exitCode, 0);
  // Just the first line is compared, as the usual message about the directory in use may follow
  // the warning.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "[W] NUX_XML_TRACE : The path provided contained some forbidden characters, they have been skipped. "
            "Path computed from \"" + given + "\" is \"" + cleaned + "\"\n");
  EXPECT_FALSE(OnlySession(cleaned).dir.empty());
}

// A colon stays only before a slash; an escaped quote loses the quote, not
// its backslash.
TEST(KOSQvsXmlSession, ColonsAndEscapedQuotes)
{
  kostest::TempDir tmp;
  // The colon after x goes, the one before the slash stays and the last one goes, while the
  // backslash and quote shrink to a backslash.
  const std::string given = tmp.File("x:y:/z\\\"w:"), cleaned = tmp.File("xy:/z\\w");
  const auto r = RunProbe({"start", "stop"}, {{"NUX_XML_TRACE", given}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("is \"" + cleaned + "\"\n"), std::string::npos) << r.err;
  EXPECT_FALSE(OnlySession(cleaned).dir.empty());
}

TEST(KOSQvsXmlSession, StderrAndStdoutWriteToStandardError)
{
  for (const char* target : {"stderr", "stdout"}) {
    SCOPED_TRACE(target);
    kostest::TempDir tmp;
    // Verbose level 2 would give the error node a stack file if there were a session directory.
    // The side file is refused with 1 and the trsdir path is empty for the same reason.
    const auto r = RunProbe({"start", "error:E", "nuxfile:x.txt", "trsdir", "stop"},
                            {{"NUX_XML_TRACE", target}, {"NUX_XML_TRACE_VERB", "2"}});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "start=0\nnuxfile=1\ntrsdir=\nstop=0\n");
    // The trace must come first on standard error, with no message ahead of it, or the captured
    // text would not be well-formed XML.
    EXPECT_EQ(r.err.rfind(kStylesheet, 0), 0u) << r.err;
    // No session directory: no stack file either.
    EXPECT_EQ(r.err.find("StackFile"), std::string::npos);
    // xmllint reads a file, so the captured text is stored first.
    kostest::WriteFile(tmp.File("err.xml"), r.err);
    EXPECT_TRUE(WellFormed(tmp.File("err.xml"))) << r.err;
  }
}

// QVX_ASYNC_MONITORING alone: a directory of this user only, exported as
// NUX_XML_TRACE.
TEST(KOSQvsXmlSession, AsyncMonitoringUsesAPrivateDirectory)
{
  kostest::TempDir tmp;
  // TMPDIR keeps the directory inside the test's own. The env command comes after start because it
  // prints the value that the start exported.
  const auto r = RunProbe({"start", "env", "stop"}, {{"QVX_ASYNC_MONITORING", "1"}, {"TMPDIR", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string key = "NUX_XML_TRACE=";
  const size_t at = r.out.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string base = r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
  EXPECT_EQ(base, tmp.File("NuxTraces-" + std::to_string(::getuid())));
  struct stat st{};
  // lstat does not follow links, so a link to a directory would fail the next check.
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  const Session s = OnlySession(base);
  ASSERT_FALSE(s.dir.empty());
  EXPECT_TRUE(WellFormed(s.dir + "/NuxTrace.xml"));
}

// Someone else's directory (or a link) in its place: no session.
TEST(KOSQvsXmlSession, AsyncMonitoringRefusesAPlantedDirectory)
{
  kostest::TempDir tmp;
  // The same name that the tracer would choose for this user, so it meets the link and not a free
  // place.
  const std::string planted = tmp.File("NuxTraces-" + std::to_string(::getuid()));
  fs::create_directories(tmp.File("elsewhere"));
  fs::create_directory_symlink(tmp.File("elsewhere"), planted);
  const auto r = RunProbe({"start", "active", "stop"}, {{"QVX_ASYNC_MONITORING", "1"}, {"TMPDIR", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Start still gives 0 here; the refusal shows in active=0 and in the untouched target of the
  // link.
  EXPECT_EQ(r.out, "start=0\nactive=0\nstop=0\n");
  EXPECT_TRUE(fs::is_empty(tmp.File("elsewhere")));
}

TEST(KOSQvsXmlSession, NothingAskedNothingMade)
{
  // An empty map makes the runner remove the trace variables from the child's environment, so the
  // settings of whoever runs the tests can't open a session.
  const auto r = RunProbe({"start", "active", "info:X", "stop"}, {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "start=0\nactive=0\nstop=0\n");
  EXPECT_EQ(r.err, "");
}

// A trace file that cannot be opened leaves the session closed.
TEST(KOSQvsXmlSession, TraceFileThatCannotOpen)
{
  kostest::TempDir tmp;
  // The descriptors must be used up before start. Directories can still be made then, so the
  // failure comes at the opening of the trace file, and the start gives -1 with no session active.
  const auto r = RunProbe({"nofile", "start", "active"}, {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "start=-1\nactive=0\n");
  EXPECT_NE(r.err.find("[E] NUX_XML_TRACE : Fatal error, no traces will generated\n"), std::string::npos) << r.err;
}
