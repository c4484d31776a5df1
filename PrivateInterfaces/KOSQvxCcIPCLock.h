#pragma once

#include <cstdint>

#include "KOSUnicodeString.h"

// The machine-wide guard of a cache root, held while it lives: an exclusive
// open-file-description lock on "ORBEX_PLMCACHE_IPCMUTEX.lck" in a directory
// only this user may use beside the cache root (".<root name>.ipc", 0700).
// The wait is bounded; a guard that could not take the lock, or whose
// directory is a link or open to others, logs one record and holds nothing.
// One thread uses a guard.
class KOSQvxCcIPCLock {
 public:
  explicit KOSQvxCcIPCLock(const KOSUnicodeString& iCacheRoot, std::uint32_t iTicks = 3000);
  ~KOSQvxCcIPCLock();
  KOSQvxCcIPCLock(const KOSQvxCcIPCLock&) = delete;
  KOSQvxCcIPCLock& operator=(const KOSQvxCcIPCLock&) = delete;

  bool IsTaken() const { return _fd >= 0; }

 private:
  int _fd = -1;  // open while taken
};
