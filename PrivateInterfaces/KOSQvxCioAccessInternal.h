#pragma once

#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"

class KOSIQvxCioNotifier;
class KOSIAsyncTaskCompletionCallBackBase;

// Where every opening of KOSQvxCioAccess ends: the choice between the
// streams loader and the legacy path, and the legacy path itself.
class KOSQvxCioAccessInternal {
 public:
  KOSQvxCioAccessInternal() = delete;

  // The legacy path when "NUX_USE_LEGACY_OPEN_CONNECTIONS" is defined or a
  // notifier is given (each logged under "QVS_CUTEIOACCESS"), else the
  // streams loader (status 1 becomes E_FAIL); then, for two or more
  // contexts, the cancelled ones (status 2 or 3) go to *oCanceled.
  static HRESULT _OpenConnections(const KOSIQvxCioNotifier* iNotifier, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                  KOSPlxList<KOSQvxCioUrlUsageCtx>* oCanceled,
                                  KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  // The legacy downloader under one cache-transaction level and a download
  // identifier: the cached streams in-process and the others in parallel
  // when the list allows it, else the whole list in-process.
  static HRESULT _LegacyOpenConnections(const KOSIQvxCioNotifier* iNotifier,
                                        const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                        KOSPlxList<KOSQvxCioUrlUsageCtx>* oCanceled,
                                        KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  // Whether the list may be downloaded in parallel; sorts it meanwhile into
  // the streams the cache holds and the others (kept up to a stop).
  static bool _IsParallelDownloadSupported(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                           KOSPlxList<KOSQvxCioUrlUsageCtx>& oCached,
                                           KOSPlxList<KOSQvxCioUrlUsageCtx>& oNotCached);
};
