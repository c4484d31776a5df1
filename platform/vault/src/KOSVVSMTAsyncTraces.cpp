/*
 * Registers a named trace source with the event controller when get() first runs, then looks it up
 * by that name at each query; a source that is not found counts as disabled.
 */
#include "KOSVVSMTAsyncTraces.h"

namespace {
constexpr const char kSourceName[] = "VVSMTAsyncTraces";
}

KOSVVSMTAsyncTraces::KOSVVSMTAsyncTraces()
{
  if (KOSPlxEventSource* s = KOSPlxEventController::get().AddSource(kSourceName)) s->AddEvent("trace", Event_Trace);
}

KOSVVSMTAsyncTraces& KOSVVSMTAsyncTraces::get()
{
  static KOSVVSMTAsyncTraces* traces = new KOSVVSMTAsyncTraces;  // never destroyed, as the controller
  return *traces;
}

KOSPlxEventSource* KOSVVSMTAsyncTraces::source() { return KOSPlxEventController::get().FindSource(kSourceName); }

bool KOSVVSMTAsyncTraces::IsEnabled(int iEvent)
{
  KOSPlxEventSource* s = source();
  return s != nullptr && s->IsEnabled(iEvent);
}
