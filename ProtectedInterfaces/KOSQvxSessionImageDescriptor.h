#pragma once

#include <cstdint>

#include "KOSBaseUnknown.h"
#include "KOSComponentRegistry.h"
#include "KOSIID.h"
#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSTime.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVar.h"

class KOSQVXUnicodeStringHTab;
class KOSQvxEditorRegistry;

inline constexpr KOSIID IID_KOSQvxSessionImageDescriptor =
    KOSIID::FromText("{91219527-B629-42A6-81AD-08DE332B865C}");

// Status of a session image.
enum ImageType : int {
  ImageType_New = 0,
  ImageType_Available = 1,
  ImageType_Interrupted = 2,  // its last session ended while it was in use
  ImageType_RestorableCopy = 3,
  ImageType_InUse = 4,
  ImageType_Released = 5,
  ImageType_Broken = 6,
};

class KOSQvxSessionImageDescriptor;
using KOSQvxSessionImageDescriptor_var = KOSVar<KOSQvxSessionImageDescriptor, IID_KOSQvxSessionImageDescriptor>;

// A session image, or one of its transactions, as another library's
// session-image manager sees it. Main thread.
class KOSQVX_EXPORT KOSQvxSessionImageDescriptor : public KOSBaseUnknown {
 public:
  virtual HRESULT GetTimes(KOSTime& oCreation, KOSTime& oModification) = 0;
  virtual HRESULT GetImageStatus(ImageType& oStatus) = 0;
  virtual HRESULT GetName(KOSUnicodeString& oName) = 0;
  virtual HRESULT GetSizeKB(std::int32_t& oSize) = 0;
  virtual HRESULT GetSessionPreviewFilePath(KOSUnicodeString& oPath) = 0;
  virtual HRESULT GetLoginParts(KOSUnicodeString& oUser, KOSUnicodeString& oServerName,
                                KOSUnicodeString& oSecurityContext, KOSUnicodeString& oServerPort) = 0;
  // The image this descriptor belongs to (one more reference), or empty.
  virtual KOSQvxSessionImageDescriptor_var GetImage() = 0;
  virtual KOSUnicodeString GetTransactionName() = 0;
  virtual HRESULT GetLocalSaveId(KOSUuid& oId) = 0;
  virtual HRESULT GetLoginInfos(KOSQVXUnicodeStringHTab& oTable) = 0;
};

using KOSListPtrKOSQvxSessionImageDescriptor = KOSListPtr<KOSQvxSessionImageDescriptor>;

// The defaults of a descriptor (E_NOTIMPL where nothing is known) and the two
// editor registries of an image, made with it and released with it.
class KOSQVX_EXPORT QvxSessionImageAdapter : public KOSQvxSessionImageDescriptor {
  KOS_DECLARE_CLASS
  QvxSessionImageAdapter();

  HRESULT GetTimes(KOSTime& oCreation, KOSTime& oModification) override;
  HRESULT GetImageStatus(ImageType& oStatus) override;
  HRESULT GetName(KOSUnicodeString& oName) override;
  HRESULT GetSizeKB(std::int32_t& oSize) override;
  HRESULT GetSessionPreviewFilePath(KOSUnicodeString& oPath) override;
  HRESULT GetLoginParts(KOSUnicodeString& oUser, KOSUnicodeString& oServerName, KOSUnicodeString& oSecurityContext,
                        KOSUnicodeString& oServerPort) override;
  // Empty.
  KOSQvxSessionImageDescriptor_var GetImage() override;
  // Empty.
  KOSUnicodeString GetTransactionName() override;
  // S_FALSE, oId untouched.
  HRESULT GetLocalSaveId(KOSUuid& oId) override;
  HRESULT GetLoginInfos(KOSQVXUnicodeStringHTab& oTable) override;

  // Emptied; S_FALSE.
  virtual HRESULT GetImagePath(KOSUnicodeString& oPath);
  virtual HRESULT Hibernate();
  virtual HRESULT SetImageName(const KOSUnicodeString& iName);
  // The registry with one more reference for the caller.
  virtual KOSQvxEditorRegistry* GetEditorRegistry();
  virtual KOSQvxEditorRegistry* GetInfraEditorRegistry();
  virtual HRESULT Unused16();
  virtual HRESULT GetTOSFilePath(KOSUnicodeString& oPath);
  virtual HRESULT GetUFOFilePath(KOSUnicodeString& oPath);
  virtual HRESULT SetStatusInUse();
  virtual HRESULT SetImageBroken();
  virtual HRESULT SetImageValidity(unsigned char iValid);
  virtual HRESULT SetImageValidity(unsigned char iValid, std::int32_t iNumber1, std::int32_t iNumber2);
  virtual HRESULT SetLoginInfos(const KOSQVXUnicodeStringHTab& iTable);
  virtual HRESULT SetCurrentTransactionRestorable();
  virtual HRESULT IsSessionInitializedFromHibernatedSession(unsigned char& oFlag);

 protected:
  ~QvxSessionImageAdapter() override;

 private:
  KOSQvxEditorRegistry* _editorRegistry;       // one reference
  KOSQvxEditorRegistry* _infraEditorRegistry;  // one reference
};

// The current image while local save is off: every default of the adapter.
// Made by class name "QvxNoLocalSaveImage" for the descriptor interface.
class KOSQVX_EXPORT QvxNoLocalSaveImage : public QvxSessionImageAdapter {
  KOS_DECLARE_CLASS
  QvxNoLocalSaveImage() = default;

 protected:
  ~QvxNoLocalSaveImage() override = default;
};

class KOSIQvxSessionImageSelection;
inline constexpr KOSIID IID_KOSIQvxSessionImageChooser = KOSIID::FromText("{563E6203-C75D-4C48-9131-982B32B42387}");

// Lets another library choose the image to restore.
class KOSQVX_EXPORT KOSIQvxSessionImageChooser : public KOSBaseUnknown {
 public:
  virtual HRESULT ChooseImage(const KOSListPtrKOSQvxSessionImageDescriptor& iImages,
                              KOSIQvxSessionImageSelection* iSelection) = 0;
};

// Base for choosers: ChooseImage answers E_NOTIMPL.
class KOSQVX_EXPORT KOSQvxSessionImageChooserAdaptor : public KOSIQvxSessionImageChooser {
 public:
  HRESULT ChooseImage(const KOSListPtrKOSQvxSessionImageDescriptor& iImages,
                      KOSIQvxSessionImageSelection* iSelection) override;
};
