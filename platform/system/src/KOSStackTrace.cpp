#include "KOSStackTrace.h"

#include <backtrace.h>
#include <execinfo.h>

#include <cinttypes>
#include <cstdio>

namespace {

// One state for the process (it caches the debug information it read).
backtrace_state* State()
{
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

void Silent(void*, const char*, int) {}

// The innermost (non-inlined last) answer wins, so a call inlined into its
// caller still names the function it was written in.
int OnPcInfo(void* ioData, std::uintptr_t, const char* iFile, int iLine, const char* iFunction)
{
  auto* frame = static_cast<Frame*>(ioData);
  if (iFunction && frame->function.empty()) {
    frame->function = iFunction;
    frame->file = iFile ? iFile : "";
    frame->line = iLine;
  }
  return 0;
}

void OnSymInfo(void* ioData, std::uintptr_t, const char* iSymbol, std::uintptr_t, std::uintptr_t)
{
  auto* frame = static_cast<Frame*>(ioData);
  if (iSymbol && frame->function.empty()) frame->function = iSymbol;
}

}  // namespace

KOSBasicStackTrace KOSStackTrace()
{
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  // Frame 0 is this function.
  return KOSBasicStackTrace(std::vector<void*>(frames + (n > 0 ? 1 : 0), frames + (n > 0 ? n : 0)));
}

std::string KOSBasicStackTrace::Print(int iSkip, int iMax) const
{
  std::string text;
  backtrace_state* state = State();
  int printed = 0;
  for (std::size_t i = iSkip > 0 ? static_cast<std::size_t>(iSkip) : 0; i < _frames.size() && printed < iMax; ++i) {
    // A return address points after the call; step back into it.
    const auto pc = reinterpret_cast<std::uintptr_t>(_frames[i]) - 1;
    Frame frame;
    if (state) {
      backtrace_pcinfo(state, pc, OnPcInfo, Silent, &frame);
      if (frame.function.empty()) backtrace_syminfo(state, pc, OnSymInfo, Silent, &frame);
    }
    char head[48];
    std::snprintf(head, sizeof head, "#%d ", printed);
    text += head;
    if (frame.function.empty()) {
      char address[32];
      std::snprintf(address, sizeof address, "0x%" PRIxPTR, pc + 1);
      text += address;
    } else {
      text += frame.function;
      if (!frame.file.empty()) text += " at " + frame.file + ":" + std::to_string(frame.line);
    }
    text += '\n';
    ++printed;
  }
  return text;
}
