/*
 * Builds the paths that are the same for the whole cache, all below ConcurrentStreamCache in the
 * given root, and hands out its three named locks. Objects come from CreateDirPathFix, which sets
 * the root before returning one. The path getters only compute strings, while CreateDirIfNecessary
 * makes the two directories on disk.
 */
#include "KOSQvxCcDirPathsFixed.h"

#include <string>

#include "KOSFatalCheck.h"
#include "KOSFile.h"

HRESULT KOSQvxCcDirPathsFixed::CreateDirPathFix(const KOSUnicodeString& iRootPath, KOSQvxCcDirPathsFixed*& oFixed)
{
  // oFixed must come in null, so a pointer the caller still holds is not overwritten. The
  // reference added below goes to the caller.
  if (oFixed || iRootPath.IsEmpty()) return E_FAIL;
  auto* made = new KOSQvxCcDirPathsFixed();
  made->_InitFix(iRootPath);
  made->AddRef();
  oFixed = made;
  return S_OK;
}

HRESULT KOSQvxCcDirPathsFixed::_InitFix(const KOSUnicodeString& iRootPath)
{
  _root = iRootPath;
  _ccDir = KOSMakePath(iRootPath.ConvertToUTF8(), "ConcurrentStreamCache");
  return S_OK;
}

KOSUnicodeString KOSQvxCcDirPathsFixed::_In(const char* iName) const
{
  return KOSUnicodeString(KOSMakePath(_ccDir, iName));
}

void KOSQvxCcDirPathsFixed::CreateDirIfNecessary() const
{
  KOSMakeDirectoryTree(GetFilesToRemoveDirpath().ConvertToUTF8());
  KOSMakeDirectoryTree(GetOldFilesPath().ConvertToUTF8());
}

KOSUnicodeString KOSQvxCcDirPathsFixed::GetConcurrentStreamCacheDirPath() const { return KOSUnicodeString(_ccDir); }
KOSUnicodeString KOSQvxCcDirPathsFixed::GetFilesToRemoveDirpath() const { return _In("FilesToRemove"); }
KOSUnicodeString KOSQvxCcDirPathsFixed::GetOldFilesPath() const { return _In("OldFiles"); }
KOSUnicodeString KOSQvxCcDirPathsFixed::GetGlobalInformationPath() const
{
  return _In("CacheGlobalInformations.txt");
}
KOSUnicodeString KOSQvxCcDirPathsFixed::GetCumulLogFilePath(const KOSUnicodeString& iFileName) const
{
  return KOSUnicodeString(KOSMakePath(_ccDir, iFileName.ConvertToUTF8()));
}

KOSUnicodeString KOSQvxCcDirPathsFixed::GetCumulLogFileName(int iNumLog)
{
  return KOSUnicodeString("CumulLog_" + std::to_string(iNumLog) + ".log");
}

KOSQvxCcRWLock& KOSQvxCcDirPathsFixed::GetMtx(const KOSPlxKeyString& iName)
{
  // Each name maps to its own member, so callers asking one object for the same name share one
  // lock.
  if (iName == KOSPlxKeyString("GlobalGuard.lck")) return _global;
  if (iName == KOSPlxKeyString("IndexingGuard.lck")) return _indexing;
  if (iName == KOSPlxKeyString("LogGuard.lck")) return _log;
  KOSFatalCheckFailed("iName==\"LogGuard.lck\"", __FILE__, __LINE__);
}
