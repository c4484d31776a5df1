#pragma once

#include "KOSAsyncTask.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"

class KOSAsyncRequest;
struct AsyncTasksBuilderSettings;

// The operations of a tasks builder that the tasks manager passes on. The
// builder task implements them beside its physical task; main thread only.
class KOSQVX_EXPORT KOSIAsyncTasksBuilder {
 public:
  virtual ~KOSIAsyncTasksBuilder() = default;
  // The builder's answers; the manager checks the task's state first.
  virtual HRESULT AddElements(void* iElements) = 0;
  virtual HRESULT OverwriteWhereClause(void* iClause) = 0;
  virtual HRESULT Flush() = 0;
  // No more elements will come.
  virtual HRESULT Complete() = 0;
  // Copies the builder's settings into oSettings.
  virtual void GetBuilderSettings(AsyncTasksBuilderSettings& oSettings) const = 0;
};

// What the tasks manager asks of a task that runs one request: whether and
// how it can start, and the start itself. The physical task and the tasks
// builder derive from it; the manager's physical map and ready list hold it.
// Main thread only, like every task.
class KOSQVX_EXPORT KOSAsyncPhysicalTaskBase : public KOSAsyncTask {
 public:
  using KOSAsyncTask::KOSAsyncTask;

  // Whether the request's platform has a free execution unit now.
  virtual bool CanStart() = 0;
  // What CanStart's answer depends on, asked after CanStart refused: tasks
  // naming one owner are refused alike until code runs that may free a unit
  // (a start, a completion), so the launch loop asks one of them per pass.
  // Null (the default) when the answer is the task's own.
  virtual const void* GetUnitsOwner() { return nullptr; }
  // S_OK when the request runs synchronously (inside Start), S_FALSE when a
  // platform takes it, E_FAIL when it can run nowhere.
  virtual HRESULT IsAsync() = 0;
  // Launches the task and hands its request on; a synchronous request runs
  // to its end inside. The launch loop calls it once CanStart allowed it.
  virtual HRESULT Start() = 0;
  // The builder behind this task, or null for a plain physical task.
  virtual KOSIAsyncTasksBuilder* AsTasksBuilder() { return nullptr; }
  KOSAsyncPhysicalTaskBase* AsPhysicalTask() final { return this; }
  // The request the task runs (no reference for the caller); null once
  // dropped.
  virtual KOSAsyncRequest* GetRequest() const = 0;

 protected:
  ~KOSAsyncPhysicalTaskBase() override = default;

 private:
  friend class KOSAsyncReadyTasks;
  // How many entries of the ready list _readyList has for this task; the
  // list keeps it so that its membership test needs no table.
  const void* _readyList = nullptr;
  int _readyEntries = 0;
};
