#include "KOSQvxCcDirPathsFixed.h"

#include "KOSFatalCheck.h"
#include "KOSFile.h"

KOSQvxCcDirPathsFixed::KOSQvxCcDirPathsFixed(const KOSUnicodeString& iCacheRoot)
    : _ccDir(KOSMakePath(iCacheRoot.ConvertToUTF8(), "ConcurrentStreamCache"))
{
}

KOSQvxCcRWLock& KOSQvxCcDirPathsFixed::GetMtx(const KOSPlxKeyString& iName)
{
  if (iName == KOSPlxKeyString("GlobalGuard.lck")) return _global;
  if (iName == KOSPlxKeyString("IndexingGuard.lck")) return _indexing;
  if (iName == KOSPlxKeyString("LogGuard.lck")) return _log;
  KOSFatalCheckFailed("iName is a cache lock name", __FILE__, __LINE__);
}
