#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxSessionImageDescriptor.h"
#include "KOSUnicodeString.h"

class KOSQvxBaseSessionCoordinator;
class KOSQvxEditorRegistry;
class KOSVVSUrl;

// The process's local-save coordinator, made on first use. The first use is
// made once whatever the threads; DeleteCoordinator belongs to the main
// thread at the end of the session, when no other thread asks any more.
class KOSQVX_EXPORT QvxSessionCoordinatorInstance {
 public:
  QvxSessionCoordinatorInstance() = delete;
  // The coordinator (made on first use); null only when memory runs out.
  static KOSQvxBaseSessionCoordinator* GetCoordinator();
  // Destroys and forgets the coordinator; a later call makes a new one.
  static void DeleteCoordinator();
};

// The current session image as another library sees it. Main thread.
class KOSQVX_EXPORT KOSQvxSessionImageAccess {
 public:
  KOSQvxSessionImageAccess() = delete;
  // The coordinator's current image (one more reference), possibly empty.
  static KOSQvxSessionImageDescriptor_var GetCurrentImage();
  // The current image when it is a QvxSessionImageAdapter (one more
  // reference, held by the caller's handle), else null.
  static QvxSessionImageAdapter* GetCurrentImageAdapter(KOSQvxSessionImageDescriptor_var& oHolder);
};

// What the session-image manager and the other subsystems ask of the current
// image. Forwarders answer E_FAIL without a current image adapter. The
// reason tests and the hard-link answer may be called from any thread; the
// rest belongs to the main thread.
class KOSQVX_EXPORT KOSQvxServicesForSIM {
 public:
  KOSQvxServicesForSIM() = delete;

  // Local save is active (reason 0).
  static unsigned char IsSessionRecordingActive();
  // Local save was put aside (reason 3).
  static unsigned char IsLocalSaveOutOfOrder();
  // Local save was inactivated by the cache (reason 2).
  static unsigned char LocalSaveInactivationByCache();
  // Puts local save aside for the rest of the process. S_OK.
  static HRESULT PutLocalSaveAside();
  // Whether hard links may be used for iUrl: never while local save is
  // active; otherwise as long as the vault supports large files, false for
  // good once it did not.
  static unsigned char HardLinkSupportIsActivatedForURL(const KOSVVSUrl& iUrl);
  // Test seam: the vault's answer (true when large files are supported);
  // null restores the vault's own.
  using LargeFileQuery = bool (*)(const KOSVVSUrl& iUrl);
  static void SetLargeFileQueryForTest(LargeFileQuery iQuery);

  static KOSQvxEditorRegistry* GetEditorRegistry();
  static KOSQvxEditorRegistry* GetInfraEditorRegistry();
  // The current image's directory; E_FAIL with an empty path when there is
  // none (no image, a transaction, or local save off).
  static HRESULT GetImagePath(KOSUnicodeString& oPath);
  // The same, as a string (empty for none).
  static KOSUnicodeString GetTransactionName();
  static HRESULT GetTransactionName(KOSUnicodeString& oName);
  static HRESULT GetImageStatus(ImageType& oStatus);
  static HRESULT GetLoginInfos(KOSQVXUnicodeStringHTab& oTable);
  static HRESULT GetSessionPreviewFilePath(KOSUnicodeString& oPath);
  static HRESULT GetTOSFilePath(KOSUnicodeString& oPath);
  static HRESULT GetUFOFilePath(KOSUnicodeString& oPath);
  static HRESULT IsSessionInitializedFromHibernatedSession(unsigned char& oFlag);
  static HRESULT SetCurrentTransactionRestorable();
  static HRESULT SetImageBroken();
  static HRESULT SetImageValidity(unsigned char iValid);
  static HRESULT SetImageValidity(unsigned char iValid, std::int32_t iNumber1, std::int32_t iNumber2);
  static HRESULT SetLoginInfos(const KOSQVXUnicodeStringHTab& iTable);
  static HRESULT SetStatusInUse();
};
