#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSUuid.h"

class KOSQvxCioUrlUsageCtx;
class KOSVVSUrl;

// The process-wide caching business logic, which guards every access to the
// cache engine. This form keeps only the size query, where the engine is a
// table of stream sizes that tests fill, and forwards the opening of cached
// connections and the life of cached-stream lock-bytes to hooks that tests
// set. Every operation takes the logic's recursive mutex, so any thread may
// call it.
class KOSQVX_EXPORT KOSQvxPowerIOCachingBusinessLogic {
 public:
  // The single instance, made at the first call; its shutdown runs as an exit
  // callback of priority 1. Null when it cannot be made.
  static KOSQvxPowerIOCachingBusinessLogic* GetPowerIOEngine();
  // The same object.
  static KOSQvxPowerIOCachingBusinessLogic& Get();

  // Sets oSize to 0, then the engine's answer for the stream of iReference:
  // S_OK with its size in bytes, S_FALSE (size 0) when the cache does not hold
  // it, or the code stored for it. 0x80070005 (E_ACCESSDENIED) while the cache
  // is not accessible (oSize untouched). oByteExact is true with a size.
  HRESULT GetSizeOfStreamByte(const KOSQvxResourceReference& iReference, long long& oSize,
                              unsigned char& oByteExact) const;

  // Opens the cached stream iCachedUrl and installs its connection in iCtx:
  // the hook's answer; E_NOTIMPL without one, E_ACCESSDENIED while the cache
  // is not accessible.
  long CreateUrlConnection(const KOSQvxCioUrlUsageCtx& iCtx, const KOSVVSUrl& iCachedUrl);

  using CreateUrlConnectionHook = std::function<long(const KOSQvxCioUrlUsageCtx&, const KOSVVSUrl&)>;
  using LockBytesModifHook = std::function<long(const KOSQvxResourceReference&, KOSUuid&, unsigned char)>;
  // Test seams: what CreateUrlConnection and _OnPowerIOLockBytesModif call
  // (under the mutex; empty removes the hook).
  void SetCreateUrlConnectionHookForTest(CreateUrlConnectionHook iHook);
  void SetLockBytesModifHookForTest(LockBytesModifHook iHook);
  // Test seams: the engine's answer for a stream (a failing iResult is given
  // back as is) and whether the cache is accessible (true until shutdown).
  void SetStreamSizeForTest(const KOSQvxResourceReference& iReference, long long iSize, HRESULT iResult = S_OK);
  void SetAccessibleForTest(bool iAccessible);
  void ClearStreamSizesForTest();

  KOSQvxPowerIOCachingBusinessLogic(const KOSQvxPowerIOCachingBusinessLogic&) = delete;
  KOSQvxPowerIOCachingBusinessLogic& operator=(const KOSQvxPowerIOCachingBusinessLogic&) = delete;

 private:
  friend class KOSQvxPowerIOLockBytes;

  KOSQvxPowerIOCachingBusinessLogic() = default;
  // A cached stream's lock-bytes was made (iCreation 1) or destroyed (0):
  // the hook's answer, S_OK without one.
  long _OnPowerIOLockBytesModif(const KOSQvxResourceReference& iRef, KOSUuid& ioSessionId, unsigned char iCreation);
  ~KOSQvxPowerIOCachingBusinessLogic() = default;
  static int _Shutdown(int);

  struct Entry {
    KOSQvxResourceReference reference;
    long long size;
    HRESULT result;
  };

  mutable std::recursive_mutex _mutex;
  bool _accessible = true;
  std::vector<Entry> _sizes;  // the engine's streams
  CreateUrlConnectionHook _createUrlConnection;
  LockBytesModifHook _lockBytesModif;
};
