/*
 * Checks where audit records go by running a probe program with a list of steps and a chosen
 * environment, then reading what it left behind. Records of the performance themes go to a file
 * under KOSTemp's AuditG8 directory, and some records also reach the XML trace or a listener. Each
 * run is a process of its own, and the tests compare its printed lines, the files on disk and the
 * trace nodes. The helpers list directories without throwing, so a directory that was not made
 * shows up as an empty list.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSTestText.h"

namespace fs = std::filesystem;

namespace {

// The environment changes are handed to the probe's process, so one case's KOSTemp or switches
// don't leak into the next.
kostest::ProbeResult RunAudit(const std::vector<std::string>& iArgs, const kostest::EnvChanges& iEnv)
{
  return kostest::RunProbe(kostest::ProgramBeside("kosqvx_session_audit_probe"), iArgs, iEnv);
}

// The audit files under iTemp/AuditG8, sorted by name.
std::vector<fs::path> AuditFiles(const std::string& iTemp)
{
  std::vector<fs::path> files;
  // With the error code, a missing AuditG8 gives an empty list instead of an exception, and the
  // callers' size checks report it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(iTemp + "/AuditG8", ec)) files.push_back(entry.path());
  // Directory iteration has no fixed order.
  std::sort(files.begin(), files.end());
  return files;
}

// Every file below iDir, links included.
std::vector<std::string> Everything(const std::string& iDir)
{
  std::vector<std::string> names;
  std::error_code ec;
  // The iterator lists symbolic links but doesn't enter them, so the result covers only what
  // really lies below the directory.
  for (const auto& entry : fs::recursive_directory_iterator(iDir, ec)) names.push_back(entry.path().string());
  return names;
}

std::string Text(const std::vector<std::string>& iLines)
{
  std::string text;
  // The last line gets its newline too, so a comparison with a file also checks that its final
  // record is terminated.
  for (const std::string& line : iLines) text += line + "\n";
  return text;
}

// The Tag="<tag>" nodes of the XML traces under iBase: their texts, in order.
std::vector<std::string> TraceNodes(const std::string& iBase, const std::string& iTag)
{
  std::string xml;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(iBase, ec))
    if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
  // The pattern relies on the attribute order Tag, Type, Owner, and puts iTag in unescaped, so a
  // tag must hold no special regex characters. The group takes the text up to the next "<".
  const std::regex node("<Message [^>]*Tag=\"" + iTag + "\" [^>]*Type=\"Info\" Owner=\"VYT\"[^>]*>\\s*<Info>([^<]*)</Info>");
  std::vector<std::string> texts;
  for (std::sregex_iterator it(xml.begin(), xml.end(), node), end; it != end; ++it) {
    std::string text = (*it)[1];
    // Only trailing spaces are cut; a newline stays, which is why the expected texts end in "\n".
    // For a text of spaces alone the search gives npos, npos + 1 wraps to 0, and everything is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    texts.push_back(text);
  }
  return texts;
}

}  // namespace

TEST(KOSQvxAuditLog, PerformanceThemesAreWrittenWithoutTheirThemeField)
{
  kostest::TempDir temp;
  // Four of the five records have a performance theme. The Info record must not reach the file,
  // and the second "writer" step checks that a later writer of the same process goes on in the
  // same file.
  const kostest::ProbeResult run = RunAudit(
      {"add=Them=Perfo;Time=01.31.2024-09:05:07 AM;Operation=DUMMY=x;DUMMY=y=1",
       "add=Them=JOVQPerfo;Time=T;Operation=JOVQCommandBegin;processor=P",
       "add=Them=Info;Operation=Login",
       "add=Time=T;Them=Perfo;A=1",  // the theme field is cut where it is
       "writer", "add=Them=JOVQPerfo;Operation=second writer", "file"},
      {{"KOSTemp", temp.path()}});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();

  const std::vector<fs::path> files = AuditFiles(temp.path());
  ASSERT_EQ(files.size(), 1u);  // every writer of the process appends to one file
  EXPECT_NE(run.out.find("file=1\npath=" + files[0].string() + "\n"), std::string::npos) << run.out;
  // The name is made of the date and time, 4 to 32 hexadecimal digits, a number and "_perfos.log".
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\d_\d\dh\d\dm\d\ds_[0-9a-f]{4,32}-\d+_perfos\.log)")))
      << files[0];
  // Besides the theme field, each "DUMMY=" is taken out: "Operation=DUMMY=x;DUMMY=y=1" is written
  // as "Operation=x;y=1".
  EXPECT_EQ(kostest::ReadFile(files[0]), Text({"Time=01.31.2024-09:05:07 AM;Operation=x;y=1",
                                               "Time=T;Operation=JOVQCommandBegin;processor=P", "Time=T;A=1",
                                               "Operation=second writer"}));
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The file and its directory are open to their owner alone, and the exact comparison also fails
  // if a bit is missing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((temp.path() + "/AuditG8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(KOSQvxAuditLog, TwoProcessesWriteTwoFiles)
{
  kostest::TempDir temp;
  // Both runs share a KOSTemp whose "made/here" part doesn't exist yet, so the first has to create
  // the parents and the second has to cope with finding them.
  for (const char* which : {"one", "two"}) {
    const kostest::ProbeResult run = RunAudit({std::string("add=Them=JOVQPerfo;Operation=") + which},
                                              {{"KOSTemp", temp.path() + "/made/here"}});
    ASSERT_TRUE(run.Exited(0)) << run.Describe();
  }
  const std::vector<fs::path> files = AuditFiles(temp.path() + "/made/here");
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> texts{kostest::ReadFile(files[0]), kostest::ReadFile(files[1])};
  // The contents are sorted because the order of the file names needn't be the order of the runs.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Operation=one\n", "Operation=two\n"}));
}

// Without the file the records still reach the XML trace.
TEST(KOSQvxAuditLog, NoFileWithoutTempOrWhenSwitchedOffButTheTraceMirrorWorks)
{
  struct Case {
    const char* name;
    bool temp;
    bool off;
  };
  for (const Case& c : {Case{"no KOSTemp", false, false}, Case{"switched off", true, true}}) {
    SCOPED_TRACE(c.name);
    kostest::TempDir temp, traces;
    // An empty optional stands for a variable the probe must not have. The first case thus has no
    // KOSTemp, while the second has a usable one and is stopped by DEACTIVATE_PERFO_LOGS alone.
    kostest::EnvChanges env{{"NUX_XML_TRACE", traces.path()},
                            {"KOSTemp", c.temp ? std::optional<std::string>(temp.path()) : std::nullopt},
                            {"DEACTIVATE_PERFO_LOGS", c.off ? std::optional<std::string>("1") : std::nullopt}};
    const kostest::ProbeResult run =
        RunAudit({"trace-start", "file", "add=Them=Perfo;Operation=PLMCommandEnd;Query=abc",
                  "add=Them=Info;Operation=Login", "add=Them=Info;Operation=PLMCommandBegin", "trace-stop"},
                 env);
    ASSERT_TRUE(run.Exited(0)) << run.Describe();
    EXPECT_NE(run.out.find("file=0\npath=\n"), std::string::npos) << run.out;
    // Not even the AuditG8 directory may be made.
    EXPECT_TRUE(Everything(temp.path()).empty());
    // The PLMCommandEnd record is reduced to its Query field under the PLMQuery tag. Under
    // AuditLog the Login record keeps its theme field, and the PLMCommandBegin record doesn't
    // appear.
    EXPECT_EQ(TraceNodes(traces.path(), "PLMQuery"), (std::vector<std::string>{"Query=abc\n"}));
    EXPECT_EQ(TraceNodes(traces.path(), "AuditLog"), (std::vector<std::string>{"Them=Info;Operation=Login\n"}));
  }
}

TEST(KOSQvxAuditLog, PlantedLinksAreNotFollowed)
{
  kostest::TempDir temp, elsewhere;
  const std::string target = elsewhere.File("target");
  ASSERT_TRUE(kostest::WriteFile(target, "keep"));

  // A link planted as the directory.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (temp.path() + "/AuditG8").c_str()), 0);
  kostest::ProbeResult run = RunAudit({"file", "add=Them=JOVQPerfo;Operation=x"}, {{"KOSTemp", temp.path()}});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  EXPECT_NE(run.out.find("file=0\n"), std::string::npos) << run.out;
  // Nothing was created through the link: the directory it points to still holds just the target.
  EXPECT_EQ(Everything(elsewhere.path()), (std::vector<std::string>{target}));

  // A link put in place of the file: a writer made after it opens nothing.
  kostest::TempDir other;
  // The "link" step has to come before "writer", as it is the opening by the new writer that must
  // fail on the link.
  run = RunAudit({"link=" + target, "writer", "file", "add=Them=JOVQPerfo;Operation=x"}, {{"KOSTemp", other.path()}});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  EXPECT_NE(run.out.find("file=0\n"), std::string::npos) << run.out;
  EXPECT_EQ(kostest::ReadFile(target), "keep");
}

TEST(KOSQvxAuditLog, CheckinPairBecomesOneEndEvent)
{
  // The byte count is only in the second record, so the bytes=1234 of the expected event has to
  // come from WPTEnd.
  const std::vector<std::string> pair{"add=Them=Perfo;Operation=WPTCheckin;Step=WPTBegin",
                                      "add=Them=Perfo;Operation=WPTCheckin;Step=WPTEnd;WrittenBytes=1234"};
  struct Case {
    const char* listen;
    const char* expected;
  };
  for (const Case& c : {Case{"listen", "end type=1 bytes=1234 second=0 ordered=1\nends=1\n"},
                        Case{"listen-updates", "ends=0\n"}}) {
    SCOPED_TRACE(c.listen);
    kostest::TempDir temp;
    std::vector<std::string> args{c.listen};
    args.insert(args.end(), pair.begin(), pair.end());
    const kostest::ProbeResult run = RunAudit(args, {{"KOSTemp", temp.path()}});
    ASSERT_TRUE(run.Exited(0)) << run.Describe();
    // The whole output is compared, so an extra event would fail too. The listener started by
    // "listen-updates" must get no end event from the same pair.
    EXPECT_EQ(run.out, c.expected);
    const std::vector<fs::path> files = AuditFiles(temp.path());
    ASSERT_EQ(files.size(), 1u);
    // Both records are written to the file whichever listener is set.
    EXPECT_EQ(kostest::ReadFile(files[0]),
              "Operation=WPTCheckin;Step=WPTBegin\nOperation=WPTCheckin;Step=WPTEnd;WrittenBytes=1234\n");
  }
}
