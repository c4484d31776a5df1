/*
 * Answers questions about the running session and hands work to the current session image. Calls
 * follow one of two routes: to the coordinator held by QvxSessionCoordinatorInstance, for the
 * local-save reason, PutLocalSaveAside and ConnectionDone, or to the adapter of the image which
 * that coordinator reports as current. Forward carries the plain adapter calls and yields E_FAIL
 * without an adapter, while the two registry getters yield null. Paths through Coordinator() end
 * in a fatal check when there is no coordinator; PutLocalSaveAside and ConnectionDone report it
 * and return E_UNEXPECTED.
 */
#include "KOSQvxServicesForSIM.h"

#include <atomic>

#include "KOSComponentRegistry.h"
#include "KOSFatalCheck.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSQvxSessionHolders.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

KOSRegisterInterface<KOSIQvxTransactionsManager> sTransactionsManager(IID_KOSIQvxTransactionsManager,
                                                                      "KOSIQvxTransactionsManager");

// Returns a reference so that callers need no null test. GetCoordinator makes the coordinator on
// first use, so a null there means that the allocation failed.
KOSQvxBaseSessionCoordinator& Coordinator()
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) KOSFatalCheckFailed("BSC", __FILE__, __LINE__);
  return *coordinator;
}

int Reason() { return Coordinator().GetReason(); }

// The static cast checks nothing by itself: iHolder must come from GetCurrentImageAdapter, which
// has tested the class. The pointer is borrowed from iHolder.
QvxSessionImageAdapter* Adapter(const KOSQvxSessionImageDescriptor_var& iHolder)
{
  return static_cast<QvxSessionImageAdapter*>(iHolder.get());
}

// Calls iCall on the current image adapter; E_FAIL without one.
template <class Call>
HRESULT Forward(Call&& iCall)
{
  // The holder stays in scope until iCall returns, so iCall must not store the adapter reference
  // for later use.
  const KOSQvxSessionImageDescriptor_var holder = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
  return holder ? iCall(*Adapter(holder)) : E_FAIL;
}

}  // namespace

// KOSQvxSessionImageAccess

KOSQvxSessionImageDescriptor_var KOSQvxSessionImageAccess::GetCurrentImage() { return Coordinator().GetCurrentImage(); }

// Filters the current image by class name. An image of another class comes back empty, just like
// no image at all, so one test is enough before the cast in Adapter.
KOSQvxSessionImageDescriptor_var KOSQvxSessionImageAccess::GetCurrentImageAdapter()
{
  KOSQvxSessionImageDescriptor_var image = GetCurrentImage();
  if (image && !image->IsAKindOf("QvxSessionImageAdapter")) image.Reset();
  return image;
}

// KOSQvxServicesForSIM

unsigned char KOSQvxServicesForSIM::IsSessionRecordingActive()
{
  // The reason is fetched anew at each call and nothing is cached here, so two calls in a row may
  // answer differently.
  return Reason() == KOSQvxBaseSessionCoordinator::Reason_Active;
}

unsigned char KOSQvxServicesForSIM::IsLocalSaveOutOfOrder()
{
  // Out of order means Reason_PutAside alone; an inactivation by the cache has its own query
  // below.
  return Reason() == KOSQvxBaseSessionCoordinator::Reason_PutAside;
}

unsigned char KOSQvxServicesForSIM::LocalSaveInactivationByCache()
{
  return Reason() == KOSQvxBaseSessionCoordinator::Reason_InactivatedByCache;
}

HRESULT KOSQvxServicesForSIM::PutLocalSaveAside()
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("No local-save coordinator"));
    return E_UNEXPECTED;
  }
  return coordinator->PutLocalSaveAside();
}

HRESULT KOSQvxServicesForSIM::ConnectionDone(const char* iName)
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("No local-save coordinator"));
    return E_UNEXPECTED;
  }
  // A null name is passed on as a null pointer, not as an empty string, so the coordinator can
  // tell the two apart.
  if (!iName) return coordinator->ConnectionDone(nullptr);
  const KOSUnicodeString name(iName);
  // The pointer refers to a local string and is valid only until ConnectionDone returns.
  return coordinator->ConnectionDone(&name);
}

unsigned char KOSQvxServicesForSIM::HardLinkSupportIsActivatedForURL(const KOSVVSUrl& iUrl)
{
  // Hard links only while local save is off, decided at the first call; then
  // as long as the vault keeps streams as large files. Only false is ever
  // stored after that, so one "no" holds for good whatever the threads.
  static std::atomic<bool> sActivated{!IsSessionRecordingActive()};
  if (!sActivated.load(std::memory_order_acquire)) return 0;
  // Example: recording is inactive at the first call, so sActivated starts true. A URL with S_OK
  // here returns 1. One URL with another result stores false, and from then on the first test
  // returns 0, even for the URL that was accepted before.
  if (KOSVVSUrlAndStreamManager::SupportLargeFile(iUrl) != S_OK) {
    sActivated.store(false, std::memory_order_release);
    return 0;
  }
  // Loaded again because another thread may have stored false while this one was inside
  // SupportLargeFile.
  return sActivated.load(std::memory_order_acquire) ? 1 : 0;
}

KOSQvxEditorRegistry* KOSQvxServicesForSIM::GetEditorRegistry()
{
  const KOSQvxSessionImageDescriptor_var holder = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
  // Null means either that there is no current adapter or that the adapter returned null; the
  // caller can't tell which.
  return holder ? Adapter(holder)->GetEditorRegistry() : nullptr;
}

KOSQvxEditorRegistry* KOSQvxServicesForSIM::GetInfraEditorRegistry()
{
  const KOSQvxSessionImageDescriptor_var holder = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
  return holder ? Adapter(holder)->GetInfraEditorRegistry() : nullptr;
}

HRESULT KOSQvxServicesForSIM::GetImagePath(KOSUnicodeString& oPath)
{
  // Cleared first, so that a path the caller left in oPath can't pass the emptiness test below.
  oPath = KOSUnicodeString();
  Forward([&](QvxSessionImageAdapter& a) { return a.GetImagePath(oPath); });
  // The path decides, not the adapter's own result: an empty one gives E_FAIL whether the adapter
  // is missing or left it empty.
  return oPath.IsEmpty() ? E_FAIL : S_OK;
}

KOSUnicodeString KOSQvxServicesForSIM::GetTransactionName()
{
  KOSUnicodeString name;
  // The result code is dropped here, so a missing adapter shows up as an empty name.
  GetTransactionName(name);
  return name;
}

HRESULT KOSQvxServicesForSIM::GetTransactionName(KOSUnicodeString& oName)
{
  oName = KOSUnicodeString();
  // The adapter returns the name directly, so the lambda supplies S_OK. E_FAIL therefore means
  // that there is no adapter, and an empty name can come with S_OK.
  return Forward([&](QvxSessionImageAdapter& a) {
    oName = a.GetTransactionName();
    return S_OK;
  });
}

HRESULT KOSQvxServicesForSIM::GetTransactionsManager(KOSIQvxTransactionsManager_var& oManager)
{
  // Emptied first because the test after the query looks at the pointer and not at the query's
  // result.
  oManager.Reset();
  // Takes the unfiltered image: its class does not matter here as long as it answers for the
  // interface.
  const KOSQvxSessionImageDescriptor_var image = KOSQvxSessionImageAccess::GetCurrentImage();
  if (image) image->QueryInterface(IID_KOSIQvxTransactionsManager, oManager.ReceiveVoid());
  if (!oManager) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("The current image has no transactions manager"));
    return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT KOSQvxServicesForSIM::GetImageStatus(ImageType& oStatus)
{
  // Without an adapter the lambda does not run and oStatus keeps the caller's value. The same
  // holds for the output arguments of the forwards below.
  return Forward([&](QvxSessionImageAdapter& a) { return a.GetImageStatus(oStatus); });
}
HRESULT KOSQvxServicesForSIM::GetLoginInfos(KOSQVXUnicodeStringHTab& oTable)
{
  return Forward([&](QvxSessionImageAdapter& a) { return a.GetLoginInfos(oTable); });
}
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
