/*
 * A test builds tasks against a fake platform and decides itself when each one finishes. Starting
 * an asynchronous task takes a unit, and End gives it back and sends the end status through
 * Complete; a synchronous task calls End from inside its own Start. Logical tasks gather
 * launchable work from their children in list order. Callbacks append to a journal the test owns,
 * so several callbacks sharing one vector show the order of their completions. Platform and
 * vectors are held by plain pointer or reference and must outlive their users.
 */
#pragma once

// Physical and logical test tasks for the tasks manager, a fake platform
// whose free units a test sets, and a journal callback.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KOSAsyncChildListTask.h"
#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxSR.h"

// Execution units of the test tasks' platform.
struct FakePlatform {
  // CanStart compares the two counts, but Start does not check them again. With units at 1, one
  // started task makes running 1, and the next is refused until End brings it back to 0.
  int units = 8;
  int running = 0;
};

// Notes "<name>:completed:<status>:<error text>" or "<name>:progressed" and
// runs a hook on completion.
class JournalCallBack : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  JournalCallBack(std::string iName, std::vector<std::string>& ioJournal) : _name(std::move(iName)), _journal(ioJournal)
  {
  }
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++completed;
    std::string line = _name + ":completed:" + std::to_string(iContext._TaskStatus);
    // Name "a", status 3 and text "bad" give "a:completed:3:bad"; with an empty text the line
    // stops after the status.
    if (!iContext._ErrorText.IsEmpty()) line += ":" + iContext._ErrorText.ConvertToUTF8();
    _journal.push_back(line);
    // The hook runs last, so it already sees this completion in the counter and the journal.
    if (onCompleted) onCompleted();
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override
  {
    ++progressed;
    _journal.push_back(_name + ":progressed");
    return S_OK;
  }
  std::function<void()> onCompleted;
  int completed = 0;
  int progressed = 0;

 private:
  std::string _name;
  std::vector<std::string>& _journal;
};

// Runs on a FakePlatform: asynchronous by default (it stays Running until
// End), synchronous with isAsync S_OK (it ends inside Start), nowhere with
// E_FAIL.
class TestPhysicalTask : public KOSAsyncPhysicalTaskBase {
 public:
  TestPhysicalTask(const char* iName, FakePlatform* iPlatform, KOSIAsyncTaskCompletionCallBackBase* iCallBack = nullptr,
                   std::vector<std::string>* ioStarts = nullptr)
      : KOSAsyncPhysicalTaskBase(KOSUuid::NewRandom(), iCallBack, KOSUuid::Null(), iName, ""),
        _platform(iPlatform),
        _starts(ioStarts)
  {
  }

  bool IsReadyToStart() override { return GetState() == AsyncTask_Created; }
  bool HasWork() override { return true; }
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    oStatistics = nullptr;
    return S_FALSE;
  }
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override
  {
    // Appends without clearing, because a logical parent passes the same list to several children.
    oTasks.emplace_back(this);
    return S_OK;
  }
  using KOSAsyncTask::GetTasksToLaunch;
  // Accepts the cancel but neither ends the task nor frees its unit; that still takes a call to
  // End.
  HRESULT CancelExecution(bool, KOSAsyncTask*) override { return S_OK; }
  HRESULT GetPlatforms(unsigned int& ioMask) override
  {
    ioMask |= 32;
    return S_OK;
  }
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool) override { return ioContext; }
  const char* GetTaskKindName() override { return "Physical Task"; }
  KOSUnicodeString GetSpecificDescription() const override { return "test"; }
  void OnListenedTaskCompleted(const KOSUuid& iId) override { listened.push_back(iId); }

  bool CanStart() override
  {
    // The failure test comes first, so E_FAIL is refused even without a platform. S_OK then
    // bypasses the unit count, and S_FALSE needs running below units unless the platform is null.
    if (FAILED(isAsync)) return false;
    return isAsync == S_OK || _platform == nullptr || _platform->running < _platform->units;
  }
  // Only an asynchronous task on a platform waits for its units.
  const void* GetUnitsOwner() override { return isAsync == S_FALSE ? _platform : nullptr; }
  HRESULT IsAsync() override { return isAsync; }
  HRESULT Start() override
  {
    if (_starts) _starts->push_back(GetName().ConvertToUTF8());
    Launch();
    // Counted before onStart, so the hook sees this task's own unit as taken.
    if (isAsync != S_OK && _platform) ++_platform->running;
    _holdsUnit = isAsync != S_OK;
    if (onStart) onStart();
    // A failing startAnswer skips End, so a synchronous task does not complete here. An
    // asynchronous one keeps its unit until End is called, whatever startAnswer is.
    if (isAsync == S_OK && SUCCEEDED(startAnswer)) End(endStatus);
    if (afterRun) afterRun();
    return startAnswer;
  }
  KOSAsyncRequest* GetRequest() const override { return nullptr; }

  // The platform's completion: frees the unit, completes through the
  // controller with iStatus and iErrorText.
  void End(KOSAsyncTaskStatus iStatus = S_TASK_OK, const char* iErrorText = nullptr)
  {
    // The unit is freed before Complete, so code run by the completion can already start another
    // task on it. Clearing the flag keeps a second End from lowering the count twice.
    if (_holdsUnit && _platform) --_platform->running;
    _holdsUnit = false;
    SetEndStatus(iStatus);
    KOSAsyncTaskContextBase_NG context;
    if (iErrorText) context._ErrorText = iErrorText;
    Complete(context);
  }
  KOSAsyncTaskCompletionCallBackController& Controller() { return *_controller; }

  HRESULT isAsync = S_FALSE;
  HRESULT startAnswer = S_OK;
  KOSAsyncTaskStatus endStatus = S_TASK_OK;
  // Runs inside Start, before a synchronous task ends; afterRun after it.
  std::function<void()> onStart;
  std::function<void()> afterRun;
  std::vector<KOSUuid> listened;

 private:
  FakePlatform* _platform;
  std::vector<std::string>* _starts;
  bool _holdsUnit = false;
};

// A builder over a test physical task; each operation notes its name.
class TestBuilderTask : public TestPhysicalTask, public KOSIAsyncTasksBuilder {
 public:
  using TestPhysicalTask::TestPhysicalTask;
  KOSIAsyncTasksBuilder* AsTasksBuilder() override { return this; }
  HRESULT AddElements(void*) override { return Note("AddElements"); }
  HRESULT OverwriteWhereClause(void*) override { return Note("OverwriteWhereClause"); }
  HRESULT Flush() override { return Note("Flush"); }
  // This overload hides the inherited Complete that takes a context, and the using line makes that
  // one callable again. End still reaches the inherited one.
  HRESULT Complete() override { return Note("Complete"); }
  using TestPhysicalTask::Complete;
  void GetBuilderSettings(AsyncTasksBuilderSettings&) const override {}
  std::vector<std::string> calls;
  // Shared by all four noted operations; a call is recorded even when this is set to a failure.
  HRESULT answer = S_FALSE;

 private:
  HRESULT Note(const char* iCall)
  {
    calls.push_back(iCall);
    return answer;
  }
};

// Children in order; sequential (one unfinished child at a time) or
// parallel.
class TestLogicalTask : public ChildListLogicalTask {
 public:
  explicit TestLogicalTask(const char* iName, KOSIAsyncTaskCompletionCallBackBase* iCallBack = nullptr,
                           bool iParallel = true)
      : ChildListLogicalTask(KOSUuid::NewRandom(), iCallBack, KOSUuid::Null(), iName, ""), parallel(iParallel)
  {
  }

  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    oStatistics = nullptr;
    return S_FALSE;
  }
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override
  {
    HRESULT answer = S_OK;
    for (const KOSPlxSR<KOSAsyncTask>& child : children) {
      // Finished children are skipped before the sequential break, so they never block the ones
      // behind them.
      if (child->IsCompleted()) continue;
      // A child not yet started is asked in any case, a started one only while it reports work,
      // such as a logical child with more to launch.
      if (child->GetState() == AsyncTask_Created || child->HasWork()) answer = child->GetTasksToLaunch(oTasks, false);
      // Take A completed, B running without work and C created: sequential stops at B and adds
      // nothing, parallel goes on and asks C. In both modes an answer other than S_OK ends the
      // loop and is returned, and tasks gathered so far stay in the list.
      if (!parallel || answer != S_OK) break;
    }
    return answer;
  }
  using KOSAsyncTask::GetTasksToLaunch;
  HRESULT CancelExecution(bool, KOSAsyncTask*) override { return S_OK; }
  HRESULT GetPlatforms(unsigned int&) override { return S_OK; }
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool) override { return ioContext; }
  const char* GetTaskKindName() override { return "Logical Task"; }
  KOSUnicodeString GetSpecificDescription() const override { return "logical"; }
  bool IsOpenToNewTasks() override { return openToNewTasks; }

  // Only records the parent, so that a test can read back what was set.
  void SetVirtualParent(KOSAsyncLogicalTaskBase* iParent) override { virtualParent = iParent; }
  void SetTraceLabelForTest(const char* iLabel) { _traceLabel = iLabel; }

  bool parallel;
  bool openToNewTasks = false;
  KOSAsyncLogicalTaskBase* virtualParent = nullptr;
};
