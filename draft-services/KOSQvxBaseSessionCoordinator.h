#pragma once

#include <atomic>

#include "KOSHResult.h"
#include "KOSQvxSessionImageDescriptor.h"

// The process's local-save coordinator, as far as it is built: its state,
// the reason local save is not active, and the current image (a
// QvxNoLocalSaveImage until an image is selected). The reason is read from
// any thread (download threads ask per stream); everything else belongs to
// the main thread.
class KOSQvxBaseSessionCoordinator {
 public:
  enum State : int { Made = 0, Initialised = 1, Listed = 2, Selected = 3 };
  enum Reason : int { Active = 0, Deactivated = 1, InactivatedByCache = 2, PutAside = 3 };

  KOSQvxBaseSessionCoordinator();
  ~KOSQvxBaseSessionCoordinator() = default;
  KOSQvxBaseSessionCoordinator(const KOSQvxBaseSessionCoordinator&) = delete;
  KOSQvxBaseSessionCoordinator& operator=(const KOSQvxBaseSessionCoordinator&) = delete;

  int GetState() const { return _state.load(std::memory_order_acquire); }
  // Any thread.
  int GetReason() const { return _reason.load(std::memory_order_acquire); }
  // Local save out of order for the rest of the process: reason 3. S_OK. Any thread.
  HRESULT PutLocalSaveAside()
  {
    _reason.store(PutAside, std::memory_order_release);
    return S_OK;
  }
  // The current image with one more reference (may be empty).
  KOSQvxSessionImageDescriptor_var GetCurrentImage() const { return _currentImage; }
  void SetCurrentImage(KOSQvxSessionImageDescriptor_var iImage) { _currentImage = std::move(iImage); }

  // Test seam: sets the reason.
  void SetReasonForTest(int iReason) { _reason.store(iReason, std::memory_order_release); }

 private:
  std::atomic<int> _state{Made};
  std::atomic<int> _reason{Deactivated};
  KOSQvxSessionImageDescriptor_var _currentImage;
};
