#include "KOSQvxAsyncRequestNotifier.h"

#include "KOSQvxAsserts.h"
#include "KOSSysTime.h"

namespace {
constexpr const char* kSourceName = "qvx_asyncrequest";
}

KOSQvxAsyncRequestNotifier::KOSQvxAsyncRequestNotifier()
{
  KOSPlxEventSource* source = KOSPlxEventController::get().AddSource(kSourceName);
  if (source == nullptr) return;
  source->AddEvent("start", Event_Start);
  source->AddEvent("update", Event_Update);
  source->AddEvent("end", Event_End);
}

KOSQvxAsyncRequestNotifier& KOSQvxAsyncRequestNotifier::get()
{
  static KOSQvxAsyncRequestNotifier notifier;
  return notifier;
}

KOSPlxEventSource* KOSQvxAsyncRequestNotifier::source()
{
  return KOSPlxEventController::get().FindSource(kSourceName);
}

void KOSQvxAsyncRequestNotifier::AddListener(KOSPlxEventListener& iListener)
{
  if (KOSPlxEventSource* s = source()) s->AddListener(iListener, -1);
}

void KOSQvxAsyncRequestNotifier::RemoveListener(KOSPlxEventListener& iListener)
{
  if (KOSPlxEventSource* s = source()) s->RemoveListener(iListener);
}

std::int64_t KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC()
{
  return KOSPlx::CurrentTimeMillis();
}

const char* KOSQvxAsyncRequestNotifier::GetRequestTypeName(RequestType iType)
{
  switch (iType) {
    case RequestType_Task: return "TASK";
    case RequestType_Http: return "HTTP";
  }
  return "UNKNOWN";
}

KOSPlxAny KOSQvxAsyncRequestNotifier::BuildEndContext(RequestType iType, std::int64_t iStartMs, std::int64_t iEndMs,
                                                      int iFirst, int iSecond)
{
  KOSPlxAny list;
  list.BuildDefaultValue(KOSPlxKind::Void, true, KOSPlxKind::Void);
  KOSPlxAny type;
  type.SetEnum(iType, KOSPlxKeyString(GetRequestTypeName(iType)));
  KOSPlxAny start;
  start.SetInt64(iStartMs);
  KOSPlxAny end;
  end.SetInt64(iEndMs);
  for (const KOSPlxAny* value : {&type, &start, &end}) {
    if (FAILED(list.Append(*value))) {
      __QvxAssertionFailed(__FILE__, __LINE__, "BuildEndContext: a value could not be set");
      return list;
    }
  }
  list.Append(KOSPlxAny(iFirst));
  list.Append(KOSPlxAny(iSecond));
  return list;
}
