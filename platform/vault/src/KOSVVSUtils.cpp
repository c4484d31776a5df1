/*
 * Provides a process-wide trace counter, the trace directory, expansion of environment variables
 * in paths, and a dump of URL pairs to a text file. A directory given to SetNewDirectoryPath takes
 * precedence over the one from the environment, even when it is empty. DumpUrlsAndStreams looks
 * the directory up on each call but does not consult the dump switch, so that test is left to its
 * caller.
 */
#include "KOSVVSUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "HLMSysTrace.h"
#include "KOSEnv.h"
#include "KOSSysErrors.h"

namespace {
std::atomic<std::uint32_t> g_traceCounter{0};

struct TraceRoot {
  std::mutex mutex;
  // Tells an explicitly empty path, which leaves no trace directory, from no call at all, which
  // falls back to the environment. The mutex guards this flag and the path together.
  bool set = false;
  KOSUnicodeString path;
};

TraceRoot& Root()
{
  static TraceRoot root;
  return root;
}

const KOSUnicodeString& EnvironmentRoot()
{
  // Evaluated once, on first use, so later changes to the variable have no effect. A missing or
  // relative value gives an empty path.
  static const KOSUnicodeString path = [] {
    const char* value = KOSGetEnv("KOS_VVS_TRACE_DIRECTORY");
    return value != nullptr && value[0] == '/' ? KOSUnicodeString(value) : KOSUnicodeString();
  }();
  return path;
}
}  // namespace

std::uint32_t KOSVVSUtils::GetTraceCounterAsUInt32(bool iIncrement)
{
  // fetch_add returns the value before the addition, so the first increment answers 1.
  if (iIncrement) return g_traceCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return g_traceCounter.load(std::memory_order_relaxed);
}

KOSUnicodeString KOSVVSUtils::StreamCounter(std::uint32_t iCounter)
{
  char text[16];
  // Five digits are a minimum: 42 gives "00042", and the ten digits of 4294967295 still fit the
  // buffer.
  std::snprintf(text, sizeof text, "%05u", iCounter);
  return KOSUnicodeString(text);
}

HRESULT KOSVVSUtils::GetNewDirectoryPath(KOSUnicodeString& oPath)
{
  {
    TraceRoot& root = Root();
    std::lock_guard<std::mutex> lock(root.mutex);
    if (root.set) {
      oPath = root.path;
      return oPath.IsEmpty() ? E_FAIL : S_OK;
    }
  }
  oPath = EnvironmentRoot();
  return oPath.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT KOSVVSUtils::SetNewDirectoryPath(const KOSUnicodeString& iPath)
{
  const std::string narrow = iPath.ConvertToUTF8();
  if (!narrow.empty() && narrow[0] != '/') return E_INVALIDARG;
  TraceRoot& root = Root();
  std::lock_guard<std::mutex> lock(root.mutex);
  root.set = true;
  root.path = iPath;
  return S_OK;
}

// Replaces $NAME and ${NAME} by environment values, and fails with an empty oPath on an unset
// name. Inserted values are not scanned again. With HOME=/u, "$HOME/x$" gives "/u/x$".
HRESULT KOSVVSUtils::ExpandPath(const KOSUnicodeString& iPath, KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString();
  const std::string text = iPath.ConvertToUTF8();
  std::string out;
  auto isName = [](char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    std::string name;
    std::size_t next;
    if (text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string::npos) return E_INVALIDARG;
      name = text.substr(i + 2, close - i - 2);
      next = close;
    } else {
      std::size_t end = i + 1;
      while (end < text.size() && isName(text[end], end == i + 1)) ++end;
      // No name starts here, as in "$5", so the '$' is kept as plain text.
      if (end == i + 1) {
        out += '$';
        continue;
      }
      name = text.substr(i + 1, end - i - 1);
      // next is the last character consumed, because the loop's own ++i steps past it.
      next = end - 1;
    }
    const char* value = name.empty() ? nullptr : KOSGetEnv(name.c_str());
    if (!value) return E_INVALIDARG;
    out += value;
    i = next;
  }
  oPath = KOSUnicodeString(out);
  return S_OK;
}

namespace {
std::atomic<bool>& DumpSwitch()
{
  static std::atomic<bool> on{KOSPlxGetBoolEnvValue("KOS_VVS_DUMP_URLS_AND_STREAMS", false)};
  return on;
}
}  // namespace

bool KOSVVSUtils::IsDumpUrlsAndStreamsOn() { return DumpSwitch().load(std::memory_order_relaxed); }

void KOSVVSUtils::SetDumpUrlsAndStreamsForTest(bool iOn) { DumpSwitch().store(iOn, std::memory_order_relaxed); }

HRESULT KOSVVSUtils::DumpUrlsAndStreams(const KOSPlxArray<KOSVVSUrl>& iVaultUrls,
                                        const KOSPlxArray<KOSVVSUrl>& iStreamUrls, bool iDownloaded)
{
  if (iVaultUrls.Size() != iStreamUrls.Size()) return E_INVALIDARG;
  KOSUnicodeString root;
  if (FAILED(GetNewDirectoryPath(root))) return E_FAIL;
  std::string text = "# " + std::to_string(::getpid()) + " " + std::to_string(iVaultUrls.Size()) +
                     (iDownloaded ? " downloaded\n" : " opened\n");
  // These arrays are indexed from 1 up to and including Size().
  for (int i = 1; i <= iVaultUrls.Size(); ++i)
    text += iVaultUrls[i].ToUnicodeString().ConvertToUTF8() + " -> " + iStreamUrls[i].ToUnicodeString().ConvertToUTF8() +
            "\n";
  const std::string path = root.ConvertToUTF8() + "/UrlsAndStreams.txt";
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode 0600
  // applies only when this call creates the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return KOSHRFromErrno(errno);
  HLMSysTraceWriteText(fd, text);
  ::close(fd);
  return S_OK;
}
