// Timeline charts drawn from fixed statistics objects: the column arithmetic,
// fields read as JSON paths or members, configurations the schema refuses,
// statistics that do not match, and output files that cannot be written.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "KOSPlxFilePath.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxJsonSchema.h"
#include "KOSQvxGanttDiagramGenerator.h"
#include "KOSSysLog.h"
#include "KOSSysRTVWalker.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

std::string Repeat(char iChar, int iCount) { return std::string(static_cast<std::size_t>(iCount), iChar); }

// A logical task's statistics as its record prints them (times as
// "timestampMs"), with its children under "tasks".
std::string Task(const std::string& iName, const std::string& iType, long iStart, long iEnd,
                 const std::vector<std::string>& iChildren = {})
{
  std::string json = R"({"name":")" + iName + R"(","type":")" + iType + R"(","lifeCycle":{"startTime":{"timestampMs":)" +
                     std::to_string(iStart) + R"(},"elapse":"x","endTime":{"timestampMs":)" + std::to_string(iEnd) +
                     "}}}";
  json.pop_back();
  json += R"(,"tasks":[)";
  for (std::size_t i = 0; i < iChildren.size(); ++i) json += (i ? "," : "") + iChildren[i];
  return json + "]}";
}

// The configuration that the open timeline listener hands to the generator.
// One plain node of type "T" with the default fields.
const char* const kPlain =
    R"({"type":"T","nameColumnValue":"n","typeColumnValue":"t","startTimeValue":0,"endTimeValue":1})";

const char* const kOpenNodeTypes =
    R"("headerDescription":"= -> processing time | * -> unstream time","nodeTypeField":"type","nodeTypes":[)"
    R"({"name":"Logical Task","representationChar":"=","nameColumnField":"name","typeColumnValue":"LogicalTask",)"
    R"("startTimeField":"$['lifeCycle']['startTime']['timestampMs']",)"
    R"("endTimeField":"$['lifeCycle']['endTime']['timestampMs']","childNodesField":"tasks"},)"
    R"({"name":"CustomStats","representationChar":"*","nameColumnField":"name","typeColumnValue":"NotATask",)"
    R"("startTimeField":"$['lifeCycle']['startTime']['timestampMs']",)"
    R"("endTimeField":"$['lifeCycle']['endTime']['timestampMs']"}])";

int GeneratorReports()
{
  std::istringstream log(kostest::ReadFile(KOSSysErrorLogPath()));
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(">> ASSERT ON ") != std::string::npos && line.find("KOSQvxGanttDiagramGenerator") != std::string::npos)
      ++n;
  return n;
}

struct Chart {
  HRESULT hr = S_OK;
  bool written = false;
  int reports = 0;  // assertion reports of the generator during the call
  std::vector<std::string> lines;
};

class KOSQvxGanttDiagram : public testing::Test {
 protected:
  // Draws iStatistics with the configuration members iMembers (JSON text
  // without braces) and the chart file of this test.
  Chart Draw(const std::string& iStatistics, const std::string& iMembers)
  {
    std::filesystem::remove(_out);
    const std::string config = R"({"outputFilePath":")" + _out + "\"," + iMembers + "}";
    KOSPlxJsonObject statistics, configuration;
    EXPECT_EQ(statistics.LoadFromString(iStatistics), S_OK) << iStatistics;
    EXPECT_EQ(configuration.LoadFromString(config), S_OK) << config;
    Chart chart;
    const int before = GeneratorReports();
    chart.hr = KOSQvxGanttDiagramGenerator(statistics, configuration).Generate();
    chart.reports = GeneratorReports() - before;
    chart.written = std::filesystem::exists(_out);
    std::istringstream text(kostest::ReadFile(_out));
    for (std::string line; std::getline(text, line);) chart.lines.push_back(line);
    return chart;
  }

  kostest::TempDir _dir;
  std::string _out = _dir.File("chart.txt");
};

TEST_F(KOSQvxGanttDiagram, OpenConfigurationWithDefaultSizes)
{
  // An unknown node type is left out with everything under it, and a node
  // type without children field does not descend.
  const std::string hidden = Task("hidden", "Physical Task", 0, 300, {Task("under", "Logical Task", 0, 1000)});
  const std::string custom = Task("unstream", "CustomStats", 250, 500, {Task("nested", "Logical Task", 0, 100)});
  const Chart chart =
      Draw(Task("root", "Logical Task", 0, 1000, {Task("second", "Logical Task", 500, 1000), hidden, custom}),
           kOpenNodeTypes);
  ASSERT_EQ(chart.hr, S_OK);
  const std::string separator = "+" + Repeat('-', 247) + "+";
  const std::string header = "Elapse: 1000 ms | 1 char = 5 ms | = -> processing time | * -> unstream time";
  const std::vector<std::string> expected = {
      separator,
      "| Name" + Repeat(' ', 21) + " | Type" + Repeat(' ', 10) + " | " + header + Repeat(' ', 200 - static_cast<int>(header.size())) + " |",
      "| root" + Repeat(' ', 21) + " | LogicalTask    | [" + Repeat('=', 198) + "] |",
      "| second" + Repeat(' ', 19) + " | LogicalTask    | " + Repeat(' ', 100) + "[" + Repeat('=', 98) + "] |",
      "| unstream" + Repeat(' ', 17) + " | NotATask       | " + Repeat(' ', 50) + "[" + Repeat('*', 48) + "]" +
          Repeat(' ', 100) + " |",
      separator};
  EXPECT_EQ(chart.lines, expected);
  for (const std::string& line : chart.lines) EXPECT_EQ(line.size(), 249u);
}

TEST_F(KOSQvxGanttDiagram, SizesAndFieldsFromTheConfiguration)
{
  // Default fields (plain members), a type column read from a member, names
  // and types cut or padded, a header longer than the diagram pushing the
  // border out.
  const std::string members =
      R"("diagramWidth":10,"nameColumnWidth":6,"typeColumnWidth":5,"paddingSize":2,"borderSize":2,"unit":"s",)"
      R"("headerDescription":"d","nodeTypeField":"kind","nodeTypes":[{"name":"T","childNodesField":"sub"},)"
      R"({"name":"P","typeColumnField":"$['deep'][1]","startTimeField":"$['at']","representationChar":"#"}])";
  const std::string statistics =
      R"({"kind":"T","nameColumnValue":"abcdefgh","typeColumnValue":"typ","startTimeValue":0,"endTimeValue":10,)"
      R"("sub":[{"kind":"T","nameColumnValue":"ab","typeColumnValue":"longtype","startTimeValue":5,"endTimeValue":10,)"
      R"("sub":[]},)"
      R"({"kind":"P","nameColumnValue":"p","deep":["viapath"],"at":2,"endTimeValue":8}]})";
  const Chart chart = Draw(statistics, members);
  ASSERT_EQ(chart.hr, S_OK);
  const std::string separator = "+" + Repeat('-', 39) + "+";
  const std::vector<std::string> expected = {separator,
                                             "||  Name    ||  Type   ||  Elapse: 10 s | 1 char = 1 s | d  ||",
                                             "||  abcdef  ||  typ    ||  [********]  ||",
                                             "||  ab      ||  longt  ||       [***]  ||",
                                             "||  p       ||  viapa  ||    [####]    ||",
                                             separator};
  EXPECT_EQ(chart.lines, expected);
}

TEST_F(KOSQvxGanttDiagram, BarPositionsAreTruncatedAndShortBarsTakeTwoColumns)
{
  struct Case {
    long start, end;     // the second entry, on an axis from 0 to 30
    std::string bar;     // its diagram column, 10 wide
  };
  const Case cases[] = {
      {10, 20, "   [*]    "},    // 3.33 and 6.67 truncated
      {0, 30, "[********]"},
      {12, 12, "    []      "},  // 0 columns: two more than the diagram
      {12, 15, "    []     "},   // 1 column
      {12, 18, "    []    "},    // 2 columns: still as wide as the diagram
      {30, 30, "          []"},  // at the very end
  };
  for (const Case& c : cases) {
    const std::string members = R"("diagramWidth":10,"nodeTypes":[{"name":"T","childNodesField":"c"}])";
    const std::string statistics =
        R"({"type":"T","nameColumnValue":"a","typeColumnValue":"t","startTimeValue":0,"endTimeValue":30,"c":[)"
        R"({"type":"T","nameColumnValue":"b","typeColumnValue":"t","startTimeValue":)" +
        std::to_string(c.start) + R"(,"endTimeValue":)" + std::to_string(c.end) + R"(,"c":[]}]})";
    const Chart chart = Draw(statistics, members);
    ASSERT_EQ(chart.hr, S_OK);
    ASSERT_EQ(chart.lines.size(), 5u);
    EXPECT_EQ(chart.lines[3], "| b" + Repeat(' ', 24) + " | t" + Repeat(' ', 13) + " | " + c.bar + " |")
        << c.start << "-" << c.end;
  }
}

TEST_F(KOSQvxGanttDiagram, AllEntriesAtOneInstantTakeTheWholeWidth)
{
  const Chart chart =
      Draw(Task("root", "Logical Task", 700, 700, {Task("child", "Logical Task", 700, 700)}), kOpenNodeTypes);
  ASSERT_EQ(chart.hr, S_OK);
  ASSERT_EQ(chart.lines.size(), 5u);
  EXPECT_NE(chart.lines[1].find(" | Elapse: 0 ms | 1 char = 0 ms | = -> "), std::string::npos) << chart.lines[1];
  for (int i : {2, 3}) {
    EXPECT_EQ(chart.lines[i].substr(47), "[" + Repeat('=', 198) + "] |");
    EXPECT_EQ(chart.lines[i].size(), 249u);
  }

  // No entry at all: the axis stays unset, header and separator only.
  const Chart empty = Draw(Task("root", "Physical Task", 0, 10), kOpenNodeTypes);
  ASSERT_EQ(empty.hr, S_OK);
  ASSERT_EQ(empty.lines.size(), 3u);
  EXPECT_NE(empty.lines[1].find("Elapse: 0 ms | 1 char = 0 ms"), std::string::npos);
}

TEST_F(KOSQvxGanttDiagram, EntryEndingBeforeTheAxisStaysInsideIt)
{
  // A record that was never ended (end 0) among started ones.
  const Chart chart =
      Draw(Task("root", "Logical Task", 1000, 2000, {Task("open", "Logical Task", 1500, 0)}), kOpenNodeTypes);
  ASSERT_EQ(chart.hr, S_OK);
  ASSERT_EQ(chart.lines.size(), 5u);
  EXPECT_EQ(chart.lines[3].substr(47), Repeat(' ', 100) + "[]" + Repeat(' ', 200) + " |");
}

TEST_F(KOSQvxGanttDiagram, ConfigurationsTheSchemaRefuses)
{
  const std::string types = R"("nodeTypes":[{"name":"T"}])";
  const std::string refused[] = {
      types + R"(,"diagramWidth":0)",
      types + R"(,"diagramWidth":"200")",
      types + R"(,"nameColumnWidth":-3)",
      types + R"(,"typeColumnWidth":2.5)",
      types + R"(,"paddingSize":-1)",
      types + R"(,"diagramWidth":2147483647)",
      R"("nodeTypes":[{"name":"T","representationChar":"=="}])",
      R"("nodeTypes":[{"representationChar":"="}])",
      R"("nodeTypes":{"name":"T"})",
      R"("diagramWidth":10)",
  };
  for (const std::string& members : refused) {
    const Chart chart = Draw(kPlain, members);
    EXPECT_EQ(chart.hr, E_UNEXPECTED) << members;
    EXPECT_FALSE(chart.written) << members;
    EXPECT_GE(chart.reports, 1) << members;
  }
  const Chart accepted = Draw(kPlain, types + R"(,"paddingSize":0,"borderSize":0,"diagramWidth":1)");
  EXPECT_EQ(accepted.hr, S_OK);
  EXPECT_EQ(accepted.reports, 0);
}

TEST_F(KOSQvxGanttDiagram, StatisticsThatDoNotMatchWriteNoChart)
{
  const std::string members = R"("nodeTypes":[{"name":"T","childNodesField":"c"}])";
  struct Case {
    std::string statistics;
    HRESULT hr;
  };
  const Case cases[] = {
      {"{}", E_FAIL},                                                       // no type
      {R"({"type":"T","nameColumnValue":"n","typeColumnValue":"t","startTimeValue":0})", E_FAIL},  // no end
      {R"({"type":"T","typeColumnValue":"t","startTimeValue":0,"endTimeValue":1})", E_FAIL},       // no name
      {kPlain, E_FAIL},  // no children member
      {std::string(kPlain).substr(0, std::string(kPlain).size() - 1) + R"(,"c":[1]})", KOS_E_WRONG_KIND},
      {std::string(kPlain).substr(0, std::string(kPlain).size() - 1) + R"(,"c":[{"startTimeValue":0}]})", E_FAIL},
  };
  for (const Case& c : cases) {
    const Chart chart = Draw(c.statistics, members);
    EXPECT_EQ(chart.hr, c.hr) << c.statistics;
    EXPECT_FALSE(chart.written) << c.statistics;
    EXPECT_GE(chart.reports, 1) << c.statistics;
  }
  // A JSON path that leads nowhere is a failed read too.
  const Chart path = Draw(kPlain,
                          R"("nodeTypes":[{"name":"T","startTimeField":"$['lifeCycle']['startTime']"}])");
  EXPECT_TRUE(FAILED(path.hr));
  EXPECT_FALSE(path.written);
}

TEST_F(KOSQvxGanttDiagram, ChartFileThatCannotBeOpenedIsAFailure)
{
  // The chart's directory is a regular file: no user can create under it.
  const std::string blocker = _dir.File("plain");
  ASSERT_TRUE(kostest::WriteFile(blocker, "x"));
  KOSPlxJsonObject statistics, configuration;
  ASSERT_EQ(statistics.LoadFromString(kPlain), S_OK);
  ASSERT_EQ(configuration.LoadFromString(R"({"outputFilePath":")" + blocker +
                                         R"(/chart.txt","nodeTypes":[{"name":"T"}]})"),
            S_OK);
  const int before = GeneratorReports();
  EXPECT_EQ(KOSQvxGanttDiagramGenerator(statistics, configuration).Generate(), E_FAIL);
  EXPECT_EQ(GeneratorReports() - before, 1);
  EXPECT_EQ(kostest::ReadFile(blocker), "x");
}

TEST(KOSQvxGanttDiagramSchema, InstalledSchemaIsValidForTheMetaSchema)
{
  KOSSysRTVWalker walker({"resources", "json"}, "ganttdiagramconfig_schema.json");
  std::string path;
  ASSERT_TRUE(walker.Next(path));
  KOSPlxJsonSchema schema{KOSPlxFilePath(KOSUnicodeString(path))};
  EXPECT_TRUE(schema.IsValidJsonSchema());
  KOSPlxArray<KOSUnicodeString> errors;
  schema.GetErrors(errors);
  for (const KOSUnicodeString& e : errors) ADD_FAILURE() << e.ConvertToUTF8();
}

TEST(KOSQvxGanttDiagramSchema, MissingSchemaFileFailsWithATraceNode)
{
  // A copy of the probe alone in a directory, with an empty resource root:
  // no schema can be found.
  kostest::TempDir bin, root, traces;
  const std::string probe = bin.File("kosasync_gantt_probe");
  std::filesystem::copy_file(kostest::ProgramBeside("kosasync_gantt_probe"), probe);
  const std::string out = bin.File("chart.txt");
  const auto r = kostest::RunProbe(probe, {"generate", out},
                                   {{"KOS_RESOURCE_ROOTS", root.path()}, {"NUX_XML_TRACE", std::string("stderr")}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "code 0x80004005\n");
  EXPECT_NE(r.err.find("KOSQvxGanttDiagramGenerator::_CheckConfig - Cannot load ganttdiagramconfig_schema.json"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
