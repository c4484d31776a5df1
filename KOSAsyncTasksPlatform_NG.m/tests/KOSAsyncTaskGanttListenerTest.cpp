// The timeline listener on completed task contexts: which tasks write files,
// where the files go under the trace root, and what a failed chart answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "Id2Trace.h"
#include "KOSAsyncLogicalTaskStatistics.h"
#include "KOSAsyncManagerTestKit.h"
#include "KOSAsyncStatsTestHelpers.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTaskGanttListener.h"
#include "KOSExitCallback.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxSR.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxGanttDiagramGenerator.h"
#include "KOSTestTempDir.h"
#include "KOSVVSUtils.h"

namespace fs = std::filesystem;

namespace {

// Lists the direct entries only, directories included, without descending. The set makes the
// comparison independent of the order in which the file system returns them. A directory that does
// not exist makes the iterator throw.
std::set<std::string> Names(const std::string& iDirectory)
{
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(iDirectory)) names.insert(entry.path().filename().string());
  return names;
}

// Splits the file at its newlines. A newline at the very end adds no empty last line, so the size
// of the result is the number of text lines.
std::vector<std::string> Lines(const std::string& iPath)
{
  std::istringstream text(kostest::ReadFile(iPath));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// A logical root of 1,000 ms with two children, on a fixed clock.
KOSPlxSR<KOSAsyncLogicalTaskStatistics> RootStatistics()
{
  // The fixed time ends when this function returns, but by then the records have taken their
  // stamps, so a test can use them later with the real clock running.
  kosasynctest::FixedClock clock(1'700'000'000);
  auto root = KOSPlxSR<KOSAsyncLogicalTaskStatistics>(
      new KOSAsyncLogicalTaskStatistics("stream", "Logical Task", KOSAsyncLogicalTaskStatistics::Parallel));
  root->NotifyTaskStarted();
  // The clock is not set back between the children. The first runs from 0 to 500 ms, and the
  // second both starts and ends at 500 ms, so its elapsed time is 0.
  for (const char* name : {"first", "second"}) {
    KOSPlxSR<KOSAsyncTaskStatistics> child(new KOSAsyncTaskStatistics(name, "Physical Task"));
    child->NotifyTaskStarted();
    clock.Set(1'700'000'000, 500'000);
    child->NotifyTaskFinished();
    root->AddStatistics(*child);
  }
  // One second after the start gives the root an elapsed time of exactly 1000 ms, the figure the
  // chart test expects in its header.
  clock.Set(1'700'000'001);
  root->NotifyTaskFinished();
  return root;
}

// Stands in for the context of a completed task by filling the inherited fields directly, so the
// listener can be tested without a manager or a running task.
struct Context : KOSAsyncTaskContextBase_NG {
  Context(const char* iLabel, KOSAsyncStatistics* iStatistics, bool iHasParent = false)
  {
    _TaskLabel = KOSUnicodeString(iLabel);
    // The tests keep the statistics in a smart pointer declared before the context, so the record
    // outlives every context that points to it.
    _Statistics = iStatistics;
    // This flag is what separates a child from a root: the listener writes files only when it is
    // false.
    _HasParent = iHasParent;
    // A fresh id for each context matters when the label is empty, because the file names are then
    // made from the id.
    _TaskId = KOSUuid::NewRandom();
  }
};

// Gives each test its own trace root. The root is a directory inside the temporary one, so a test
// can also look beside it for files that escaped.
class KOSAsyncTaskGanttListenerTest : public testing::Test {
 protected:
  void SetUp() override
  {
    fs::create_directory(_root);
    ASSERT_EQ(KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(_root)), S_OK);
  }
  // The trace root is a global setting, so it is cleared to keep it from pointing at this test's
  // directory afterwards.
  void TearDown() override { KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString()); }

  // Hands the context straight to the listener and returns its answer, as would happen at the end
  // of a task.
  HRESULT Complete(KOSAsyncTaskContextBase_NG& ioContext) { return _listener->HandleTaskCompleted(ioContext); }

  kostest::TempDir _dir;
  // Built from _dir, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string _root = _dir.File("traces");
  KOSPlxSR<KOSAsyncTaskGanttListener> _listener{new KOSAsyncTaskOpenGanttListener()};
};

// Checks the chart configuration as exact text. The output path put in beforehand must survive and
// come first, with the preferences added after it.
TEST_F(KOSAsyncTaskGanttListenerTest, OpenListenerConfiguration)
{
  KOSPlxJsonObject configuration;
  configuration.PutString("outputFilePath", KOSUnicodeString("/d/n_ganttdiagram.txt"));
  KOSAsyncTaskOpenGanttListener()._AddJsonConfigPreferences(configuration);
  // Both node types read their start and end from the same two paths, so the text is shared. Only
  // the "Logical Task" type also names a field for its child nodes.
  const std::string type = R"("startTimeField":"$['lifeCycle']['startTime']['timestampMs']",)"
                           R"("endTimeField":"$['lifeCycle']['endTime']['timestampMs']")";
  EXPECT_EQ(configuration.ToString().ConvertToUTF8(),
            R"({"outputFilePath":"/d/n_ganttdiagram.txt","headerDescription":"= -> processing time | * -> unstream )"
            R"(time","nodeTypeField":"type","nodeTypes":[{"name":"Logical Task","representationChar":"=",)"
            R"("nameColumnField":"name","typeColumnValue":"LogicalTask",)" +
                type + R"(,"childNodesField":"tasks"},{"name":"CustomStats","representationChar":"*",)"
                       R"("nameColumnField":"name","typeColumnValue":"NotATask",)" +
                type + "}]}");
}

TEST_F(KOSAsyncTaskGanttListenerTest, RootWritesStatisticsAndChartChildrenNothing)
{
  auto statistics = RootStatistics();
  // Uses the same label and record as the root below, so the parent flag alone explains why
  // nothing is written here.
  Context child("stream", statistics.get(), true);
  EXPECT_EQ(Complete(child), S_OK);
  EXPECT_TRUE(Names(_root).empty());

  Context root("stream", statistics.get());
  ASSERT_EQ(Complete(root), S_OK);
  EXPECT_EQ(Names(_root), (std::set<std::string>{"stream_statistics.json", "stream_ganttdiagram.txt"}));

  // The file must be the pretty-printed form of the record's own JSON, byte for byte, and must
  // also load again as JSON with both children under "tasks".
  KOSPlxJsonObject written, expected;
  ASSERT_EQ(written.LoadFromString(kostest::ReadFile(_root + "/stream_statistics.json")), S_OK);
  ASSERT_EQ(statistics->GetJson(expected), S_OK);
  EXPECT_EQ(kostest::ReadFile(_root + "/stream_statistics.json"), expected.PrettyPrint().ConvertToUTF8());
  EXPECT_EQ(written.OptJsonArray("tasks").Length(), 2);

  // Physical children are no node type of the open listener: the root alone.
  const auto chart = Lines(_root + "/stream_ganttdiagram.txt");
  // Four lines in all. A row for either physical child would make the count larger.
  ASSERT_EQ(chart.size(), 4u);
  // Only the first 122 characters are compared, up to the end of the legend. What follows them in
  // the line is left open.
  EXPECT_EQ(chart[1].substr(0, 122), "| Name                      | Type           | Elapse: 1000 ms | 1 char = 5 ms | = -> "
                                     "processing time | * -> unstream time");
  // At 5 ms for each character, 1000 ms take 200 characters: 198 equal signs and the two brackets.
  // The type column shows "LogicalTask", the configured column value, and not the type name with a
  // space.
  EXPECT_EQ(chart[2], "| stream                    | LogicalTask    | [" + std::string(198, '=') + "] |");
  // The remembered path is the common stem of both files, without a suffix.
  EXPECT_EQ(KOSQvxGanttDiagramGenerator::GetPathOfLastTaskInNRC().str(), _root + "/stream");
}

TEST_F(KOSAsyncTaskGanttListenerTest, NamesStayOneComponentUnderTheRoot)
{
  auto statistics = RootStatistics();
  // Labels that would otherwise name a subdirectory, a parent directory or an absolute path. None
  // may fail; each is turned into a plain file name.
  for (const char* label : {"a/b", "..", "x\\y", "../../up", "/abs"}) {
    Context root(label, statistics.get());
    EXPECT_EQ(Complete(root), S_OK) << label;
  }
  std::set<std::string> expected;
  // Slashes and backslashes become underscores, so "../../up" gives ".._.._up". The label ".." has
  // no separator to replace and gets an underscore in front instead.
  for (const char* name : {"a_b", "_..", "x_y", ".._.._up", "_abs"})
    for (const char* suffix : {"_statistics.json", "_ganttdiagram.txt"}) expected.insert(std::string(name) + suffix);
  EXPECT_EQ(Names(_root), expected);
  // Looks one level above the trace root: the root itself must be the only entry, so no label led
  // outside it.
  EXPECT_EQ(Names(_dir.path()), (std::set<std::string>{"traces"}));

  // Root tasks without label (physical ones) keep files of their own.
  Context first("", statistics.get()), second("", statistics.get());
  // With an empty label both tasks would share one name and the second would overwrite the first.
  EXPECT_EQ(Complete(first), S_OK);
  EXPECT_EQ(Complete(second), S_OK);
  for (const Context* c : {&first, &second}) {
    // The name is the task id without its dashes, which differs between the two contexts.
    std::string hex = c->_TaskId.ToString();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    EXPECT_TRUE(fs::exists(_root + "/" + hex + "_statistics.json")) << hex;
    EXPECT_TRUE(fs::exists(_root + "/" + hex + "_ganttdiagram.txt")) << hex;
  }
}

TEST_F(KOSAsyncTaskGanttListenerTest, NoTraceRootWritesNothing)
{
  // Undoes the setting made by SetUp. The directory still exists, so the test can show that it
  // stays empty.
  KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());
  auto statistics = RootStatistics();
  Context root("stream", statistics.get());
  // Having nowhere to write is not an error for the completed task.
  EXPECT_EQ(Complete(root), S_OK);
  EXPECT_TRUE(Names(_root).empty());
}

TEST_F(KOSAsyncTaskGanttListenerTest, ChartFileThatCannotBeWrittenFails)
{
  // A directory that already has the chart's name keeps the chart file from being opened for
  // writing.
  fs::create_directory(_root + "/stream_ganttdiagram.txt");
  auto statistics = RootStatistics();
  Context root("stream", statistics.get());
  EXPECT_EQ(Complete(root), E_FAIL);
  // The statistics are written before the chart, so they remain in place although the completion
  // as a whole answers E_FAIL.
  EXPECT_FALSE(kostest::ReadFile(_root + "/stream_statistics.json").empty());
}

using KOSAsyncTaskGanttListenerDeathTest = KOSAsyncTaskGanttListenerTest;

// The XML trace directory is read once per process: the session runs in a child.
TEST_F(KOSAsyncTaskGanttListenerDeathTest, RootWithoutStatisticsFailsWithANode)
{
  // The variable is set before the child process starts, so the child finds it on its first and
  // only read. This process removes it again afterwards.
  kostest::TempDir traces;
  ::setenv("NUX_XML_TRACE", traces.path().c_str(), 1);
  // The block runs in a child process and reports through its exit code: 2 when the trace did not
  // start, 3 for a result other than E_FAIL, 4 for a missing trace node or message, 5 for a
  // statistics file that is absent or not empty, 6 when a chart was written, and 0 when all is
  // right.
  EXPECT_EXIT(
      {
        if (KOSQvsXmlTraces::StartTrace() != S_OK) std::_Exit(2);
        Context root("bare", nullptr);
        const HRESULT hr = Complete(root);
        KOSQvsXmlTraces::StopTrace();
        std::string xml;
        for (const auto& entry : fs::recursive_directory_iterator(traces.path()))
          if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
        const bool node = xml.find("StreamGantDiagram") != std::string::npos &&
                          xml.find("KOSAsyncTaskGanttListener::HandleTaskCompleted - Error during jOVQ gantt "
                                   "diagram generation") != std::string::npos;
        const bool emptyFile = fs::exists(_root + "/bare_statistics.json") &&
                               fs::file_size(_root + "/bare_statistics.json") == 0;
        std::_Exit(hr != E_FAIL ? 3 : !node ? 4 : !emptyFile ? 5 : fs::exists(_root + "/bare_ganttdiagram.txt") ? 6 : 0);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("NUX_XML_TRACE");
}

TEST_F(KOSAsyncTaskGanttListenerDeathTest, SwitchKeepsOnlyTheStatisticsFile)
{
  ::setenv("DISABLE_DUMP_JOVQ_GANTT_DIAGRAM", "", 1);
  // Runs in a child so that a value read once in this process cannot hide the switch. The exit
  // code is 0 only when the completion succeeds and the statistics file is the single entry under
  // the root.
  EXPECT_EXIT(
      {
        auto statistics = RootStatistics();
        Context root("stream", statistics.get());
        const HRESULT hr = Complete(root);
        std::_Exit(hr == S_OK && Names(_root) == std::set<std::string>{"stream_statistics.json"} ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("DISABLE_DUMP_JOVQ_GANTT_DIAGRAM");
}

// A global, because the exit callback receives only an int and runs when StreamIds has no way left
// to pass it the id.
KOSUuid gKnown;

// Streams an id that was known while the manager lived. The expected prefix is "NullM_" now that
// the manager is gone, as against "NullT_" for an id that a living manager does not know.
int CheckAfterTheManager(int)
{
  KOSAsync::Msg gone;
  gone << Id2Trace(gKnown);
  // Ends the process at once from inside the exit handling, so this code replaces the status given
  // to std::exit.
  std::_Exit(gone.Text() == KOSUnicodeString("NullM_" + gKnown.ToString()) ? 0 : 5);
  return 0;
}

// Exits 0 when every form is right; the last check runs at exit, after the
// manager's deletion (priority 1).
void StreamIds()
{
  FakePlatform platform;
  KOSPlxSR<TestPhysicalTask> task(new TestPhysicalTask("labelled", &platform));
  if (KOSAsyncTasksManager::GetInstance().AddAsyncTask(task.get()) != S_OK) std::_Exit(2);
  KOSAsync::Msg expected, message;
  // The reference text comes from streaming the task itself. Streaming its id must give the same,
  // and the text must not be empty, or two empty results would pass as equal.
  expected << static_cast<const KOSAsyncTask*>(task.get());
  message << Id2Trace(task->GetId());
  if (message.Text() != expected.Text() || expected.Text().IsEmpty()) std::_Exit(3);
  const KOSUuid unknown = KOSUuid::NewRandom();
  KOSAsync::Msg missing;
  missing << Id2Trace(unknown);
  if (missing.Text() != KOSUnicodeString("NullT_" + unknown.ToString())) std::_Exit(4);
  // Kept before the task is released below, since the check at exit needs an id that really was
  // registered.
  gKnown = task->GetId();
  // Priority 9 places the check after the manager's deletion at priority 1.
  hlm::internal::v1::exit_callback(&CheckAfterTheManager, 9);
  task.Reset();
  // The status 1 is seen only if the exit callback does not run to its own _Exit, so a check that
  // was skipped fails the test.
  std::exit(1);
}

// In a child, so that this process keeps its manager.
TEST(Id2TraceDeathTest, KnownUnknownAndAfterTheManager)
{
  EXPECT_EXIT(StreamIds(), testing::ExitedWithCode(0), "");
}

}  // namespace
