// A real task tree under a trace root: a parallel logical task whose children
// run on the thread pool, with the open timeline listener on the parent and
// on a child.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncLogicalTask.h"
#include "KOSAsyncPoolPump.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskGanttListener.h"
#include "KOSAsyncTaskStatistics.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSQvxGanttDiagramGenerator.h"
#include "KOSTestTempDir.h"
#include "KOSVVSUtils.h"

namespace fs = std::filesystem;

namespace {

// A short piece of work that succeeds after 5 ms, so the children take measurable time on the
// pool.
class Nap : public KOSIAsyncBGTask {
 public:
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return KOSAsyncBGTask_Success;
  }
};

// A background request that publishes a statistics record of its own, as
// requests of the stream download do.
class MeasuredRequest : public KOSAsyncBackgroundRequest {
 public:
  // The record starts when the request is built, not when the pool runs it, so its elapsed time
  // includes the wait before the start.
  MeasuredRequest(const Params& iParams, const char* iName)
      : KOSAsyncBackgroundRequest(iParams), _statistics(new KOSAsyncTaskStatistics(iName, "Physical Task"))
  {
    _statistics->NotifyTaskStarted();
  }
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    // The end is stamped when the statistics are asked for, which spares the request from having
    // to hook into its own completion.
    _statistics->NotifyTaskFinished();
    oStatistics = _statistics.get();
    // The caller receives a reference of its own, while the member keeps the request's.
    oStatistics->AddRef();
    return S_OK;
  }

 private:
  KOSPlxSR<KOSAsyncTaskStatistics> _statistics;
};

// Counts completions. One instance is shared by the logical task and all its children, so the
// count covers the whole tree.
class CountingCallBack : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override
  {
    ++completions;
    return S_OK;
  }
  int completions = 0;
};

class KOSAsyncTaskGanttTree : public testing::Test {
 protected:
  // Set before the first test of the suite, and so before these tests put work on the pool. An
  // existing value is overwritten.
  static void SetUpTestSuite() { ::setenv("QVX_BG_MAX_THREADS", "4", 1); }
  void SetUp() override
  {
    fs::create_directory(_root);
    ASSERT_EQ(KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(_root)), S_OK);
  }
  // Clears the global trace root so that it does not keep pointing at this test's directory.
  void TearDown() override { KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString()); }

  // Creates one physical task under iParent and returns its id without starting it. A failed
  // creation is reported, but the test goes on with the id as it stands.
  KOSUuid Child(const KOSUuid& iParent, const char* iName)
  {
    KOSPlxSR<Nap> work(new Nap());
    KOSAsyncBackgroundRequest::Params params;
    work->AddRef();  // the parameters own one
    params.Task = work.get();
    KOSPlxSR<MeasuredRequest> request(new MeasuredRequest(params, iName));
    KOSUuid id;
    EXPECT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *_callBack, iParent, nullptr), S_OK);
    return id;
  }
  // Looks the task up in the manager. The result of the lookup is not checked and callers use the
  // pointer directly, so iId must belong to a registered task.
  KOSPlxSR<KOSAsyncTask> Task(const KOSUuid& iId)
  {
    KOSPlxSR<KOSAsyncTask> task;
    KOSAsyncTasksManager::GetInstance().GetAsyncTaskObject(iId, task);
    return task;
  }
  // Pumps the pool's completions until iCount callbacks came, within a
  // generous bound.
  bool PumpUntil(int iCount)
  {
    return PumpPoolUntil([&] { return _callBack->completions >= iCount; });
  }

  kostest::TempDir _dir;
  std::string _root = _dir.File("traces");
  KOSPlxSR<CountingCallBack> _callBack = KOSPlxSR<CountingCallBack>::Adopt(new CountingCallBack());
};

TEST_F(KOSAsyncTaskGanttTree, RootWritesTheWholeTreeChildrenNothing)
{
  KOSPlxSR<KOSAsyncLogicalTask> logical(
      new KOSAsyncLogicalTask(KOSUuid::NewRandom(), 1, _callBack.get(), "tree", "", KOSUuid::Null()));
  // The parent is registered before any child is created, since each child is attached through the
  // parent's id.
  ASSERT_EQ(KOSAsyncTasksManager::GetInstance().AddAsyncTask(logical.get()), S_OK);
  const KOSUuid parent = logical->GetId();
  std::vector<KOSUuid> children;
  for (const char* name : {"a", "b", "c"}) children.push_back(Child(parent, name));
  KOSPlxSR<KOSAsyncTaskGanttListener> listener(new KOSAsyncTaskOpenGanttListener());
  // The same listener is put on the parent and on the first child. The child's completion
  // therefore reaches it too, and must leave no statistics file.
  Task(parent)->AddTaskListener(listener.get());
  Task(children[0])->AddTaskListener(listener.get());

  // Only the parent is started here; the children are expected to run as a consequence.
  ASSERT_EQ(KOSAsyncTasksServices_NG().StartAsyncTask(parent), S_OK);
  // Three children and the parent make four callbacks. Files are looked at only after the last of
  // them.
  ASSERT_TRUE(PumpUntil(4));

  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(_root))
    if (entry.is_regular_file()) files.insert(entry.path().filename().string());
  // The exact file name is not assumed. The stem is recovered by cutting the 16 characters of
  // "_statistics.json" from the file found, and need only contain the label "tree".
  std::string base;
  for (const std::string& name : files)
    if (name.size() > 16 && name.compare(name.size() - 16, 16, "_statistics.json") == 0)
      base = name.substr(0, name.size() - 16);
  ASSERT_FALSE(base.empty()) << "no statistics file in " << _root;
  EXPECT_NE(base.find("tree"), std::string::npos) << base;
  // Fails on a statistics file with any other stem, which is what a child writing its own would
  // leave.
  for (const std::string& name : files)
    EXPECT_TRUE(name == base + "_statistics.json" || name == base + "_ganttdiagram.txt" ||
                name.find("_statistics.json") == std::string::npos)
        << name;
  EXPECT_EQ(files.count(base + "_ganttdiagram.txt"), 1u);

  KOSPlxJsonObject statistics;
  ASSERT_EQ(statistics.LoadFromString(kostest::ReadFile(_root + "/" + base + "_statistics.json")), S_OK);
  EXPECT_EQ(statistics.OptString("type").ConvertToUTF8(), "Logical Task");
  EXPECT_EQ(statistics.OptString("executionMode").ConvertToUTF8(), "Parallel");
  // The parent's record must have gathered one entry from each of the three children.
  EXPECT_EQ(statistics.OptJsonArray("tasks").Length(), 3);
  // Real times vary from run to run, so the chart is checked only for a row of the logical type
  // and not for its length or scale.
  EXPECT_NE(kostest::ReadFile(_root + "/" + base + "_ganttdiagram.txt").find("| LogicalTask    | ["),
            std::string::npos);
  EXPECT_EQ(KOSQvxGanttDiagramGenerator::GetPathOfLastTaskInNRC().str(), _root + "/" + base);
}

}  // namespace
