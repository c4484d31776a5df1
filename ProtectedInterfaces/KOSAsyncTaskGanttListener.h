#pragma once

#include "KOSAsyncTaskListener.h"
#include "KOSHResult.h"
#include "KOSPlxJsonObject.h"
#include "KOSQvxExport.h"

// Writes the statistics of a completed task without a parent, and their
// timeline chart, into the vault library's trace directory D: D/N +
// "_statistics.json" (pretty JSON) and, unless
// "DISABLE_DUMP_JOVQ_GANTT_DIAGRAM" is set (read once per process), D/N +
// "_ganttdiagram.txt". N is the task's label as one plain file-name
// component, or the task id in hexadecimal when the label is empty. Tasks
// with a parent are ignored. Main thread (the task's events); no lock.
class KOSQVX_EXPORT KOSAsyncTaskGanttListener : public KOSAsyncTaskListener {
 public:
  KOSAsyncTaskGanttListener();
  ~KOSAsyncTaskGanttListener() override;

  // Nothing to trace: 0.
  HRESULT StartTracing() override;
  HRESULT EndTracing() override;

  // Do nothing: 0.
  HRESULT HandleTaskScheduled(KOSAsyncTaskContextBase_NG& iContext) override;
  HRESULT HandleTaskRunning(KOSAsyncTaskContextBase_NG& iContext) override;
  HRESULT HandleTaskProgressing(KOSAsyncTaskContextBase_NG& iContext) override;
  HRESULT HandleTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) override;
  HRESULT HandleTaskCompleting(KOSAsyncTaskContextBase_NG& iContext) override;
  // Writes the files of a root task: 0 (also without a trace directory, when
  // nothing is written), or 0x80004005 when the chart failed (with an
  // "StreamGantDiagram" Error node while the XML trace is active). The
  // statistics file stays either way.
  HRESULT HandleTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override;

  // Completes the chart configuration, which holds "outputFilePath".
  virtual void _AddJsonConfigPreferences(KOSPlxJsonObject& ioConfiguration) = 0;

 private:
  const bool _rootOnly;  // tasks with a parent are ignored
};

// The timeline listener of task trees of logical tasks: logical tasks drawn
// with "=", custom statistics ("CustomStats") with "*".
class KOSQVX_EXPORT KOSAsyncTaskOpenGanttListener : public KOSAsyncTaskGanttListener {
 public:
  KOSAsyncTaskOpenGanttListener() = default;
  ~KOSAsyncTaskOpenGanttListener() override;

  void _AddJsonConfigPreferences(KOSPlxJsonObject& ioConfiguration) override;
};
