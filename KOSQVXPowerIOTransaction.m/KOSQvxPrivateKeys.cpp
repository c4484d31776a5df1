/*
 * Gives the cache, vault and session keys their texts in one constant object, each text spelled
 * exactly like its member.
 */
#include "KOSQvxPrivateKeys.h"

KOSQvxPrivateKeys::KOSQvxPrivateKeys()
    : DefaultSession("DefaultSession"),
      SelectiveLoadingCache("SelectiveLoadingCache"),
      SelectiveLoadingCacheFile("SelectiveLoadingCacheFile"),
      TemporaryCache("TemporaryCache"),
      UploadCache("UploadCache"),
      UploadCacheFile("UploadCacheFile"),
      ExtendedMemoryCache("ExtendedMemoryCache"),
      ExtendedMemoryCacheFile("ExtendedMemoryCacheFile"),
      File("File"),
      PersistentCache("PersistentCache"),
      PersistentCacheFile("PersistentCacheFile"),
      PersistentReindexedCache("PersistentReindexedCache"),
      LocalVault("LocalVault"),
      LocalVaultFile("LocalVaultFile"),
      PowerIOCache("PowerIOCache"),
      QarLink("QarLink"),
      MPTransientCache("MPTransientCache")
{
}

// Static initialisers in other source files must not read these keys, since the order of
// initialisation between files is not fixed.
const KOSQvxPrivateKeys theKOSQvxPrivateKeys;
