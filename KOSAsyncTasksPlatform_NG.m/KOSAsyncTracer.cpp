#include "KOSAsyncTracer.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "HLMSysTrace.h"
#include "KOSAsyncTraceBuffer.h"
#include "KOSFatalCheck.h"
#include "KOSSysTime.h"

namespace {

// "%Y-%m-%d@%H:%M:%S:" and the milliseconds as "%.3d", local time or UTC.
// Each thread keeps the text of the last second it formatted, in a plain
// buffer: the cache has no destructor, so lines written by exit callbacks
// (which run after the main thread's thread-local destructors) stay safe.
std::string Stamp(const HLMSysTimeOfDay& iNow, bool iUtc)
{
  struct Cache {
    std::int64_t second = -1;
    char text[64] = {};
  };
  thread_local Cache tCaches[2];
  Cache& cache = tCaches[iUtc];
  if (cache.second != iNow.tv_sec) {
    const std::string text = KOSFormatTime(iNow.tv_sec, "%Y-%m-%d@%H:%M:%S:", iUtc);
    std::snprintf(cache.text, sizeof cache.text, "%s", text.c_str());
    cache.second = iNow.tv_sec;
  }
  char ms[16];
  std::snprintf(ms, sizeof ms, "%.3d", static_cast<int>(iNow.tv_usec / 1000));
  return std::string(cache.text) + ms;
}

}  // namespace

void KOSAsyncTracer::WriteCreationLine()
{
  HLMSysTimeOfDay now;
  HLMSysTimerGetTimeOfDay(&now, nullptr);
  Write(KOSUnicodeString("LocalTime : " + Stamp(now, false) + ", UTCTime   : " + Stamp(now, true)),
        KOSAsync::TraceInfo);
}

KOSAsyncSysTracer::KOSAsyncSysTracer(HLMSysTrace* iHLMSysTraceHandle)
    : KOSAsyncTracer(KOSAsync::Trace::IsVerboseActive(), 0), _handle(iHLMSysTraceHandle)
{
  KOS_FATAL_CHECK(iHLMSysTraceHandle);
}

KOSAsyncSysTracer::~KOSAsyncSysTracer() { HLMSysTraceDestroy__(_handle); }

void KOSAsyncSysTracer::Write(const KOSUnicodeString& iText, KOSAsync::TracePriority iPriority)
{
  if (!Passes(iPriority)) return;
  const std::string text = iText.ConvertToUTF8();
  switch (iPriority) {
    case KOSAsync::TraceError:
      _handle->Error(__FILE__, __LINE__, "%s", text.c_str());
      break;
    case KOSAsync::TraceWarning:
      _handle->Warning(__FILE__, __LINE__, "%s", text.c_str());
      break;
    default:
      _handle->Info(__FILE__, __LINE__, "%s", text.c_str());
      break;
  }
}

void KOSAsyncDumperTracer::Write(const KOSUnicodeString& iText, KOSAsync::TracePriority iPriority)
{
  static const char* const kHeads[] = {"[E][", "[W][", "[I][", "[V]["};
  KOS_FATAL_CHECK(iPriority >= KOSAsync::TraceError && iPriority <= KOSAsync::TraceVerbose);
  if (!Passes(iPriority)) return;
  HLMSysTimeOfDay now;
  HLMSysTimerGetTimeOfDay(&now, nullptr);
  const std::string head = kHeads[iPriority - 1] + Stamp(now, false) + "]";
  // The UTF-8 form always exists: units that do not convert become U+FFFD.
  KOSAsyncTraceBuffer::Get().AppendLine(head, _channel.GetUTF8(), iText.ConvertToUTF8(), IsFlushing());
}
