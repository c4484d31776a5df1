/*
 * Creates the asynchronous download tasks for lists of stream contexts and feeds contexts to task
 * builders. A single task is tried in-process first, under an id reserved beforehand; when that
 * road is not open, the reserved task is deleted and one physical task is created from the same
 * contexts. A builder starts from a request without contexts and gets them afterwards through the
 * adders at the end, which turn their input into a vector and share one call.
 */
#include "KOSAsyncVVSTasksFactory.h"

#include "KOSAsyncMTVVSTasksFactory.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSFatalCheck.h"
#include "KOSPlxPerfProbe.h"
#include "KOSPlxVector.h"

HRESULT KOSAsyncVVSTasksFactory::CreateAsyncVVSTask(KOSUuid& oId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                                                    bool iNotifyProgression,
                                                    KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                    const KOSUuid& iParentId)
{
  KOSPlxPerfProbe probe("KOSAsyncVVSTasksFactory::CreateAsyncVVSTask");
  KOSAsyncTasksServices_NG services;
  bool reserved = false;
  KOSAsyncMTVVSTasksFactory inProcess;
  if (inProcess.IsMultiThreadable(iContexts)) {
    // The id is reserved first because CreateMTVVSTask takes it, and the progression flag is set
    // on it before the download is created. A failure of either call is treated as fatal, not as a
    // reason to take the other road.
    HRESULT RC = CreateAsyncTask(oId);
    if (FAILED(RC)) KOSFatalCheckFailed("SUCCEEDED(RC)", __FILE__, __LINE__);
    reserved = true;
    RC = services.SetNotifyProgression(oId, iNotifyProgression);
    if (FAILED(RC)) KOSFatalCheckFailed("SUCCEEDED(RC)", __FILE__, __LINE__);
    // Three kinds of answer are told apart: S_OK means started and never falls through, S_FALSE or
    // a failure code goes on to the physical task, and other success codes are returned as they
    // are.
    HRESULT hr = inProcess.CreateMTVVSTask(iContexts, iCallBack, oId);
    // Started: the download runs and completes the callback whatever comes
    // next, so a failed attachment or start is answered as it is; another
    // road would download the same streams a second time. The task under
    // the id runs under the parent, or at once without one.
    if (hr == S_OK) {
      if (oId.IsNull()) return hr;
      if (!iParentId.IsNull()) {
        hr = services.AddAsyncTask(iParentId, oId);
        if (SUCCEEDED(hr)) return hr;
      }
      // Unattached, the task runs alone, so that its end still commits or
      // aborts the transaction and reaches the callback once.
      const HRESULT started = services.StartAsyncTask(oId);
      // The failed attachment outranks the start: with E_FAIL from AddAsyncTask and S_OK from
      // StartAsyncTask the caller gets E_FAIL although the task runs.
      return FAILED(hr) ? hr : started;
    }
    if (SUCCEEDED(hr) && hr != S_FALSE) return hr;
  }
  // Drops the reserved task before the physical one is created, so that no idle entry stays under
  // the first id. Without a reservation there is nothing to delete.
  if (reserved) services.DeleteAsyncTask(oId);
  KOSAsyncVVSRequest::Params params;
  params.ListOfUrlUsageCtx = iContexts;
  const KOSPlxSR<KOSAsyncVVSRequest> request(new KOSAsyncVVSRequest(params, true));
  request->SetIncrementTraceCounter(true);
  return _CreatePhysicalTask(oId, request.get(), iCallBack, iParentId, nullptr);
}

// Rebuilds the list in the same order and hands over to the overload above, so both list types
// follow the same choice of road.
HRESULT KOSAsyncVVSTasksFactory::CreateAsyncVVSTask(KOSUuid& oId, const KOSListPtrKOSQvxCioUrlUsageCtx& iContexts,
                                                    bool iNotifyProgression,
                                                    KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                    const KOSUuid& iParentId)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (KOSQvxCioUrlUsageCtx* context : iContexts) list.Append(context);
  return CreateAsyncVVSTask(oId, list, iNotifyProgression, iCallBack, iParentId);
}

HRESULT KOSAsyncVVSTasksFactory::CreateAsyncVVSTasksBuilder(KOSUuid& oId, const AsyncTasksBuilderSettings& iSettings,
                                                            KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                            const KOSUuid& iParentId, std::uint32_t iBucket)
{
  // No contexts are set here: they come later through the adders below, under the builder's id.
  KOSAsyncVVSRequest::Params params;
  params.Bucket = iBucket;
  const KOSPlxSR<KOSAsyncVVSRequest> request(new KOSAsyncVVSRequest(params, false));
  return _CreateTasksBuilder(oId, iSettings, &KOSAsyncTasksFactory_NG::_BasicTaskCreator, *request, iCallBack,
                             iParentId, nullptr);
}

KOSUuid KOSAsyncVVSTasksFactory::_VVSTaskCreator(KOSAsyncVVSRequest& iRequest,
                                                 KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                 const KOSUuid& iParentId)
{
  return _BasicTaskCreator(iRequest, iCallBack, iParentId);
}

namespace {

// Keeps the request kind in one place for the adders; it has to agree with the element type of the
// vector, which is passed by address.
HRESULT AddVector(const KOSUuid& iBuilderId, KOSPlxVector<KOSQvxCioUrlUsageCtx>& iElements)
{
  return KOSAsyncTasksBuilderServices::_AddElements(iBuilderId, KOSAsyncRequest_VVS, &iElements);
}

}  // namespace

HRESULT KOSAsyncVVSTasksBuilderServices::AddVVSUrlCtx(const KOSUuid& iBuilderId, KOSQvxCioUrlUsageCtx* iContext)
{
  KOSPlxVector<KOSQvxCioUrlUsageCtx> elements;
  elements.Append(iContext);
  return AddVector(iBuilderId, elements);
}

HRESULT KOSAsyncVVSTasksBuilderServices::AddListOfVVSUrlCtx(const KOSUuid& iBuilderId,
                                                            const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts)
{
  KOSPlxVector<KOSQvxCioUrlUsageCtx> elements;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& context : iContexts) elements.Append(context);
  return AddVector(iBuilderId, elements);
}

HRESULT KOSAsyncVVSTasksBuilderServices::AddListOfVVSUrlCtx(const KOSUuid& iBuilderId,
                                                            const KOSListPtrKOSQvxCioUrlUsageCtx& iContexts)
{
  KOSPlxVector<KOSQvxCioUrlUsageCtx> elements;
  for (KOSQvxCioUrlUsageCtx* context : iContexts) elements.Append(context);
  return AddVector(iBuilderId, elements);
}
