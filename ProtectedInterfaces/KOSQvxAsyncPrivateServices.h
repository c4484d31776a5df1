#pragma once

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSIQvxAsyncResult;
class KOSQvxVVSAsyncCallBackNotifier;
class KOSVVSTransaction;

// Services of the helper-process platform kept for the suite's own libraries.
class KOSQVX_EXPORT KOSQvxAsyncPrivateServices {
 public:
  // The host process's id (this process's own in the host); any thread.
  int GetMasterProcessId();

  // Moves each source to the destination of the same rank in a helper
  // process (iOnlyCheckOut: a download into the cache, else an upload)
  // through the multi-process manager and gives at once, through oResult, a
  // result with one reference for the caller; oTransactionId gets the
  // transaction's id. On the main thread, when the transfer ends, the result
  // is finished (which commits or aborts, then ends, the stream transaction
  // iContext) and then iNotifier is told. No sources: S_FALSE, no result.
  // When the platform cannot run it (no manager, platform off, a failure)
  // asynchronous tasks go off for the process and a result on iContext with
  // id -1 is finished as failed before returning, given, and iNotifier told;
  // the failure is returned (0x80004005 when the manager was not asked).
  // Main thread.
  HRESULT ExecuteAsyncVVSTransaction(const KOSPlxArray<KOSVVSUrl>& iSources,
                                     const KOSPlxArray<KOSVVSUrl>& iDestinations, KOSUnicodeString& iCachePath,
                                     KOSVVSTransaction* iVaultTransaction, KOSQvxVVSAsyncCallBackNotifier* iNotifier,
                                     KOSUuid& iContextUuid, int& oTransactionId, bool iOnlyCheckOut,
                                     KOSIQvxAsyncResult** oResult);
  // The manager's abort (a busy helper is ended and replaced, its end tells
  // no one); 0x80004005 without manager. Main thread.
  HRESULT AbortAsyncTransaction(int iTransactionId);
};
