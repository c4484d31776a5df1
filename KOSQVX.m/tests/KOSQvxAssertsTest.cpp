// Assertion and warning reporters: what each writes to the standard output
// and to the abend and error logs, one child process per case (the flip-flop
// starts from the development stage at load, the replay switch is read once).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "KOSQvxProbeRun.h"
#include "KOSTestTempDir.h"

namespace {

using kosqvxtest::ProbeRun;
using kosqvxtest::RunSwitchesProbe;
using Texts = std::vector<std::string>;

// With this variable set, a failed assertion counts as one. Without it, the same report goes to
// the error log alone.
const kostest::EnvChanges kDevelopment = {{"KOS_DEVELOPMENT_STAGE", "1"}};
const kostest::EnvChanges kProduction = {};

// Each row is one child process. The output is compared as complete text and both logs as whole
// lists, so a missing, extra or reordered line fails the row.
struct Case {
  const char* name;
  kostest::EnvChanges env;
  std::vector<std::string> steps;
  std::string out;
  Texts abend;
  Texts errors;
};

void RunCases(const std::vector<Case>& iCases)
{
  // ASSERT_TRUE returns from this function, so a child that does not exit with 0 ends the table
  // and later rows do not run. A wrong text only marks its own row.
  for (const Case& c : iCases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = RunSwitchesProbe(c.steps, c.env);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.abend, c.abend);
    EXPECT_EQ(run.errors, c.errors);
  }
}

TEST(KOSQvxAsserts, LinesAndDestinations)
{
  // With asserts on, an assertion goes to the standard output and the abend log; with asserts off,
  // only to the error log. Warning failures go to the standard output and the error log either
  // way. The line number is followed by a space even without a message, hence the trailing space
  // in "src/a (0) ".
  RunCases({
      {"assertion, asserts on", kDevelopment, {"report=assert|src/a|0"}, ">> ASSERT ON src/a (0) \n",
       {">> ASSERT ON src/a (0) "}, {}},
      {"assertion, asserts off", kDevelopment, {"asserts=off", "report=assert|src/a|0"}, "", {},
       {">> ASSERT ON src/a (0) "}},
      {"assertion outside the development stage", kProduction, {"report=assert|src/a|12|lost"}, "", {},
       {">> ASSERT ON src/a (12) lost"}},
      {"assertion with message, negative line", kDevelopment, {"report=assert|/x/b.cpp|-5|bad \xc3\xa9tat"},
       ">> ASSERT ON /x/b.cpp (-5) bad \xc3\xa9tat\n", {">> ASSERT ON /x/b.cpp (-5) bad \xc3\xa9tat"}, {}},
      {"empty message is none", kDevelopment, {"report=assert|src/a|7|", "report=assert|src/a|7"},
       ">> ASSERT ON src/a (7) \n>> ASSERT ON src/a (7) \n", {">> ASSERT ON src/a (7) ", ">> ASSERT ON src/a (7) "},
       {}},
      {"warning failure, asserts on", kDevelopment, {"report=warning|src/w|3", "report=warning|src/w|4|why"},
       ">> ASSERT ON src/w (3) \n>> ASSERT ON src/w (4) why\n", {},
       {">> ASSERT ON src/w (3) ", ">> ASSERT ON src/w (4) why"}},
      {"warning failure, asserts off", kProduction, {"report=warning|src/w|3"}, ">> ASSERT ON src/w (3) \n", {},
       {">> ASSERT ON src/w (3) "}},
      {"warning message", kDevelopment, {"report=message|src/m|4|hello"}, ">> WARNING ON src/m (4) hello\n", {},
       {">> WARNING ON src/m (4) hello"}},
      {"asserts back on", kDevelopment, {"asserts=off", "asserts=on", "report=assert|f|1"}, ">> ASSERT ON f (1) \n",
       {">> ASSERT ON f (1) "}, {}},
  });
}

TEST(KOSQvxAsserts, SetAssertsOutsideTheDevelopmentStageLeavesThemOff)
{
  // Outside the stage the request has no effect: print still shows 0, and the assertion lands in
  // the error log.
  const ProbeRun run = RunSwitchesProbe({"asserts=on", "print", "report=assert|src/a|1"}, kProduction);
  ASSERT_EQ(run.prints.size(), 1u) << run.result.Describe();
  EXPECT_EQ(run.prints[0].at("DoesAssert"), "0");
  EXPECT_EQ(run.abend, Texts{});
  EXPECT_EQ(run.errors, Texts{">> ASSERT ON src/a (1) "});
  EXPECT_EQ(RunSwitchesProbe({"print"}, kDevelopment).prints.at(0).at("DoesAssert"), "1");
}

TEST(KOSQvxAsserts, Replay)
{
  kostest::EnvChanges breakOn = kDevelopment;
  breakOn.emplace_back("QVX_BREAK_ON_TODO_REPLAY", "");
  RunCases({
      {"break on replay", breakOn, {"report=replay|src/r|9|to do"}, "", {"to do"}, {}},
      {"otherwise a warning failure, fixed at the first call", kDevelopment,
       {"report=replay|src/r|9|to do", "putenv=QVX_BREAK_ON_TODO_REPLAY=1", "report=replay|src/r|10|again"},
       ">> ASSERT ON src/r (9) to do\n>> ASSERT ON src/r (10) again\n", {},
       {">> ASSERT ON src/r (9) to do", ">> ASSERT ON src/r (10) again"}},
  });
}

// (Type, text) of every "CheckMacro" node of the one session under iBase.
std::vector<std::pair<std::string, std::string>> CheckMacroNodes(const std::string& iBase)
{
  std::string xml;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(iBase))
    if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
  // The attributes must come in this order. Attribute wildcards stop at ">" and text wildcards at
  // "<", so a match cannot spread over two nodes. The text stays XML-escaped, as the expected rows
  // are.
  static const std::regex node(
      R"re(<Message [^>]*Tag="CheckMacro" [^>]*Type="(\w+)" Owner="VYT"[^>]*>(?:\s*<StackFile>[^<]*</StackFile>)?\s*<Info>([^<]*)</Info>\s*</Message>)re");
  std::vector<std::pair<std::string, std::string>> nodes;
  for (std::sregex_iterator it(xml.begin(), xml.end(), node), end; it != end; ++it) {
    std::string text = (*it)[2];
    // Only spaces go, so the newline before them stays: "(2) \n  " becomes "(2) \n". If the text
    // is all spaces, npos + 1 wraps to 0 and everything is erased.
    text.erase(text.find_last_not_of(' ') + 1);  // the indentation before </Info>
    nodes.emplace_back((*it)[1], text);
  }
  return nodes;
}

TEST(KOSQvxAsserts, OneNodePerReportWhileTheSessionIsOpen)
{
  struct Row {
    const char* name;
    bool breakOnReplay;
    std::vector<std::pair<std::string, std::string>> nodes;
  } rows[] = {
      {"replay as a warning failure", false,
       {{"Error", "&gt;&gt; ASSERT ON src/a (1) one &lt;&amp;&gt;\n"},
        {"Error", "&gt;&gt; ASSERT ON src/b (2) \n"},
        {"Error", "&gt;&gt; ASSERT ON src/w (3) \n"},
        {"Warning", "&gt;&gt; WARNING ON src/m (4) hi\n"},
        {"Error", "&gt;&gt; ASSERT ON src/r (5) todo\n"}}},
      {"replay breaks", true,
       {{"Error", "&gt;&gt; ASSERT ON src/a (1) one &lt;&amp;&gt;\n"},
        {"Error", "&gt;&gt; ASSERT ON src/b (2) \n"},
        {"Error", "&gt;&gt; ASSERT ON src/w (3) \n"},
        {"Warning", "&gt;&gt; WARNING ON src/m (4) hi\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // CheckMacroNodes reads every trace below its base, so each row needs a directory of its own.
    kostest::TempDir base;
    kostest::EnvChanges env = kDevelopment;
    env.emplace_back("NUX_XML_TRACE", base.path());
    if (row.breakOnReplay) env.emplace_back("QVX_BREAK_ON_TODO_REPLAY", "1");
    // src/z is reported before the trace starts and src/y after it stops, so neither may appear
    // among the nodes. Turning asserts off before src/b must not cost it its "Error" node.
    const ProbeRun run = RunSwitchesProbe({"report=assert|src/z|0", "trace-start", "report=assert|src/a|1|one <&>",
                                           "asserts=off", "report=assert|src/b|2", "report=warning|src/w|3",
                                           "report=message|src/m|4|hi", "report=replay|src/r|5|todo", "trace-stop",
                                           "report=message|src/y|6|after"},
                                          env);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
    EXPECT_EQ(CheckMacroNodes(base.path()), row.nodes);
  }
}

TEST(KOSQvxAsserts, SessionRecordWithoutRecorderReports)
{
  // Asserts are off so that the report goes to the error log, which is read here.
  const ProbeRun run = RunSwitchesProbe({"asserts=off", "add-log-infos"}, kDevelopment);
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  ASSERT_EQ(run.errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // directory and the line number are left open.
  EXPECT_EQ(run.errors[0].rfind(">> ASSERT ON ", 0), 0u) << run.errors[0];
  EXPECT_NE(run.errors[0].find("KOSQvxSessionRecordServices.cpp ("), std::string::npos) << run.errors[0];
}

}  // namespace
