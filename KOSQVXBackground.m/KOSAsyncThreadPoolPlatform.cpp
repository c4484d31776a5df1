/*
 * Runs background requests on a fixed set of worker threads and delivers their progress and
 * completions through a shared command. ExecuteRequest moves a worker from the available list to
 * the busy one and hands it the job; the worker's messages come back through Handler to
 * HandleMessage, which frees the worker and calls the callback. The two lists have no lock, so
 * launching, message handling and destruction must stay on one thread.
 */
#include "KOSAsyncThreadPoolPlatform.h"

#include <algorithm>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncBackgroundTaskContext.h"
#include "KOSAsyncThreadPoolFactory.h"
#include "KOSAsyncThreadPoolWorker.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"

KOSIAsyncRequestsPlatformStrategy* KOSAsyncCreateThreadPoolPlatform(int iWorkers)
{
  return new KOSAsyncThreadPoolPlatform(iWorkers);
}

// Called on the worker's thread. The flag is raised before the post, so Handler finds it set when
// the message arrives. Completions use the worker's kept message; progress passes null and goes as
// an ordinary data message.
HRESULT KOSAsyncThreadPoolCommand::PostWorkerMessage(KOSAsyncThreadPoolMessage& iMessage, KeptMessage* ioKept)
{
  // Written once: a write per post would take the line from the readers.
  if (_messagePresent.load(std::memory_order_relaxed) == 0) _messagePresent.exchange(1);
  return ioKept ? PostKeptMessage(*ioKept, &iMessage) : PostDataMessage(&iMessage, -1);
}

void KOSAsyncThreadPoolCommand::Handler(void* iData, int)
{
  // Until some worker has posted, the data cannot be a pool message, so it is passed on
  // uninterpreted.
  if (!_messagePresent.load()) {
    RawHandler(iData);
    return;
  }
  // A message of a destroyed pool is part of a freed worker: drop it unread.
  if (_pPlatform) TypedHandler(static_cast<KOSAsyncThreadPoolMessage*>(iData));
}

void KOSAsyncThreadPoolCommand::TypedHandler(KOSAsyncThreadPoolMessage* iMessage)
{
  KOS_NULL_CHECK(_pPlatform);
  _pPlatform->HandleMessage(iMessage);
}

KOSAsyncThreadPoolPlatform::KOSAsyncThreadPoolPlatform() : _pOpCmd(new KOSAsyncThreadPoolCommand(this))
{
  KOS_NULL_CHECK(_pOpCmd);
}

KOSAsyncThreadPoolPlatform::KOSAsyncThreadPoolPlatform(int iCount) : KOSAsyncThreadPoolPlatform()
{
  StartWorkers(iCount);
}

void KOSAsyncThreadPoolPlatform::StartWorkers(int iCount)
{
  for (int i = 0; i < iCount; ++i) {
    KOSAsyncThreadPoolWorker* pT = NewWorker(_pOpCmd);
    KOS_NULL_CHECK(pT);
    // Start returns only once the worker's loop is running, so each worker in the list is ready
    // for a job.
    pT->Start();
    _availableThreads.push_back(pT);
    _pOpCmd->AddWorker();
  }
}

KOSAsyncThreadPoolWorker* KOSAsyncThreadPoolPlatform::NewWorker(KOSAsyncThreadPoolCommand* iCommand)
{
  return new KOSAsyncThreadPoolWorker(iCommand);
}

KOSAsyncThreadPoolPlatform::~KOSAsyncThreadPoolPlatform()
{
  for (auto* workers : {&_busyThreads, &_availableThreads}) {
    for (KOSAsyncThreadPoolWorker* worker : *workers) {
      // Waits for a running job to end. A job still held then gets SYSTEM_ERROR, and its callback
      // is released without being called.
      worker->StopAndJoin();
      delete worker;
    }
    workers->clear();
  }
  // Comes after the joins, when no worker can post any more; messages still queued keep the
  // command but must no longer reach this pool.
  _pOpCmd->Detach();
  _pOpCmd->Release();
}

HRESULT KOSAsyncThreadPoolPlatform::IsHandled(KOSAsyncRequest* iRequest)
{
  return iRequest && iRequest->GetType() == KOSAsyncRequest_Background ? S_OK : S_FALSE;
}

HRESULT KOSAsyncThreadPoolPlatform::ExecuteRequest(KOSAsyncRequest* ipRequest, KOSIAsyncTaskCompletionCallBackBase* ipCB)
{
  KOS_FATAL_CHECK(_availableThreads.size() >= 1);
  // The worker freed last is taken first, as HandleMessage also adds at the back; it may still be
  // polling and then needs no wake-up.
  KOSAsyncThreadPoolWorker* worker = _availableThreads.back();
  _availableThreads.pop_back();
  _busyThreads.push_back(worker);
  KOS_FATAL_CHECK(NULL != ipRequest && NULL != ipCB);
  worker->HandOver(ipRequest, ipCB);
  return S_OK;
}

// Only passes the wish to stop to the work, in the caller's thread. The request's status is left
// alone and follows from the end value once the work returns.
HRESULT KOSAsyncThreadPoolPlatform::StopRequest(KOSAsyncRequest* iRequest)
{
  if (!iRequest || iRequest->GetType() != KOSAsyncRequest_Background) return E_NOTIMPL;
  auto& request = static_cast<KOSAsyncBackgroundRequest&>(*iRequest);
  switch (request.Kind()) {
    case KOSAsyncBackgroundRequest::kTask:
      request.GetTaskAsRef().Stop();
      return S_OK;
    case KOSAsyncBackgroundRequest::kObject:
      if (!request.GetCancelFct()) return E_NOTIMPL;
      (request.GetObjectAsRef().*request.GetCancelFct())();
      return S_OK;
    case KOSAsyncBackgroundRequest::kStatic:
      if (!request.GetStaticCancelFct()) return E_NOTIMPL;
      request.GetStaticCancelFct()();
      return S_OK;
  }
  return E_NOTIMPL;
}

void KOSAsyncThreadPoolPlatform::HandleMessage(KOSAsyncThreadPoolMessage* iMessage)
{
  KOSAsyncThreadPoolWorker* ipThread = iMessage->worker;
  KOS_NULL_CHECK(ipThread);
  if (iMessage->kind == 0) {
    KOSIAsyncTaskCompletionCallBackBase* callBack = ipThread->GetCallBack();
    KOSAsyncRequest* request = ipThread->GetRequest();
    // Both are null once the job has been taken back, so progress handled after that is dropped.
    if (!callBack || !request) return;
    KOSAsyncBackgroundTaskContext context;
    request->GetResult(context);
    // Keeps the callback alive through the call, even if it gives up its other references
    // meanwhile.
    callBack->AddRef();
    callBack->OnTaskProgressed(context);
    callBack->Release();
    return;
  }
  KOS_FATAL_CHECK(iMessage->kind == 1);
  // The worker is made available and its job taken back before the completion runs, because the
  // completion may launch the next request. In a pool of one, that launch would otherwise find no
  // available worker.
  _busyThreads.erase(std::remove(_busyThreads.begin(), _busyThreads.end(), ipThread), _busyThreads.end());
  _availableThreads.push_back(ipThread);
  KOSAsyncRequest* request = nullptr;
  KOSIAsyncTaskCompletionCallBackBase* callBack = nullptr;
  const KOSAsyncBGTask_EndValue end = ipThread->TakeJob(request, callBack);
  KOS_NULL_CHECK(request);
  request->SetRequestStatus(KOSAsyncBackgroundRequest::StatusOf(end));
  KOSAsyncBackgroundTaskContext context;
  request->GetResult(context);
  // The completion runs the launch loop: when no task asks for a unit in
  // vain meanwhile, none waits any more.
  _refused = false;
  if (callBack) {
    callBack->OnTaskCompleted(context);
    // This and the request's release below drop the references taken in HandOver, which TakeJob
    // passed on to this method.
    callBack->Release();
  }
  if (!_refused) ShowDemand(false);
  request->Release();
}
