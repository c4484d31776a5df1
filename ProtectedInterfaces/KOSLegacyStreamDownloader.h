#pragma once

#include <functional>

#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

class KOSIQvxCioNotifier;
class KOSIAsyncTaskCompletionCallBackBase;

// The downloader of the legacy opening path: in-process opening of a list in
// one loading transaction, and the two parallel downloads on the task
// platform. Made on the caller's stack; holds no state between calls. All
// three answer 0 at once, touching nothing, for an empty list.
class KOSQVX_EXPORT KOSLegacyStreamDownloader {
 public:
  KOSLegacyStreamDownloader() = default;
  virtual ~KOSLegacyStreamDownloader() = default;
  KOSLegacyStreamDownloader(const KOSLegacyStreamDownloader&) = delete;
  KOSLegacyStreamDownloader& operator=(const KOSLegacyStreamDownloader&) = delete;

  // Opens the whole list on the calling thread (any thread) in one loading
  // transaction, always ended before the return: the code of its last step
  // run, unchanged (disk full 0x80030070 and archive full 0x80044248 pass
  // through); 0x80004005 without caching logic or transactions manager.
  HRESULT OpenConnectionsZOLTASide(const KOSIQvxCioNotifier* iNotifier, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList);

  // Main thread. Groups the list by store, cuts the groups into packets and
  // runs them as tasks under one logical task, at most four at a time, the
  // next at each completion; returns when all ended: 0, or 0x80004005 when a
  // packet ended with a functional error, the logical task failed or a packet
  // could not be launched. iCallBack (may be null; a reference is held while
  // any packet runs) gets each packet's completion and every progression.
  // When a packet task cannot be made at the start, the call returns that
  // failure at once; the packets already launched run to their end under
  // the logical task, which then holds everything they use.
  HRESULT FastOpenConnectionWithControl(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                        KOSIAsyncTaskCompletionCallBackBase* iCallBack);

  // Main thread. One tasks builder per store under one logical task. With
  // oLogicalTaskId null, starts it and waits: 0, or 0x80004005 when a task
  // failed. Otherwise writes its id there and returns without starting it;
  // the caller starts it. iCallBack (may be null) gets the logical task's
  // completion and every progression.
  HRESULT FastOpenConnection(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList, KOSUuid* oLogicalTaskId,
                             KOSIAsyncTaskCompletionCallBackBase* iCallBack);

  // How a packet becomes a task: a task id for iContexts, completing through
  // iCallBack, under iParentId; negative: no task made.
  using PacketTaskCreator =
      std::function<HRESULT(KOSUuid& oId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts, bool iNotifyProgression,
                            KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParentId)>;
  // The built-in creator: KOSAsyncVVSTasksFactory::CreateAsyncVVSTask.
  static HRESULT CreatePacketTask(KOSUuid& oId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                                  bool iNotifyProgression, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                  const KOSUuid& iParentId);
  // Tests replace the creator (empty: the built-in one) and get the previous
  // one. Main thread.
  static PacketTaskCreator SetPacketTaskCreator(PacketTaskCreator iCreator);
};
