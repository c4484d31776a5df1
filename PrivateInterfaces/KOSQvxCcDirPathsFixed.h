#pragma once

#include "KOSPlxKeyString.h"
#include "KOSPlxSharable.h"
#include "KOSQvxCcRWLock.h"
#include "KOSUnicodeString.h"

// The fixed layout of a concurrent cache below its root: for now the
// "ConcurrentStreamCache" directory and the in-process locks of the three
// lock names, shared by every lock object made on this layout. Reference
// counted; any thread.
class KOSQvxCcDirPathsFixed : public KOSPlxSharable {
 public:
  explicit KOSQvxCcDirPathsFixed(const KOSUnicodeString& iCacheRoot);

  // iCacheRoot + "/ConcurrentStreamCache".
  const KOSUnicodeString& GetConcurrentStreamCacheDirPath() const { return _ccDir; }
  // The in-process lock of "GlobalGuard.lck", "IndexingGuard.lck" or
  // "LogGuard.lck"; another name is a fatal check.
  KOSQvxCcRWLock& GetMtx(const KOSPlxKeyString& iName);

 private:
  KOSUnicodeString _ccDir;
  KOSQvxCcRWLock _global, _indexing, _log;
};
