#pragma once

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// A scope timer: its destruction writes the elapsed and CPU times, in
// milliseconds, as a level-513 line of the monitor trace ("PCS ASYNC <name> ;
// Time = <t> ms; CPU = <c>ms") and, while "JOVQ_REPLAY" is set (read once),
// for a name holding "JOVQ" or "PLMQL", as a "PCS_ASYNC" line after an empty
// one on the standard output. A time dump belongs to the thread that made
// it; it cannot be copied, since it owns its timer.
class KOSQVX_EXPORT KOSQvxTimeDump {
 public:
  // Keeps the name and starts a timer of its own.
  explicit KOSQvxTimeDump(KOSUnicodeString iName);
  // Writes the times, then frees the timer.
  virtual ~KOSQvxTimeDump();
  KOSQvxTimeDump(const KOSQvxTimeDump&) = delete;
  KOSQvxTimeDump& operator=(const KOSQvxTimeDump&) = delete;

  // The milliseconds elapsed since construction.
  unsigned int GetElapsedTime();

 private:
  KOSUnicodeString _name;
  unsigned int _timer;
};
