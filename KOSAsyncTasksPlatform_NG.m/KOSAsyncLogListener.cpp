/*
 * Brackets a named trace with begin and end audit records and sums the bytes reported by update
 * events in between. StartTracing registers the listener with the notifier, Receive passes each
 * update on to two running totals, and EndTracing writes those totals before it unregisters. Names
 * that IsCommand refuses get no audit records, though their totals still grow.
 */
#include "KOSAsyncLogListener.h"

#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSSysTime.h"

KOSAsyncLogListener::KOSAsyncLogListener(const KOSUnicodeString& iName) : _name(iName) {}

KOSAsyncLogListener::~KOSAsyncLogListener()
{
  if (_times != 0) KOSReleaseTimes(_times);
}

bool KOSAsyncLogListener::IsCommand() const
{
  return _name.SearchSubString(KOSUnicodeString("jOVQ"), 0, KOSUnicodeString::SearchForward) >= 0;
}

HRESULT KOSAsyncLogListener::StartTracing()
{
  KOSQvxAsyncRequestNotifier::get().AddListener(*this);
  if (IsCommand()) {
    _times = KOSResetTimes(_times != 0 ? _times : static_cast<unsigned int>(-1));
    KOSQvxLogInfos infos = KOSQvxLogInfos::Create(_name, "JOVQCommandBegin", 0, 0, 0, 0);
    infos.AddTime_tInfo();
    _auditLog.AddLogInfo(infos);
  }
  return S_OK;
}

HRESULT KOSAsyncLogListener::EndTracing()
{
  if (IsCommand()) {
    long cpu = 0;
    long elapsed = 0;
    // Without a usable timer the end record still goes out, with both durations at 0.
    if (_times == 0 || FAILED(KOSGetTimes(_times, cpu, elapsed))) cpu = elapsed = 0;
    KOSQvxLogInfos infos =
        KOSQvxLogInfos::Create(_name, "JOVQCommandEnd", elapsed, cpu, GetReadBytes(), GetWrittenBytes());
    infos.AddTime_tInfo();
    _auditLog.AddLogInfo(infos);
  }
  KOSQvxAsyncRequestNotifier::get().RemoveListener(*this);
  return S_OK;
}

void KOSAsyncLogListener::Receive(KOSPlxEventContext& iContext)
{
  if (iContext.event.value != KOSQvxAsyncRequestNotifier::Event_Update) return;
  const KOSPlxAny* value = iContext.info.IsEmpty() ? nullptr : &iContext.info[0];
  if (value != nullptr) HandleEventUpdate(*value);
}

HRESULT KOSAsyncLogListener::HandleEventUpdate(const KOSPlxAny& iValue)
{
  // Item 2 goes to the written total and item 3 to the read total; a missing item adds 0.
  std::int64_t counts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const KOSPlxAny* count = iValue.At(i + 2);
    if (count == nullptr) continue;
    int small = 0;
    if (SUCCEEDED(count->TryGetInt(small)))
      counts[i] = small;
    else
      count->TryGetInt64(counts[i]);
  }
  _writtenBytes.fetch_add(counts[0], std::memory_order_relaxed);
  _readBytes.fetch_add(counts[1], std::memory_order_relaxed);
  return S_OK;
}
