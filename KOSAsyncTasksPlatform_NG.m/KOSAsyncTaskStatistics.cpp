/*
 * Records when a task is scheduled, started and finished, and turns the start, end and elapsed
 * time into JSON under lifeCycle. The start and finish notifications need to come before GetJson,
 * which simply reads whatever times are stored.
 */
#include "KOSAsyncTaskStatistics.h"

#include "KOSPlxJsonObject.h"
#include "KOSPlxTime.h"
#include "KOSQvxAsserts.h"

KOSAsyncTaskStatistics::KOSAsyncTaskStatistics() : KOSAsyncTaskStatistics("Undefined name", "Undefined type") {}

KOSAsyncTaskStatistics::KOSAsyncTaskStatistics(const KOSUnicodeString& iName, const KOSPlxKeyString& iType)
    : _name(iName), _type(iType), _taskId(KOSUuid::Null()), _builderId(KOSUuid::Null())
{
}

KOSAsyncTaskStatistics::~KOSAsyncTaskStatistics() = default;

void KOSAsyncTaskStatistics::NotifyTaskScheduled()
{
  // Each event is kept twice, in milliseconds for the elapsed calculation and as local time for
  // the dump; the scheduled pair is not part of GetJson.
  _scheduledTimeMs = KOSPlxTime::CurrentTimeMillis();
  _scheduledTime = KOSTime::GetCurrentLocalTime();
}

void KOSAsyncTaskStatistics::NotifyTaskStarted()
{
  _startTimeMs = KOSPlxTime::CurrentTimeMillis();
  _startTime = KOSTime::GetCurrentLocalTime();
}

void KOSAsyncTaskStatistics::NotifyTaskFinished()
{
  _endTimeMs = KOSPlxTime::CurrentTimeMillis();
  _endTime = KOSTime::GetCurrentLocalTime();
}

HRESULT KOSAsyncTaskStatistics::GetJson(KOSPlxJsonObject& ioObject)
{
  KOSPlxJsonObject lifeCycle;
  _DumpTime("startTime", _startTime, _startTimeMs, lifeCycle);
  _DumpElaspeMs("elapse", _startTimeMs, _endTimeMs, lifeCycle);
  _DumpTime("endTime", _endTime, _endTimeMs, lifeCycle);

  KOSPlxJsonObject json;
  json.PutString("name", _name);
  json.PutString("type", _type.GetString());
  json.PutJsonObject("lifeCycle", lifeCycle);
  // Replaces whatever the caller's object held, so nothing put there earlier survives.
  ioObject = json;
  return S_OK;
}

HRESULT KOSAsyncTaskStatistics::AddStatistics(KOSAsyncStatistics&)
{
  __QvxAssertionFailed(__FILE__, __LINE__, "***ERROR*** KOSAsyncTaskStatistics::AddStatistics is not implemeted");
  return E_NOTIMPL;
}
