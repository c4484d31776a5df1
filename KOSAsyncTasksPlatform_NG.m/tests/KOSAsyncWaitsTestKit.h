/*
 * RegisterTask puts a RequestTask into the tasks manager, and Start later hands its request to the
 * executor together with the task's own controller. Completing turns the request's status into the
 * task's end status, and StatusCallBack keeps the statuses it is handed for the test to read. A
 * cancel of the logical task has two steps: Cancel marks the tasks, then CancelExecution acts on
 * the marked ones. For a RequestTask that second step stops a running request or completes one
 * that never started.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KOSAsyncChildListTask.h"
#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSAsyncRequest.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTaskInContext.h"
#include "KOSAsyncTasksManager.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxSR.h"
#include "KOSTestAsyncPlatform.h"

// Test kinds for the tasks manager's waits and cancels: a physical task that
// runs one request through the process's executor the way the library's
// physical task does (start, stop, cancel before start, status mapping), a
// parallel logical task whose cancel reaches its children, and a completion
// callback that records what it receives. Main thread only.

class RequestTask : public KOSAsyncPhysicalTaskBase {
 public:
  RequestTask(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack, const char* iName)
      : KOSAsyncPhysicalTaskBase(KOSUuid::NewRandom(), iCallBack, KOSUuid::Null(), iName, ""), _request(iRequest)
  {
  }

  bool IsReadyToStart() override { return GetState() == AsyncTask_Created; }
  bool HasWork() override { return true; }
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    oStatistics = nullptr;
    return E_FAIL;
  }
  using KOSAsyncTask::GetTasksToLaunch;
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override
  {
    // Adds itself whatever its state; CancellingLogicalTask checks for AsyncTask_Created before it
    // asks a child.
    oTasks.emplace_back(this);
    return S_OK;
  }
  HRESULT CancelExecution(bool, KOSAsyncTask*) override
  {
    // A running request is only told to stop; this method makes no completion for it.
    if (GetState() == AsyncTask_Running) return Executor().Stop(*_request);
    // Not started: the caller gets an empty completion, unless the platform cancelled it.
    if (AreCallbacksOpen() && GetEndStatus() != E_TASK_CANCEL_BY_PLATFORM) _request->ExtendedContextCallBack(_controller.get());
    return S_OK;
  }
  HRESULT GetPlatforms(unsigned int& ioMask) override
  {
    // Called for its effect on the request, whose platform type is read again below; the result is
    // dropped. Without it a request with no platform yet would add nothing useful to the mask.
    if (_request->GetPlatormType() == KOSAsyncPlatform_None) Executor().IsPlatformWorking(*_request);
    // Or-ed in, so platforms already collected from other tasks stay in the mask.
    ioMask |= static_cast<unsigned int>(_request->GetPlatormType());
    return S_OK;
  }
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult) override
  {
    // Skipping the result leaves only the physical mark to be set.
    if (!iSkipResult) _request->GetResult(ioContext);
    ioContext._IsPhysicalTask = true;
    return ioContext;
  }
  const char* GetTaskKindName() override { return "Physical Task"; }
  KOSUnicodeString GetSpecificDescription() const override { return "test physical"; }

  bool CanStart() override { return Executor().HasAvailableExecutionUnits(*_request); }
  HRESULT IsAsync() override { return Executor().IsSynchronous(*_request); }
  HRESULT Start() override
  {
    KOSAsyncTaskInContext inContext(GetId());
    // Comes before Launch, so with no working platform this method neither launches nor completes
    // the task.
    if (FAILED(Executor().IsPlatformWorking(*_request))) return E_FAIL;
    Launch();
    const HRESULT hr = Executor().Execute(*_request, _controller.get());
    // When Execute fails, the task completes itself with a system error and whatever result the
    // request holds, so that its waiters are not left without an end. The caller still gets the
    // failure code.
    if (FAILED(hr)) {
      SetEndStatus(E_TASK_SYST_ERROR);
      KOSAsyncTaskContextBase_NG context;
      _request->GetResult(context);
      Complete(context);
    }
    return hr;
  }
  KOSAsyncRequest* GetRequest() const override { return _request.get(); }

  void Completing() override
  {
    // Only a running task takes its end status from the request. One cancelled before its start
    // keeps the status it already has, and a request status not listed below counts as a system
    // error.
    if (GetState() == AsyncTask_Running) {
      switch (_request->GetStatus()) {
        case KOSAsyncRequest::ENDED_OK: SetEndStatus(S_TASK_OK); break;
        case KOSAsyncRequest::CANCELED_BY_USER: SetEndStatus(S_E_TASK_CANCEL_BY_USER); break;
        case KOSAsyncRequest::FUNCTIONAL_ERROR: SetEndStatus(E_TASK_FUNC_ERROR); break;
        case KOSAsyncRequest::SERVER_DISCONNECTED: SetEndStatus(E_TASK_SERVER_DISCONNECTED); break;
        default: SetEndStatus(E_TASK_SYST_ERROR); break;
      }
    }
    // Outside the test above, so the base class finishes tasks that never ran as well.
    KOSAsyncTask::Completing();
  }

 private:
  static KOSAsyncRequestsExecutor& Executor() { return *KOSAsyncRequestsExecutor::GetInstance(); }
  KOSPlxSR<KOSAsyncRequest> _request;
};

// Parallel children; a cancel marks every unfinished child cancelled, then
// cancels each. Its wait pumps no platform (GetPlatforms adds nothing).
class CancellingLogicalTask : public ChildListLogicalTask {
 public:
  CancellingLogicalTask(KOSIAsyncTaskCompletionCallBackBase* iCallBack, const char* iName)
      : ChildListLogicalTask(KOSUuid::NewRandom(), iCallBack, KOSUuid::Null(), iName, "")
  {
  }

  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    oStatistics = nullptr;
    return E_FAIL;
  }
  using KOSAsyncTask::GetTasksToLaunch;
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override
  {
    // Children already started or completed are passed over, so asking again does not launch them
    // twice.
    for (const KOSPlxSR<KOSAsyncTask>& child : children)
      if (child->GetState() == AsyncTask_Created) child->GetTasksToLaunch(oTasks, false);
    return S_OK;
  }
  void Cancel(bool iByPlatform) override
  {
    // Marks only, starting with this task. CancelExecution later picks children by this mark, so
    // it must run after this method.
    KOSAsyncTask::Cancel(iByPlatform);
    for (const KOSPlxSR<KOSAsyncTask>& child : children)
      if (!child->IsCompleted()) child->Cancel(iByPlatform);
  }
  HRESULT CancelExecution(bool, KOSAsyncTask*) override
  {
    // Cancelling a child that has not started runs its completion code inside the loop. The copy
    // keeps the iteration and the tasks valid even if that code changes the children list.
    const std::vector<KOSPlxSR<KOSAsyncTask>> copy = children;
    for (const KOSPlxSR<KOSAsyncTask>& child : copy)
      if (child->IsCanceled() && !child->IsCompleted()) child->CancelChecked(false);
    return S_OK;
  }
  HRESULT GetPlatforms(unsigned int&) override { return S_OK; }
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool) override
  {
    ioContext._IsPhysicalTask = false;
    return ioContext;
  }
  const char* GetTaskKindName() override { return "Logical Task"; }
  KOSUnicodeString GetSpecificDescription() const override { return "test logical"; }
  void SetVirtualParent(KOSAsyncLogicalTaskBase*) override {}
};

// Records the end status of every completion, in order, and runs an optional
// hook inside the callback.
class StatusCallBack : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    // Recorded before the hook runs, so the hook already finds this status at the back of the
    // list.
    statuses.push_back(iContext._TaskStatus);
    // Calling an empty std::function would throw, hence the test.
    if (onCompleted) onCompleted();
    return S_OK;
  }
  // Progress is not recorded, so the size of statuses is the number of completions.
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  std::vector<int> statuses;
  std::function<void()> onCompleted;
};

// Makes, registers and returns a physical task over iRequest.
inline KOSPlxSR<RequestTask> RegisterTask(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                               const char* iName)
{
  // Held by a smart reference before the manager sees it. The task is added but not started, so
  // the caller still has to schedule it.
  KOSPlxSR<RequestTask> task(new RequestTask(iRequest, iCallBack, iName));
  KOSAsyncTasksManager::GetInstance().AddAsyncTask(task.get());
  return task;
}
