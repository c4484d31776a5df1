#pragma once

#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

class KOSIQvxCioNotifier;
class KOSIAsyncTaskCompletionCallBackBase;

// The downloader of the legacy opening path: in-process opening of a list in
// one loading transaction, and the two parallel downloads on the task
// platform. Made on the caller's stack.
//
// Not built yet: every operation answers E_NOTIMPL (0x80004001) and touches
// nothing, so the streams loader's in-process road fails its contexts with
// "Failed to load from local vault" and the legacy path reports the code.
class KOSQVX_EXPORT KOSLegacyStreamDownloader {
 public:
  KOSLegacyStreamDownloader() = default;
  virtual ~KOSLegacyStreamDownloader() = default;
  KOSLegacyStreamDownloader(const KOSLegacyStreamDownloader&) = delete;
  KOSLegacyStreamDownloader& operator=(const KOSLegacyStreamDownloader&) = delete;

  // Opens the whole list on the calling thread.
  HRESULT OpenConnectionsZOLTASide(const KOSIQvxCioNotifier* iNotifier, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList);
  // Downloads the list in packets, at most four running; returns at the end.
  HRESULT FastOpenConnectionWithControl(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                        KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  // One tasks builder per store under one logical task: waits for it, or
  // gives its identifier in *oLogicalTaskId without starting it.
  HRESULT FastOpenConnection(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList, KOSUuid* oLogicalTaskId,
                             KOSIAsyncTaskCompletionCallBackBase* iCallBack);
};
