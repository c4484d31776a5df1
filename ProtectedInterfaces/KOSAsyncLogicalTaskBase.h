#pragma once

#include "KOSAsyncTask.h"
#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// What the tasks manager asks of a task that groups other tasks: its
// children and its virtual parent. The logical task derives from it; the
// manager's logical map holds it. Main thread only, like every task.
class KOSQVX_EXPORT KOSAsyncLogicalTaskBase : public KOSAsyncTask {
 public:
  using KOSAsyncTask::KOSAsyncTask;

  // Inserts iChild before iBefore when that is a child, else at the end, and
  // becomes its parent. S_OK.
  virtual HRESULT AddChild(KOSAsyncTask* iChild, KOSAsyncTask* iBefore) = 0;
  // Takes a completed child out of the children.
  virtual HRESULT RemoveChild(KOSAsyncTask* iChild) = 0;
  // Appends the ids of the direct children, in order. S_OK.
  virtual HRESULT GetChildrenIds(KOSPlxArray<KOSUuid>& oIds) = 0;
  // Appends the ids of the physical tasks below, in child order. S_OK.
  virtual HRESULT GetPhysicalDescendantIds(KOSPlxArray<KOSUuid>& oIds) = 0;
  virtual void RemoveAllChildren() = 0;
  // Hangs the task under iParent for its names only.
  virtual void SetVirtualParent(KOSAsyncLogicalTaskBase* iParent) = 0;

 protected:
  ~KOSAsyncLogicalTaskBase() override = default;
};
