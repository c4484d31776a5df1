/*
 * Holds an exclusive lock between processes from construction to destruction, using a file in a
 * private directory beside the cache root. Construction doesn't report failure to the caller: it
 * logs and leaves the object without the lock.
 */
#include "KOSQvxCcIPCLock.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "KOSFile.h"
#include "KOSPlxLogError.h"
#include "KOSVVSCacheTrace.h"

KOSQvxCcIPCLock::KOSQvxCcIPCLock(const KOSUnicodeString& iCacheRoot, std::uint32_t iTicks)
{
  std::filesystem::path root(iCacheRoot.ConvertToUTF8());
  while (root.has_relative_path() && !root.has_filename()) root = root.parent_path();  // drop a final "/"
  // The directory is a hidden sibling of the root: "/data/cache/" gives "/data/.cache.ipc".
  const std::string dir = (root.parent_path() / ("." + root.filename().string() + ".ipc")).string();
  const HRESULT hr = KOSMakePrivateDirectory(dir);
  if (FAILED(hr)) {
    KOSPlx::LogError(1, "KOSQvxCcIPCLock", __LINE__, "QVS_PLMCache",
                     "Could not create inter-process named mutex, inter-process issues might happen during cache "
                     "initialization...");
    NewCacheTraceInAbendFile("KOSQvxCcIPCLock refused its directory", hr, dir);
    return;
  }
  int fd;
  do fd = ::open((dir + "/ORBEX_PLMCACHE_IPCMUTEX.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    KOSPlx::LogError(1, "KOSQvxCcIPCLock", __LINE__, "QVS_PLMCache",
                     "Could not create inter-process named mutex, inter-process issues might happen during cache "
                     "initialization...");
    return;
  }
  // Zeroed because open file description locks require l_pid to be 0; start and length 0 cover the
  // whole file.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // One try plus up to iTicks retries, 10 ms apart: iTicks 3 means four tries and about 30 ms of
  // waiting, 0 means a single try. Other errors end the loop at once.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      _fd = fd;
      return;
    }
    if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || attempt >= iTicks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  KOSPlx::LogError(1, "KOSQvxCcIPCLock", __LINE__, "QVS_PLMCache",
                   "Could not lock inter-process named mutex, inter-process issues might happen during cache "
                   "initialization...");
}

KOSQvxCcIPCLock::~KOSQvxCcIPCLock()
{
  if (_fd >= 0) ::close(_fd);  // drops the lock
}
