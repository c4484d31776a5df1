#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KOSThreads.h"

// The one output buffer of every standard-error trace sink. Made on first use
// and never freed; it is written out when full, on Flush, when the process
// exits and before a failing fatal check aborts. Every operation runs under
// the buffer's recursive mutex, so lines of all threads enter it whole.
class KOSAsyncTraceBuffer {
 public:
  static KOSAsyncTraceBuffer& Get();

  // Appends "[<channel padded>][MT|T<id>] <text>\n" after iHead (the
  // priority and time part) and writes the buffer out when it is due or
  // when iFlush is set.
  void AppendLine(std::string_view iHead, const std::string& iChannel, const std::string& iText, bool iFlush);
  // Writes the buffer to the standard error stream and empties it.
  void Flush();

  std::size_t Capacity();

  KOSAsyncTraceBuffer(const KOSAsyncTraceBuffer&) = delete;
  KOSAsyncTraceBuffer& operator=(const KOSAsyncTraceBuffer&) = delete;

 private:
  KOSAsyncTraceBuffer();
  const std::string& _Padded(const std::string& iChannel);
  void _FlushLocked();

  KOSMutex _mutex;
  int _nameWidth = 0;                                   // longest channel name written so far
  std::unordered_map<std::string, std::string> _padded;  // channel -> name padded to _nameWidth
  std::string _text;                                    // what waits for the next flush
  std::size_t _capacity = 10000;                        // grows for a line that does not fit
};
