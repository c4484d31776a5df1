// Child program of the trace tests: writes through channels, probes and the
// leak tracker as its environment switches them.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "HLMSysTrace.h"
#include "KOSPlxMlkTracker.h"
#include "KOSPlxPerfProbe.h"

namespace {
std::atomic<int> sWidgets{3};
std::atomic<int> sGadgets{0};

// Passes the line as an argument and not as the format, so a percent sign in it is printed as it
// stands.
void Recorder(KOSPlxMlkPrintFunction iPrint, const char* iLine) { iPrint("%s\n", iLine); }
void PrintToStdout(const char* iFormat, ...)
{
  va_list args;
  va_start(args, iFormat);
  std::vprintf(iFormat, args);
  va_end(args);
}
}  // namespace

// The exit status tells the parent what happened: 0 is success, 2 an unknown mode, 3 a handle for
// OFFCH, 4 no handle for TESTCH.
int main(int argc, char** argv)
{
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "channels") == 0) {
    HLMSysTrace* off = HLMSysTraceCreate__("OFFCH");
    if (off) return 3;
    HLMSysTrace* trace = HLMSysTraceCreate__("TESTCH");
    if (!trace) return 4;
    std::vector<std::thread> threads;
    // The threads share one handle. Each passes its index as the source line too, and the tail
    // differs by severity, so the parent can spot mixed lines.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([trace, t] {
        for (int i = 0; i < 500; ++i) {
          if (i % 3 == 0) trace->Error("file.cpp", t, "thread %d line %d %s", t, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
          if (i % 3 == 1) trace->Warning("file.cpp", t, "thread %d line %d %s", t, i, "yyyyyyyyyyyyyyyyyyyyyy");
          if (i % 3 == 2) trace->Info("file.cpp", t, "thread %d line %d %s", t, i, "z");
        }
      });
    // The handle may go only after the last thread has stopped writing to it.
    for (auto& th : threads) th.join();
    HLMSysTraceDestroy__(trace);
    return 0;
  }
  if (std::strcmp(mode, "probes") == 0) {
    { KOSPlxPerfProbe probe("long __cdecl KOSTest::Work(void)", "tagA"); }
    return 0;
  }
  if (std::strcmp(mode, "tracker") == 0) {
    KOSPlxMlkTracker::Register(&sWidgets, "KOSWidget", "Quorvex", &Recorder);
    // Registered without a callback, to cover the tracker's own way of printing.
    KOSPlxMlkTracker::Register(&sGadgets, "KOSGadget", "Other", nullptr);
    KOSPlxMlkTracker::Print(&PrintToStdout);
    return 0;
  }
  return 2;
}
