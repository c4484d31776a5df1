#pragma once

#include "KOSError.h"
#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

// Locks on the local files of the managed directory
// (KOSVVSFileDescriptionServices::RetrieveManagedDirectory) held for
// session images, one locking context per image identifier. A context's
// files are listed in "<managed>/.KOSVVSLocks/<identifier>.list" (0600, in a
// 0700 directory): one path per line, relative to the managed directory.
// "<managed>/.KOSVVSLocks/LockFile" (0600) gathers every locked file as
// "<identifier><TAB><path>" lines, one context after the other. Both are
// rewritten whole (temporary file, rename), so a reader sees one version.
// Any thread; the files are not guarded between processes, each image
// belongs to one process at a time.
class KOSVVSLocalFileLocker {
 public:
  using Errors = KOSPlxArray<KOSPlxSR<KOSError>>;

  KOSVVSLocalFileLocker() = default;
  KOSVVSLocalFileLocker(const KOSVVSLocalFileLocker&) = delete;
  KOSVVSLocalFileLocker& operator=(const KOSVVSLocalFileLocker&) = delete;

  // Makes iId the process's current locking context, its list created
  // (empty) when missing. S_OK; the managed directory's failure when there
  // is none; E_ACCESSDENIED for a lock directory that is a link or not
  // private.
  static HRESULT RecordLockingContext(const KOSUuid& iId);
  // Locks the local file iRelativePath (plain components under the managed
  // directory) in the current context's list. S_OK (also when listed
  // already); E_FAIL without a context; E_INVALIDARG for another path.
  static HRESULT LockLocalFile(const KOSUnicodeString& iRelativePath);
  // The files listed for iId, in order; empty when it has no list.
  static HRESULT GetLockedFiles(const KOSUuid& iId, KOSPlxArray<KOSUnicodeString>& oFiles);

  // Unlocks every file of iId's context and drops its list. A listed file
  // that is gone from the managed directory, or a line that names no plain
  // path under it, appends one error ("VVS_LocalFileUnlock" of
  // "KOSVVSLocalFileLocker", the path as its parameter) to ioErrors. S_OK
  // when none was met (also for an identifier without list); E_FAIL when some
  // were; the failure of reading or removing the list.
  HRESULT UnlockLocalFilesFromContext(const KOSUuid& iId, Errors& ioErrors);
  // Writes the lock file from the lists there are now; iMode 1 syncs it
  // before it replaces the old one. S_OK; the failure of the write.
  HRESULT StreamToLockFile(int iMode);
};
