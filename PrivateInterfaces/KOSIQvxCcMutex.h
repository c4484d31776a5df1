#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSharable.h"
#include "KOSUnicodeString.h"

class KOSQvxCcDirPathsFixed;

// A named lock of the concurrent cache, shared or exclusive, not re-entrant
// and never upgraded. Time-outs count ticks of 10 ms. One owner uses an
// object at a time (its release may come from another thread).
class KOSIQvxCcMutex : public KOSPlxSharable {
 public:
  enum State : std::uint8_t { kFree = 0, kExclusive = 1, kShared = 2 };

  // False at once when this object holds the lock already; else the kind's
  // try for up to iTicks x 10 ms.
  unsigned char timed_shared_lock(std::uint32_t iTicks);
  unsigned char timed_lock(std::uint32_t iTicks);
  // Wait without limit; the state changes only when the lock was obtained
  // (islocked tells).
  void shared_lock();
  void lock();
  // Releases what is held; nothing when free.
  void unlock();
  unsigned char islocked() const { return _state != kFree; }

  ~KOSIQvxCcMutex() override = default;

 protected:
  KOSIQvxCcMutex() = default;
  // Each kind's operations; the untimed ones answer whether they got it.
  virtual unsigned char do_timed_shared_lock(std::uint32_t iTicks) = 0;
  virtual unsigned char do_timed_lock(std::uint32_t iTicks) = 0;
  virtual unsigned char do_shared_lock() = 0;
  virtual unsigned char do_lock() = 0;
  virtual void do_unlock() = 0;
  virtual void do_unlock_shared() = 0;
  // Kinds call it from their destructor: a held lock is released.
  void _ReleaseHeld();

  State _state = kFree;
};

// Lock modes: bit 0 asks for a cross-process lock, other bits for an in-process one.
using mutexMode = int;

// Makes the lock of iName: a file lock (cross-process, an open-file-
// description lock on iDirs' "ConcurrentStreamCache"/iName) when bit 0 is set
// and the cache is shared between processes (or "NoCCMtxV2" is set), an
// in-process lock for other non-zero modes, a lock that does nothing for 0.
// S_OK with one reference in oMutex; E_FAIL for a null iDirs, an empty name
// or an oMutex already set.
HRESULT KOSQvxCcCreateMutex(KOSQvxCcDirPathsFixed* iDirs, const KOSPlxKeyString& iName, mutexMode iMode,
                            KOSIQvxCcMutex*& oMutex);

// The file lock kind on a path, made directly (the factory's file kind).
// For tests and tools that hold a cache lock from outside a cache.
KOSIQvxCcMutex* KOSQvxCcNewFileLockMutex(const KOSUnicodeString& iPath);
