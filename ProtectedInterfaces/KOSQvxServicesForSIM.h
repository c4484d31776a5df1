#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSIQvxTransactionsManager.h"
#include "KOSQvxExport.h"
#include "KOSQvxSessionImageDescriptor.h"
#include "KOSUnicodeString.h"

class KOSQvxEditorRegistry;
class KOSVVSUrl;

// The current session image as another library sees it. Both take the
// coordinator, which the first use makes; when it cannot be made the process
// ends through the fatal check "BSC". Main thread.
class KOSQVX_EXPORT KOSQvxSessionImageAccess {
 public:
  KOSQvxSessionImageAccess() = delete;
  // The coordinator's current image (one more reference), possibly empty.
  static KOSQvxSessionImageDescriptor_var GetCurrentImage();
  // The current image when it is a QvxSessionImageAdapter, else empty.
  static KOSQvxSessionImageDescriptor_var GetCurrentImageAdapter();
};

// What the session-image manager and the other subsystems ask of the current
// image. Forwarders answer E_FAIL without a current image adapter. The three
// reason tests, PutLocalSaveAside and the hard-link answer may be called from
// any thread; the rest belongs to the main thread.
class KOSQVX_EXPORT KOSQvxServicesForSIM {
 public:
  KOSQvxServicesForSIM() = delete;

  // Local save is active (reason 0); false before the coordinator's Init.
  static unsigned char IsSessionRecordingActive();
  // Local save was put aside (reason 3).
  static unsigned char IsLocalSaveOutOfOrder();
  // Local save was inactivated by the cache (reason 2).
  static unsigned char LocalSaveInactivationByCache();
  // Puts local save aside for the rest of the process: S_OK; E_UNEXPECTED
  // with an assertion report when the coordinator cannot be made.
  static HRESULT PutLocalSaveAside();
  // The coordinator's ConnectionDone with iName (null: none); E_UNEXPECTED
  // when the coordinator cannot be made.
  static HRESULT ConnectionDone(const char* iName);
  // Whether hard links may be used for iUrl's stream: never while local save
  // is active (decided at the first call); otherwise while the vault answers
  // that it keeps the stream as a large file, and false for good once it
  // answered no.
  static unsigned char HardLinkSupportIsActivatedForURL(const KOSVVSUrl& iUrl);

  // The current image's registries, one reference for the caller; null
  // without adapter.
  static KOSQvxEditorRegistry* GetEditorRegistry();
  static KOSQvxEditorRegistry* GetInfraEditorRegistry();
  // The current image's directory: S_OK; E_FAIL with an empty path when
  // there is none (no image, a transaction, or local save off).
  static HRESULT GetImagePath(KOSUnicodeString& oPath);
  // The current transaction's name; empty without adapter.
  static KOSUnicodeString GetTransactionName();
  // The same into oName: S_OK; E_FAIL (oName empty) without adapter.
  static HRESULT GetTransactionName(KOSUnicodeString& oName);
  static HRESULT GetImageStatus(ImageType& oStatus);
  static HRESULT GetLoginInfos(KOSQVXUnicodeStringHTab& oTable);
  static HRESULT GetSessionPreviewFilePath(KOSUnicodeString& oPath);
  static HRESULT GetTOSFilePath(KOSUnicodeString& oPath);
  static HRESULT GetUFOFilePath(KOSUnicodeString& oPath);
  // The current image's transactions manager: S_OK; E_UNEXPECTED (with an
  // assertion report) when it has none, as the image of local save off.
  static HRESULT GetTransactionsManager(KOSIQvxTransactionsManager_var& oManager);
  static HRESULT IsSessionInitializedFromHibernatedSession(unsigned char& oFlag);
  static HRESULT SetCurrentTransactionRestorable();
  static HRESULT SetImageBroken();
  static HRESULT SetImageValidity(unsigned char iValid);
  static HRESULT SetImageValidity(unsigned char iValid, std::int32_t iNumber1, std::int32_t iNumber2);
  static HRESULT SetLoginInfos(const KOSQVXUnicodeStringHTab& iTable);
  static HRESULT SetStatusInUse();
};
