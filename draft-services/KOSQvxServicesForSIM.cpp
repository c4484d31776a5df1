/*
 * Answers questions about local save from one coordinator per process, made on demand. The reason
 * tests read the coordinator's atomic reason; the image calls fetch its current image, check that
 * it is a QvxSessionImageAdapter and pass the call on while a local handle keeps the image alive.
 * The hard-link answer combines the reason with a query to the vault and remembers a refusal in
 * its own static, which deleting the coordinator does not reset.
 */
#include "KOSQvxServicesForSIM.h"

#include <atomic>
#include <mutex>

#include "KOSFatalCheck.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// The coordinator: made once under the mutex, read without it.
std::mutex gCoordinatorMutex;
std::atomic<KOSQvxBaseSessionCoordinator*> gCoordinator{nullptr};

// Gives the vault's answer the LargeFileQuery signature. The URL is ignored, so the answer is the
// same for each URL.
bool VaultSupportsLargeFiles(const KOSVVSUrl&) { return KOSVVSUrlAndStreamManager::SupportLargeFile() != 0; }
std::atomic<KOSQvxServicesForSIM::LargeFileQuery> gLargeFileQuery{&VaultSupportsLargeFiles};

// For callers that have no error to return: a missing coordinator ends in the fatal check.
// PutLocalSaveAside asks GetCoordinator itself because it can answer E_UNEXPECTED.
KOSQvxBaseSessionCoordinator& Coordinator()
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) KOSFatalCheckFailed("BSC", __FILE__, __LINE__);
  return *coordinator;
}

}  // namespace

KOSQvxBaseSessionCoordinator* QvxSessionCoordinatorInstance::GetCoordinator()
{
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished object. The second load can be relaxed because the mutex already orders it.
  if (KOSQvxBaseSessionCoordinator* made = gCoordinator.load(std::memory_order_acquire)) return made;
  std::lock_guard lock(gCoordinatorMutex);
  KOSQvxBaseSessionCoordinator* made = gCoordinator.load(std::memory_order_relaxed);
  if (!made) {
    // The constructor creates the first image while the mutex is held, so nothing in that creation
    // may call GetCoordinator on this thread: the mutex is not recursive. If memory runs out, null
    // is stored and the next call tries again.
    made = new (std::nothrow) KOSQvxBaseSessionCoordinator;
    gCoordinator.store(made, std::memory_order_release);
  }
  return made;
}

void QvxSessionCoordinatorInstance::DeleteCoordinator()
{
  std::lock_guard lock(gCoordinatorMutex);
  // Deleting null does nothing, so a call without a coordinator is harmless. The destructor drops
  // the current image under the mutex, so that must not lead back to GetCoordinator. Pointers
  // handed out earlier dangle from here on.
  delete gCoordinator.exchange(nullptr, std::memory_order_acq_rel);
}

// KOSQvxSessionImageAccess

KOSQvxSessionImageDescriptor_var KOSQvxSessionImageAccess::GetCurrentImage()
{
  return Coordinator().GetCurrentImage();
}

// The returned pointer is borrowed from oHolder and is valid only while that handle keeps the
// image.
QvxSessionImageAdapter* KOSQvxSessionImageAccess::GetCurrentImageAdapter(KOSQvxSessionImageDescriptor_var& oHolder)
{
  oHolder = GetCurrentImage();
  // The kind test must come before the static_cast, which checks nothing itself. On a mismatch the
  // handle is emptied too, so a null result never comes with a held image.
  if (!oHolder || !oHolder->IsAKindOf("QvxSessionImageAdapter")) {
    oHolder.Reset();
    return nullptr;
  }
  return static_cast<QvxSessionImageAdapter*>(oHolder.get());
}

// KOSQvxServicesForSIM

unsigned char KOSQvxServicesForSIM::IsSessionRecordingActive()
{
  return Coordinator().GetReason() == KOSQvxBaseSessionCoordinator::Active;
}

unsigned char KOSQvxServicesForSIM::IsLocalSaveOutOfOrder()
{
  return Coordinator().GetReason() == KOSQvxBaseSessionCoordinator::PutAside;
}

unsigned char KOSQvxServicesForSIM::LocalSaveInactivationByCache()
{
  return Coordinator().GetReason() == KOSQvxBaseSessionCoordinator::InactivatedByCache;
}

HRESULT KOSQvxServicesForSIM::PutLocalSaveAside()
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) {
    __QvxAssertionFailed(__FILE__, __LINE__, "No local-save coordinator");
    return E_UNEXPECTED;
  }
  return coordinator->PutLocalSaveAside();
}

void KOSQvxServicesForSIM::SetLargeFileQueryForTest(LargeFileQuery iQuery)
{
  // Takes effect at the next query, but does not undo a refusal that
  // HardLinkSupportIsActivatedForURL has already remembered.
  gLargeFileQuery.store(iQuery ? iQuery : &VaultSupportsLargeFiles, std::memory_order_release);
}

unsigned char KOSQvxServicesForSIM::HardLinkSupportIsActivatedForURL(const KOSVVSUrl& iUrl)
{
  // Decided once: hard links only while local save is off. Then the vault's
  // answer, until one URL says no.
  static std::atomic<bool> sActivated{!IsSessionRecordingActive()};
  if (!sActivated.load(std::memory_order_acquire)) return 0;
  const bool supported = gLargeFileQuery.load(std::memory_order_acquire)(iUrl);
  if (!supported) sActivated.store(false, std::memory_order_release);
  return supported ? 1 : 0;
}

namespace {

// Runs iCall on the current adapter and returns its HRESULT unchanged. The holder lives until
// iCall has returned, so the image stays alive even if it is replaced as current meanwhile.
// Without an adapter iCall is not run, so output arguments stay as the caller left them.
template <class Call>
HRESULT Forward(Call&& iCall)
{
  KOSQvxSessionImageDescriptor_var holder;
  QvxSessionImageAdapter* adapter = KOSQvxSessionImageAccess::GetCurrentImageAdapter(holder);
  return adapter ? iCall(*adapter) : E_FAIL;
}

}  // namespace

// Written out because Forward can only answer an HRESULT. The caller releases the registry it
// gets.
KOSQvxEditorRegistry* KOSQvxServicesForSIM::GetEditorRegistry()
{
  KOSQvxSessionImageDescriptor_var holder;
  QvxSessionImageAdapter* adapter = KOSQvxSessionImageAccess::GetCurrentImageAdapter(holder);
  return adapter ? adapter->GetEditorRegistry() : nullptr;
}

KOSQvxEditorRegistry* KOSQvxServicesForSIM::GetInfraEditorRegistry()
{
  KOSQvxSessionImageDescriptor_var holder;
  QvxSessionImageAdapter* adapter = KOSQvxSessionImageAccess::GetCurrentImageAdapter(holder);
  return adapter ? adapter->GetInfraEditorRegistry() : nullptr;
}

HRESULT KOSQvxServicesForSIM::GetImagePath(KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString();
  // The adapter's HRESULT is dropped on purpose of the contract: the path alone decides, so S_OK
  // with an empty path still becomes E_FAIL.
  Forward([&](QvxSessionImageAdapter& a) { return a.GetImagePath(oPath); });
  return oPath.IsEmpty() ? E_FAIL : S_OK;
}

// Drops the HRESULT, so a missing adapter and an empty name look the same here.
KOSUnicodeString KOSQvxServicesForSIM::GetTransactionName()
{
  KOSUnicodeString name;
  GetTransactionName(name);
  return name;
}

HRESULT KOSQvxServicesForSIM::GetTransactionName(KOSUnicodeString& oName)
{
  // Cleared first, so a caller's old text does not survive when there is no adapter. Unlike
  // GetImagePath, an empty name from an adapter is still S_OK.
  oName = KOSUnicodeString();
  return Forward([&](QvxSessionImageAdapter& a) {
    oName = a.GetTransactionName();
    return S_OK;
  });
}

HRESULT KOSQvxServicesForSIM::GetImageStatus(ImageType& oStatus)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.GetImageStatus(oStatus); });
}
HRESULT KOSQvxServicesForSIM::GetLoginInfos(KOSQVXUnicodeStringHTab& oTable)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.GetLoginInfos(oTable); });
}
// The path is not cleared here: on E_FAIL for want of an adapter it keeps its old text, so test
// the result before using it.
HRESULT KOSQvxServicesForSIM::GetSessionPreviewFilePath(KOSUnicodeString& oPath)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.GetSessionPreviewFilePath(oPath); });
}
HRESULT KOSQvxServicesForSIM::GetTOSFilePath(KOSUnicodeString& oPath)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.GetTOSFilePath(oPath); });
}
HRESULT KOSQvxServicesForSIM::GetUFOFilePath(KOSUnicodeString& oPath)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.GetUFOFilePath(oPath); });
}
HRESULT KOSQvxServicesForSIM::IsSessionInitializedFromHibernatedSession(unsigned char& oFlag)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.IsSessionInitializedFromHibernatedSession(oFlag); });
}
HRESULT KOSQvxServicesForSIM::SetCurrentTransactionRestorable()
{
  return Forward([](QvxSessionImageAdapter& a) { return a.SetCurrentTransactionRestorable(); });
}
HRESULT KOSQvxServicesForSIM::SetImageBroken()
{
  return Forward([](QvxSessionImageAdapter& a) { return a.SetImageBroken(); });
}
HRESULT KOSQvxServicesForSIM::SetImageValidity(unsigned char iValid)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.SetImageValidity(iValid); });
}
HRESULT KOSQvxServicesForSIM::SetImageValidity(unsigned char iValid, std::int32_t iNumber1, std::int32_t iNumber2)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.SetImageValidity(iValid, iNumber1, iNumber2); });
}
HRESULT KOSQvxServicesForSIM::SetLoginInfos(const KOSQVXUnicodeStringHTab& iTable)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.SetLoginInfos(iTable); });
}
HRESULT KOSQvxServicesForSIM::SetStatusInUse()
{
  return Forward([](QvxSessionImageAdapter& a) { return a.SetStatusInUse(); });
}
