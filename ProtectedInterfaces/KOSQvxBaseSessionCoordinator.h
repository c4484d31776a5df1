#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "HLMLocalSaveSettingsCoordinator.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxExposedCacheServicesForLocalSave.h"
#include "KOSQvxSessionImageDescriptor.h"

class KOSIPLMMaintenanceTubeErrorReporter;
class KOSQvxLocalSaveImage;

using KOSQvxSessionImageDescriptorList = std::vector<KOSQvxSessionImageDescriptor_var>;

// The process's local-save coordinator: whether local save is on and why
// not, the images that earlier sessions left (offered to the session, or to
// delete), the new image of this session and the current image (a
// QvxNoLocalSaveImage until an image is selected). Made and destroyed by
// QvxSessionCoordinatorInstance. The reason is read from any thread
// (download threads ask per stream); everything else belongs to the main
// thread.
class KOSQVX_EXPORT KOSQvxBaseSessionCoordinator {
 public:
  enum State : int { State_Made = 0, State_Initialised = 1, State_Listed = 2, State_Selected = 3 };
  enum Reason : int {
    Reason_Active = 0,
    Reason_Deactivated = 1,         // switches or workspace capability; also before Init
    Reason_InactivatedByCache = 2,
    Reason_PutAside = 3,            // by the session-image manager, for the rest of the process
  };
  using CacheCheck = std::function<long(bool iFull, KOSQvxExposedCacheServicesForLocalSave::Instanciation&)>;

  KOSQvxBaseSessionCoordinator();
  // Releases the images still offered, deletes those to delete (never the
  // current one), then releases the current image.
  ~KOSQvxBaseSessionCoordinator();
  KOSQvxBaseSessionCoordinator(const KOSQvxBaseSessionCoordinator&) = delete;
  KOSQvxBaseSessionCoordinator& operator=(const KOSQvxBaseSessionCoordinator&) = delete;

  // Decides once whether local save is on. S_OK active, S_FALSE off; a later
  // call changes nothing and answers the same. The failure of the record
  // manager or of the reporter's hand-over.
  HRESULT Init(KOSIPLMMaintenanceTubeErrorReporter* iReporter);
  // The images to offer, each with its restorable transactions (newest
  // first), the new image of this session last. S_OK; E_ABORT when a broken
  // image was met (the list is still whole); S_FALSE, nothing listed, when
  // local save is off; E_UNEXPECTED out of order.
  HRESULT GetImageList(KOSQvxSessionImageDescriptorList& oList, unsigned char iKeepEmpty);
  // Makes iDescriptor's image current (and its transaction the one to
  // restore); deletes the images found unusable and, with iDeleteOthers, the
  // other offered ones; with iActivate, ActivateImage. S_OK; E_FAIL when
  // local save is off, before a listing or for an empty descriptor.
  HRESULT SelectImage(const KOSQvxSessionImageDescriptor_var& iDescriptor, unsigned char iDeleteOthers,
                      unsigned char iActivate);
  // Releases the other offered images and sets a new current image in use.
  // S_OK; S_FALSE for a released image or one failed to read; E_UNEXPECTED
  // without current image.
  HRESULT ActivateImage();
  // The session's server connection is there (iName null: from activation).
  // S_FALSE for "PXn", without a connection name, or without current image
  // while local save is on.
  HRESULT ConnectionDone(const KOSUnicodeString* iName);
  // Deletes the images of iDescriptors (an image, or all of its listed
  // transactions), never the current one. E_UNEXPECTED, nothing deleted, for
  // a descriptor of another kind.
  HRESULT RemoveImagesFromDisk(const KOSQvxSessionImageDescriptorList& iDescriptors);

  int GetState() const { return _state; }
  // Any thread.
  int GetReason() const { return _reason.load(std::memory_order_acquire); }
  bool IsConnectionDone() const { return _connectionDone; }
  // Local save out of order for the rest of the process. S_OK. Any thread.
  HRESULT PutLocalSaveAside();

  // The current image with one more reference (may be empty).
  KOSQvxSessionImageDescriptor_var GetCurrentImage() const { return _currentImage; }
  HLMLocalSaveSettingsCoordinator& GetPlatformCoordinator() { return _platform; }

  // Test seams: the reason, the current image, and the cache checks
  // (CheckPowerIO, or FullCheckPowerIO when iFull) of every coordinator
  // (null gives the cache's own back).
  void SetReasonForTest(int iReason) { _reason.store(iReason, std::memory_order_release); }
  void SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var iImage) { _currentImage = std::move(iImage); }
  static void SetCacheCheckForTest(CacheCheck iCheck);

 private:
  HRESULT _ListExistingImages(unsigned char iKeepEmpty);
  KOSQvxSessionImageDescriptor_var _CreateImage();
  // Deletes (iDelete) or releases every image of ioList but the current one,
  // then empties the list.
  void _ReleaseImages(KOSQvxSessionImageDescriptorList& ioList, bool iDelete);
  HRESULT _Activate(bool iFromSelection);
  long _Check(bool iFull, KOSQvxExposedCacheServicesForLocalSave::Instanciation& oState) const;
  bool _IsCurrent(const KOSQvxSessionImageDescriptor_var& iImage) const { return iImage.get() == _currentImage.get(); }

  std::atomic<int> _reason{Reason_Deactivated};
  KOSUnicodeString _connectionName;
  HLMLocalSaveSettingsCoordinator _platform;
  KOSQvxSessionImageDescriptor_var _currentImage;  // one reference
  int _state = State_Made;
  KOSQvxSessionImageDescriptorList _offered;   // KOSQvxLocalSaveImage, one reference each
  KOSQvxSessionImageDescriptorList _toDelete;  // KOSQvxLocalSaveImage, one reference each
  bool _connectionDone = false;
};
