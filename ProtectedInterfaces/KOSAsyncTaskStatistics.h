#pragma once

#include <cstdint>

#include "KOSAsyncStatistics.h"
#include "KOSPlxKeyString.h"
#include "KOSQvxExport.h"
#include "KOSTime.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

// The timing record of one task: when it was scheduled, started and ended,
// as local times and as milliseconds of the wall clock. Written and read on
// the main thread, like the task that owns it; no locking.
class KOSQVX_EXPORT KOSAsyncTaskStatistics : public KOSAsyncStatistics {
 public:
  // Name "Undefined name", type "Undefined type", null ids, times 0.
  KOSAsyncTaskStatistics();
  KOSAsyncTaskStatistics(const KOSUnicodeString& iName, const KOSPlxKeyString& iType);
  ~KOSAsyncTaskStatistics() override;

  void SetName(const KOSUnicodeString& iName) override { _name = iName; }
  KOSUnicodeString GetName() const override { return _name; }

  void SetTaskId(KOSUuid iId) { _taskId = iId; }
  KOSUuid GetTaskId() const { return _taskId; }
  void SetBuilderId(KOSUuid iId) { _builderId = iId; }
  KOSUuid GetBuilderId() const { return _builderId; }

  // Each sets its time and milliseconds to now; any order, any number of times.
  void NotifyTaskScheduled();
  void NotifyTaskStarted();
  void NotifyTaskFinished();

  KOSTime GetScheduledTime() const { return _scheduledTime; }
  KOSTime GetStartTime() const { return _startTime; }
  KOSTime GetEndTime() const { return _endTime; }
  std::int64_t GetScheduledTimeMs() const { return _scheduledTimeMs; }
  std::int64_t GetStartTimeMs() const { return _startTimeMs; }
  std::int64_t GetEndTimeMs() const { return _endTimeMs; }

  void AddProcessingElapseMs(std::int64_t iMs) { _processingElapseMs += iMs; }
  std::int64_t GetProcessingElapseMs() const { return _processingElapseMs; }

  // {"name", "type", "lifeCycle": {"startTime", "elapse", "endTime"}}; S_OK.
  HRESULT GetJson(KOSPlxJsonObject& ioObject) override;
  // Not supported: an assertion report and E_NOTIMPL.
  HRESULT AddStatistics(KOSAsyncStatistics& iOther) override;

 private:
  KOSUnicodeString _name;
  KOSPlxKeyString _type;
  KOSUuid _taskId;
  KOSUuid _builderId;
  KOSTime _scheduledTime;
  std::int64_t _scheduledTimeMs = 0;
  KOSTime _startTime;
  std::int64_t _startTimeMs = 0;
  KOSTime _endTime;
  std::int64_t _endTimeMs = 0;
  std::int64_t _processingElapseMs = 0;
};
