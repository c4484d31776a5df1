/*
 * Runs HTTP requests on worker threads with a fixed set of reusable synchronous clients.
 * ExecuteRequest takes an idle client, ties it to the request and gives it to the thread pool as
 * background work; the worker sends the request and reads the answer in Run. The end comes back
 * through PoolCompletion to OnClientCompleted, which fills the result, returns the client to the
 * idle list and only then tells the caller. A client therefore goes through Prepare, Run and Reset
 * in that order before it serves again. A stop is a flag that the worker tests between steps.
 */
#include "KOSAsyncHttpClientsPoolPlatform.h"

#include <mutex>
#include <string>

#include "KOSAsyncHLMSysHTTPCommunicationHelpers.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSFatalCheck.h"
#include "KOSHttpPlatformBehavior.h"
#include "KOSPlxLogError.h"
#include "KOSSysLog.h"

namespace Helpers = KOSAsyncHLMSysHTTPCommunicationHelpers;

namespace {

// Guards the reading of a request's post argument on the workers.
std::mutex gPostArgLock;

// The completion object of one run: reports the run of iClient to the
// platform on the main thread.
class PoolCompletion : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  // The client and the callback are kept alive by counted references; the platform is a plain
  // reference and must outlive the run.
  PoolCompletion(KOSAsyncHttpClientsPoolPlatform& iPlatform, KOSAsyncHttpPooledClient* iClient,
                 KOSIAsyncTaskCompletionCallBackBase* iCallBack)
      : _platform(iPlatform), _client(iClient), _callBack(iCallBack)
  {
  }
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override
  {
    _platform.OnClientCompleted(*_client, _callBack.get());
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override
  {
    _platform.OnClientProgressed(*_client, _callBack.get());
    return S_OK;
  }

 private:
  KOSAsyncHttpClientsPoolPlatform& _platform;
  KOSPlxSR<KOSAsyncHttpPooledClient> _client;
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> _callBack;
};

// The URL the pool sends to: the actual URL when it is absolute; a relative
// one without a cookie URL to join gives nothing.
KOSUnicodeString PoolUrl(KOSAsyncHttpRequest& iRequest)
{
  const KOSUnicodeString url = iRequest.GetActualUrl();
  // The empty URL makes _Send return E_FAIL before it touches the client.
  return KOSAsyncHttpRequest::IsAbsoluteUrl(url) ? url : KOSUnicodeString();
}

}  // namespace

KOSAsyncHttpPooledClient::KOSAsyncHttpPooledClient() = default;

// Clears what Reset leaves behind: a stop, a failure or a status code from the previous run would
// otherwise be taken for this one's. The headers need no clearing here, as Reset emptied them.
void KOSAsyncHttpPooledClient::Prepare(KOSAsyncHttpRequest* iRequest)
{
  _state.store(0);
  _failed = false;
  _httpCode = 0;
  _spHTTPRequest = iRequest;
  _answerOffset = 0;
  _pHTTPResponse = KOSPlxSR<KOSSysMultiBuffer>(new KOSSysMultiBuffer(100));
  _spTCLParser = iRequest->GetInputParser();
}

// Lets go of the request, the parser and the buffer, so that an idle client keeps none of them
// alive. Results must be taken out before this call.
void KOSAsyncHttpPooledClient::Reset()
{
  _spHTTPRequest.Reset();
  _HTTPHeaders.RemoveAll();
  _pHTTPResponse.Reset();
  _spTCLParser.Reset();
}

// Tests exactly the four members that Reset clears; ExecuteRequest uses it to catch a client put
// back without Reset.
bool KOSAsyncHttpPooledClient::IsIdle() const
{
  return !_spHTTPRequest && _HTTPHeaders.IsEmpty() && !_pHTTPResponse && !_spTCLParser;
}

// A run that was both stopped and failed returns the error value, but OnClientCompleted asks
// IsCancelled first and still reports it as cancelled by the user.
KOSAsyncBGTask_EndValue KOSAsyncHttpPooledClient::Run(KOSAsyncBGTaskNotifier& iNotifier)
{
  HRESULT hr = _Send();
  if (SUCCEEDED(hr) && !IsCancelled()) hr = _ReadAnswer(iNotifier);
  // A stopped or broken exchange must not stay open on the reused client.
  if (FAILED(hr) || IsCancelled()) _client.Cancel();
  if (FAILED(hr)) {
    _failed = true;
    return KOSAsyncBGTask_FunctionalError;
  }
  return IsCancelled() ? KOSAsyncBGTask_Cancelled : KOSAsyncBGTask_Success;
}

// A stop between two steps ends the chain with the last hr, which may well be a success. The
// caller has to ask IsCancelled to tell this from a request that was sent.
HRESULT KOSAsyncHttpPooledClient::_Send()
{
  KOSAsyncHttpRequest& request = *_spHTTPRequest;
  const KOSUnicodeString url = PoolUrl(request);
  if (url.IsEmpty()) return E_FAIL;
  HRESULT hr = _client.SetUrl(url);
  std::string body;
  if (!IsCancelled() && SUCCEEDED(hr)) {
    switch (request.GetRequestType()) {
      case KOSAsyncHttpRequest::POST: {
        // The body is copied out before BeginRequest, so the lock covers only the reading of the
        // post argument and is not held during network traffic.
        std::lock_guard lock(gPostArgLock);
        body = Helpers::FormBody(request).ConvertToUTF8();
        break;
      }
      // The body stays empty, so the form Write below is skipped.
      case KOSAsyncHttpRequest::GET:
        break;
      default:
        return E_FAIL;  // only POST and GET are served here
    }
    hr = _client.SetMethod(Helpers::MethodName(request.GetRequestType()));
  }
  if (IsCancelled() || FAILED(hr)) return hr;
  hr = _client.BeginRequest();
  if (!IsCancelled() && SUCCEEDED(hr)) hr = Helpers::AddRequestHeaders(_client, request, Helpers::Pool, nullptr);
  if (!IsCancelled() && SUCCEEDED(hr) && !body.empty())
    hr = _client.Write(body.data(), static_cast<std::uint32_t>(body.size()));
  body.clear();
  if (!IsCancelled() && SUCCEEDED(hr) && !request.GetMultiPartInfo().empty())
    hr = Helpers::WriteMultipart(_client, request);
  if (!IsCancelled() && SUCCEEDED(hr)) hr = _client.EndRequest();
  return hr;
}

// Returns S_OK for a stopped reading as well; Run then sees the stop through IsCancelled.
HRESULT KOSAsyncHttpPooledClient::_ReadAnswer(KOSAsyncBGTaskNotifier& iNotifier)
{
  if (IsCancelled()) return S_OK;
  HRESULT hr = Helpers::ReadResponseHeaders(_client, _HTTPHeaders);
  if (IsCancelled() || FAILED(hr)) return hr;
  _httpCode = Helpers::ReadStatusText(_client);
  // Zero means that the status could not be read. Another code, 404 for instance, goes on to the
  // body, so the text of an error answer is collected too.
  if (_httpCode == 0) return E_FAIL;
  const bool notify = _spHTTPRequest->IsNotifyingProgress();
  // A failed scan or write does not stop the reading, but the answer is then
  // not the server's: the request fails.
  HRESULT failure = S_OK;
  hr = S_OK;
  // Read gives S_OK while more may follow and S_FALSE with the last piece, which is still handled
  // before the loop ends.
  while (hr == S_OK) {
    std::string chunk;
    hr = _client.Read(chunk);
    if (IsCancelled()) return S_OK;
    if (FAILED(hr)) break;
    const bool last = hr == S_FALSE;
    if (chunk.empty() && !last) {
      KOSSysLogAbend("KOSHttpMyAsyncObject::GetHttpChunk : zero sized non null buffer... skip");
      continue;
    }
    bool ok = true;
    if (_spTCLParser) {
      // An empty last chunk is scanned too, because the flag is what tells the parser that the
      // input is over. The buffer branch has no such need and skips it.
      ok = SUCCEEDED(_spTCLParser->ScanChunk(chunk.data(), static_cast<std::int64_t>(chunk.size()), last));
      if (ok && notify && _spTCLParser->DataAreAvailable()) iNotifier.NotifyProgress();
    } else if (!chunk.empty()) {
      std::uint64_t written = 0;
      ok = SUCCEEDED(_pHTTPResponse->WriteAt(_answerOffset, chunk.data(), chunk.size(), written)) &&
           written == chunk.size();
      // The offset moves on even after a failed write, so later chunks keep their place: chunks of
      // 100 and 50 bytes go to 0 and 100, whether or not the first was stored.
      _answerOffset += chunk.size();
      if (ok && notify) iNotifier.NotifyProgress();
    }
    if (!ok) {
      failure = E_FAIL;
      if (notify) iNotifier.NotifyProgress();
    }
  }
  // A failed read comes first, with its own code; a failed scan or write gives plain E_FAIL.
  if (FAILED(hr)) return hr;
  return failure;
}

// A setting of 6 gives 6; 0 or -2 gives 4 and a log record.
int KOSAsyncHttpClientsPoolPlatform::ClientCount(int iSetting)
{
  if (iSetting >= 1) return iSetting;
  KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_ASYNC_HTTP", [&] {
    return "QVX_HTTP_MAX gives " + std::to_string(iSetting) + " HTTP clients; 4 are used";
  });
  return 4;
}

KOSAsyncHttpClientsPoolPlatform::KOSAsyncHttpClientsPoolPlatform()
    : KOSAsyncHttpClientsPoolPlatform(KOSHttpPlatformBehavior::httpBehavior().GetMaxAsyncClients())
{
}

KOSAsyncHttpClientsPoolPlatform::KOSAsyncHttpClientsPoolPlatform(int iClients)
{
  const int count = ClientCount(iClients);
  // There are as many clients as workers, and they are all in the idle list before the first
  // worker starts.
  for (int i = 0; i < count; ++i) {
    KOSPlxSR<KOSAsyncHttpPooledClient> client(new KOSAsyncHttpPooledClient);
    _idleClients.push_back(client);
  }
  StartWorkers(count);
}

KOSAsyncHttpClientsPoolPlatform::~KOSAsyncHttpClientsPoolPlatform()
{
  _idleClients.clear();
  _running.clear();
}

HRESULT KOSAsyncHttpClientsPoolPlatform::IsHandled(KOSAsyncRequest* iRequest)
{
  if (!iRequest || iRequest->GetType() != KOSAsyncRequest_HTTP) return S_FALSE;
  // The cast relies on the type test just above.
  return static_cast<KOSAsyncHttpRequest*>(iRequest)->IsHandled();
}

// Needs an idle client: a request beyond the number of clients fails the check below and is not
// queued here.
HRESULT KOSAsyncHttpClientsPoolPlatform::ExecuteRequest(KOSAsyncRequest* iRequest,
                                                        KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  KOS_FATAL_CHECK(iRequest && iRequest->GetType() == KOSAsyncRequest_HTTP && iCallBack);
  KOS_FATAL_CHECK(!_idleClients.empty());
  auto* request = static_cast<KOSAsyncHttpRequest*>(iRequest);
  KOSPlxSR<KOSAsyncHttpPooledClient> client = _idleClients.back();
  _idleClients.pop_back();
  if (!client->IsIdle())
    KOSFatalCheckFailed(
        "NULL == _spHTTPRequest && _HTTPHeaders.IsEmpty() && NULL == _pHTTPResponse && NULL == _spTCLParser", __FILE__,
        __LINE__);

  KOSAsyncBackgroundRequest::Params params;
  client->AddRef();  // the parameters own one
  params.Task = client.get();
  KOSPlxSR<KOSAsyncBackgroundRequest> background(new KOSAsyncBackgroundRequest(params));
  background->SetRequestStatus(KOSAsyncRequest::RUNNING);
  _running[request] = background;
  // Must come before the hand-over to the thread pool, since a worker may enter Run as soon as it
  // has the background request.
  client->Prepare(request);

  KOSPlxSR<PoolCompletion> completion(new PoolCompletion(*this, client.get(), iCallBack));
  completion->Release();
  return KOSAsyncThreadPoolPlatform::ExecuteRequest(background.get(), completion.get());
}

// The entry stays in the map: OnClientCompleted removes it, and a stop asked for after that gives
// E_FAIL.
HRESULT KOSAsyncHttpClientsPoolPlatform::StopRequest(KOSAsyncRequest* iRequest)
{
  auto it = _running.find(static_cast<KOSAsyncHttpRequest*>(iRequest));
  if (iRequest == nullptr || it == _running.end()) return E_FAIL;
  return KOSAsyncThreadPoolPlatform::StopRequest(it->second.get());
}

namespace {

// A context with an HTTP result extension, to be filled and then completed
// from the request.
KOSAsyncHttpRequest::Result& NewResult(KOSAsyncTaskContextBase_NG& ioContext)
{
  // The reference returned points into this extension, so it is of use only as long as the
  // extension lives.
  auto* extension = new KOSAsyncHttpRequest::ResultExtension;
  ioContext._CtxExtension = extension;
  return extension->_Result;
}

}  // namespace

void KOSAsyncHttpClientsPoolPlatform::OnClientCompleted(KOSAsyncHttpPooledClient& iClient,
                                                        KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  // A counted reference, because Reset drops the client's own while the request is still needed
  // for GetResult at the end.
  KOSPlxSR<KOSAsyncHttpRequest> request(iClient.GetRequest());
  if (!request) return;
  KOSAsyncRequest::Status status = KOSAsyncRequest::SYSTEM_ERROR;
  // Success means 200 alone: a 204 or a 404 read to its end still gives SYSTEM_ERROR, and the
  // result carries the code for the caller.
  if (iClient.IsCancelled()) status = KOSAsyncRequest::CANCELED_BY_USER;
  else if (!iClient.HasFailed() && iClient.GetHttpCode() == 200) status = KOSAsyncRequest::ENDED_OK;
  request->SetRequestStatus(status);

  KOSAsyncTaskContextBase_NG context;
  KOSAsyncHttpRequest::Result& result = NewResult(context);
  result.SetHTTPErrorCode(iClient.GetHttpCode());
  result.SetHTTPFullHeaders(iClient.GetHeaders());
  // With a parser the answer went into it chunk by chunk and the buffer was never written, so the
  // result gets one or the other.
  if (iClient.GetParser()) {
    result.SetKOSA5Parser(iClient.GetParser());
  } else {
    KOSPlxSR<KOSSysMultiBuffer> answer(iClient.GetAnswer());
    if (!answer) {
      answer = new KOSSysMultiBuffer(1);
    }
    result.SetHTTPFullAnswer(request->GetUrl(), request->GetPostArg(), answer.get());
  }

  // The client goes back before the caller hears of the end, so that the
  // caller may start another request at once.
  KOSPlxSR<KOSAsyncHttpPooledClient> client(&iClient);
  // Erasing may drop the background request and its reference to the client; the local one keeps
  // the client alive. Reset follows the filling of the result, which needs the parser, headers and
  // answer, and precedes the caller's callback, which may call ExecuteRequest and find this
  // client.
  _running.erase(request.get());
  iClient.Reset();
  _idleClients.push_back(client);

  request->GetResult(context);
  if (iCallBack) iCallBack->OnTaskCompleted(context);
}

void KOSAsyncHttpClientsPoolPlatform::OnClientProgressed(KOSAsyncHttpPooledClient& iClient,
                                                         KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  KOSAsyncHttpRequest* request = iClient.GetRequest();
  // A client already taken back has no request, so progress that arrives late is dropped.
  if (!request || !iCallBack) return;
  KOSAsyncTaskContextBase_NG context;
  KOSAsyncHttpRequest::Result& result = NewResult(context);
  // Without a parser the result carries no partial answer; the caller learns only that the request
  // moved on.
  if (iClient.GetParser()) result.SetKOSA5Parser(iClient.GetParser());
  request->GetResult(context);
  iCallBack->OnTaskProgressed(context);
}
