#pragma once

#include "KOSHResult.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSharable.h"
#include "KOSQvxCcRWLock.h"
#include "KOSUnicodeString.h"

// The fixed layout of a concurrent cache below its root (the names that do
// not depend on a generation) and the in-process locks of the three lock
// names, shared by every lock object made on this layout. Made only by
// CreateDirPathFix; reference counted; any thread.
class KOSQvxCcDirPathsFixed : public KOSPlxSharable {
 public:
  // A new layout on iRootPath with one reference in oFixed: S_OK, or
  // 0x80004005 when oFixed is already set or iRootPath is empty.
  static HRESULT CreateDirPathFix(const KOSUnicodeString& iRootPath, KOSQvxCcDirPathsFixed*& oFixed);

  // Creates ConcurrentStreamCache/"FilesToRemove" and /"OldFiles" (and so
  // the cache directory); failures are not reported.
  void CreateDirIfNecessary() const;

  // <root>/ConcurrentStreamCache and what it holds.
  KOSUnicodeString GetConcurrentStreamCacheDirPath() const;
  KOSUnicodeString GetFilesToRemoveDirpath() const;
  KOSUnicodeString GetOldFilesPath() const;
  KOSUnicodeString GetGlobalInformationPath() const;
  // The cache directory joined with iFileName (a journal's name).
  KOSUnicodeString GetCumulLogFilePath(const KOSUnicodeString& iFileName) const;
  // "CumulLog_<n>.log".
  static KOSUnicodeString GetCumulLogFileName(int iNumLog);

  // The in-process lock of "GlobalGuard.lck", "IndexingGuard.lck" or
  // "LogGuard.lck"; another name is a fatal check.
  KOSQvxCcRWLock& GetMtx(const KOSPlxKeyString& iName);

 private:
  KOSQvxCcDirPathsFixed() = default;
  HRESULT _InitFix(const KOSUnicodeString& iRootPath);
  KOSUnicodeString _In(const char* iName) const;

  KOSUnicodeString _root;  // as given
  std::string _ccDir;      // <root>/ConcurrentStreamCache
  KOSQvxCcRWLock _log, _indexing, _global;
};
