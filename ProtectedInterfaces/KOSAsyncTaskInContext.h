#pragma once

#include "KOSQvxExport.h"
#include "KOSUuid.h"

// Marks, for its scope, the task whose code runs: the constructor pushes the
// id on the tasks manager's task-in-context stack, UnsetTaskId (or the
// destructor) pops it. Scopes must nest. It cannot be copied: a copy would
// pop the same id twice. Main thread.
class KOSQVX_EXPORT KOSAsyncTaskInContext {
 public:
  explicit KOSAsyncTaskInContext(const KOSUuid& iTaskId);
  // Pops the id when still set, after an ASYNC error line that says so.
  ~KOSAsyncTaskInContext();
  KOSAsyncTaskInContext(const KOSAsyncTaskInContext&) = delete;
  KOSAsyncTaskInContext& operator=(const KOSAsyncTaskInContext&) = delete;

  // Pops the id (the stack's top must be it: fatal check).
  void UnsetTaskId() { _UnsetTaskId(); }

 private:
  void _UnsetTaskId();

  bool _bUnset = false;
  KOSUuid _taskId;
};
