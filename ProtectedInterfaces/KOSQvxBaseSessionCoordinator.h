#pragma once

#include <atomic>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxSessionImageDescriptor.h"

// The process's local-save coordinator: its state, why local save is not
// active, and the current image (a QvxNoLocalSaveImage until an image is
// selected). Made and destroyed by QvxSessionCoordinatorInstance. The reason
// is read from any thread (download threads ask per stream); everything else
// belongs to the main thread.
class KOSQVX_EXPORT KOSQvxBaseSessionCoordinator {
 public:
  enum State : int { State_Made = 0, State_Initialised = 1, State_Listed = 2, State_Selected = 3 };
  enum Reason : int {
    Reason_Active = 0,
    Reason_Deactivated = 1,         // switches or workspace capability; also before Init
    Reason_InactivatedByCache = 2,
    Reason_PutAside = 3,            // by the session-image manager, for the rest of the process
  };

  KOSQvxBaseSessionCoordinator();
  ~KOSQvxBaseSessionCoordinator();
  KOSQvxBaseSessionCoordinator(const KOSQvxBaseSessionCoordinator&) = delete;
  KOSQvxBaseSessionCoordinator& operator=(const KOSQvxBaseSessionCoordinator&) = delete;

  int GetState() const { return _state; }
  // Any thread.
  int GetReason() const { return _reason.load(std::memory_order_acquire); }
  // Local save out of order for the rest of the process. S_OK. Any thread.
  HRESULT PutLocalSaveAside();

  // The current image with one more reference (may be empty).
  KOSQvxSessionImageDescriptor_var GetCurrentImage() const { return _currentImage; }

  // Test seams: the reason, and the current image.
  void SetReasonForTest(int iReason) { _reason.store(iReason, std::memory_order_release); }
  void SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var iImage) { _currentImage = std::move(iImage); }

 private:
  std::atomic<int> _reason{Reason_Deactivated};
  KOSQvxSessionImageDescriptor_var _currentImage;  // one reference
  int _state = State_Made;
};
