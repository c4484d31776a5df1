#pragma once

#include "KOSPlxEventController.h"

// The vault library's event source "VVSMTAsyncTraces", on which the
// multi-threaded download decision is traced: event "trace" (1), made with
// the source on first use. Any thread.
class KOSVVSMTAsyncTraces {
 public:
  enum Event : int { Event_Trace = 1 };

  static KOSVVSMTAsyncTraces& get();
  // The source as the event controller has it; null when it could not be
  // registered.
  KOSPlxEventSource* source();
  // Whether a listener takes event iEvent (a trace is built only then).
  bool IsEnabled(int iEvent);

  KOSVVSMTAsyncTraces(const KOSVVSMTAsyncTraces&) = delete;
  KOSVVSMTAsyncTraces& operator=(const KOSVVSMTAsyncTraces&) = delete;

 private:
  KOSVVSMTAsyncTraces();
};
