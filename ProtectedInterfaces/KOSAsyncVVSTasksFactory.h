#pragma once

#include <cstdint>

#include "AsyncTasksBuilderSettings.h"
#include "KOSAsyncTasksBuilderServices.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSQvxCioAccess.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// Turns lists of usage contexts into tasks that download them: in-process on
// the vault's own threads when the list may (KOSAsyncMTVVSTasksFactory),
// otherwise an ordinary task of a vault request, which the helper-process
// platform runs. Also tasks builders of vault requests. No state; main
// thread only.
class KOSQVX_EXPORT KOSAsyncVVSTasksFactory : public KOSAsyncTasksFactory_NG {
 public:
  // oId becomes the task of the contexts. In-process: the task of the
  // in-process platform that stands for the running download, attached to
  // iParentId when that is not null (that answer is the result: once the
  // download has started there is no other road, even when the attachment
  // fails), else started; an unattached task is started, so its end still
  // reaches iCallBack once. Otherwise, or when the
  // in-process road started nothing: a physical task of a final vault
  // request holding a copy of the contexts, under iParentId when not null;
  // its creation's answer. Only an id this call reserved is ever deleted.
  HRESULT CreateAsyncVVSTask(KOSUuid& oId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts, bool iNotifyProgression,
                             KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParentId);
  // The same; the contexts copied into a list, in order.
  HRESULT CreateAsyncVVSTask(KOSUuid& oId, const KOSListPtrKOSQvxCioUrlUsageCtx& iContexts, bool iNotifyProgression,
                             KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParentId);

  // A tasks builder over a template vault request of bucket iBucket (0: the
  // default, see KOSAsyncVVSRequest): one ordinary task per sub-request.
  HRESULT CreateAsyncVVSTasksBuilder(KOSUuid& oId, const AsyncTasksBuilderSettings& iSettings,
                                     KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParentId,
                                     std::uint32_t iBucket);

  // The task of one sub-request of a builder (iParentId): an ordinary task
  // owned by the builder, or the null id. The in-process road is not taken
  // here: a builder owns and starts each sub-request's task itself, while
  // that road's download starts before its task. The builder itself is given
  // _BasicTaskCreator, which does the same: it calls its creator on a plain
  // tasks factory, so it cannot be handed a member of this class.
  KOSUuid _VVSTaskCreator(KOSAsyncVVSRequest& iRequest, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                          const KOSUuid& iParentId);
};

// Feeds contexts into tasks builders of vault requests: each operation wraps
// its contexts, in order, into one vector for the builder's request (kind 1)
// and returns the builder's answer. Main thread only.
class KOSQVX_EXPORT KOSAsyncVVSTasksBuilderServices : public KOSAsyncTasksBuilderServices {
 public:
  static HRESULT AddVVSUrlCtx(const KOSUuid& iBuilderId, KOSQvxCioUrlUsageCtx* iContext);
  static HRESULT AddListOfVVSUrlCtx(const KOSUuid& iBuilderId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts);
  static HRESULT AddListOfVVSUrlCtx(const KOSUuid& iBuilderId, const KOSListPtrKOSQvxCioUrlUsageCtx& iContexts);
};
