/*
 * Writes trace lines for the channels switched on by environment variables, to standard error or
 * to a chosen file. The settings are read once, at the first query or write, so later changes to
 * the environment have no effect. A trace object exists only for a channel that is on; its
 * severity methods go through _Write, which formats one line and passes it to the raw write loop.
 */
#include "HLMSysTrace.h"

#include "KOSEnv.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct TraceSettings {
  bool all = false;
  std::vector<std::string> channels;
  int fd = STDERR_FILENO;
};

// Never destroyed: threads still running at exit (the cache cleaner) trace.
const TraceSettings& Settings()
{
  static const TraceSettings* sSettings = [] {
    auto* made = new TraceSettings;
    TraceSettings& s = *made;
    if (const char* list = KOSGetEnv("KOS_TRACE_CHANNELS")) {
      std::string word;
      for (const char* p = list;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == ':' || *p == '\t') {
          // Only a word that is exactly "*" turns everything on. "io, cache" gives io and cache:
          // the blank after the comma ends an empty word, which is skipped.
          if (word == "*")
            s.all = true;
          else if (!word.empty())
            s.channels.push_back(word);
          word.clear();
          if (*p == '\0') break;
        } else {
          word += *p;
        }
      }
    }
    if (const char* file = KOSGetEnv("KOS_TRACE_FILE"); file && *file) {
      // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the
      // descriptor out of programs started later. If the open fails, for instance because the last
      // path component is a symbolic link, output stays on standard error.
      const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) s.fd = fd;  // kept open for the life of the process
    }
    return made;
  }();
  return *sSettings;
}

}  // namespace

bool HLMSysTrace::IsChannelOn(std::string_view iChannel)
{
  const TraceSettings& s = Settings();
  // An empty name is off even when "*" is set.
  if (iChannel.empty()) return false;
  if (s.all) return true;
  for (const std::string& c : s.channels)
    if (c == iChannel) return true;
  return false;
}

HLMSysTrace* HLMSysTraceCreate__(const char* iChannel)
{
  if (!iChannel || !HLMSysTrace::IsChannelOn(iChannel)) return nullptr;
  return new HLMSysTrace(iChannel);
}

void HLMSysTraceDestroy__(HLMSysTrace* iTrace) { delete iTrace; }

void HLMSysTraceWriteLine(std::string iLine)
{
  // The newline joins the text before writing, so a line normally goes out in one write call.
  if (iLine.empty() || iLine.back() != '\n') iLine += '\n';
  HLMSysTraceWriteText(-1, iLine);
}

void HLMSysTraceWriteText(int iFd, std::string_view iText)
{
  const int fd = iFd < 0 ? Settings().fd : iFd;
  const char* p = iText.data();
  std::size_t left = iText.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a trace never fails its caller
    p += n;
    // A write may take only part of the text; the loop goes on with the rest.
    left -= static_cast<std::size_t>(n);
  }
}

void HLMSysTrace::_Write(char iSeverity, const char* iFile, int iLine, const char* iFormat, va_list iArgs) const
{
  va_list copy;
  // The first vsnprintf uses up its argument list, so measuring works on a copy and iArgs stays
  // fresh for the second pass. "x=%d" with 42 measures 4, and the second call gets room for 5 with
  // the terminator.
  va_copy(copy, iArgs);
  const int size = std::vsnprintf(nullptr, 0, iFormat ? iFormat : "", copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, iFormat, iArgs);
  std::string line = _channel + " [" + iSeverity + "] " + (iFile ? iFile : "?") + "(" + std::to_string(iLine) +
                     "): " + text;
  HLMSysTraceWriteLine(std::move(line));
}

#define KOS_TRACE_WRITE(letter)                    \
  va_list args;                                    \
  va_start(args, iFormat);                         \
  _Write(letter, iFile, iLine, iFormat, args);     \
  va_end(args)

void HLMSysTrace::Error(const char* iFile, int iLine, const char* iFormat, ...) const { KOS_TRACE_WRITE('E'); }
void HLMSysTrace::Warning(const char* iFile, int iLine, const char* iFormat, ...) const { KOS_TRACE_WRITE('W'); }
void HLMSysTrace::Info(const char* iFile, int iLine, const char* iFormat, ...) const { KOS_TRACE_WRITE('I'); }
