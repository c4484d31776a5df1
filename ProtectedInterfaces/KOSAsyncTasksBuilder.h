#pragma once

#include <cstdint>

#include "AsyncTasksBuilderSettings.h"
#include "KOSAsyncPhysicalTask.h"
#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

class KOSAsyncSplittableRequest;
class KOSAsyncTasksBuilderStatistics;
class KOSAsyncTasksFactory_NG;
class KOSIAsyncTaskCompletionCallBackBase;

// A physical task over a splittable request that it never runs itself: each
// splitting pass (when it starts, when enough elements arrived, on a flush
// or at the end) cuts the request into sub-requests, makes one physical task
// for each through the factory's task creator, with the caller's callback
// and this builder as owner, and hands them to the manager to launch, or to
// its parent logical task as siblings just before it. With the wait setting
// it completes only after its last built task has and the caller declared
// that no more elements come. Main thread only; no locking.
class KOSQVX_EXPORT KOSAsyncTasksBuilder : public KOSAsyncPhysicalTask, public KOSIAsyncTasksBuilder {
 public:
  // Makes a physical task for one sub-request, owned by the builder; its id.
  using TaskCreator = KOSUuid (KOSAsyncTasksFactory_NG::*)(KOSAsyncRequest&, KOSIAsyncTaskCompletionCallBackBase&,
                                                          const KOSUuid&);

  // The request, the callback and the creator must be given (fatal checks
  // "!!_spSplittableRequest", "NULL != _piAsyncTaskCompletionCallBack",
  // "NULL != _pTasksFactoryFct"); the builder keeps one reference on the
  // request and the callback and passes the duplicate-elements mode to the
  // request (a failure is the fatal check "SUCCEEDED(RC)").
  KOSAsyncTasksBuilder(const KOSUuid& iId, const AsyncTasksBuilderSettings& iSettings, TaskCreator iTaskCreator,
                       KOSAsyncSplittableRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                       const KOSUnicodeString& iName);

  // ---- Builder operations (through the manager).
  // E_FAIL once completed or complete; the request's adder (any failure is
  // E_FAIL); then, Running and ready, a splitting pass (its failure E_FAIL).
  HRESULT AddElements(void* iElements) override;
  HRESULT OverwriteWhereClause(void* iClause) override;
  // S_FALSE once completed; else the next pass cuts whatever there is, and
  // runs now when Running and ready (its answer).
  HRESULT Flush() override;
  // No more elements come. S_FALSE once terminated; with the wait setting
  // E_FAIL when already declared; E_FAIL once completed; else S_OK, or a
  // failed pass's E_FAIL.
  HRESULT Complete() override;
  using KOSAsyncTask::Complete;
  void GetBuilderSettings(AsyncTasksBuilderSettings& oSettings) const override { oSettings = _settings; }

  const AsyncTasksBuilderSettings& GetSettings() const { return _settings; }
  // The ids built so far, in order.
  const KOSPlxArray<KOSUuid>& GetBuiltTaskIds() const { return _tasksBuiltArray; }
  int GetCreatedRequestsCount() const { return _createdRequests; }
  bool IsCompleteDeclared() const { return _bComplete; }

  // ---- Slots of the task and physical task that differ.
  bool IsReadyToStart() override;
  bool CanBeWaited() override;
  void OnListenedTaskCompleted(const KOSUuid& iCompletedId) override;
  bool IsOpenToNewTasks() override;
  // E_INVALIDARG when oStatistics is not null, E_FAIL before completion;
  // else the builder's record (kept by the builder too), one reference for
  // the caller.
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override;
  void Completing() override;
  void OnCompleting() override;
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override;
  using KOSAsyncTask::GetTasksToLaunch;
  HRESULT CancelExecution(bool iForce, KOSAsyncTask* iParent) override;
  HRESULT GetPlatforms(unsigned int& ioMask) override;
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult) override;
  const char* GetTaskKindName() override { return "Tasks Builder"; }
  KOSUnicodeString GetSpecificDescription() const override { return KOSUnicodeString("TaskBuilder"); }
  bool CanStart() override { return true; }
  HRESULT IsAsync() override { return S_FALSE; }
  // Launches the builder and runs a first pass; then ends it at once when
  // complete was declared (without the wait setting, or with it and nothing
  // built). S_OK, or E_FAIL when a step failed.
  HRESULT Start() override;
  KOSIAsyncTasksBuilder* AsTasksBuilder() override { return this; }

 protected:
  ~KOSAsyncTasksBuilder() override;

 private:
  // Completes the builder with the request's result and drops the callback.
  void CompleteWithResult();
  void Line(KOSAsync::TracePriority iPriority, const char* iText);

  TaskCreator _pTasksFactoryFct;
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> _piAsyncTaskCompletionCallBack;  // dropped once completed
  KOSPlxArray<KOSUuid> _tasksBuiltArray;
  bool _bFlush = false;     // the next pass cuts whatever elements there are
  bool _bComplete = false;  // no more elements come (or the builder is finishing)
  AsyncTasksBuilderSettings _settings;
  KOSPlxSR<KOSAsyncSplittableRequest> _spSplittableRequest;
  std::int32_t _createdRequests = 0;
  std::int32_t _completedBuiltTasks = 0;
  KOSPlxSR<KOSAsyncTasksBuilderStatistics> _statistics;  // made at the first GetStatistics once completed
};
