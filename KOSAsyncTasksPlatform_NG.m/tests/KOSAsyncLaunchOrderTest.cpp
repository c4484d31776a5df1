#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KOSAsyncManagerTestKit.h"

// The order in which the launch loop starts tasks, over a table of scripted
// cases: two platforms whose free units a script sets, tasks that run
// nowhere, locked, cancelled and refused tasks, synchronous starts, and
// scripts run inside a start or a completion callback (nested loops). The
// program runs twice, with and without a sink on the ASYNC channel.

namespace {

// One task of a case. platform: 'A' or 'B', or '-' for none (always free).
// flags: 's' synchronous, 'n' runs nowhere, 'r' refuses its first start,
// 'l' locked before it is scheduled, 'w' waited. onStart runs inside its
// start, onDone inside its completion callback.
struct TaskSpec {
  const char* name;
  char platform;
  const char* flags = "";
  const char* onStart = "";
  const char* onDone = "";
};

// Script words:
//   units:A:2      sets the free units of platform A
//   go:x           ScheduleAsyncTask(x)
//   group:x,y,z    a parallel logical task over x, y, z, scheduled (all at once)
//   end:x          the platform ends running task x
//   cancel:x       the manager cancels x
//   unlock:x       the manager unlocks x
//   cancelall      the manager cancels every task
//   loop           LaunchTasksAndEmitCallBacks
//   [ ... ]        the words between run inside one launcher transaction
struct Case {
  const char* name;
  int unitsA;
  int unitsB;
  std::vector<TaskSpec> tasks;
  const char* script;
  // Starts ("x"), refused starts ("x:refused") and completions
  // ("x:completed:<status>"), in order.
  const char* expected;
};

// A test task that can refuse its first start, as a platform that does not
// work does: it stays Scheduled.
class ScriptTask : public TestPhysicalTask {
 public:
  ScriptTask(const char* iName, FakePlatform* iPlatform, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
             std::vector<std::string>* ioJournal)
      : TestPhysicalTask(iName, iPlatform, iCallBack, ioJournal), _journal(*ioJournal)
  {
  }
  HRESULT Start() override
  {
    if (refusals > 0) {
      --refusals;
      _journal.push_back(GetName().ConvertToUTF8() + ":refused");
      return E_FAIL;
    }
    return TestPhysicalTask::Start();
  }
  int refusals = 0;

 private:
  std::vector<std::string>& _journal;
};

std::vector<std::string> Split(const std::string& iText, char iSeparator)
{
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(iText);
  while (std::getline(in, part, iSeparator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string Join(const std::vector<std::string>& iParts)
{
  std::string text;
  for (const std::string& part : iParts) text += (text.empty() ? "" : " ") + part;
  return text;
}

class LaunchOrderTest : public testing::Test {
 protected:
  KOSAsyncTasksManager& Manager() { return KOSAsyncTasksManager::GetInstance(); }

  FakePlatform& Platform(char iName) { return iName == 'A' ? _a : _b; }

  void Make(const TaskSpec& iSpec)
  {
    const std::string flags = iSpec.flags;
    auto callBack = KOSPlxSR<JournalCallBack>::Adopt(new JournalCallBack(iSpec.name, _journal));
    KOSPlxSR<ScriptTask> task(new ScriptTask(iSpec.name, iSpec.platform == '-' ? nullptr : &Platform(iSpec.platform),
                                             callBack.get(), &_journal));
    if (flags.find('s') != std::string::npos) task->isAsync = S_OK;
    if (flags.find('n') != std::string::npos) task->isAsync = E_FAIL;
    if (flags.find('r') != std::string::npos) task->refusals = 1;
    const std::string onStart = iSpec.onStart, onDone = iSpec.onDone;
    if (!onStart.empty()) task->onStart = [this, onStart] { Run(onStart); };
    if (!onDone.empty()) callBack->onCompleted = [this, onDone] { Run(onDone); };
    ASSERT_EQ(Manager().AddAsyncTask(task.get()), S_OK);
    if (flags.find('l') != std::string::npos) {
      ASSERT_EQ(Manager().SetAsyncTaskLock(task->GetId(), true), S_OK);
    }
    if (flags.find('w') != std::string::npos) task->SetBeingWaited(true);
    _tasks[iSpec.name] = task;
  }

  ScriptTask& Task(const std::string& iName)
  {
    auto found = _tasks.find(iName);
    if (found == _tasks.end()) ADD_FAILURE() << "no task " << iName;
    return *found->second;
  }

  void Run(const std::string& iScript)
  {
    for (const std::string& word : Split(iScript, ' ')) {
      const std::vector<std::string> part = Split(word, ':');
      const std::string& op = part[0];
      if (op == "[") {
        _transactions.push_back(std::make_unique<KOSAsyncTaskLauncherTransaction>(&Manager()));
      } else if (op == "]") {
        _transactions.pop_back();
      } else if (op == "units") {
        Platform(part[1][0]).units = std::stoi(part[2]);
      } else if (op == "go") {
        Manager().ScheduleAsyncTask(Task(part[1]).GetId());
      } else if (op == "group") {
        KOSPlxSR<TestLogicalTask> group(new TestLogicalTask("group"));
        ASSERT_EQ(Manager().AddAsyncTask(group.get()), S_OK);
        for (const std::string& name : Split(part[1], ',')) {
          bool start = false;
          ASSERT_EQ(Manager().AddAsyncTaskToLogicalTask(group->GetId(), Task(name).GetId(), start), S_OK);
        }
        _groups.push_back(group);
        Manager().ScheduleAsyncTask(group->GetId());
      } else if (op == "end") {
        Task(part[1]).End();
      } else if (op == "cancel") {
        Manager().CancelAsyncTask(Task(part[1]).GetId(), false, false);
      } else if (op == "unlock") {
        Manager().SetAsyncTaskLock(Task(part[1]).GetId(), false);
      } else if (op == "cancelall") {
        Manager().CancelAllAsyncTasks();
      } else if (op == "loop") {
        Manager().LaunchTasksAndEmitCallBacks();
      } else {
        ADD_FAILURE() << "unknown script word " << word;
      }
    }
  }

  // Ends whatever the case left running or waiting, so that the next case
  // starts on empty lists.
  void Drain()
  {
    _a.units = _b.units = 1000;
    for (auto& [name, task] : _tasks) {
      task->onStart = nullptr;
      if (task->IsLocked()) Manager().SetAsyncTaskLock(task->GetId(), false);
    }
    for (int round = 0; round < 10; ++round) {
      Manager().LaunchTasksAndEmitCallBacks();
      for (auto& [name, task] : _tasks)
        if (task->GetState() == AsyncTask_Running) task->End();
    }
    for (auto& [name, task] : _tasks) {
      EXPECT_NE(task->GetState(), AsyncTask_Running) << name;
      if (task->IsWaited()) task->SetBeingWaited(false);
      Manager().DeleteAsyncTask(task->GetId());
    }
    for (auto& group : _groups) Manager().DeleteAsyncTask(group->GetId());
  }

  std::string Play(const Case& iCase)
  {
    _journal.clear();
    _tasks.clear();
    _groups.clear();
    _a = FakePlatform{iCase.unitsA, 0};
    _b = FakePlatform{iCase.unitsB, 0};
    for (const TaskSpec& entry : iCase.tasks) Make(entry);
    Run(iCase.script);
    EXPECT_TRUE(_transactions.empty());
    const std::string played = Join(_journal);
    Drain();
    return played;
  }

  FakePlatform _a, _b;
  std::vector<std::string> _journal;
  std::map<std::string, KOSPlxSR<ScriptTask>> _tasks;
  std::vector<KOSPlxSR<TestLogicalTask>> _groups;
  std::vector<std::unique_ptr<KOSAsyncTaskLauncherTransaction>> _transactions;
};

TEST_F(LaunchOrderTest, StartsInTheOrderOfTheTable)
{
  const std::vector<Case> cases = {
      {"first ready, first started on one platform", 1, 1,
       {{"a1", 'A'}, {"a2", 'A'}, {"a3", 'A'}},
       "go:a1 go:a2 go:a3 end:a1 end:a2",
       "a1 a2 a1:completed:0 a3 a2:completed:0"},
      {"a full platform holds back none of another", 1, 1,
       {{"a1", 'A'}, {"a2", 'A'}, {"b1", 'B'}, {"b2", 'B'}, {"a3", 'A'}, {"b3", 'B'}},
       "group:a1,a2,b1,b2,a3,b3 end:b1 units:A:3 units:B:3 loop",
       "a1 b1 b2 b1:completed:0 a2 a3 b3"},
      {"a waiting task keeps its place ahead of a later one", 0, 1,
       {{"a1", 'A'}, {"b1", 'B'}, {"a2", 'A'}},
       "go:a1 go:b1 units:A:2 go:a2",
       "b1 a1 a2"},
      {"free tasks and synchronous ones pass a full platform", 1, 1,
       {{"a1", 'A'}, {"a2", 'A'}, {"s", '-', "s"}, {"u", '-'}, {"a3", 'A'}},
       "group:a1,a2,s,u,a3 end:a1",
       "a1 s u s:completed:0 a2 a1:completed:0"},
      {"a locked task keeps its place and starts once unlocked", 1, 1,
       {{"l", 'A', "l"}, {"a1", 'A'}, {"a2", 'A'}},
       "group:l,a1,a2 unlock:l end:a1 end:l",
       "a1 l a1:completed:0 a2 l:completed:0"},
      {"a cancelled waiting task is dropped", 0, 1,
       {{"c", 'A'}, {"a1", 'A'}, {"c2", 'A'}, {"a2", 'A'}},
       "go:c go:a1 go:c2 go:a2 cancel:c cancel:c2 units:A:1 loop end:a1",
       "a1 a2 a1:completed:0"},
      {"a task that runs nowhere completes when the loop reaches it", 1, 1,
       {{"a0", 'A'}, {"a1", 'A'}, {"n", 'A', "n"}, {"a2", 'A'}},
       "go:a0 group:a1,n,a2 end:a0 end:a1",
       "a0 n:completed:-5 a1 a0:completed:0 a2 a1:completed:0"},
      {"a refused start goes behind the others and is tried again", 3, 1,
       {{"r", 'A', "r"}, {"a1", 'A'}, {"a2", 'A'}, {"a3", 'A'}, {"a4", 'A'}},
       "group:r,a1,a2 go:a3 go:a4 end:a1",
       "r:refused a1 a2 r a3 a1:completed:0"},
      {"a synchronous start defers all but waited asynchronous tasks", 8, 1,
       {{"s", '-', "s", "go:p go:i go:w go:w2"}, {"p", 'A'}, {"w", 'A', "w"}, {"w2", 'B', "w"}, {"i", '-', "s"}},
       "go:s",
       "s w w2 p i s:completed:0 i:completed:0"},
      {"waited tasks on a full platform wait through a synchronous start", 1, 1,
       {{"s", '-', "s", "go:w1 go:w2 go:p"}, {"w1", 'A', "w"}, {"w2", 'A', "w"}, {"p", 'A'}},
       "go:s end:w1 end:w2",
       "s w1 s:completed:0 w2 w1:completed:0 p w2:completed:0"},
      {"a loop inside an asynchronous start launches nothing", 8, 1,
       {{"o", 'A', "", "go:n loop"}, {"n", 'A'}, {"m", 'B'}},
       "go:m end:m go:o",
       "m m:completed:0 o n"},
      {"a unit freed inside a start goes to the next task of the pass", 1, 1,
       {{"a0", 'A'}, {"a1", 'A'}, {"b1", 'B', "", "end:a0"}, {"a2", 'A'}},
       "go:a0 group:a1,b1,a2 end:a2",
       "a0 b1 a2 a0:completed:0 a1 a2:completed:0"},
      {"a unit freed inside a start goes to a waiting task after it", 1, 1,
       {{"a0", 'A'}, {"b0", 'B'}, {"a1", 'A'}, {"b1", 'B', "", "end:a0"}, {"a2", 'A'}},
       "go:a0 go:b0 go:a1 go:b1 go:a2 end:b0",
       "a0 b0 b1 a2 a0:completed:0 b0:completed:0"},
      {"a start that cancels every task empties the lists under the pass", 3, 1,
       {{"a1", 'A'}, {"k", 'A', "", "cancelall"}, {"a2", 'A'}, {"b1", 'B'}, {"a3", 'A'}},
       "go:a1 group:k,a2,b1 go:a3",
       "a1 k a3"},
      {"a completion callback that schedules runs a nested loop", 1, 1,
       {{"a1", 'A', "", "", "go:x go:b1"}, {"a2", 'A'}, {"x", 'A'}, {"b1", 'B'}},
       "go:a1 go:a2 end:a1 end:a2",
       "a1 a2 a1:completed:0 b1 x a2:completed:0"},
      {"a synchronous task started from a completion callback", 1, 1,
       {{"a1", 'A', "", "", "go:s"}, {"a2", 'A'}, {"s", '-', "s", "go:a3"}, {"a3", 'A'}},
       "go:a1 go:a2 end:a1 end:a2",
       "a1 a2 a1:completed:0 s s:completed:0 a3 a2:completed:0"},
      {"completions inside one transaction launch together at its end", 1, 1,
       {{"a1", 'A'}, {"b1", 'B'}, {"a2", 'A'}, {"b2", 'B'}},
       "go:a1 go:b1 go:a2 go:b2 [ end:b1 end:a1 ] end:a2",
       "a1 b1 b1:completed:0 a1:completed:0 a2 b2 a2:completed:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Play(c), c.expected);
  }
}

}  // namespace
