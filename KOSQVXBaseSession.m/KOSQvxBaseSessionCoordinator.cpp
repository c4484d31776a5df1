/*
 * Runs the life of a session's local-save image, from deciding whether local save is active to
 * choosing, activating and removing images. The state goes from Made to Initialised, Listed and
 * Selected through Init, GetImageList and SelectImage, and the last two refuse a call made out of
 * order; an inactive session jumps from Made to Selected. Images that pass their check wait in
 * _offered, rejected ones in _toDelete until an image is selected or the coordinator goes away.
 * _reason tells why local save is inactive, and both the cache check and PutLocalSaveAside can
 * change it later.
 */
#include "KOSQvxBaseSessionCoordinator.h"

#include <mutex>
#include <unordered_set>

#include "KOSEnv.h"
#include "KOSIPLMSessionImageManager.h"
#include "KOSIQvxSessionRecordManager.h"
#include "KOSIQvxTransactionsManager.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveDebugData.h"
#include "KOSQvxLocalSaveFilesDirManager.h"
#include "KOSILockBytes2.h"
#include "KOSQvxLocalSaveImage.h"
#include "KOSQvxLocalSaveIsLogData.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionMngtToolbox.h"
#include "KOSQvxSessionRecordServices.h"

namespace {

using Instanciation = KOSQvxExposedCacheServicesForLocalSave::Instanciation;

KOSRegisterInterface<KOSIPLMSessionImageManager> sSessionImageManager(IID_KOSIPLMSessionImageManager,
                                                                      "KOSIPLMSessionImageManager");

std::mutex gCheckMutex;
KOSQvxBaseSessionCoordinator::CacheCheck gCheckForTest;  // guarded by gCheckMutex

// Only presence counts, not the value: PLM_DeactivateLocalSave=0 still deactivates.
bool Present(const char* iName) { return KOSGetEnv(iName) != nullptr; }

// The kind is tested before the static_cast, which has no check of its own. The result is null for
// an empty holder or another kind of descriptor, and it is borrowed: iImage must outlive its use.
KOSQvxLocalSaveImage* AsImage(const KOSQvxSessionImageDescriptor_var& iImage)
{
  return iImage && iImage->IsAKindOf("KOSQvxLocalSaveImage") ? static_cast<KOSQvxLocalSaveImage*>(iImage.get())
                                                              : nullptr;
}

void Fail(int iLine, const KOSUnicodeString& iMessage) { __QvxAssertionFailed(__FILE__, iLine, iMessage); }

}  // namespace

// An empty function brings the real checks back, since _Check tests the hook before calling it.
void KOSQvxBaseSessionCoordinator::SetCacheCheckForTest(CacheCheck iCheck)
{
  std::lock_guard lock(gCheckMutex);
  gCheckForTest = std::move(iCheck);
}

// The test hook runs with gCheckMutex held, so it must not call SetCacheCheckForTest. The lock's
// scope ends before the real checks, which therefore run unlocked.
long KOSQvxBaseSessionCoordinator::_Check(bool iFull, Instanciation& oState) const
{
  {
    std::lock_guard lock(gCheckMutex);
    if (gCheckForTest) return gCheckForTest(iFull, oState);
  }
  return iFull ? KOSQvxExposedCacheServicesForLocalSave::FullCheckPowerIO(oState)
               : KOSQvxExposedCacheServicesForLocalSave::CheckPowerIO(oState);
}

// Starts with a placeholder, so that _currentImage is not null before SelectImage has run.
KOSQvxBaseSessionCoordinator::KOSQvxBaseSessionCoordinator()
{
  if (FAILED(KOSInstantiateComponent("QvxNoLocalSaveImage", IID_KOSQvxSessionImageDescriptor,
                                     _currentImage.ReceiveVoid())))
    Fail(__LINE__, "QvxNoLocalSaveImage cannot be made");
}

// Offered images are only released and stay on disk, while rejected ones are deleted. Both calls
// skip the current image, so _currentImage has to be reset after them.
KOSQvxBaseSessionCoordinator::~KOSQvxBaseSessionCoordinator()
{
  _ReleaseImages(_offered, false);
  _ReleaseImages(_toDelete, true);
  _currentImage.Reset();
}

HRESULT KOSQvxBaseSessionCoordinator::PutLocalSaveAside()
{
  _reason.store(Reason_PutAside, std::memory_order_release);
  return S_OK;
}

// Returns S_OK when local save is active, S_FALSE when it is not, or a failure code. A repeated
// call does no work and answers from the present reason.
HRESULT KOSQvxBaseSessionCoordinator::Init(KOSIPLMMaintenanceTubeErrorReporter* iReporter)
{
  if (_state != State_Made) return GetReason() != Reason_Active ? S_FALSE : S_OK;
  // Read once per process, so a later change of the environment has no effect.
  // PLM_ActivateLocalSave bypasses the capability and the deactivation variables, but not the
  // cache check below.
  static const bool sActivate = Present("PLM_ActivateLocalSave");
  static const bool sDeactivate = Present("PLM_DeactivateLocalSave") || Present("PLM_DesactivateLocalSave");
  int reason = Reason_Active;
  if (!sActivate) {
    const HRESULT capability = KOSQvxSessionMngtToolbox::CheckWorkspaceCapability(QvxWorkspaceCapability_LocalSave);
    // S_FALSE is an ordinary refusal and deactivates without a report; other codes than S_OK and
    // S_FALSE are reported as well.
    if (capability != S_OK) reason = Reason_Deactivated;
    if (capability != S_OK && capability != S_FALSE)
      Fail(__LINE__, "KOSQvxSessionMngtToolbox::CheckWorkspaceCapability failed");
    if (capability == S_OK && sDeactivate) reason = Reason_Deactivated;
  }
  Instanciation cache = Instanciation::MainCache;
  // The cache has the last word: a failed check or the fallback cache replaces even
  // Reason_Deactivated, and overrides PLM_ActivateLocalSave.
  if (const long hr = _Check(false, cache); FAILED(hr)) {
    Fail(__LINE__, "CheckPowerIO failed");
    reason = Reason_InactivatedByCache;
  } else if (cache == Instanciation::FallbackCache) {
    reason = Reason_InactivatedByCache;
  }
  _reason.store(reason, std::memory_order_release);
  if (reason != Reason_Active) {
    // No image will be selected, so the full cache check that SelectImage would make is done here.
    // The state is set first: after a failure below, a second Init returns S_FALSE without
    // repeating these steps.
    _state = State_Selected;
    if (const long hr = _Check(true, cache); FAILED(hr)) {
      Fail(__LINE__, "FullCheckPowerIO failed");
      return hr;
    }
    if (const HRESULT hr = QvxSessionCoordinatorInstance::InitRecordManager("", RecordMode_Default); FAILED(hr)) {
      Fail(__LINE__, "InitRecordManager failed");
      return hr;
    }
    return S_FALSE;
  }
  _state = State_Initialised;
  if (!iReporter) return S_OK;
  if (const HRESULT hr = KOSQvxSessionRecordServices::SetTubeErrorReporter(iReporter); FAILED(hr)) {
    Fail(__LINE__, "SetTubeErrorReporter failed");
    return hr;
  }
  return S_OK;
}

// Returns S_FALSE when local save is inactive. E_ABORT means that a broken image was met, yet
// oList is filled and SelectImage may follow.
HRESULT KOSQvxBaseSessionCoordinator::GetImageList(KOSQvxSessionImageDescriptorList& oList, unsigned char iKeepEmpty)
{
  if (GetReason() != Reason_Active) return S_FALSE;
  if (_state != State_Initialised) {
    Fail(__LINE__, "GetImageList out of order");
    return E_UNEXPECTED;
  }
  // Existing images are listed before the new one is made, so that the new one is not taken for an
  // existing image.
  const HRESULT listed = _ListExistingImages(iKeepEmpty);
  KOSQvxSessionImageDescriptor_var created = _CreateImage();
  if (!created) {
    Fail(__LINE__, "No new image");
    return E_UNEXPECTED;
  }
  _offered.push_back(std::move(created));
  // E_ABORT goes on to fill the list. Another listing failure ends here with the state still
  // Initialised, so SelectImage would refuse.
  if (FAILED(listed) && listed != E_ABORT) return listed;
  for (const KOSQvxSessionImageDescriptor_var& image : _offered) {
    const KOSIQvxTransactionsManager_var manager = KOSIQvxTransactionsManager_var::Query(image.get());
    if (!manager) {
      Fail(__LINE__, "An image without transactions manager");
      return E_UNEXPECTED;
    }
    KOSListPtrKOSQvxSessionImageDescriptor descriptors;
    manager->GetListTransactionsToRestore(descriptors);
    for (KOSQvxSessionImageDescriptor* descriptor : descriptors) oList.emplace_back(descriptor);  // takes its reference
  }
  _state = State_Listed;
  return listed;
}

// Sorts images by the answer of Check: S_OK offers the image, S_FALSE releases it without deleting
// it, and other answers queue it for deletion, except a broken one (E_ABORT) under
// PLM_RecoverBrokenLocalSaveImages.
HRESULT KOSQvxBaseSessionCoordinator::_ListExistingImages(unsigned char iKeepEmpty)
{
  static const char* const sDuplicate = KOSGetEnv("DuplicateLocalSaveData");
  static const bool sRecover = Present("PLM_RecoverBrokenLocalSaveImages");
  KOSListValKOSUnicodeString paths;
  if (const HRESULT hr = _platform.GetImageList(paths); FAILED(hr)) {
    Fail(__LINE__, "The images of the application cannot be listed");
    return hr;
  }
  // Copied before an image is checked or released. Only the directory of the first path is copied,
  // so the images are taken to share it.
  if (sDuplicate && !paths.IsEmpty())
    KOSQvxLocalSaveDebugData::CopyImagesDirectory(KOSQvxFileServices::DirPath(paths[0]), sDuplicate);
  HRESULT result = S_OK;
  // Goes from the last path to the first: for paths A, B, C that all pass, _offered receives C, B,
  // A.
  for (int i = paths.Size() - 1; i >= 0; --i) {
    KOSQvxSessionImageDescriptor_var holder(new KOSQvxLocalSaveImage(paths[i]));
    auto* image = static_cast<KOSQvxLocalSaveImage*>(holder.get());
    const HRESULT checked = image->Check(iKeepEmpty);
    if (checked == S_OK) {
      _offered.push_back(std::move(holder));
    } else if (checked == S_FALSE) {
      image->ReleaseImage();
    } else if (checked == E_ABORT) {
      // With DuplicateLocalSaveData set, the copy of the whole directory above already serves, so
      // no single copy is made.
      if (!sDuplicate) KOSQvxLocalSaveDebugData::DuplicateImage(paths[i], "INCREMENTAL", image->GetIsLogData());
      (sRecover ? _offered : _toDelete).push_back(std::move(holder));
      result = E_ABORT;
    } else {
      _toDelete.push_back(std::move(holder));
    }
  }
  return result;
}

// The result is empty when there is no path or no directory. A failure of Create is only reported,
// and the image is still returned.
KOSQvxSessionImageDescriptor_var KOSQvxBaseSessionCoordinator::_CreateImage()
{
  // "is.log" is held before the directory has a name another process lists:
  // a listing in between would take the empty image for a broken one.
  KOSUnicodeString path;
  KOSILockBytes2* held = nullptr;
  // Passed to the platform as a callback. Once a lock is held, further calls succeed without
  // opening a second one; an answer of OpenHeld other than S_OK counts as failure.
  const auto hold = [&held](const KOSUnicodeString& iUnlisted) -> HRESULT {
    return held || KOSQvxLocalSaveIsLogData::OpenHeld(iUnlisted, held) == S_OK ? S_OK : E_FAIL;
  };
  // For the early exits only. After Create has been given held, this function neither closes nor
  // releases it, so the image must do so.
  const auto drop = [&held] {
    if (!held) return;
    held->Close(0);
    held->Release();
  };
  if (FAILED(_platform.CreateImage(path, hold))) {
    drop();
    Fail(__LINE__, "No path for a new image");
    return {};
  }
  KOSQvxLocalSaveFilesDirManager directory(path);
  if (FAILED(directory.CreateNewImage())) {
    drop();
    Fail(__LINE__, "The new image directory cannot be made: " + path);
    return {};
  }
  KOSQvxSessionImageDescriptor_var image(new KOSQvxLocalSaveImage(path));
  if (FAILED(static_cast<KOSQvxLocalSaveImage*>(image.get())->Create(held))) Fail(__LINE__, "Image Creation FAILED");
  return image;
}

// The current image is neither released nor deleted, but its entry leaves the list like the
// others; _currentImage keeps it alive.
void KOSQvxBaseSessionCoordinator::_ReleaseImages(KOSQvxSessionImageDescriptorList& ioList, bool iDelete)
{
  for (const KOSQvxSessionImageDescriptor_var& entry : ioList) {
    if (_IsCurrent(entry)) continue;
    KOSQvxLocalSaveImage* image = AsImage(entry);
    if (!image) continue;
    if (iDelete) image->Delete(_platform);
    else image->ReleaseImage();
  }
  ioList.clear();
}

// iDescriptor may stand for an image or for a transaction of one; GetImage leads to the image in
// both cases. The platform's choice comes first, then the clean-up and the cache check, and
// finally activation and the transaction to restore.
HRESULT KOSQvxBaseSessionCoordinator::SelectImage(const KOSQvxSessionImageDescriptor_var& iDescriptor,
                                                  unsigned char iDeleteOthers, unsigned char iActivate)
{
  if (GetReason() != Reason_Active || !iDescriptor || _state != State_Listed) {
    Fail(__LINE__, "SelectImage refused");
    return E_FAIL;
  }
  // A refusal between here and the new assignment leaves no current image and the state Listed, so
  // another descriptor can still be selected.
  _currentImage.Reset();
  const KOSUnicodeString transaction = iDescriptor->GetTransactionName();
  KOSQvxSessionImageDescriptor_var image = iDescriptor->GetImage();
  if (!image) {
    Fail(__LINE__, "The descriptor has no image");
    return E_FAIL;
  }
  auto* adapter = static_cast<QvxSessionImageAdapter*>(image.get());
  KOSUnicodeString path;
  // The adapter pointer was cast unchecked above; this order of tests keeps it from being used
  // before the kind is known.
  if (!image->IsAKindOf("QvxSessionImageAdapter") || FAILED(adapter->GetImagePath(path)) || path.IsEmpty()) {
    Fail(__LINE__, "The image has no path");
    return E_FAIL;
  }
  if (FAILED(_platform.SelectImage(path))) {
    Fail(__LINE__, "HLMLocalSaveSettingsCoordinator::SelectImage failed");
    return E_FAIL;
  }
  // Must precede the clean-up, which recognises the image to spare through _currentImage.
  _currentImage = image;
  _ReleaseImages(_toDelete, true);
  if (iDeleteOthers) {
    // Current entries are moved out first. That leaves empty holders in _offered, hence the test
    // of entry in the second loop.
    KOSQvxSessionImageDescriptorList kept;
    for (KOSQvxSessionImageDescriptor_var& entry : _offered)
      if (_IsCurrent(entry)) kept.push_back(std::move(entry));
    for (KOSQvxSessionImageDescriptor_var& entry : _offered)
      if (entry && !_IsCurrent(entry))
        if (KOSQvxLocalSaveImage* other = AsImage(entry)) other->Delete(_platform);
    _offered = std::move(kept);
  }
  Instanciation cache = Instanciation::MainCache;
  if (const long hr = _Check(true, cache); FAILED(hr)) {
    Fail(__LINE__, "FullCheckPowerIO failed");
    return hr;
  }
  KOSQvxLocalSaveImage* selected = AsImage(image);
  // When the id is not attached at once, the cache is checked again, and this second verdict
  // replaces the first in the test below.
  if (selected && selected->AttachLocalSaveId() != S_OK) {
    if (const long hr = _Check(true, cache); FAILED(hr)) {
      Fail(__LINE__, "FullCheckPowerIO failed");
      return hr;
    }
  }
  if (cache == Instanciation::MainCacheRebuilt) {
    // The cache lost what the images point at: an image of an earlier
    // session cannot be restored.
    ImageType status = ImageType_New;
    // A new image has nothing in the lost cache and stays current. Otherwise the placeholder takes
    // over, so the chosen image is no longer spared when _offered is deleted below.
    if (FAILED(adapter->GetImageStatus(status)) || status != ImageType_New) {
      _currentImage.Reset();
      KOSInstantiateComponent("QvxNoLocalSaveImage", IID_KOSQvxSessionImageDescriptor, _currentImage.ReceiveVoid());
      _reason.store(Reason_InactivatedByCache, std::memory_order_release);
    }
    _ReleaseImages(_offered, true);
  }
  if (iActivate) {
    if (!_currentImage) Fail(__LINE__, "No current image to activate");
    else _Activate(true);
  }
  // Set before the transaction step, so a missing manager leaves the image selected and
  // SelectImage cannot be called again.
  _state = State_Selected;
  if (!transaction.IsEmpty()) {
    const KOSIQvxTransactionsManager_var manager = KOSIQvxTransactionsManager_var::Query(image.get());
    if (!manager) {
      Fail(__LINE__, "The selected image has no transactions manager");
      return E_UNEXPECTED;
    }
    manager->SetCurrentTransactionName(transaction, LocalSaveTransaction::Valid);
    manager->SetTransactionToRestoreName(transaction);
  }
  return S_OK;
}

// Second half of a SelectImage called without iActivate. _currentImage is null here after a
// refused selection, for example.
HRESULT KOSQvxBaseSessionCoordinator::ActivateImage()
{
  if (!_currentImage) {
    Fail(__LINE__, "No current image to activate");
    return E_UNEXPECTED;
  }
  return _Activate(false);
}

// Lets go of the other offered images, then marks a new image as in use. An image already in use
// gives S_OK with no further step; a released or unreadable one gives S_FALSE.
HRESULT KOSQvxBaseSessionCoordinator::_Activate(bool)
{
  _ReleaseImages(_offered, false);
  ImageType status = ImageType_Released;
  if (FAILED(_currentImage->GetImageStatus(status)) || status == ImageType_Released) return S_FALSE;
  if (status != ImageType_New) return S_OK;
  auto* adapter = static_cast<QvxSessionImageAdapter*>(_currentImage.get());
  if (const HRESULT hr = adapter->SetStatusInUse(); FAILED(hr)) {
    Fail(__LINE__, "SetStatusInUse failed");
    return hr;
  }
  // Null means the name remembered from an earlier call. If the connection has not come yet, this
  // does nothing and the later call does the work.
  ConnectionDone(nullptr);
  return S_OK;
}

// Connection and activation may come in either order: the name is stored even when there is no
// image to tell, and _Activate calls again later.
HRESULT KOSQvxBaseSessionCoordinator::ConnectionDone(const KOSUnicodeString* iName)
{
  if (iName && *iName == KOSUnicodeString("PXn")) return S_FALSE;
  if (iName) _connectionName = *iName;
  // An active session without a current image has to wait; an inactive one goes on with the
  // placeholder.
  if (_connectionName.IsEmpty() || (GetReason() == Reason_Active && !_currentImage)) return S_FALSE;
  _connectionDone = true;
  if (KOSQvxAsyncServices::IsAsyncMaster()) {
    const KOSIPLMSessionImageManager_var manager = KOSIPLMSessionImageManager_var::Query(_currentImage.get());
    if (!manager) {
      Fail(__LINE__, "The current image has no session-image manager");
      return E_UNEXPECTED;
    }
    if (const HRESULT hr = manager->ConnectionDone(iName); FAILED(hr)) return hr;
  }
  return S_OK;
}

// An image named directly is deleted; one named through its transactions only if all its named
// restorable transactions are given. With T1 and T2 in an image, passing T1 alone deletes nothing,
// passing both deletes it. The current image is spared. Descriptors are all sorted before the
// first deletion, so an unsuitable one ends the call with nothing removed.
HRESULT KOSQvxBaseSessionCoordinator::RemoveImagesFromDisk(const KOSQvxSessionImageDescriptorList& iDescriptors)
{
  const KOSQvxSessionImageDescriptor_var current = _currentImage ? _currentImage->GetImage() : KOSQvxSessionImageDescriptor_var();
  const KOSQvxLocalSaveImage* currentImage = AsImage(current);
  std::vector<KOSQvxLocalSaveImage*> images, noted;
  KOSQvxLocalSaveTransactionSet transactions;
  // Keeps each image once, so that one named twice, or both directly and by transaction, is not
  // deleted twice.
  const auto add = [](std::vector<KOSQvxLocalSaveImage*>& ioList, KOSQvxLocalSaveImage* iImage) {
    for (KOSQvxLocalSaveImage* known : ioList)
      if (known == iImage) return;
    ioList.push_back(iImage);
  };
  for (const KOSQvxSessionImageDescriptor_var& descriptor : iDescriptors) {
    if (KOSQvxLocalSaveImage* image = AsImage(descriptor)) {
      if (image != currentImage) add(images, image);
      continue;
    }
    auto* transaction = descriptor && descriptor->IsAKindOf("KOSQvxLocalSaveTransaction")
                            ? static_cast<KOSQvxLocalSaveTransaction*>(descriptor.get())
                            : nullptr;
    const KOSQvxSessionImageDescriptor_var owner = transaction ? transaction->GetImage() : KOSQvxSessionImageDescriptor_var();
    KOSQvxLocalSaveImage* image = AsImage(owner);
    if (!image) {
      Fail(__LINE__, "A descriptor that is neither an image nor a transaction of one");
      return E_UNEXPECTED;
    }
    add(noted, image);
    transactions.insert(transaction);
  }
  for (KOSQvxLocalSaveImage* image : noted) {
    if (image == currentImage) continue;
    const KOSIQvxTransactionsManager_var manager = KOSIQvxTransactionsManager_var::Query(image);
    if (!manager) {
      Fail(__LINE__, "An image without transactions manager");
      continue;
    }
    KOSListPtrKOSQvxSessionImageDescriptor listed;
    manager->GetListTransactionsToRestore(listed);
    // The loop does not stop at the first transaction that is not given, because each listed entry
    // carries a reference to release. Unnamed transactions do not hold the image back.
    bool all = true;
    for (KOSQvxSessionImageDescriptor* entry : listed) {
      auto* transaction = static_cast<KOSQvxLocalSaveTransaction*>(entry);
      if (!transaction->GetTransactionName().IsEmpty() && !transactions.count(transaction)) all = false;
      entry->Release();
    }
    if (all) add(images, image);
  }
  for (KOSQvxLocalSaveImage* image : images) {
    // Erasing the entry from _offered may drop the last other reference, so this one keeps the
    // image alive until Delete has returned.
    const KOSQvxSessionImageDescriptor_var keep = KOSQvxSessionImageDescriptor_var::Share(image);
    for (auto it = _offered.begin(); it != _offered.end();)
      it = it->get() == image ? _offered.erase(it) : it + 1;
    image->Delete(_platform);
  }
  // Runs even when no image was removed.
  Instanciation cache = Instanciation::MainCache;
  if (const long hr = _Check(true, cache); FAILED(hr)) {
    Fail(__LINE__, "FullCheckPowerIO failed");
    return hr;
  }
  return S_OK;
}
