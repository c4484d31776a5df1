#pragma once

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// The stream cache's environment, read once per process on first use (a
// variable changed later has no effect), combined with the "PLMCache"
// settings where both exist (the variable wins). Any thread.
class KOSQvxPowerIOEnv {
 public:
  // "AW" (the default) or "PW".
  static KOSUnicodeString GetProtocolName();
  // The concurrent engine runs: strategy "AW" and "QVX_POWER_IO_NOV2" not above 0.
  static unsigned char IsNewPowerIOActive();
  // Processes share the cache: the concurrent engine and "QVX_POWER_IO_CONCURRENT" above 1.
  static unsigned char IsPowerIOCacheShared();
  // With a shared cache, "QVX_POWER_IO_UQTS_CONCURRENT": test processes share one directory.
  static unsigned char IsCacheDirSharedBetweenUQT();
  static unsigned char GetMetaDataCacheIsPersistent();
  static unsigned int GetMetaDataCacheMaxSizeMo();
  static unsigned int GetMetaDataCacheMaxElements();
  static unsigned char GetNoCacheCheckOnStartup();
  // The removal strategy: "QVX_POWER_IO_STRATEGY" when set, else (outside a
  // test run) the setting "CacheRemovalPolicy", else 1.
  static int GetStrategy();
  // The maximum size in KB ("QVX_POWER_IO_SIZE_CACHE", else "CacheMaxSize"
  // MB x 1024 in 64 bits, else 4 GB), the strategy and the coherency check
  // (the setting, else 1). S_OK.
  static HRESULT GetValues(unsigned long long& oSizeKB, unsigned int& oStrategy, unsigned char& oCheckCoherency);

 private:
  KOSQvxPowerIOEnv();
  static const KOSQvxPowerIOEnv& env();

  KOSUnicodeString _strategy;
  bool _metadataPersistent = true;
  unsigned int _metadataMaxSizeMo = 1024;
  unsigned int _metadataMaxElements = 0x500000;
  bool _noCacheCheckOnStartup = false;
  int _sizeOverrideKB = 0;
  int _strategyOverride = -1;
  bool _dirSharedBetweenUQT = false;
  bool _shared = false;
  bool _newEngine = false;
  bool _inTestRun = false;
};
