#include "KOSIQvxCcMutex.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxPowerIOEnv.h"

unsigned char KOSIQvxCcMutex::timed_shared_lock(std::uint32_t iTicks)
{
  if (_state != kFree) return 0;
  const unsigned char got = do_timed_shared_lock(iTicks);
  if (got) _state = kShared;
  return got;
}

unsigned char KOSIQvxCcMutex::timed_lock(std::uint32_t iTicks)
{
  if (_state != kFree) return 0;
  const unsigned char got = do_timed_lock(iTicks);
  if (got) _state = kExclusive;
  return got;
}

void KOSIQvxCcMutex::shared_lock()
{
  if (_state != kFree) return;  // not re-entrant
  if (do_shared_lock()) _state = kShared;
}

void KOSIQvxCcMutex::lock()
{
  if (_state != kFree) return;
  if (do_lock()) _state = kExclusive;
}

void KOSIQvxCcMutex::unlock()
{
  if (_state == kExclusive) do_unlock();
  else if (_state == kShared) do_unlock_shared();
  _state = kFree;
}

void KOSIQvxCcMutex::_ReleaseHeld() { unlock(); }

namespace {

class NoLockMutex final : public KOSIQvxCcMutex {
 protected:
  unsigned char do_timed_shared_lock(std::uint32_t) override { return 1; }
  unsigned char do_timed_lock(std::uint32_t) override { return 1; }
  unsigned char do_shared_lock() override { return 1; }
  unsigned char do_lock() override { return 1; }
  void do_unlock() override {}
  void do_unlock_shared() override {}
};

std::chrono::milliseconds Wait(std::uint32_t iTicks) { return std::chrono::milliseconds(10) * iTicks; }

class InProcessMutex final : public KOSIQvxCcMutex {
 public:
  InProcessMutex(KOSQvxCcDirPathsFixed* iDirs, const KOSPlxKeyString& iName) : _pDirs(iDirs), _name(iName)
  {
    _pDirs->AddRef();
  }
  ~InProcessMutex() override
  {
    _ReleaseHeld();
    _pDirs->Release();
  }

 protected:
  unsigned char do_timed_shared_lock(std::uint32_t iTicks) override
  {
    return _Mtx().try_lock_shared_for(Wait(iTicks));
  }
  unsigned char do_timed_lock(std::uint32_t iTicks) override { return _Mtx().try_lock_for(Wait(iTicks)); }
  unsigned char do_shared_lock() override
  {
    _Mtx().lock_shared();
    return 1;
  }
  unsigned char do_lock() override
  {
    _Mtx().lock();
    return 1;
  }
  void do_unlock() override { _Mtx().unlock(); }
  void do_unlock_shared() override { _Mtx().unlock_shared(); }

 private:
  KOSQvxCcRWLock& _Mtx() { return _pDirs->GetMtx(_name); }
  KOSQvxCcDirPathsFixed* _pDirs;  // one reference owned
  KOSPlxKeyString _name;
};

// Open-file-description locks on the lock file: shared or exclusive, between
// processes and between objects of one process alike; closing the file (or
// dying) releases them, and no child inherits them. Byte 0 is a gate and the
// bytes from 1 on are the lock itself. An exclusive request holds the gate
// while it waits and a shared request must pass the gate (take it shared and
// drop it at once), so a waiting exclusive request stops new shared holders
// of every process and gets through back-to-back shared transactions.
class FileLockMutex final : public KOSIQvxCcMutex {
 public:
  explicit FileLockMutex(const KOSUnicodeString& iPath) : _path(iPath.ConvertToUTF8()) {}
  ~FileLockMutex() override
  {
    _ReleaseHeld();
    _Release();
  }

 protected:
  unsigned char do_timed_shared_lock(std::uint32_t iTicks) override { return _Acquire(false, iTicks); }
  unsigned char do_timed_lock(std::uint32_t iTicks) override { return _Acquire(true, iTicks); }
  unsigned char do_shared_lock() override { return _AcquireWaiting(false); }
  unsigned char do_lock() override { return _AcquireWaiting(true); }
  void do_unlock() override { _Release(); }
  void do_unlock_shared() override { _Release(); }

 private:
  enum Range { kGate, kLock };
  int _Open()
  {
    int fd;
    do fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
  }
  // F_OFD_SETLK or F_OFD_SETLKW of one range; iType F_RDLCK, F_WRLCK or F_UNLCK.
  static int _Lock(int iFd, Range iRange, short iType, int iCommand)
  {
    struct flock lock = {};
    lock.l_type = iType;
    lock.l_whence = SEEK_SET;
    lock.l_start = iRange == kGate ? 0 : 1;
    lock.l_len = iRange == kGate ? 1 : 0;  // 0: to the end of any file
    int rc;
    do rc = ::fcntl(iFd, iCommand, &lock);
    while (rc < 0 && errno == EINTR);
    return rc;
  }
  // One try of a lock on the open iFd, the gate first: 0, or -1 with errno.
  // An exclusive try keeps the gate it got in ioGate for the next tries.
  static int _Try(int iFd, bool iExclusive, bool& ioGate)
  {
    if (!ioGate) {
      if (_Lock(iFd, kGate, iExclusive ? F_WRLCK : F_RDLCK, F_OFD_SETLK) < 0) return -1;
      ioGate = true;
    }
    const int rc = _Lock(iFd, kLock, iExclusive ? F_WRLCK : F_RDLCK, F_OFD_SETLK);
    if (rc == 0 || !iExclusive) {
      const int err = errno;
      _Lock(iFd, kGate, F_UNLCK, F_OFD_SETLK);
      ioGate = false;
      errno = err;
    }
    return rc;
  }
  // Tries until iTicks x 10 ms have passed (once for 0 ticks); an error other
  // than contention stops. The pause between tries starts short and doubles
  // up to a tick, so a lock held for a moment (a journal append) changes hands
  // in well under a tick while a long wait still costs one try per tick.
  unsigned char _Acquire(bool iExclusive, std::uint32_t iTicks)
  {
    if (_fd >= 0) return 0;
    const int fd = _Open();
    if (fd < 0) {
      _lastError = KOSMakeHR(0x80030000u | static_cast<unsigned>(errno));
      return 0;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + Wait(iTicks);
    std::chrono::microseconds pause(50);
    bool gate = false;
    for (;;) {
      if (_Try(fd, iExclusive, gate) == 0) {
        _fd = fd;
        return 1;
      }
      const int err = errno;
      _lastError = KOSMakeHR(0x80030000u | static_cast<unsigned>(err));
      const Clock::time_point now = Clock::now();
      if ((err != EAGAIN && err != EACCES) || iTicks == 0 || now >= deadline) {
        ::close(fd);  // drops the gate
        return 0;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
  }
  unsigned char _AcquireWaiting(bool iExclusive)
  {
    if (_fd >= 0) return 0;
    const int fd = _Open();
    if (fd < 0) return 0;
    const short type = iExclusive ? F_WRLCK : F_RDLCK;
    if (_Lock(fd, kGate, type, F_OFD_SETLKW) < 0 || _Lock(fd, kLock, type, F_OFD_SETLKW) < 0) {
      ::close(fd);
      return 0;
    }
    _Lock(fd, kGate, F_UNLCK, F_OFD_SETLK);
    _fd = fd;
    return 1;
  }
  void _Release()
  {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

  std::string _path;
  int _fd = -1;
  HRESULT _lastError = S_OK;
};

}  // namespace

KOSIQvxCcMutex* KOSQvxCcNewFileLockMutex(const KOSUnicodeString& iPath) { return new FileLockMutex(iPath); }

HRESULT KOSQvxCcCreateMutex(KOSQvxCcDirPathsFixed* iDirs, const KOSPlxKeyString& iName, mutexMode iMode,
                            KOSIQvxCcMutex*& oMutex)
{
  if (!iDirs || iName.IsEmpty() || oMutex) return E_FAIL;
  static const bool sFileLocksAlways = KOSPlxGetBoolEnvValue("NoCCMtxV2", false);
  KOSIQvxCcMutex* made = nullptr;
  if (!sFileLocksAlways) {
    if (!KOSQvxPowerIOEnv::IsPowerIOCacheShared()) iMode &= ~1;
    if (iMode == 0) made = new NoLockMutex();
    else if (!(iMode & 1)) made = new InProcessMutex(iDirs, iName);
  }
  if (!made)
    made = new FileLockMutex(KOSUnicodeString(
        KOSMakePath(iDirs->GetConcurrentStreamCacheDirPath().ConvertToUTF8(), iName.GetUTF8())));
  made->AddRef();
  oMutex = made;
  return S_OK;
}
