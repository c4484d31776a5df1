/*
 * Supplies a task kind, a listener and a completion callback that tests steer and read through
 * public members. The base class runs the state machine and calls the overrides here, which answer
 * from fields or record the call. Nothing is locked, so fields and records belong to one thread.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KOSAsyncTask.h"
#include "KOSAsyncTaskListener.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"

// A task kind whose pure slots answer from plain fields.
class TestTask : public KOSAsyncTask {
 public:
  explicit TestTask(const KOSUnicodeString& iName = "t", KOSIAsyncTaskCompletionCallBackBase* iCallBack = nullptr,
                    const KOSUuid& iOwner = KOSUuid::Null())
      : KOSAsyncTask(KOSUuid::NewRandom(), iCallBack, iOwner, iName, "")
  {
  }

  bool IsReadyToStart() override { return ready; }
  bool HasWork() override { return true; }
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    oStatistics = nullptr;
    return S_FALSE;
  }
  // This override would hide the overload with two parameters, so the using line below brings it
  // back for tests that call it.
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override
  {
    oTasks.emplace_back(this);
    return S_OK;
  }
  using KOSAsyncTask::GetTasksToLaunch;
  HRESULT CancelExecution(bool, KOSAsyncTask*) override { return S_OK; }
  // Adds its bits to those already set: a mask of 1 and platforms of 16 give 17. The answer is a
  // separate field, so a test can report S_FALSE whatever the mask.
  HRESULT GetPlatforms(unsigned int& ioMask) override
  {
    ioMask |= platforms;
    return platformsAnswer;
  }
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool) override { return ioContext; }
  const char* GetTaskKindName() override { return "Test Task"; }
  KOSUnicodeString GetSpecificDescription() const override { return "test"; }

  KOSAsyncTask* GetMarkedChild() const override { return markedChild; }
  HRESULT WaitForPlatforms(unsigned int iMask, bool& oRead) override
  {
    // Counted before the call, so a pass function sees 1 on its first run. Without such a function
    // the base class does the real wait.
    ++passes;
    if (pass) return pass(iMask, oRead);
    return KOSAsyncTask::WaitForPlatforms(iMask, oRead);
  }

  // Drives the state machine to Completed with iStatus.
  void Finish(KOSAsyncTaskStatus iStatus)
  {
    // The status goes first because the first one set is kept. The task must be Scheduled, Running
    // or canceled, or Completing asserts.
    SetEndStatus(iStatus);
    Completing();
    Completed();
  }

  void SetTraceLabel(const char* iLabel) { _traceLabel = iLabel; }

  bool ready = true;
  unsigned int platforms = 0;
  HRESULT platformsAnswer = S_OK;
  // Not owned: the test keeps this task alive as long as the parent may be asked for it.
  KOSAsyncTask* markedChild = nullptr;
  std::function<HRESULT(unsigned int, bool&)> pass;
  int passes = 0;
};

// Records "<name>:<event>:<state>" for every call into a shared journal.
class RecordingListener : public KOSAsyncTaskListener {
 public:
  // The journal is kept by reference and has to outlive the listener. Sharing one journal shows
  // the order of calls between listeners.
  RecordingListener(const char* iName, std::vector<std::string>& ioJournal, HRESULT iAnswer = S_OK)
      : KOSAsyncTaskListener(iName), _journal(ioJournal), _answer(iAnswer)
  {
  }
  KOSAsyncTask* watched = nullptr;
  // Addresses for comparing identity only; nothing here keeps the contexts alive.
  std::vector<const KOSAsyncTaskContextBase_NG*> contexts;

  HRESULT HandleTaskScheduled(KOSAsyncTaskContextBase_NG& c) override { return Note("Scheduled", c); }
  HRESULT HandleTaskRunning(KOSAsyncTaskContextBase_NG& c) override { return Note("Running", c); }
  HRESULT HandleTaskProgressing(KOSAsyncTaskContextBase_NG& c) override { return Note("Progressing", c); }
  HRESULT HandleTaskProgressed(KOSAsyncTaskContextBase_NG& c) override { return Note("Progressed", c); }
  HRESULT HandleTaskCompleting(KOSAsyncTaskContextBase_NG& c) override { return Note("Completing", c); }
  HRESULT HandleTaskCompleted(KOSAsyncTaskContextBase_NG& c) override { return Note("Completed", c); }

 private:
  HRESULT Note(const char* iEvent, KOSAsyncTaskContextBase_NG& iContext)
  {
    contexts.push_back(&iContext);
    std::string line = GetName().ConvertToUTF8() + ":" + iEvent;
    if (watched != nullptr) line += ":" + std::to_string(watched->GetState());
    // The line is written whatever the answer, so a failing listener leaves its trace too.
    _journal.push_back(line);
    return _answer;
  }
  std::vector<std::string>& _journal;
  HRESULT _answer;
};

// A completion callback that keeps the error texts it is given.
class RecordingCallBack : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    completed.push_back(iContext._ErrorText.ConvertToUTF8());
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override
  {
    ++progressed;
    return S_OK;
  }
  std::vector<std::string> completed;
  int progressed = 0;
};
