#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// A named trace channel of the process. A channel is on when its name is in
// the list of the environment variable "KOS_TRACE_CHANNELS" (names separated
// by spaces, commas or colons; "*" turns every channel on), read once per
// process. Lines go, one write each, to the file named by "KOS_TRACE_FILE"
// (opened for appending, created 0600) or else to the standard error stream:
//   <channel> [E|W|I] <file>(<line>): <text>
// A handle may be used from any thread; each line is written whole.
class HLMSysTrace {
 public:
  explicit HLMSysTrace(std::string iChannel) : _channel(std::move(iChannel)) {}
  HLMSysTrace(const HLMSysTrace&) = delete;
  HLMSysTrace& operator=(const HLMSysTrace&) = delete;

  void Error(const char* iFile, int iLine, const char* iFormat, ...) const __attribute__((format(printf, 4, 5)));
  void Warning(const char* iFile, int iLine, const char* iFormat, ...) const __attribute__((format(printf, 4, 5)));
  void Info(const char* iFile, int iLine, const char* iFormat, ...) const __attribute__((format(printf, 4, 5)));

  const std::string& GetChannel() const { return _channel; }

  // Whether the channel iChannel is switched on in this process.
  static bool IsChannelOn(std::string_view iChannel);

 private:
  void _Write(char iSeverity, const char* iFile, int iLine, const char* iFormat, va_list iArgs) const;
  std::string _channel;
};

// A handle on the channel iChannel, or null when that channel is off. The
// caller owns it and frees it with HLMSysTraceDestroy__.
HLMSysTrace* HLMSysTraceCreate__(const char* iChannel);
void HLMSysTraceDestroy__(HLMSysTrace* iTrace);

// Writes one finished line (a line feed is added when missing) to the trace
// output with a single write; the collections library's probes share it.
void HLMSysTraceWriteLine(std::string iLine);
// Writes iText as it is to the descriptor iFd (-1: the trace output), whole,
// with as few writes as the system allows; errors are ignored.
void HLMSysTraceWriteText(int iFd, std::string_view iText);
