#pragma once

#include <vector>

#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSBinary;
class KOSIQvxAsyncResult;
class KOSIQvxPowerIOMPGenericTransactionMsg;
class KOSQvxPLMQLAsyncCallBackNotifier;
class KOSQvxVVSAsyncCallBackNotifier;

// Front of the asynchronous services of the helper-process platform: the
// transactions other libraries start in helper processes, the asynchronous
// opening of stream connections and the connection parameters of the
// helpers. Stateless; main thread (IsAsyncMaster: any thread).
class KOSQVX_EXPORT KOSQvxAsyncServices {
 public:
  // A server query or a generic task in a helper. Whatever happens the
  // caller gets a result with one reference: the manager's, or, when the
  // platform cannot run it (no manager, platform off, a failure), a new one
  // with id -1 finished as failed whose completion iNotifier is told
  // before the call returns; asynchronous tasks then stay off for the
  // process. The failure code (0x80004005 when the manager was not asked).
  HRESULT ExecuteAsyncPLMQLTransaction(KOSUnicodeString& iQuery, KOSQvxPLMQLAsyncCallBackNotifier* iNotifier,
                                       KOSIQvxAsyncResult** oResult);
  HRESULT ExecuteAsyncGenericTransaction(KOSIQvxPowerIOMPGenericTransactionMsg* iMessage,
                                         KOSQvxPLMQLAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult*& oResult);

  // Opens the streams of iContexts through an asynchronous loading
  // transaction whose transfer runs in a helper; its end reaches iNotifier
  // and the VVS result. A failing step aborts and ends the transaction and
  // returns the failure; S_FALSE when nothing had to be downloaded (the
  // result is then already finished). 0x80004005 without transactions
  // manager or cache engine.
  HRESULT OpenConnections(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts, KOSQvxVVSAsyncCallBackNotifier* iNotifier,
                          KOSIQvxAsyncResult** oResult);
  HRESULT OpenConnections(const std::vector<KOSQvxCioUrlUsageCtx*>& iContexts,
                          KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult** oResult);

  // 0x80070057 for a repository the platform does not serve; S_FALSE when
  // there is nothing to do (no buffer or repository, tasks not authorised,
  // no manager); else the manager's code. The parameters are stored and the
  // host marked connected.
  HRESULT ConnectAuxilliaryProcess(KOSBinary* iConnection, const char* iRepository, const char* iCookieUrl,
                                   const char* iCookieContent);
  // Disconnects from the repository stored before, then, with helpers,
  // connects them with the new parameters (the OR of both codes); without
  // helpers only stores the parameters.
  HRESULT ReconnectAuxilliaryProcess(KOSBinary* iConnection, const char* iRepository, const char* iCookieUrl,
                                     const char* iCookieContent);
  HRESULT DisconnectAuxilliaryProcess(const char* iRepository) const;
  // Stores the parameters for the helpers. S_OK; E_INVALIDARG for a null one.
  HRESULT UpdateConnectionParameters(KOSBinary& iConnection, const char* iRepository, const char* iCookieUrl,
                                     const char* iCookieContent);

  // True when this process is the host (master) of the platform; any thread.
  static bool IsAsyncMaster();
};

extern "C" KOSQVX_EXPORT bool KOSQvxAsyncServicesIsAsyncMaster();
