// Meta types files, performance traces and test hooks, each case in a child
// process of its own (the load state, the switches and plx_env() are
// process-wide and read once).
#include "KOSTestText.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "KOSQvxProbeRun.h"
#include "KOSTestTempDir.h"

namespace {

using kosqvxtest::ProbeRun;

// Runs the steps in the objects probe with four variables cleared first, so that settings of the
// calling shell do not change the answers. The caller's changes are appended after them, and tests
// that set "KOSDictionaryPath" or "UQT_LOG_NAME" rely on the later entry winning.
ProbeRun RunObjects(const std::vector<std::string>& iSteps, const kostest::EnvChanges& iEnv = {})
{
  kostest::EnvChanges env{{"KOSDictionaryPath", std::nullopt}, {"JOVQ_REPLAY", std::nullopt},
                          {"QVX_MP_TRACE", std::nullopt}, {"UQT_LOG_NAME", std::nullopt}};
  env.insert(env.end(), iEnv.begin(), iEnv.end());
  return kosqvxtest::RunSwitchesProbe(iSteps, env, kostest::ProgramBeside("kosqvx_objects_probe"));
}

// A directory holding iContent as the meta types file, second on the path.
struct Dictionary {
  // The ASSERT macros contain a return and cannot be used in a constructor, so a failed write is
  // only recorded here and the test goes on.
  explicit Dictionary(const std::string& iContent)
  {
    EXPECT_TRUE(kostest::WriteFile(dir.File("KOSObjectMetaTypes.txt"), iContent));
  }
  // The first directory on the path does not exist, so every test with a Dictionary also checks
  // that the search moves on to the next entry. The object has to live until the child has ended,
  // because it owns the directory.
  kostest::EnvChanges Env() const { return {{"KOSDictionaryPath", dir.path() + "/missing:" + dir.path()}}; }
  kostest::TempDir dir;
};

// Counts lines, not occurrences: a line holding the text twice adds 1.
int CountWith(const std::vector<std::string>& iLines, const std::string& iText)
{
  return static_cast<int>(std::count_if(iLines.begin(), iLines.end(),
                                        [&](const std::string& l) { return l.find(iText) != std::string::npos; }));
}

using kostest::Split;

// Accepts digits only, so a sign, a decimal point or an empty field fails.
bool IsNumber(const std::string& iText)
{
  return !iText.empty() && iText.find_first_not_of("0123456789") == std::string::npos;
}

// The third line looks like a comment but divides the file: A belongs to the first phase, B to the
// later one. B names A as its super type, so it also needs the first phase loaded.
const char* const kTwoPhases =
    "# meta types of the tests\n"
    "A KOSObject\n"
    "# meta_container_old.txt late types\n"
    "B A\n";

TEST(KOSObjectMetaTypesFile, FirstUseLoadsUpToTheContainerSectionAndTheLoaderTheRest)
{
  Dictionary dictionary(kTwoPhases);
  // The first find loads A but not B, and init=0 answers success without adding B. Only init=1
  // reads the part after the marker. Repeating it answers 0 again and logs nothing, so B is not
  // defined a second time.
  const ProbeRun run = RunObjects({"find=A", "find=B", "init=0", "find=B", "init=1", "find=B", "init=1"},
                                  dictionary.Env());
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  const std::vector<std::string> expected = {"find A A -", "find B null -", "init 0 0", "find B null -",
                                             "init 1 0",   "find B B A",    "init 1 0"};
  EXPECT_EQ(run.answers, expected);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
}

TEST(KOSObjectMetaTypesFile, ALoadWithContainersFromTheStartReadsEverything)
{
  Dictionary dictionary(kTwoPhases);
  // The first init=1 reads both phases in one go. After remove-all a find brings back only the
  // first, so B stays null until init=1 is given again.
  const ProbeRun run = RunObjects({"init=1", "find=B", "remove-all", "find=B", "init=1", "find=B"},
                                  dictionary.Env());
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  // After RemoveAllMeta the first find loads the first phase again.
  const std::vector<std::string> expected = {"init 1 0", "find B B A", "find B null -", "init 1 0", "find B B A"};
  EXPECT_EQ(run.answers, expected);
}

TEST(KOSObjectMetaTypesFile, G7ContainersFollowTheContainerLibrary)
{
  Dictionary dictionary(
      "KOSContainer KOSObject\n"
      "KOSG7Container KOSContainer\n"
      "# meta_container_old.txt late types\n"
      "Box KOSG7Container\n");
  // The container library beside the library exports the new driver, so
  // only "NEW_G7_CONTAINERS_PROJECT" switches the new containers on.
  struct Case {
    kostest::EnvChanges env;
    std::vector<std::string> expected;
  };
  // Without the switch the KOSG7Container line defines no type, and Box, which names it as super
  // type, is attached to KOSContainer instead. With the switch both lines are taken as written.
  const Case cases[] = {
      {{}, {"init 1 0", "find KOSG7Container null -", "find Box Box KOSContainer"}},
      {{{"NEW_G7_CONTAINERS_PROJECT", "1"}}, {"init 1 0", "find KOSG7Container KOSG7Container KOSContainer",
                                              "find Box Box KOSG7Container"}},
  };
  for (const Case& c : cases) {
    kostest::EnvChanges env = dictionary.Env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const ProbeRun run = RunObjects({"init=1", "find=KOSG7Container", "find=Box"}, env);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
    EXPECT_EQ(run.answers, c.expected);
  }
}

TEST(KOSObjectMetaTypesFile, AMissingFileAnswersFailureOnceAndIsNeverRetried)
{
  kostest::TempDir empty;
  for (const char* stage : {"0", "1"}) {
    // Only the first init answers -1. The second answers 0 although nothing was loaded, so a 0
    // does not prove that types exist: KOSObject stays null. Types defined in code still work.
    const ProbeRun run = RunObjects({"init=0", "init=1", "def=InCode", "find=InCode", "find=KOSObject"},
                                    {{"KOSDictionaryPath", empty.path()}, {"KOS_DEVELOPMENT_STAGE", stage}});
    ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
    const std::vector<std::string> expected = {"init 0 -1", "init 1 0", "find InCode InCode -",
                                               "find KOSObject null -"};
    EXPECT_EQ(run.answers, expected);
    const std::string message = "[E] Cannot find KOSObjectMetaTypes.txt in $KOSDictionaryPath\n";
    // The whole error output is compared, so the message must appear exactly once in the
    // development stage, despite two init steps and two finds, and not at all with the stage at
    // "0".
    EXPECT_EQ(run.result.err, std::string(stage) == "1" ? message : "") << "stage " << stage;
  }
}

TEST(KOSObjectMetaTypesFile, MalformedFilesFailWithAnErrorRecordAndTheProcessGoesOn)
{
  struct Case {
    const char* what;
    const char* content;
    int loadArgument;
    const char* fault;
    const char* foundAfter;  // a type of the file read before the fault, or null
  };
  const Case cases[] = {
      {"empty file", "", 0, "(line 0): inContainerSection", nullptr},
      {"no marker", "A KOSObject\n", 1, "(line 1): inContainerSection", "A"},
      {"two markers", "# meta_container_old.txt late types\nA KOSObject\n# meta_container_old.txt late types\n", 1,
       "(line 3): !inContainerSection", "A"},
      {"unknown super type", "A Nowhere\n# meta_container_old.txt late types\n", 0, "(line 1): superType", nullptr},
      {"duplicate type", "A KOSObject\n\nA KOSObject\n# meta_container_old.txt late types\n", 0,
       "(line 3): !type || iLoadContainersMetaObjects", "A"},
      {"own super type", "A KOSObject\n# meta_container_old.txt late types\nA A\n", 1,
       "(line 3): &iType != &iSuperType", "A"},
  };
  for (const Case& c : cases) {
    Dictionary dictionary(c.content);
    const std::string init = "init=" + std::to_string(c.loadArgument);
    // The second init shows that the failure is answered once, and the last two steps that types
    // can still be defined afterwards.
    const ProbeRun run = RunObjects({init, init, "find=A", "def=Later", "find=Later"}, dictionary.Env());
    ASSERT_TRUE(run.result.Exited(0)) << c.what << "\n" << run.result.Describe();
    const std::string a = c.foundAfter ? "find A A -" : "find A null -";
    // substr(5) takes the argument out of the step: "init=1" gives "1", then "init 1", and with
    // the result "init 1 -1" for the first call and "init 1 0" for the second.
    const std::vector<std::string> expected = {init.substr(5).insert(0, "init ") + " -1",
                                               init.substr(5).insert(0, "init ") + " 0", a, "find Later Later -"};
    EXPECT_EQ(run.answers, expected) << c.what;
    // One record for the whole run: neither the second init nor the finds may report the file
    // again.
    ASSERT_EQ(run.errors.size(), 1u) << c.what;
    EXPECT_NE(run.errors[0].find("QVSMETA02: Invalid meta types file " + dictionary.dir.File("KOSObjectMetaTypes.txt") +
                                 " " + c.fault),
              std::string::npos)
        << c.what << ": " << run.errors[0];
  }
}

TEST(KOSObjectMetaTypesFile, CommentsShortLinesAndBlanksAreSkipped)
{
  // "#A" is a comment even without a space, and a single word defines nothing. Words after the
  // second are ignored. In the last type line a tab separates the names, and the carriage return
  // must not become part of "C". All of them stand before the marker, so the first find is enough
  // to load them.
  Dictionary dictionary(
      "#A KOSObject\n"
      "lonely\n"
      "  C   KOSObject   trailing words\n"
      "D\tC\r\n"
      "# meta_container_old.txt late types\n");
  const ProbeRun run = RunObjects({"find=A", "find=lonely", "find=C", "find=D"}, dictionary.Env());
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  const std::vector<std::string> expected = {"find A null -", "find lonely null -", "find C C -", "find D D C"};
  EXPECT_EQ(run.answers, expected);
}

TEST(KOSNuxPerfoTraces, WithoutTheSwitchNothingIsTouchedOrRecorded)
{
  for (const char* value : {"", "2", "yes"}) {
    kostest::EnvChanges env;
    if (*value) env.emplace_back("VVS_PERFOLOG", value);
    // A recorder is installed, so the lack of "record" lines is due to the switch alone. "start 0
    // [keep]" shows that neither the timer nor the key was changed.
    const ProbeRun run = RunObjects({"recorder", "perfo-start=3:X", "perfo-stop=X3:a", "records"}, env);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
    EXPECT_EQ(run.answers, std::vector<std::string>{"start 0 [keep]"}) << "VVS_PERFOLOG=" << value;
  }
}

TEST(KOSNuxPerfoTraces, BeginAndEndRecordsCarryTheKeyTimesAndExtraValues)
{
  // Start builds the key from the name followed by the number, so 3 and X give "X3", which is the
  // name then passed to Stop.
  const ProbeRun run = RunObjects({"recorder", "perfo-start=3:X", "perfo-stop=X3:first,second", "records"},
                                  {{"VVS_PERFOLOG", "1"}});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  ASSERT_EQ(run.answers.size(), 3u) << run.result.out;
  EXPECT_EQ(run.answers[0], "start 1 [X3]");
  EXPECT_EQ(run.answers[1], "record Perfo|Begin|Method|X3");
  // Times are whole milliseconds.
  const std::vector<std::string> end = Split(run.answers[2], '|');
  // The size is checked first because the loop below uses the same index for both lists.
  ASSERT_EQ(end.size(), 10u) << run.answers[2];
  // The line is split at "|" only, so "record Perfo" stays one field. The blanks at positions 5
  // and 7 mark measured times, which differ from run to run and need only be digits.
  const std::vector<std::string> fixed = {"record Perfo", "End", "Method", "X3", "elaps", "", "cpu", "", "first", "second"};
  for (std::size_t i = 0; i < end.size(); ++i) {
    if (fixed[i].empty()) EXPECT_TRUE(IsNumber(end[i])) << run.answers[2];
    else EXPECT_EQ(end[i], fixed[i]);
  }
}

TEST(KOSNuxPerfoTraces, WithoutARecorderOrManagerEachCallIsOneAssertionReport)
{
  // Start and Stop report one assertion each, hence 2. Start still sets the timer and the key, and
  // the run goes on to a normal exit. The development stage is not asked for, so the reports are
  // looked up in the error log.
  const ProbeRun run = RunObjects({"no-manager", "perfo-start=1:Y", "perfo-stop=Y1"}, {{"VVS_PERFOLOG", "1"}});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.Describe();
  EXPECT_EQ(run.answers, std::vector<std::string>{"start 1 [Y1]"});
  EXPECT_EQ(CountWith(run.errors, ">> ASSERT ON "), 2) << run.result.Describe();
}

TEST(KOSQvxTestHooksStruct, ReachableOnlyInAUnitTestReplay)
{
  const kostest::EnvChanges replay{{"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", "log"}};
  struct Case {
    const char* what;
    const char* step;
    kostest::EnvChanges env;
    const char* deathText;  // null: the structure is returned
  };
  // "hooks" needs both replay variables and the development stage, "hooks-nostage" only the two
  // variables. The shorter condition is also the beginning of the longer one, so its text includes
  // the closing quote and cannot match the longer message.
  const Case cases[] = {
      {"no replay", "hooks", {}, "plx_env().VKM_UQT_IN && plx_env().UQT_LOG_NAME && KOSDevelopmentStage()"},
      {"replay, no stage", "hooks", replay,
       "plx_env().VKM_UQT_IN && plx_env().UQT_LOG_NAME && KOSDevelopmentStage()"},
      {"replay in the stage", "hooks", {{"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", "log"}, {"KOS_DEVELOPMENT_STAGE", "1"}},
       nullptr},
      {"empty log name", "hooks-nostage", {{"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", ""}},
       "plx_env().VKM_UQT_IN && plx_env().UQT_LOG_NAME\""},
      {"replay without the stage", "hooks-nostage", replay, nullptr},
  };
  for (const Case& c : cases) {
    const ProbeRun run = RunObjects({c.step}, c.env);
    if (c.deathText) {
      // A refused access ends the child by abort, so the case is judged by the signal and by the
      // condition printed on the error output, not by an answer line.
      EXPECT_TRUE(run.result.KilledBy(SIGABRT)) << c.what << "\n" << run.result.Describe();
      EXPECT_NE(run.result.err.find(c.deathText), std::string::npos) << c.what << "\n" << run.result.err;
    } else {
      EXPECT_TRUE(run.result.Exited(0)) << c.what << "\n" << run.result.Describe();
      EXPECT_EQ(run.answers, std::vector<std::string>{"hooks ok"}) << c.what;
    }
  }
}

}  // namespace
