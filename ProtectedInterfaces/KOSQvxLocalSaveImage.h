#pragma once

#include <cstdint>

#include "KOSIQvxTransactionsManager.h"
#include "KOSQvxExport.h"
#include "KOSQvxLocalSaveTransaction.h"
#include "KOSTime.h"

class HLMLocalSaveSettingsCoordinator;
class KOSILockBytes2;

// One session image directory in memory. While the image is in use (from
// Create or Check until Release, Delete or destruction) it holds its "is.log"
// (an exclusive hold of the file), which keeps
// other sessions from taking it; every write of "is.log" goes through that
// hold and keeps it. Its transactions manager (KOSIQvxTransactionsManager)
// is a data extension of it. Main thread.
class KOSQVX_EXPORT KOSQvxLocalSaveImage : public KOSQvxLocalSaveTransaction {
  KOS_DECLARE_CLASS
  // The image of iImageDirectory: released (status 5), named "Default",
  // both times the current time; nothing on disk is touched.
  explicit KOSQvxLocalSaveImage(const KOSUnicodeString& iImageDirectory);

  // Judges an image found on disk and holds its "is.log" when it can: S_OK
  // to offer it; S_FALSE to leave it alone (held by another session, another
  // format, another application, or offline without "quenzel.data"); E_ABORT
  // broken; any other failure to delete it.
  HRESULT Check(unsigned char iKeepEmpty);
  // Makes the new image of this session (the directory when missing, no
  // journal yet) and holds its "is.log": status 0. The hold's answer (S_FALSE
  // when another process holds the file); E_UNEXPECTED otherwise. A hold
  // taken before the directory had its name (iHeldIsLog, one reference) is
  // taken over, on failure too.
  HRESULT Create(KOSILockBytes2* iHeldIsLog = nullptr);
  // Makes sure the image owns a local-save identifier in the cache and adds
  // it to the session's identifiers. S_OK; S_FALSE when it is no longer
  // reserved or none could be reserved; the cache's failure.
  HRESULT AttachLocalSaveId();
  // Status 5 and the hold of "is.log" dropped; nothing is written. (The
  // reference count's Release is another operation.)
  void ReleaseImage();
  // The directory is removed through iPlatform and the identifier released
  // in the cache, then ReleaseImage. A released image takes its hold again
  // first: one another process holds by then is left as it is.
  void Delete(HLMLocalSaveSettingsCoordinator& iPlatform);
  // The journal's current transaction copied into its directory; S_FALSE
  // when there is no valid current transaction.
  HRESULT CopyToCurrentTransaction();
  // Whether "is.log" is held by this object.
  bool HoldsIsLog() const { return _isLogLock != nullptr; }

  HRESULT GetTimes(KOSTime& oCreation, KOSTime& oModification) override;
  // Bytes under the image directory plus 450, in whole kilobytes.
  HRESULT GetSizeKB(std::int32_t& oSize) override;
  // The image itself, one more reference.
  KOSQvxSessionImageDescriptor_var GetImage() override;
  // The image directory; S_OK.
  HRESULT GetImagePath(KOSUnicodeString& oPath) override;
  HRESULT ReadCopy() override { return S_OK; }
  // Status 1 written, unless the image is broken (E_FAIL, nothing written).
  HRESULT Hibernate() override;
  // The name is kept and written; E_FAIL for a name holding a line feed.
  HRESULT SetImageName(const KOSUnicodeString& iName) override;
  HRESULT SetStatusInUse() override;
  HRESULT SetImageBroken() override;
  HRESULT SetImageValidity(unsigned char iValid) override;
  // Also copies the current transaction when iValid, and then removes the
  // session files from the image directory (kept when nothing was copied).
  HRESULT SetImageValidity(unsigned char iValid, std::int32_t iNumber1, std::int32_t iNumber2) override;
  HRESULT SetLoginInfos(const KOSQVXUnicodeStringHTab& iTable) override;
  // Copies the current transaction with status 3 in its "is.log" copy; the
  // image's own status and file are unchanged.
  HRESULT SetCurrentTransactionRestorable() override;
  HRESULT IsSessionInitializedFromHibernatedSession(unsigned char& oFlag) override;

 protected:
  ~KOSQvxLocalSaveImage() override;

 private:
  HRESULT _OpenIsLog();
  HRESULT _WriteIsLog(int iLine);
  HRESULT _ParseDirectoryName();
  // The transactions manager, or empty after an assertion report.
  KOSIQvxTransactionsManager_var _Manager(int iLine);
  HRESULT _EnsureId(bool iForUse);

  KOSTime _creationTime;
  KOSTime _modificationTime;
  KOSILockBytes2* _isLogLock = nullptr;  // one reference while held
  unsigned char _fromHibernated = 0;
};
