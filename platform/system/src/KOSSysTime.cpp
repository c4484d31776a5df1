/*
 * Supplies the time of day, formatted times and interval timers. The time of day can be pinned to
 * a fixed value, which the functions that return the current time then report; the interval timers
 * keep using the real clocks. Timers live in a locked table and are reached by handle, from
 * KOSResetTimes through KOSGetTimes to KOSReleaseTimes.
 */
#include "KOSSysTime.h"

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

namespace {

// The time has a meaning only while fixed is true; the mutex guards both.
struct FixedClock {
  std::mutex mutex;
  bool fixed = false;
  HLMSysTimeOfDay time;
};

FixedClock& Fixed()
{
  static FixedClock* const clock = new FixedClock;
  return *clock;
}

std::atomic<bool> gFixed{false};  // fast path: no lock while the clock is real

long NowMs(clockid_t iClock)
{
  struct timespec ts {};
  ::clock_gettime(iClock, &ts);
  return static_cast<long>(ts.tv_sec) * 1000L + ts.tv_nsec / 1000000L;
}

// Clock readings in milliseconds taken at the start, not durations; KOSGetTimes subtracts them
// from the current ones.
struct Timer {
  long cpu;
  long elapsed;
};

struct Timers {
  std::mutex mutex;
  std::map<unsigned int, Timer> live;
  unsigned int next = 1;
};

Timers& TheTimers()
{
  static Timers* const timers = new Timers;
  return *timers;
}

}  // namespace

int HLMSysTimerGetTimeOfDay(HLMSysTimeOfDay* oTime, void*)
{
  if (oTime == nullptr) return -1;
  if (gFixed.load(std::memory_order_acquire)) {
    FixedClock& clock = Fixed();
    std::lock_guard lock(clock.mutex);
    // Checked again under the lock, because the clock may have been set back to real after gFixed
    // was read. In that case the real time below is used.
    if (clock.fixed) {
      *oTime = clock.time;
      return 0;
    }
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  oTime->tv_sec = ts.tv_sec;
  oTime->tv_usec = static_cast<std::int32_t>(ts.tv_nsec / 1000);
  return 0;
}

// Null returns to the real clock. The value is copied, so the caller's structure may go away.
void KOSSysSetFixedTimeOfDay(const HLMSysTimeOfDay* iTime)
{
  FixedClock& clock = Fixed();
  std::lock_guard lock(clock.mutex);
  clock.fixed = iTime != nullptr;
  if (iTime) clock.time = *iTime;
  // Stored while the mutex is held, so that two setters can't leave the flag and clock.fixed in
  // disagreement.
  gFixed.store(clock.fixed, std::memory_order_release);
}

std::uint64_t KOSGetSystemTimeAsFileTime()
{
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
  if (gFixed.load(std::memory_order_acquire)) {
    HLMSysTimeOfDay now;
    HLMSysTimerGetTimeOfDay(&now, nullptr);
    // Counts 100-ns units: one second is 10000000 of them and one microsecond is 10, so 2 s and 5
    // us add 20000050 to the offset.
    return (static_cast<std::uint64_t>(now.tv_sec) + kSecondsFrom1601To1970) * 10000000ULL +
           static_cast<std::uint64_t>(now.tv_usec) * 10ULL;
  }
  // The real clock keeps its full 100-ns resolution.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<std::uint64_t>(ts.tv_sec) + kSecondsFrom1601To1970) * 10000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100ULL;
}

std::int64_t KOSPlx::CurrentTimeMillis()
{
  HLMSysTimeOfDay now;
  HLMSysTimerGetTimeOfDay(&now, nullptr);
  // 5 s and 250999 us give 5250; the rest of the millisecond is dropped.
  return now.tv_sec * 1000 + now.tv_usec / 1000;
}

std::string KOSFormatTime(std::int64_t iSeconds, const char* iFormat, bool iUtc)
{
  if (iFormat == nullptr || *iFormat == '\0') return std::string();
  const std::time_t seconds = static_cast<std::time_t>(iSeconds);
  struct tm tm {};
  if ((iUtc ? ::gmtime_r(&seconds, &tm) : ::localtime_r(&seconds, &tm)) == nullptr) return std::string();
  char buffer[1025];
  // strftime returns 0 when the text and its NUL don't fit, so a result of more than 1024
  // characters comes back empty.
  const std::size_t n = std::strftime(buffer, sizeof buffer, iFormat, &tm);
  return std::string(buffer, n);
}

// Restarts a live timer in place and returns the same handle; a handle that isn't live gets a new
// timer under a new handle, which the caller must keep.
unsigned int KOSResetTimes(unsigned int iHandle)
{
  Timers& timers = TheTimers();
  const Timer now{NowMs(CLOCK_PROCESS_CPUTIME_ID), NowMs(CLOCK_MONOTONIC)};
  std::lock_guard lock(timers.mutex);
  if (auto it = timers.live.find(iHandle); it != timers.live.end()) {
    it->second = now;
    return iHandle;
  }
  if (timers.next == 0xFFFFFFFFu) timers.next = 1;  // all ones asks for a new one
  const unsigned int handle = timers.next++;
  timers.live.emplace(handle, now);
  return handle;
}

HRESULT KOSGetTimes(unsigned int iHandle, long& oCpuMs, long& oElapsedMs)
{
  Timers& timers = TheTimers();
  // Both clocks are read before the lock is taken, so waiting for the mutex doesn't lengthen the
  // measured interval.
  const long cpu = NowMs(CLOCK_PROCESS_CPUTIME_ID), elapsed = NowMs(CLOCK_MONOTONIC);
  std::lock_guard lock(timers.mutex);
  auto it = timers.live.find(iHandle);
  if (it == timers.live.end()) {
    oCpuMs = oElapsedMs = 0;
    return E_INVALIDARG;
  }
  oCpuMs = cpu - it->second.cpu;
  oElapsedMs = elapsed - it->second.elapsed;
  return S_OK;
}

HRESULT KOSReleaseTimes(unsigned int iHandle)
{
  Timers& timers = TheTimers();
  std::lock_guard lock(timers.mutex);
  return timers.live.erase(iHandle) == 1 ? S_OK : E_INVALIDARG;
}

std::size_t KOSCountLiveTimes()
{
  Timers& timers = TheTimers();
  std::lock_guard lock(timers.mutex);
  return timers.live.size();
}
