/*
 * Keeps the request, callback, client and buffer of one running request together, and counts the
 * asynchronous records through construction and destruction.
 */
#include "KOSQvxHttpTaskInfo.h"

#include "KOSFatalCheck.h"

int KOSQvxHttpTaskInfo::_asyncClients = 0;

KOSQvxHttpTaskInfo::KOSQvxHttpTaskInfo(KOSAsyncHttpRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                       std::shared_ptr<HLMSysHTTPCommunication> iClient, KOSSysMultiBuffer* iBuffer,
                                       Kind iKind)
    : _spTaskRequest(iRequest), _spTaskCB(iCallBack), _buffer(iBuffer), _pHttpClient(std::move(iClient)), _kind(iKind)
{
  // The buffer is not part of the check, so GetBuffer may return null.
  if (!(!!_spTaskRequest && !!_spTaskCB && !!_pHttpClient))
    KOSFatalCheckFailed("!!_spTaskRequest && !!_spTaskCB && !!_pHttpClient", __FILE__, __LINE__);
  // The kind has no setter, so the destructor takes back exactly what is added here.
  if (_kind == Async) {
    ++_asyncClients;
    _trace.StartNewTrace(KOSAsync::TraceInfo)
        << "KOSQvxHttpTaskInfo - " << " nb of async client at same time: " << _asyncClients << KOSAsync::EoT();
  }
}

KOSQvxHttpTaskInfo::~KOSQvxHttpTaskInfo()
{
  if (_kind == Async) {
    // Lowered before tracing: with two records alive, destroying one logs 1.
    --_asyncClients;
    _trace.StartNewTrace(KOSAsync::TraceInfo)
        << "~KOSQvxHttpTaskInfo - " << " nb of async client at same time: " << _asyncClients << KOSAsync::EoT();
  }
}
