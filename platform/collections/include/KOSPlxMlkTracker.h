#pragma once

#include <atomic>

// Print function handed to a tracker's print callback (printf-style).
using KOSPlxMlkPrintFunction = void (*)(const char* iFormat, ...);
// Called once per counter when the tracker prints, with the print function
// and the counter's line "<module> <name> <value>".
using KOSPlxMlkPrintCallback = void (*)(KOSPlxMlkPrintFunction iPrint, const char* iLine);

// The memory-leak tracker: instance counters that modules register once and
// print on demand. Registration and printing may come from any thread; the
// list of counters is guarded by one mutex, the counters are the callers'
// atomics and must live for the process.
class KOSPlxMlkTracker {
 public:
  // Registers iCounter under iName and iModule; iCallback (null: print the
  // line plainly) receives its line. Texts are copied.
  static void Register(const std::atomic<int>* iCounter, const char* iName, const char* iModule,
                       KOSPlxMlkPrintCallback iCallback);
  // Hands every registered counter, in registration order, to its callback
  // with iPrint (null: a function that writes to the standard error stream).
  static void Print(KOSPlxMlkPrintFunction iPrint = nullptr);
};
