/*
 * Formats printf-style trace messages and writes them to standard output, standard error or,
 * without either, the shared trace. Whether the channel is on is read once, at construction.
 * TraceLevel reuses _buffer between calls, which is why it holds _mutex until the text is written.
 */
#include "KOSTrace.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "HLMSysTrace.h"

KOSTrace::KOSTrace(const char* iName, const char* iDescription, const char* iOutput, int iBufferSize)
    : _name(iName ? iName : ""), _description(iDescription ? iDescription : ""), _fd(-1),
      _active(HLMSysTrace::IsChannelOn(_name))
{
  if (iOutput && std::strcmp(iOutput, "STDOUT") == 0) _fd = STDOUT_FILENO;
  if (iOutput && std::strcmp(iOutput, "STDERR") == 0) _fd = STDERR_FILENO;
  _buffer.reserve(iBufferSize > 0 ? static_cast<std::size_t>(iBufferSize) : 0);
}

void KOSTrace::TraceLevel(int /*iLevel*/, const char* iFormat, ...) const
{
  if (!_active || !iFormat) return;
  std::lock_guard lock(_mutex);
  va_list args;
  va_start(args, iFormat);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures; it uses up its argument list, hence the copy.
  const int size = std::vsnprintf(nullptr, 0, iFormat, copy);
  va_end(copy);
  if (size > 0) {
    _buffer.resize(static_cast<std::size_t>(size));
    std::vsnprintf(_buffer.data(), _buffer.size() + 1, iFormat, args);
  }
  va_end(args);
  if (size <= 0) return;
  if (_fd < 0)
    HLMSysTraceWriteLine(_buffer);
  else
    HLMSysTraceWriteText(_fd, _buffer);
}
