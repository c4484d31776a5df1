#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KOSAsyncLogicalTaskBase.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSTime.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSAsyncLogListener;
class KOSAsyncLogicalTaskStatistics;

// A task that groups other tasks (physical or logical) under one id and one
// completion callback. It hands its children to the tasks manager all at
// once (parallel) or one after the other (sequential), and completes once
// its last child has. While it calls into a child it marks that child, so
// that the child's parent check lets the call through. A logical task may
// hang under another one as a virtual child: the virtual parent only names
// its traces. Main thread only; no locking.
class KOSQVX_EXPORT KOSAsyncLogicalTask : public KOSAsyncLogicalTaskBase {
 public:
  // Draws the trace counter, starts the log listener named with the trace
  // label and writes the "Create  " line. iParallel: 1 parallel, 0
  // sequential. iCallBack may be null.
  KOSAsyncLogicalTask(const KOSUuid& iId, unsigned int iParallel, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                      const KOSUnicodeString& iName, const KOSUnicodeString& iRepositoryName,
                      const KOSUuid& iOwnerId);

  // ---- Children (the tasks manager's calls).
  // Inserts iChild just before iBefore when that is a child, else at the
  // end, and becomes its parent. S_OK. A null child ends the process.
  HRESULT AddChild(KOSAsyncTask* iChild, KOSAsyncTask* iBefore) override;
  // Removes a completed child, counts it, reports progression (when
  // notified) and gathers its statistics. S_OK, or the failing merge's code
  // (the child stays removed). A null or unfinished child ends the process.
  HRESULT RemoveChild(KOSAsyncTask* iChild) override;
  void RemoveAllChildren() override;
  // Appends the id of every child, in order; S_OK.
  HRESULT GetChildrenIds(KOSPlxArray<KOSUuid>& oIds) override;
  // Appends the ids of the physical descendants, depth first (a child the
  // manager knows as a logical task is descended into); S_OK.
  HRESULT GetPhysicalDescendantIds(KOSPlxArray<KOSUuid>& oIds) override;
  // Hangs the task under iVirtualParent (a logical task) for naming only;
  // refused (reported) when the task has a parent.
  void SetVirtualParent(KOSAsyncLogicalTaskBase* iVirtualParent) override;
  // The topmost ancestor (this task without parent) has a virtual parent.
  bool HasVirtualRoot() const;
  KOSAsyncLogicalTaskBase* GetVirtualParent() const { return _virtualParent.get(); }

  bool IsParallel() const { return _parallel != 0; }
  int GetChildrenCount() const { return static_cast<int>(_children.size()); }
  int GetCompletedChildrenCount() const { return _completedChildren; }
  std::int64_t GetStartTimeMs() const { return _startTimeMs; }

  // ---- Slots of the task base.
  bool IsReadyToStart() override;
  bool CanBeWaited() override;
  HRESULT RequestWait() override;
  bool HasWork() override;
  void Cancel(bool iByPlatform) override;
  // Refused (reported) while the task has a virtual parent.
  void SetParent(KOSAsyncTask* iParent) override;
  bool IsOpenToNewTasks() override;
  KOSUnicodeString GetTraceName(bool iLeafOnly) override;
  // E_INVALIDARG when oStatistics is not null on entry; E_FAIL when not
  // completed or without statistics; else one reference for the caller.
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override;
  void NotifyProgressed() override;
  void Completing() override;
  // The base, then the children still held go: children cancelled before
  // they ran never complete, and would keep the task (and it them) alive.
  void Completed() override;
  void OnRunning() override;
  void OnScheduled() override;
  void OnCompleted() override;
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override;
  using KOSAsyncTask::GetTasksToLaunch;
  HRESULT CancelExecution(bool iForce, KOSAsyncTask* iParent) override;
  HRESULT GetPlatforms(unsigned int& ioMask) override;
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult) override;
  const char* GetTaskKindName() override { return "Logical Task"; }
  KOSUnicodeString GetSpecificDescription() const override;
  KOSAsyncTask* GetMarkedChild() const override { return _markedChild.get(); }

 protected:
  ~KOSAsyncLogicalTask() override;

 private:
  // Marks a child for the length of one call into it; the mark that was
  // there before comes back afterwards.
  class Mark {
   public:
    Mark(KOSAsyncLogicalTask& iTask, KOSAsyncTask* iChild);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    KOSAsyncLogicalTask& _task;
    KOSPlxSR<KOSAsyncTask> _previous;
  };

  // The trace root of this task for iPacking (see the source), empty when
  // tracing is off.
  std::string TraceBase(bool iPacking) const;
  void PackTraces();

  std::vector<KOSPlxSR<KOSAsyncTask>> _children;  // in execution order
  KOSPlxSR<KOSAsyncTask> _markedChild;             // set only around a call into it
  unsigned int _parallel;
  int _completedChildren = 0;  // children removed after completion
  KOSTime _creationTime;
  std::int64_t _startTimeMs = 0;
  KOSPlxSR<KOSAsyncLogListener> _logListener;              // tracing from construction to Completing
  KOSPlxSR<KOSAsyncLogicalTaskStatistics> _statistics;     // made when running with a trace root
  KOSPlxSR<KOSAsyncLogicalTaskBase> _virtualParent;
};
