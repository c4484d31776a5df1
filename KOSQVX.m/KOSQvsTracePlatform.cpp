/*
 * Wraps the system calls behind the trace: files and directories, timers, stack text and time
 * formatting. Calls that can fail turn errno into an HRESULT through FromErrno, and CodeText turns
 * such a code back into the system's message. The timers are the only state kept between calls:
 * ResetTimes stores start values under a handle, GetTimes subtracts them from the current clocks,
 * and ReleaseTimes forgets them. The other functions keep nothing, and a descriptor from FOpen
 * belongs to the caller until FClose.
 */
#include "KOSQvsTracePlatform.h"

#include "KOSEnv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace KOSQvsTracePlatform {

namespace {

// The errno fills the low 16 bits: ENOENT, 2, becomes 0x80070002.
HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }

struct Timer {
  long long cpu0;
  long long elapsed0;
};
// Guards both the map and the next handle, so two threads cannot draw the same number.
std::mutex gTimerMutex;
std::map<unsigned, Timer> gTimers;
unsigned gNextTimer = 1;

long long Ms(clockid_t iClock)
{
  timespec ts{};
  ::clock_gettime(iClock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

std::string GetTempDirectory()
{
  const char* t = KOSGetEnv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t && *t ? std::string(t) : std::string("/tmp");
}

std::string FindPath(const char* iListVariable, const std::string& iName)
{
  const char* list = KOSGetEnv(iListVariable);
  if (!list) return {};
  std::string all(list);
  size_t start = 0;
  // An empty entry is skipped, not read as the current directory: "/a::/b" tries /a and /b. The
  // last entry sets start to size + 1, which ends the loop.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + iName;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

HRESULT FCopy(const std::string& iFrom, const std::string& iTo)
{
  const int in = ::open(iFrom.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FromErrno(errno);
  // O_NOFOLLOW applies to the destination alone; a source that is a symbolic link is followed.
  const int out = ::open(iTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(in);
    return FromErrno(e);
  }
  char buf[8192];
  HRESULT rc = S_OK;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      rc = FromErrno(errno);
      break;
    }
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      rc = FromErrno(errno ? errno : EIO);
      break;
    }
  }
  ::close(in);
  // A delayed write error can surface at close, but it must not replace an earlier one.
  if (::close(out) != 0 && SUCCEEDED(rc)) rc = FromErrno(errno);
  return rc;
}

HRESULT MakeDirectory(const std::string& iPath, bool iPrivate)
{
  if (::mkdir(iPath.c_str(), iPrivate ? 0700 : 0777) == 0) return S_OK;
  // EEXIST is also reported for a plain file, hence the second test.
  if (errno == EEXIST && IsDirectory(iPath)) return S_OK;
  return FromErrno(errno);
}

bool IsDirectory(const std::string& iPath)
{
  struct stat st{};
  return ::stat(iPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

HRESULT MakeDirectories(const std::string& iPath)
{
  // Starting at 1 skips the root slash: "/a/b/c" makes /a and /a/b here, and MakeDirectory makes
  // the last level. EEXIST is accepted because another process may create the same parent between
  // the test and mkdir.
  for (size_t pos = iPath.find('/', 1); pos != std::string::npos; pos = iPath.find('/', pos + 1)) {
    const std::string part = iPath.substr(0, pos);
    if (!IsDirectory(part) && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return FromErrno(errno);
  }
  return MakeDirectory(iPath);
}

HRESULT FOpen(const std::string& iPath, const char* iMode, int& oFd)
{
  int flags = O_CLOEXEC | O_NOFOLLOW | O_CREAT;
  const std::string mode(iMode);
  if (mode == "w") flags |= O_WRONLY | O_TRUNC;
  else if (mode == "a") flags |= O_WRONLY | O_APPEND;
  else if (mode == "a+") flags |= O_RDWR | O_APPEND;
  else return E_INVALIDARG;
  // After a failed open oFd is -1; after an unknown mode it is left untouched.
  oFd = ::open(iPath.c_str(), flags, 0644);
  return oFd < 0 ? FromErrno(errno) : S_OK;
}

HRESULT FWrite(int iFd, const void* iData, std::size_t iSize)
{
  const char* p = static_cast<const char*>(iData);
  // A write may take only part of the data, so the rest is sent again; an interrupted call is
  // repeated.
  while (iSize > 0) {
    const ssize_t n = ::write(iFd, p, iSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    p += n;
    iSize -= static_cast<size_t>(n);
  }
  return S_OK;
}

HRESULT FClose(int iFd) { return ::close(iFd) == 0 ? S_OK : FromErrno(errno); }

unsigned ResetTimes()
{
  std::lock_guard lock(gTimerMutex);
  const unsigned h = gNextTimer++;
  gTimers[h] = Timer{Ms(CLOCK_PROCESS_CPUTIME_ID), Ms(CLOCK_MONOTONIC)};
  return h;
}

HRESULT GetTimes(unsigned iHandle, unsigned& oCpu, unsigned& oElapsed)
{
  std::lock_guard lock(gTimerMutex);
  auto it = gTimers.find(iHandle);
  if (it == gTimers.end()) return E_INVALIDARG;
  oCpu = static_cast<unsigned>(Ms(CLOCK_PROCESS_CPUTIME_ID) - it->second.cpu0);
  oElapsed = static_cast<unsigned>(Ms(CLOCK_MONOTONIC) - it->second.elapsed0);
  return S_OK;
}

void ReleaseTimes(unsigned iHandle)
{
  std::lock_guard lock(gTimerMutex);
  gTimers.erase(iHandle);
}

std::string StackText(int iSkip, int iDepth)
{
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function, hence the + 1: iSkip 2 and iDepth 3 print frames 3, 4 and 5.
  for (int i = iSkip + 1, shown = 0; i < n && shown < iDepth; ++i, ++shown) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  // The names share one allocation, so a single free releases them all.
  std::free(names);
  return out;
}

std::string CodeText(HRESULT iCode)
{
  const auto u = static_cast<std::uint32_t>(iCode);
  if ((u & 0xFFFF0000u) == 0x80070000u) return std::strerror(static_cast<int>(u & 0xFFFFu));
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", u);
  return buf;
}

HRESULT GetLevelInfo(LevelInfo& oInfo)
{
  oInfo = LevelInfo{{0, 1, 0, 0}, "KOSQVX"};
  return S_OK;
}

std::string GetOS()
{
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

std::string GetAppName() { return program_invocation_short_name; }

std::string FormatTime(const char* iFormat, std::int64_t iTime, bool iUTC)
{
  const time_t t = static_cast<time_t>(iTime);
  tm parts{};
  if (iUTC) ::gmtime_r(&t, &parts);
  else ::localtime_r(&t, &parts);
  char buf[128];
  // A result that does not fit the buffer makes strftime return 0, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, iFormat, &parts);
  return std::string(buf, n);
}

std::int64_t Now() { return static_cast<std::int64_t>(::time(nullptr)); }

}  // namespace KOSQvsTracePlatform
