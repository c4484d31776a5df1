/*
 * Publishes the start, update and end of asynchronous requests as events of one named source, and
 * builds the value lists that go with them. The source and its three events are registered when
 * get() first constructs the notifier. Listeners are attached by looking the source up by name, so
 * they are dropped silently if it does not exist. The contexts are positional lists, so their
 * order is a contract with whoever reads them.
 */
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
  // C++ initialises a local static once, even with concurrent first calls, so this constructor
  // adds the source a single time.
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
    case requestType_JNR: return "requestType_JNR";
    case requestType_WPT: return "requestType_WPT";
  }
  // Reached for a value outside the enumerators above. Leaving out a default case lets compilers
  // warn when a new enumerator is not handled.
  return "UNKNOWN";
}

namespace {

KOSPlxAny TypeValue(KOSQvxAsyncRequestNotifier::RequestType iType)
{
  KOSPlxAny type;
  type.SetEnum(iType, KOSPlxKeyString(KOSQvxAsyncRequestNotifier::GetRequestTypeName(iType)));
  return type;
}

// Times need the 64-bit setter: milliseconds since 1970 are around 1,700,000,000,000, far above
// the 32-bit limit of 2,147,483,647.
KOSPlxAny TimeValue(std::int64_t iMs)
{
  KOSPlxAny time;
  time.SetInt64(iMs);
  return time;
}

// The list of iValues, up to the first that cannot be appended.
KOSPlxAny List(std::initializer_list<KOSPlxAny> iValues)
{
  KOSPlxAny list;
  list.BuildDefaultValue(KOSPlxKind::Void, true, KOSPlxKind::Void);
  for (const KOSPlxAny& value : iValues) {
    // Stopping here keeps the values already stored at their expected positions. Skipping just the
    // bad one would shift the later ones: if the third of five fails, the list holds the first
    // two.
    if (FAILED(list.Append(value))) {
      __QvxAssertionFailed(__FILE__, __LINE__, "request notifier context: a value could not be set");
      break;
    }
  }
  return list;
}

}  // namespace

KOSPlxAny KOSQvxAsyncRequestNotifier::BuildStartContext(RequestType iType, std::int64_t iStartMs, std::int64_t iEndMs)
{
  return List({TypeValue(iType), TimeValue(iStartMs), TimeValue(iEndMs)});
}

KOSPlxAny KOSQvxAsyncRequestNotifier::BuildUpdateContext(RequestType iType, int iFirst, int iSecond)
{
  return List({TypeValue(iType), KOSPlxAny(iFirst), KOSPlxAny(iSecond)});
}

KOSPlxAny KOSQvxAsyncRequestNotifier::BuildEndContext(RequestType iType, std::int64_t iStartMs, std::int64_t iEndMs,
                                                      int iFirst, int iSecond)
{
  return List({TypeValue(iType), TimeValue(iStartMs), TimeValue(iEndMs), KOSPlxAny(iFirst), KOSPlxAny(iSecond)});
}

// Without the type each value sits one place earlier than in the other overload: the start time
// comes first, not second.
KOSPlxAny KOSQvxAsyncRequestNotifier::BuildEndContext(std::int64_t iStartMs, std::int64_t iEndMs, int iFirst,
                                                      int iSecond)
{
  return List({TimeValue(iStartMs), TimeValue(iEndMs), KOSPlxAny(iFirst), KOSPlxAny(iSecond)});
}
