/*
 * Counts live inhibitors per thread, so they nest; destroy each on its creating thread.
 */
#include "KOSQvxIncidentInhibitor.h"

namespace {
thread_local int tInhibitions = 0;
}

KOSQvxIncidentInhibitor::KOSQvxIncidentInhibitor() { ++tInhibitions; }
KOSQvxIncidentInhibitor::~KOSQvxIncidentInhibitor() { --tInhibitions; }
bool KOSQvxIncidentInhibitor::IsActive() { return tInhibitions != 0; }
