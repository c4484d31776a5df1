#pragma once

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The key names of vault sites and cache kinds shared by this library and
// its sibling libraries. Constant after load; any thread may read them.
class KOSQVX_EXPORT KOSQvxPrivateKeys {
 public:
  KOSQvxPrivateKeys();
  KOSQvxPrivateKeys(const KOSQvxPrivateKeys& iOther) = default;

  KOSUnicodeString DefaultSession;
  KOSUnicodeString SelectiveLoadingCache;
  KOSUnicodeString SelectiveLoadingCacheFile;
  KOSUnicodeString TemporaryCache;  // the temporary cache site
  KOSUnicodeString UploadCache;
  KOSUnicodeString UploadCacheFile;
  KOSUnicodeString ExtendedMemoryCache;
  KOSUnicodeString ExtendedMemoryCacheFile;
  KOSUnicodeString File;
  KOSUnicodeString PersistentCache;
  KOSUnicodeString PersistentCacheFile;
  KOSUnicodeString PersistentReindexedCache;
  KOSUnicodeString LocalVault;
  KOSUnicodeString LocalVaultFile;
  KOSUnicodeString PowerIOCache;  // the stream cache site
  KOSUnicodeString QarLink;       // the collaboration vault site
  KOSUnicodeString MPTransientCache;
};

// Built when the library is loaded.
KOSQVX_EXPORT extern const KOSQvxPrivateKeys theKOSQvxPrivateKeys;
