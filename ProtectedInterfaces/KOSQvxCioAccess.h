#pragma once

#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSPlxArray.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSQvxStreamSizes.h"
#include "KOSVVSUrlAndStreamManager.h"

class KOSIQvxCioNotifier;
class KOSIAsyncTaskCompletionCallBackBase;

// The older pointer-list form of a list of usage contexts.
using KOSListPtrKOSQvxCioUrlUsageCtx = KOSListPtr<KOSQvxCioUrlUsageCtx>;

// The entry through which other libraries open the streams of a list of
// usage contexts: after a successful call every context holds a connection
// on its stream, served from the stream cache or downloaded into it first.
// Also the sizes of the streams and what opened streams point to. No state;
// callers call from the application's main thread.
class KOSQVX_EXPORT KOSQvxCioAccess {
 public:
  // A notifier (deprecated) takes the legacy path; otherwise the streams
  // loader opens the list: S_OK, or E_FAIL when a stream failed. An empty
  // list is S_OK at once.
  HRESULT OpenConnections(const KOSIQvxCioNotifier* iNotifier, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList);
  // The same; for two or more contexts, those whose checkout was cancelled
  // (status 2 or 3) are appended to oCanceled, in list order.
  HRESULT OpenConnections(const KOSIQvxCioNotifier* iNotifier, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                          KOSPlxList<KOSQvxCioUrlUsageCtx>& oCanceled);
  // The same with a completion callback, which only the legacy path uses.
  HRESULT OpenConnections(const KOSIQvxCioNotifier* iNotifier, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                          KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  HRESULT OpenConnections(const KOSIQvxCioNotifier* iNotifier, const KOSListPtrKOSQvxCioUrlUsageCtx& iList);

  // Adds the size of each stream to oSizes, which must be empty
  // (E_INVALIDARG): from the cache (kind 8) when it knows it, else from the
  // vault in one call (kind 16); a stream neither knows is absent. E_FAIL
  // when the cache cannot be used; the vault's failure as it came (the
  // cache's sizes stay).
  HRESULT GetSizeOfStreams(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList, KOSQvxStreamSizes& oSizes) const;
  HRESULT GetSizeOfStreams(const KOSListPtrKOSQvxCioUrlUsageCtx& iList, KOSQvxStreamSizes& oSizes) const;

  // Opens the list, then gives, per context in order, the URL its stream
  // points to (an unset URL for none) and the last code of asking it. E_FAIL
  // for an empty list or outputs that are not empty; a failed opening as it
  // came; else the opening's result.
  HRESULT GetPointedUrls(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList, KOSPlxArray<KOSVVSUrl>& oUrls,
                         KOSPlxArray<long>& oResults);
  // The same with the file each stream points to (null for none).
  HRESULT GetPointedLocalData(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                              KOSPlxList<FileDescriptionData>& oData, KOSPlxArray<long>& oResults);
};
