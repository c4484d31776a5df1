#pragma once

#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSAsyncRequest.h"
#include "KOSFatalCheck.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"

class KOSAsyncRequestsExecutor;
class KOSAsyncStatistics;
class KOSAsyncTaskListener;

// The task that runs one request on the platform the request names: it
// names the request, starts it through the requests executor with the
// task's completion controller as the platform's callback, maps the
// request's end status to its own, cancels or stops it, keeps the request's
// statistics after completion and packs a top-level task's trace directory
// into a zip file. It holds the request from construction to Completed and
// the statistics from Completed on. Main thread only; no lock.
class KOSQVX_EXPORT KOSAsyncPhysicalTask : public KOSAsyncPhysicalTaskBase {
 public:
  // Takes one reference on iRequest (null is a fatal check). A non-empty
  // iName is given to the request, unless the request already has a name:
  // that is reported by the assertion reporter and the task then takes no
  // request listener. Otherwise the request's listener, if any, is kept and
  // added to the task's listeners.
  KOSAsyncPhysicalTask(const KOSUuid& iId, KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                       const KOSUnicodeString& iName, const KOSUuid& iOwnerId);

  // The task end status of a request end status: 2 -> 0, 3 -> 1, 4 -> -3,
  // 6 -> -6, any other -> -4.
  static KOSAsyncTaskStatus EndStatusOf(KOSAsyncRequest::Status iStatus);

  // ---- The task base's operations.
  // While Created.
  bool IsReadyToStart() override;
  bool HasWork() override { return true; }
  // Sets the task's and the request's flag; S_OK. Needs the request.
  HRESULT SetNotifyProgression(bool iNotify) override;
  // E_INVALIDARG when oStatistics is not null on entry, E_FAIL before
  // completion, 0x80070490 without statistics; else S_OK with one reference
  // for the caller.
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override;
  // While Running, the end status from the request's status; then the base,
  // the trace packing of a top-level task and its listener's EndTracing.
  void Completing() override;
  // The base, then the request's statistics (once), then the request is
  // released.
  void Completed() override;
  // Gives the request its trace directory (and, top-level, starts its
  // listener's tracing and writes the stack file), then the listeners'
  // running event.
  void OnRunning() override;
  // Appends the task itself; S_OK.
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override;
  using KOSAsyncTask::GetTasksToLaunch;
  // Running: the executor's Stop (its failure is returned and the task goes
  // on). Otherwise, while callbacks are open, completes the caller once
  // through the request (or records a platform cancel); S_OK. E_FAIL
  // without a request.
  HRESULT CancelExecution(bool iForce, KOSAsyncTask* iParent) override;
  // ORs the request's resolved platform bit into ioMask (resolving it
  // first); S_OK. Needs the request.
  HRESULT GetPlatforms(unsigned int& ioMask) override;
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult) override;
  const char* GetTaskKindName() override { return "Physical Task"; }
  // "PhysicalTask - requestId: <id> name:<name> reqType: <kind> platform:
  // <bit>", or "PhysicalTask - requestId: NotDefined" without a request.
  KOSUnicodeString GetSpecificDescription() const override;

  // ---- The operations the tasks manager starts the task with.
  // Whether the request's platform has a free unit. Needs the request.
  bool CanStart() override;
  // The platform that runs the request, once the executor found it.
  const void* GetUnitsOwner() override;
  // S_OK when the request runs synchronously, S_FALSE when a platform takes
  // it (E_FAIL when neither). Needs the request.
  HRESULT IsAsync() override;
  // Launches the task and executes its request, with the task in context.
  // E_FAIL, with the task left Scheduled and nothing called back, when the
  // platform does not work. Otherwise the executor's answer; a failed
  // Execute ends the task with -4 and completes it at once, and a
  // synchronous request completes inside.
  HRESULT Start() override;
  // The request until Completed, then null.
  KOSAsyncRequest* GetRequest() const override { return _spAsyncRequest.get(); }
  virtual HRESULT ReservedTaskHook() { return S_OK; }

 protected:
  ~KOSAsyncPhysicalTask() override;

  // The executor the task works with: the process's. Tests give their own.
  virtual KOSAsyncRequestsExecutor& GetExecutor();

 private:
  // The request, or the fatal check "!!_spAsyncRequest".
  KOSAsyncRequest& Request() const
  {
    KOS_FATAL_CHECK(!!_spAsyncRequest);
    return *_spAsyncRequest;
  }
  void PackTraceDirectory();

  KOSPlxSR<KOSAsyncTaskListener> _requestListener;
  KOSPlxSR<KOSAsyncRequest> _spAsyncRequest;
  KOSPlxSR<KOSAsyncStatistics> _statistics;
};
