#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSIAsyncBGTask.h"
#include "KOSPlxSR.h"
#include "KOSSysMultiBuffer.h"

class KOSAsyncHttpClientsPoolPlatform;

// One reusable synchronous HTTP client of the pool, run as the background
// work of one request at a time on a worker. The main thread prepares it
// (Prepare) and takes it back (Reset) while no worker runs it; the worker
// reads and fills everything else while it runs; the thread pool's hand-over
// orders the two. Stop may come from the main thread at any time: the run
// looks at the state between its steps.
class KOSAsyncHttpPooledClient : public KOSIAsyncBGTask {
 public:
  KOSAsyncHttpPooledClient();

  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier& iNotifier) override;
  void Stop() override { _state.store(1); }

  void Prepare(KOSAsyncHttpRequest* iRequest);
  void Reset();
  bool IsIdle() const;

  KOSAsyncHttpRequest* GetRequest() const { return _spHTTPRequest.get(); }
  bool IsCancelled() const { return _state.load() == 1; }
  // Whether the send or the reading failed (a failed body read counts even
  // after a 200).
  bool HasFailed() const { return _failed; }
  std::uint32_t GetHttpCode() const { return _httpCode; }
  const KOSAsyncHttpHeaders& GetHeaders() const { return _HTTPHeaders; }
  KOSSysMultiBuffer* GetAnswer() const { return _pHTTPResponse.get(); }
  KOSA5::Parser* GetParser() const { return _spTCLParser.get(); }

 protected:
  ~KOSAsyncHttpPooledClient() override = default;

 private:
  HRESULT _Send();
  HRESULT _ReadAnswer(KOSAsyncBGTaskNotifier& iNotifier);

  KOSPlxSR<KOSAsyncHttpRequest> _spHTTPRequest;
  std::uint32_t _httpCode = 0;
  KOSAsyncHttpHeaders _HTTPHeaders;
  std::uint64_t _answerOffset = 0;
  KOSPlxSR<KOSSysMultiBuffer> _pHTTPResponse;
  KOSPlxSR<KOSA5::Parser> _spTCLParser;
  std::atomic<std::int32_t> _state{0};  // 0 running, 1 cancelled
  bool _failed = false;
  HLMSysHTTPCommunication _client{HLMSysHTTPCommunication::Sync};
};

// The platform of HTTP requests when "VORNA_ASYNC_HTTP_CLIENTS_POOL" is set
// (bit 8, "Http Clients Pool Platform"): a thread pool whose every worker
// sends with a pooled client of its own, taken last in, first out. Every
// operation runs on the main thread, which alone touches the idle clients
// and the running map; the answer is read on the worker and reported through
// the thread pool's main-thread hand-over.
class KOSAsyncHttpClientsPoolPlatform : public KOSAsyncThreadPoolPlatform {
 public:
  // As many workers and clients as the behaviour's asynchronous client count.
  KOSAsyncHttpClientsPoolPlatform();
  // iClients workers and clients; fewer than one gives the default 4 and an
  // error record, so that no request waits for ever.
  explicit KOSAsyncHttpClientsPoolPlatform(int iClients);
  ~KOSAsyncHttpClientsPoolPlatform() override;

  // The request's own IsHandled for an HTTP request, else S_FALSE.
  HRESULT IsHandled(KOSAsyncRequest* iRequest) override;
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  // E_FAIL for a request that this platform does not run.
  HRESULT StopRequest(KOSAsyncRequest* iRequest) override;
  const char* GetPlatformName() override { return "Http Clients Pool Platform"; }

  // Main thread, from the completion of one run.
  void OnClientCompleted(KOSAsyncHttpPooledClient& iClient, KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  void OnClientProgressed(KOSAsyncHttpPooledClient& iClient, KOSIAsyncTaskCompletionCallBackBase* iCallBack);

  // The client count that a setting gives.
  static int ClientCount(int iSetting);

 private:
  std::vector<KOSPlxSR<KOSAsyncHttpPooledClient>> _idleClients;
  std::map<KOSAsyncHttpRequest*, KOSPlxSR<KOSAsyncBackgroundRequest>> _running;
};
