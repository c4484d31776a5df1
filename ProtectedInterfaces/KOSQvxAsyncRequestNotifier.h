#pragma once

#include <cstdint>

#include "KOSPlxAny.h"
#include "KOSPlxEventController.h"
#include "KOSQvxExport.h"

// The process-wide notifier of asynchronous requests: the event source
// "qvx_asyncrequest" with the events "start" (1), "update" (2) and "end"
// (3). Any thread; delivery and registration follow the event controller's
// rules (no Receive once RemoveListener has returned).
class KOSQVX_EXPORT KOSQvxAsyncRequestNotifier {
 public:
  // The server a request goes to; contexts carry it as an enumerated value
  // named by the enumerator's own text ("requestType_JNR", ...).
  enum RequestType : std::int32_t {
    requestType_JNR = 0,  // main server
    requestType_WPT = 1,  // file server
  };
  enum Event : int { Event_Start = 1, Event_Update = 2, Event_End = 3 };

  // The notifier, made (and its source registered) on first use.
  static KOSQvxAsyncRequestNotifier& get();

  // The source "qvx_asyncrequest" as the event controller has it; null
  // while it is not registered.
  KOSPlxEventSource* source();
  // Adds iListener for every event of the source / removes it; nothing when
  // the source does not exist.
  void AddListener(KOSPlxEventListener& iListener);
  void RemoveListener(KOSPlxEventListener& iListener);

  // Publishes event iEvent with the context iBuild gives (a KOSPlxAny),
  // building it only when the source exists and a listener takes the event.
  // True when it was sent. Runs the listeners on the calling thread.
  template <class Build>
  bool Publish(Event iEvent, Build&& iBuild)
  {
    KOSPlxEventSource* s = source();
    if (s == nullptr || !s->IsEnabled(iEvent)) return false;
    KOSPlxEventContext context = s->Emit(iEvent);
    context.Add(iBuild());
    return context.Commit() == S_OK;
  }

  // Milliseconds since 1970.
  static std::int64_t GetCurrentDateTimeUTC();
  // Event contexts: lists of the request type (an enumerated value with its
  // name), times in ms and integers, in the order of the arguments. A value
  // that cannot be set reports an assertion and the list holds the ones set
  // before it. Any thread.
  static KOSPlxAny BuildStartContext(RequestType iType, std::int64_t iStartMs, std::int64_t iEndMs);
  static KOSPlxAny BuildUpdateContext(RequestType iType, int iFirst, int iSecond);
  static KOSPlxAny BuildEndContext(RequestType iType, std::int64_t iStartMs, std::int64_t iEndMs, int iFirst,
                                   int iSecond);
  // The same without the request type.
  static KOSPlxAny BuildEndContext(std::int64_t iStartMs, std::int64_t iEndMs, int iFirst, int iSecond);
  // The name of a request type ("requestType_JNR", "requestType_WPT";
  // "UNKNOWN" for another value).
  static const char* GetRequestTypeName(RequestType iType);

  KOSQvxAsyncRequestNotifier(const KOSQvxAsyncRequestNotifier&) = delete;
  KOSQvxAsyncRequestNotifier& operator=(const KOSQvxAsyncRequestNotifier&) = delete;

 private:
  KOSQvxAsyncRequestNotifier();
};
