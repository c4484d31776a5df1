#pragma once

#include <cstdint>
#include <memory>

#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSAsyncTrace.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxSR.h"
#include "KOSSysMultiBuffer.h"

// The HTTP platform adapter's record of one running request. Main thread
// only, like the process-wide count of asynchronous clients it keeps.
class KOSQvxHttpTaskInfo {
 public:
  enum Kind : int { Sync = 0, Async = 1 };

  // Request, callback and client are required (fatal check
  // "!!_spTaskRequest && !!_spTaskCB && !!_pHttpClient"); kind Async counts
  // one more asynchronous client until destruction.
  KOSQvxHttpTaskInfo(KOSAsyncHttpRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                     std::shared_ptr<HLMSysHTTPCommunication> iClient, KOSSysMultiBuffer* iBuffer, Kind iKind);
  ~KOSQvxHttpTaskInfo();
  KOSQvxHttpTaskInfo(const KOSQvxHttpTaskInfo&) = delete;
  KOSQvxHttpTaskInfo& operator=(const KOSQvxHttpTaskInfo&) = delete;

  KOSAsyncHttpRequest* GetRequest() const { return _spTaskRequest.get(); }
  KOSIAsyncTaskCompletionCallBackBase* GetCallBack() const { return _spTaskCB.get(); }
  KOSSysMultiBuffer* GetBuffer() const { return _buffer.get(); }
  std::shared_ptr<HLMSysHTTPCommunication> GetClient() const { return _pHttpClient; }
  Kind GetKind() const { return _kind; }
  bool IsReconnectForbidden() const { return _reconnectForbidden; }
  void SetReconnectForbidden(bool iForbidden) { _reconnectForbidden = iForbidden; }

  // Asynchronous clients alive in the process.
  static int GetAsyncClientCount() { return _asyncClients; }

 private:
  KOSPlxSR<KOSAsyncHttpRequest> _spTaskRequest;
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> _spTaskCB;
  KOSPlxSR<KOSSysMultiBuffer> _buffer;
  KOSAsync::Trace _trace{"AMSG"};
  std::shared_ptr<HLMSysHTTPCommunication> _pHttpClient;
  Kind _kind;
  bool _reconnectForbidden = false;

  static int _asyncClients;  // main thread
};
