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

  // Moves each source to the destination of the same rank away from the
  // caller (iOnlyCheckOut: a download into the cache, else an upload) and
  // gives at once, through oResult, a result with one reference for the
  // caller; oTransactionId gets the transfer's id. On the main thread, when
  // the transfer ends, the result is finished (which commits or aborts, then
  // ends, the stream transaction iContext) and then iNotifier is told.
  // A launch that fails finishes a result on iContext with id -1 as failed
  // before returning, gives it, tells iNotifier and returns the failure.
  // Main thread.
  HRESULT ExecuteAsyncVVSTransaction(const KOSPlxArray<KOSVVSUrl>& iSources,
                                     const KOSPlxArray<KOSVVSUrl>& iDestinations, KOSUnicodeString& iCachePath,
                                     KOSVVSTransaction* iVaultTransaction, KOSQvxVVSAsyncCallBackNotifier* iNotifier,
                                     KOSUuid& iContextUuid, int& oTransactionId, bool iOnlyCheckOut,
                                     KOSIQvxAsyncResult** oResult);
  // Abandons a running transfer: its end finishes nothing and tells no one,
  // so the caller may execute its stream transaction again. S_OK; S_FALSE
  // when no running transfer has that id. Main thread.
  HRESULT AbortAsyncTransaction(int iTransactionId);
};
