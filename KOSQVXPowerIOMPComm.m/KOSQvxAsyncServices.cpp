/*
 * Starts asynchronous transactions and manages the connection that the helper processes use.
 * Queries and generic tasks go to the process manager; if that fails, GiveUp turns asynchronous
 * tasks off and supplies a failed result. Stream transfers take another route: Open creates a
 * context, declares the streams, prepares the cache and then contacts the vault. The connection
 * methods store their parameters in the shared platform object before passing them to the manager,
 * so they are kept even when no manager is running.
 */
#include "KOSQvxAsyncServices.h"

#include "KOSBinary.h"
#include "KOSFatalCheck.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxTimeDump.h"
#include "KOSQvxVariables.h"

namespace {

// The give-up path of a query or generic task: asynchronous tasks off, a
// finished failed result (id -1) in place of the manager's, the notifier told.
HRESULT GiveUp(HRESULT iCode, KOSQvxPLMQLAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult*& ioResult)
{
  KOSQvxVariables::DisableAsyncTasks();
  if (ioResult) ioResult->Release();
  auto* failed = new KOSQvxPLMQLAsyncResult(-1);
  // The result is finished before the notifier sees it, so a callback finds it completed. The
  // callback runs inside the starting call, before the caller has its return code.
  failed->FinishTransaction(false);
  ioResult = failed;
  if (iNotifier) iNotifier->TransactionIsCompleted(failed);
  return iCode;
}

// The manager that may run a transaction, or null.
KOSQvxAsyncMPManager* Manager()
{
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(true);
  return manager && manager->IsPlatformOK() ? manager : nullptr;
}

// iContexts is a callable that maps an index from 0 to iCount - 1 to a stream context, which lets
// both OpenConnections overloads share these steps. *oResult must be null on entry, because the
// cleanup at the end tests it.
template <class Contexts>
HRESULT Open(const Contexts& iContexts, int iCount, KOSQvxVVSAsyncCallBackNotifier* iNotifier,
             KOSIQvxAsyncResult** oResult)
{
  KOSQvxTimeDump dump(KOSUnicodeString("Starting an asynchronous task"));
  KOS_NULL_CHECK(oResult);
  if (!KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine()) return E_FAIL;
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  if (FAILED(KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager)) || !manager) return E_FAIL;
  KOSUuid uuid;
  HRESULT hr = manager->NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eAsyncLoading, uuid, nullptr);
  if (FAILED(hr)) return hr;
  // Stops at the first stream that cannot be declared, and the steps below are then skipped. With
  // a count of 0 the loop does nothing and the empty context goes on to preparation.
  for (int i = 0; i < iCount && SUCCEEDED(hr); ++i) hr = manager->DeclareStream(uuid, iContexts(i));
  if (SUCCEEDED(hr)) hr = manager->PrepareInCache(uuid);
  if (SUCCEEDED(hr)) hr = manager->CommunicateWithVault(uuid, iNotifier, oResult);
  // If a failing call still handed out a result, the context is not ended here.
  if (FAILED(hr) && !*oResult) {
    // Nothing else ends it: a failed declaration or preparation would
    // leave the context listed for the rest of the process.
    manager->AbortStreamMgtContext(uuid);
    manager->EndStreamMgtContext(uuid);
  }
  return hr;
}

}  // namespace

HRESULT KOSQvxAsyncServices::ExecuteAsyncPLMQLTransaction(KOSUnicodeString& iQuery,
                                                          KOSQvxPLMQLAsyncCallBackNotifier* iNotifier,
                                                          KOSIQvxAsyncResult** oResult)
{
  KOSQvxTimeDump dump(KOSUnicodeString("Starting an asynchronous task"));
  KOS_NULL_CHECK(oResult);
  *oResult = nullptr;
  // E_FAIL stands when no usable manager exists; otherwise the caller gets the manager's own
  // failure code, which GiveUp passes through unchanged.
  HRESULT hr = E_FAIL;
  if (KOSQvxAsyncMPManager* manager = Manager()) {
    hr = manager->ExecuteAsyncPLMQLTransaction(iQuery, iNotifier, oResult);
    if (SUCCEEDED(hr)) return hr;
  }
  KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_MP_010", "PLMQL Transaction in MP Failure, deactivating async tasks");
  return GiveUp(hr, iNotifier, *oResult);
}

HRESULT KOSQvxAsyncServices::ExecuteAsyncGenericTransaction(KOSIQvxPowerIOMPGenericTransactionMsg* iMessage,
                                                            KOSQvxPLMQLAsyncCallBackNotifier* iNotifier,
                                                            KOSIQvxAsyncResult*& oResult)
{
  KOSQvxTimeDump dump(KOSUnicodeString("Starting an asynchronous task"));
  // Cleared first because GiveUp releases whatever it finds here, and a stale pointer from the
  // caller must not be released.
  oResult = nullptr;
  HRESULT hr = E_FAIL;
  if (KOSQvxAsyncMPManager* manager = Manager()) {
    hr = manager->ExecuteAsyncGenericTransaction(iMessage, iNotifier, oResult);
    if (SUCCEEDED(hr)) return hr;
  }
  return GiveUp(hr, iNotifier, oResult);
}

HRESULT KOSQvxAsyncServices::OpenConnections(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                                             KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult** oResult)
{
  if (oResult) *oResult = nullptr;
  // The list counts from 1 and Open from 0, hence the shift: a list of three is read with Get(1),
  // Get(2) and Get(3).
  return Open([&](int i) { return iContexts.Get(i + 1); }, iContexts.Size(), iNotifier, oResult);
}

HRESULT KOSQvxAsyncServices::OpenConnections(const std::vector<KOSQvxCioUrlUsageCtx*>& iContexts,
                                             KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult** oResult)
{
  if (oResult) *oResult = nullptr;
  return Open([&](int i) { return iContexts[static_cast<std::size_t>(i)]; }, static_cast<int>(iContexts.size()),
              iNotifier, oResult);
}

// E_INVALIDARG means the provider is not supported. S_FALSE means no manager was asked to connect,
// though the parameters may already have been stored for later use. Null cookie arguments are
// passed on as empty strings.
HRESULT KOSQvxAsyncServices::ConnectAuxilliaryProcess(KOSBinary* iConnection, const char* iRepository,
                                                      const char* iCookieUrl, const char* iCookieContent)
{
  if (KOSQvxVariables::CheckProviderSupportedForMP(iRepository ? iRepository : "", true) == S_FALSE) return E_INVALIDARG;
  if (!iConnection || !iRepository) return S_FALSE;
  if (!KOSQvxVariables::CheckAsyncTasksAreAuthorizedForMP(true)) return S_FALSE;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  // Parameters and status are set before the manager may be created below, so that they are
  // already in place when it starts.
  platform->SetConnectionParameters(*iConnection, iRepository, iCookieUrl ? iCookieUrl : "",
                                    iCookieContent ? iCookieContent : "");
  platform->SetMasterConnectionStatus(true);
  if (KOSQvxVariables::IsFullAsyncConnection() && KOSQvxVariables::LaunchRemoteProcessesOnStartUp())
    KOSQvxAsyncSingletonManager::getMPManager(KOSQvxVariables::LaunchProcessAtConnect());
  // The call above may have created no manager, so this is checked before asking for one.
  if (!KOSQvxAsyncSingletonManager::isMPManagerInitialized()) return S_FALSE;
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(false);
  if (!manager) return S_FALSE;
  return manager->ConnectAuxilliaryProcess(iConnection, iRepository, iCookieUrl ? iCookieUrl : "",
                                           iCookieContent ? iCookieContent : "");
}

// Disconnects the previous repository, then connects the new one. With no helpers at the start it
// only stores the new parameters and returns the outcome of the disconnection.
HRESULT KOSQvxAsyncServices::ReconnectAuxilliaryProcess(KOSBinary* iConnection, const char* iRepository,
                                                        const char* iCookieUrl, const char* iCookieContent)
{
  if (KOSQvxVariables::CheckProviderSupportedForMP(iRepository ? iRepository : "", true) == S_FALSE) return E_INVALIDARG;
  if (!iConnection || !iRepository) return S_FALSE;
  if (!KOSQvxVariables::CheckAsyncTasksAreAuthorizedForMP(true)) return S_FALSE;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  const int helpers = platform->GetNumberOfProcesses();
  // Both values are read before disconnecting. The name is a copy, since the platform's own string
  // is replaced when new parameters are stored.
  const std::string previous = platform->GetRepositoryNameStr();
  // Nothing was connected before: nothing to disconnect (an empty name is
  // no repository the platform serves, which would fail the reconnection).
  const HRESULT disconnected = previous.empty() ? S_OK : DisconnectAuxilliaryProcess(previous.c_str());
  if (helpers == 0) {
    platform->SetConnectionParameters(*iConnection, iRepository, iCookieUrl ? iCookieUrl : "",
                                      iCookieContent ? iCookieContent : "");
    platform->SetMasterConnectionStatus(true);
    return disconnected;
  }
  const HRESULT connected = ConnectAuxilliaryProcess(iConnection, iRepository, iCookieUrl, iCookieContent);
  // The OR keeps the failure bit if either step failed, and S_OK with S_FALSE gives S_FALSE. Test
  // the result with FAILED or SUCCEEDED, as two different error codes would blend.
  return disconnected | connected;
}

// With no manager there is nothing to disconnect, which counts as S_OK. Otherwise the master
// status is cleared before the manager is told.
HRESULT KOSQvxAsyncServices::DisconnectAuxilliaryProcess(const char* iRepository) const
{
  if (KOSQvxVariables::CheckProviderSupportedForMP(iRepository ? iRepository : "", false) == S_FALSE)
    return E_INVALIDARG;
  if (!KOSQvxAsyncSingletonManager::isMPManagerInitialized()) return S_OK;
  if (KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants())
    platform->SetMasterConnectionStatus(false);
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(false);
  return manager ? manager->DisconnectAuxilliaryProcess(iRepository) : S_OK;
}

// Only replaces the stored parameters; the master status and the manager are left alone. Unlike
// the connecting methods, it rejects null cookie arguments, so a caller without cookies has to
// pass empty strings.
HRESULT KOSQvxAsyncServices::UpdateConnectionParameters(KOSBinary& iConnection, const char* iRepository,
                                                        const char* iCookieUrl, const char* iCookieContent)
{
  if (!iRepository || !iCookieUrl || !iCookieContent) return E_INVALIDARG;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  if (!platform) return E_FAIL;
  return platform->SetConnectionParameters(iConnection, iRepository, iCookieUrl, iCookieContent);
}

// C linkage gives this query an unmangled name, so it can be found without the class declaration.
extern "C" bool KOSQvxAsyncServicesIsAsyncMaster() { return KOSQvxAsyncServices::IsAsyncMaster(); }
