/*
 * Keeps a mutex-guarded list of named atomic counters and prints the value of each on demand,
 * through the entry's own callback or as a plain line. Counters are held by pointer and entries
 * are never removed, so a counter must outlive every later Print.
 */
#include "KOSPlxMlkTracker.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Entry {
  const std::atomic<int>* counter;
  std::string name;
  std::string module;
  KOSPlxMlkPrintCallback callback;
};

std::mutex& Mutex()
{
  static std::mutex sMutex;
  return sMutex;
}
std::vector<Entry>& Entries()
{
  static auto* sEntries = new std::vector<Entry>;  // reached by exit-time printing
  return *sEntries;
}

void PrintToStderr(const char* iFormat, ...)
{
  va_list args;
  va_start(args, iFormat);
  std::vfprintf(stderr, iFormat, args);
  va_end(args);
}

}  // namespace

void KOSPlxMlkTracker::Register(const std::atomic<int>* iCounter, const char* iName, const char* iModule,
                                KOSPlxMlkPrintCallback iCallback)
{
  if (!iCounter) return;
  std::lock_guard lock(Mutex());
  // The texts are copied, so the caller's buffers need not last; a null one becomes empty.
  Entries().push_back({iCounter, iName ? iName : "", iModule ? iModule : "", iCallback});
}

void KOSPlxMlkTracker::Print(KOSPlxMlkPrintFunction iPrint)
{
  if (!iPrint) iPrint = &PrintToStderr;
  std::vector<Entry> entries;
  {
    std::lock_guard lock(Mutex());
    entries = Entries();  // callbacks run unlocked, so they may register
  }
  for (const Entry& e : entries) {
    const std::string line = e.module + " " + e.name + " " + std::to_string(e.counter->load());
    // The callback gets the finished text without a line break, which the default branch adds
    // itself.
    if (e.callback)
      e.callback(iPrint, line.c_str());
    else
      iPrint("%s\n", line.c_str());
  }
}
