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
  enum RequestType : std::int32_t {
    RequestType_Task = 0,
    RequestType_Http = 1,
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

  // Milliseconds since 1970.
  static std::int64_t GetCurrentDateTimeUTC();
  // The context of an "end" event: the list (request type as an enumerated
  // value with its name, start, end, iFirst, iSecond).
  static KOSPlxAny BuildEndContext(RequestType iType, std::int64_t iStartMs, std::int64_t iEndMs, int iFirst,
                                   int iSecond);
  // The name of a request type ("TASK", "HTTP", "UNKNOWN").
  static const char* GetRequestTypeName(RequestType iType);

  KOSQvxAsyncRequestNotifier(const KOSQvxAsyncRequestNotifier&) = delete;
  KOSQvxAsyncRequestNotifier& operator=(const KOSQvxAsyncRequestNotifier&) = delete;

 private:
  KOSQvxAsyncRequestNotifier();
};
