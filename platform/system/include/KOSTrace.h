#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

// A named trace whose texts are written exactly as formatted, without any
// prefix or added line feed, so its output reads as a plain report. It is
// active when its name is in "KOS_TRACE_CHANNELS", the list that switches
// the trace channels on (HLMSysTrace, read once per process). Any thread:
// each text is written whole with one write.
class KOSTrace {
 public:
  // iOutput "STDOUT" or "STDERR" names that stream; any other text sends the
  // texts as lines to the trace channels' output ("KOS_TRACE_FILE" or the
  // standard error stream, a line feed added when missing). iBufferSize is the room kept for one text; a longer text
  // is still written whole.
  KOSTrace(const char* iName, const char* iDescription, const char* iOutput, int iBufferSize);
  KOSTrace(const KOSTrace&) = delete;
  KOSTrace& operator=(const KOSTrace&) = delete;

  const std::string& GetName() const { return _name; }
  const std::string& GetDescription() const { return _description; }
  bool IsActive() const { return _active; }

  // Writes the text of iFormat while the trace is active. Levels grade the
  // texts for the reader; every level is written.
  void TraceLevel(int iLevel, const char* iFormat, ...) const __attribute__((format(printf, 3, 4)));

 private:
  std::string _name;
  std::string _description;
  int _fd;  // -1: the trace channels' output
  bool _active;
  mutable std::mutex _mutex;
  mutable std::string _buffer;  // guarded by _mutex
};
