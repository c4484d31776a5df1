#pragma once

#include <mutex>
#include <vector>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"

// The process-wide caching business logic, which guards every access to the
// cache engine. This form keeps only the size query: the engine is a table of
// stream sizes that tests fill. Every operation takes the logic's recursive
// mutex, so any thread may call it.
class KOSQVX_EXPORT KOSQvxPowerIOCachingBusinessLogic {
 public:
  // The single instance, made at the first call; its shutdown runs as an exit
  // callback of priority 1. Null when it cannot be made.
  static KOSQvxPowerIOCachingBusinessLogic* GetPowerIOEngine();

  // Sets oSize to 0, then the engine's answer for the stream of iReference:
  // S_OK with its size in bytes, S_FALSE (size 0) when the cache does not hold
  // it, or the code stored for it. 0x80070005 (E_ACCESSDENIED) while the cache
  // is not accessible (oSize untouched). oByteExact is true with a size.
  HRESULT GetSizeOfStreamByte(const KOSQvxResourceReference& iReference, long long& oSize,
                              unsigned char& oByteExact) const;

  // Test seams: the engine's answer for a stream (a failing iResult is given
  // back as is) and whether the cache is accessible (true until shutdown).
  void SetStreamSizeForTest(const KOSQvxResourceReference& iReference, long long iSize, HRESULT iResult = S_OK);
  void SetAccessibleForTest(bool iAccessible);
  void ClearStreamSizesForTest();

  KOSQvxPowerIOCachingBusinessLogic(const KOSQvxPowerIOCachingBusinessLogic&) = delete;
  KOSQvxPowerIOCachingBusinessLogic& operator=(const KOSQvxPowerIOCachingBusinessLogic&) = delete;

 private:
  KOSQvxPowerIOCachingBusinessLogic() = default;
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
};
