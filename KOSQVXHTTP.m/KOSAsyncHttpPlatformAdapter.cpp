/*
 * Sends HTTP requests and hands their answers to completion callbacks, first on an asynchronous
 * client and, where that cannot start, on a blocking synchronous one. ExecuteRequest writes the
 * request and registers an entry under its identifier; the receive object then reports through the
 * HTTP command to OnProgress and onAsyncHttpCompleted, which look the entry up by identifier and
 * serial. The registry, the two unit counts and the two identifier maps are shared by these
 * methods without a lock, so they must stay on one thread. A unit taken in _AddRequest comes back
 * in _RemoveRequest, and callers must check for free units before ExecuteRequest.
 */
#include "KOSAsyncHttpPlatformAdapter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HLMSysIsTimeout.h"
#include "KOSAsyncHLMSysHTTPCommunicationHelpers.h"
#include "KOSAsyncHttpClientsPoolPlatform.h"
#include "KOSAsyncHttpRecords.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSHttpMyAsyncObject.h"
#include "KOSHttpPlatformBehavior.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSVVSUtils.h"

namespace Helpers = KOSAsyncHLMSysHTTPCommunicationHelpers;

// Static, so one observer serves all adapters of the process. Being atomic, it can be set or
// cleared while lines are written; _Monitor loads it once per line and calls the loaded value.
std::atomic<KOSAsyncHttpPlatformAdapter::MonitorLineHook> KOSAsyncHttpPlatformAdapter::MonitorLineObserver{nullptr};
std::atomic<KOSAsyncHttpPlatformAdapter::SendFaultHook> KOSAsyncHttpPlatformAdapter::AsyncSendFault{nullptr};

namespace {

unsigned long long U(std::uint64_t iValue) { return static_cast<unsigned long long>(iValue); }
// Gives the signed decimal form used in traces and log texts: E_FAIL (0x80004005) is written as
// -2147467259.
long L(HRESULT iValue) { return static_cast<long>(iValue); }
const char* TrueFalse(bool iValue) { return iValue ? "TRUE" : "FALSE"; }

bool StatisticsSwitch()
{
  // The environment is read once, at the first call, and the result kept for the life of the
  // process; a later change has no effect. Just the presence of the variable counts, so a value of
  // 0 switches statistics on as well.
  static const bool on = KOSGetEnv("ENABLE_SYSHTTP_STATISTICS") != nullptr;
  return on;
}

// Attaches a fresh result to ioContext and returns a reference into it. It has to run before the
// context is handed to the request or a callback, and the reference is good only while the
// extension lives.
KOSAsyncHttpRequest::Result& NewResult(KOSAsyncTaskContextBase_NG& ioContext)
{
  auto* extension = new KOSAsyncHttpRequest::ResultExtension;
  ioContext._CtxExtension = extension;
  return extension->_Result;
}

// The answer of a request without a parser: the buffer, or an empty one.
void GiveAnswer(KOSAsyncHttpRequest::Result& ioResult, KOSAsyncHttpRequest& iRequest, KOSSysMultiBuffer* iBuffer)
{
  // With a parser the answer is the parser itself and iBuffer is ignored, because the bytes were
  // consumed by the parser as they arrived.
  if (KOSA5::Parser* parser = iRequest.GetInputParser()) {
    ioResult.SetKOSA5Parser(parser);
    return;
  }
  KOSPlxSR<KOSSysMultiBuffer> buffer(iBuffer);
  // A null buffer is replaced, so the consumer gets a buffer object even when nothing was
  // received.
  if (!buffer) buffer = new KOSSysMultiBuffer(1);
  ioResult.SetHTTPFullAnswer(iRequest.GetUrl(), iRequest.GetPostArg(), buffer.get());
}

// Feeds one record to a receive object as a client would.
void Feed(KOSHttpMyAsyncObject& ioReceiver, const std::string& iBytes)
{
  // Empty iBytes leaves the record without buffer or length, which is how the end of the answer is
  // told to the receiver. Other bytes are copied, so the record does not point into the caller's
  // string. When the copy cannot be allocated the receiver gets an error record instead of data.
  HLMSysAsyncReceiveInfo info;
  if (!iBytes.empty()) {
    info.buffer = static_cast<char*>(std::malloc(iBytes.size()));
    if (info.buffer == nullptr) {
      info.error = HLMSysHTTPErrors::kInvalidResponse;
    } else {
      std::memcpy(info.buffer, iBytes.data(), iBytes.size());
      info.length = iBytes.size();
    }
  }
  ioReceiver.ReceiveCallBack(&info);
  info.FreeBuffer();
}

}  // namespace

// The free counts start from the two maxima, so the maxima must stay declared before them in the
// class: members are initialised in declaration order. The synchronous maximum is raised to at
// least 1, since HasAvailableExecutionUnits asks for a free unit of both kinds; a configured 0
// would otherwise make ExecuteRequest stop at its fatal check on the first request.
KOSAsyncHttpPlatformAdapter::KOSAsyncHttpPlatformAdapter()
    : _availableAsyncExecutionUnitsNbMax(
          KOSAsyncHttpClientsPoolPlatform::ClientCount(KOSHttpPlatformBehavior::httpBehavior().GetMaxAsyncClients())),
      _availableSyncExecutionUnitsNbMax(std::max<std::int32_t>(1, KOSHttpPlatformBehavior::httpBehavior().GetSyncClients())),
      _NumAsyncClientAvailable(_availableAsyncExecutionUnitsNbMax),
      _NumSyncClientAvailable(_availableSyncExecutionUnitsNbMax),
      _command(new KOSQvxHttpCommandAsync(this))
{
  KOSUnicodeString dir;
  // On failure the directory name stays empty and construction goes on; recording is no condition
  // for sending requests.
  if (SUCCEEDED(KOSVVSUtils::GetNewDirectoryPath(dir))) _recordDir = dir.ConvertToUTF8();
}

KOSAsyncHttpPlatformAdapter::~KOSAsyncHttpPlatformAdapter()
{
  if (_NumAsyncClientAvailable != _availableAsyncExecutionUnitsNbMax)
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("Some http queries have not been waited"));
  // Clients still running stop (and join) with their entries; their queued
  // messages then find a detached command.
  _registry.clear();
  // Detach comes before Release because the receive objects were given the same command: giving up
  // this count need not destroy it, and a surviving command must no longer reach this object.
  _command->Detach();
  _command->Release();
}

HRESULT KOSAsyncHttpPlatformAdapter::IsHandled(KOSAsyncRequest* iRequest)
{
  if (!iRequest || iRequest->GetType() != KOSAsyncRequest_HTTP) return S_FALSE;
  return static_cast<KOSAsyncHttpRequest*>(iRequest)->IsHandled();
}

void KOSAsyncHttpPlatformAdapter::_Monitor(const std::string& iLine, bool iError)
{
  KOSQvxAsyncProcessMonitor::SetCallerInfo(__FILE__, __LINE__);
  if (iError)
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(AsyncTraceLevel_Dev | AsyncTraceLevel_System,
                                                      KOSQvxAsyncMonitorString(iLine.c_str()), -1,
                                                      AsyncTraceNoTransaction, false);
  else
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(AsyncTraceLevel_Dev | AsyncTraceLevel_System,
                                                        KOSQvxAsyncMonitorString(iLine.c_str()), -1,
                                                        AsyncTraceNoTransaction, false);
  if (MonitorLineHook hook = MonitorLineObserver.load(std::memory_order_acquire)) hook(iLine, iError);
}

HRESULT KOSAsyncHttpPlatformAdapter::_SetupCompression(HLMSysHTTPCommunication& iClient,
                                                       const KOSAsyncHttpRequest& iRequest)
{
  const KOSHttpPlatformBehavior& behavior = KOSHttpPlatformBehavior::httpBehavior();
  // The two directions exclude each other. A request with compression status set gets upload
  // compression or nothing: when uploads may not be compressed, S_OK is returned and the download
  // option is not tried. The download option is set just for requests without that status.
  if (iRequest.GetCompressionStatus()) {
    if (!behavior.IsDoNotCompressUpload()) return iClient.SetSIDLMode(true);
  } else if (!behavior.IsDoNotCompressDownload()) {
    const std::uint32_t one = 1;
    return iClient.SetOptions(HLMSysHTTPCommunication::kOptionAcceptCompressed, &one, sizeof one);
  }
  return S_OK;
}

// S_OK means the callback has been or will be served by this adapter, even if the synchronous
// exchange failed. E_INVALIDARG and E_FAIL mean that this method neither registered the request
// nor called the callback; the reason is then in the request status. In the synchronous case the
// call blocks until the whole answer is read.
HRESULT KOSAsyncHttpPlatformAdapter::ExecuteRequest(KOSAsyncRequest* iRequest,
                                                    KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  KOS_FATAL_CHECK(iRequest && iRequest->GetType() == KOSAsyncRequest_HTTP && iCallBack);
  KOSPlxSR<KOSAsyncHttpRequest> request(static_cast<KOSAsyncHttpRequest*>(iRequest));
  const std::uint64_t id = request->GetId();
  _entryTrace.StartNewTrace(KOSAsync::TraceInfo) << "KOSAsyncHttpPlatformAdapter::ExecuteRequest" << " - "
                                                 << "request id: " << U(id) << KOSAsync::EoT();
  if (!request->CheckValidity()) {
    request->SetRequestStatus(KOSAsyncRequest::FUNCTIONAL_ERROR);
    return E_INVALIDARG;
  }
  // Both kinds of unit must be free, although one is used, because whether the request ends up
  // asynchronous or synchronous is known only after the send was tried.
  KOS_FATAL_CHECK(HasAvailableExecutionUnits());
  const KOSUnicodeString url = request->GetActualUrl();
  HRESULT hr = E_FAIL;
  KOSPlxSR<KOSSysMultiBuffer> buffer(new KOSSysMultiBuffer(100));
  KOSAsyncHttpRequestRecord record(_recordDir, *request, "A_PendingRequest", "A_PendingRequest_RequestLineAndHeaders",
                                   false);
  KOSAsyncHttpAnswerRecord answerRecord(_recordDir, *request, "B_PendingAnswer", false);
  const bool asyncOn = !KOSHttpPlatformBehavior::httpBehavior().IsNoHttpAsync();

  if (asyncOn) {
    auto client = std::make_shared<HLMSysHTTPCommunication>(HLMSysHTTPCommunication::Async);
    _trace.StartNewTrace(KOSAsync::TraceInfo)
        << "ExecuteRequest - nb of async client available: " << _NumAsyncClientAvailable
        << " - Async_Start for RID: " << U(id) << " - " << request->GetRequestName() << KOSAsync::EoT();
    // The receive object and the registry entry get the same serial. That pairing lets _Find
    // reject a message left over from an earlier attempt under the same identifier.
    const std::uint64_t serial = KOSHttpMyAsyncObject::NewSerial();
    auto* receiver = new KOSHttpMyAsyncObject(_command, id, request->RequestPartialCB(), request->GetInputParser(),
                                              buffer.get(), answerRecord.GetPath(), client.get(), serial);
    // Tells a failure of the last step from one in an earlier step. Only the last step leads to
    // _Reconnect; an earlier failure keeps its own code and goes on to the synchronous path,
    // unless that code is E_ABORT.
    bool endReached = false;
    Helpers::Hooks hooks;
    // The hooks capture locals of this call by reference, so they must not be kept beyond
    // WriteRequest.
    hooks.afterBegin = [&](HLMSysHTTPCommunication& c) { return _SetupCompression(c, *request); };
    hooks.beforeBody = [&](HLMSysHTTPCommunication& c) {
      if (StatisticsSwitch())
        if (HLMSysHTTPPerfInfoCB* listener = request->GetSysHttpListener())
          c.SetOptions(HLMSysHTTPCommunication::kOptionPerfListener, &listener, sizeof listener);
      return c.SetAsyncObject(receiver);
    };
    hooks.beforeEnd = [&](HLMSysHTTPCommunication&) {
      // Set before the fault hook is asked, so that an injected code takes the same way as a real
      // failure of the last step, including the reconnect.
      endReached = true;
      SendFaultHook fault = AsyncSendFault.load(std::memory_order_acquire);
      return fault ? fault(*request) : S_OK;
    };
    std::uint64_t bodySize = 0;
    hr = Helpers::WriteRequest(*client, *request, url, Helpers::Adapter, hooks, &record, &bodySize);
    // When the sending failed before SetAsyncObject was reached, nobody else holds the object and
    // this call ends it. The pointer must not be used below this line.
    receiver->Release();  // the client holds it from SetAsyncObject on
    if (FAILED(hr) && endReached) {
      _trace.StartNewTrace(KOSAsync::TraceWarning)
          << "EndRequest Async KO with Rc=" << L(hr) << " - RID: " << U(id) << KOSAsync::EoT();
      // Folds the outcome into two codes tested further down. E_ABORT means the session could not
      // be restored and the request is given up. E_ACCESSDENIED means a synchronous attempt is
      // worth making. As only FAILED is tested, the S_FALSE that _Reconnect gives when no login is
      // needed also leads to the synchronous attempt, while a request without ConnectIfNecessary
      // gets E_FAIL and so E_ABORT.
      hr = FAILED(_Reconnect(client.get(), *request)) ? E_ABORT : E_ACCESSDENIED;
    }
    KOSQvxAsyncRequestNotifier::get().Publish(KOSQvxAsyncRequestNotifier::Event_Update, [&] {
      return KOSQvxAsyncRequestNotifier::BuildUpdateContext(KOSQvxAsyncRequestNotifier::requestType_JNR,
                                                           static_cast<int>(bodySize), 0);
    });
    record.AddParserDescription(request->GetInputParser());
    record.Close(hr);
    // Exactly S_OK registers the request; another success code would fall through to the
    // synchronous path. Registering after the send is early enough even if the client answers at
    // once, because the command delivers its messages on the main thread, which is still busy
    // here.
    if (hr == S_OK)
      _AddRequest(id, request.get(), iCallBack, client, buffer.get(), KOSQvxHttpTaskInfo::Async, serial);
    else
      _trace.StartNewTrace(KOSAsync::TraceError)
          << "***ERROR*** ExecuteRequest Async_KO with rc=" << L(hr) << " - RID: " << U(id) << KOSAsync::EoT();
    // A client that did not start is dropped here, its receive object with it.
  }

  if (asyncOn && (hr == S_OK || hr == E_ABORT)) {
    if (hr == E_ABORT) request->SetRequestStatus(KOSAsyncRequest::SERVER_DISCONNECTED);
    if (FAILED(hr)) {
      _trace.StartNewTrace(KOSAsync::TraceError) << "***ERROR*** ExecuteRequest Sync/Async KO" << KOSAsync::EoT();
      return E_FAIL;
    }
    return S_OK;
  }

  // The synchronous path.
  const HRESULT asyncCode = asyncOn ? hr : E_FAIL;
  auto syncClient = std::make_shared<HLMSysHTTPCommunication>(HLMSysHTTPCommunication::Sync);
  _Monitor("Cannot Send Async Request to server. rc is : " + std::to_string(L(asyncCode)), true);
  // The second attempt needs its own key, so that messages of the first cannot be taken for its
  // own. A request with identifier 4096 is registered as 4097, and the two maps lead from one
  // number to the other.
  const std::uint64_t syncId = id + 1;
  const std::uint64_t syncSerial = KOSHttpMyAsyncObject::NewSerial();
  KOSPlxSR<KOSHttpMyAsyncObject> receiver;
  {
    // No client is given, because this method reads the answer itself and passes the bytes on
    // through Feed. From there the answer takes the same way through the command as an
    // asynchronous one.
    auto* made = new KOSHttpMyAsyncObject(_command, syncId, true, request->GetInputParser(), buffer.get(),
                                          answerRecord.GetPath(), nullptr, syncSerial);
    receiver = made;  // both counts...
    made->Release();  // ...and one is the SR's
  }
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "ExecuteRequest - Async Task with RID: " << U(id)
                                            << " has failed, try to launch Sync Task with RID: " << U(syncId)
                                            << KOSAsync::EoT();
  // The links are made before the exchange. With them StopRequest, called with the original
  // identifier, finds the synchronous entry, and a late message under the original identifier is
  // answered with S_OK instead of E_FAIL.
  _FromAsyncToSyncTaskId[id] = syncId;
  _FromSyncToAsyncTaskId[syncId] = id;
  _AddRequest(syncId, request.get(), iCallBack, syncClient, buffer.get(), KOSQvxHttpTaskInfo::Sync, syncSerial);

  std::string answer;
  std::uint32_t status = 456;
  const HRESULT syncCode = _ExecuteSynchronously(*request, *syncClient, answer, status);
  // With asynchronous HTTP switched off the synchronous client is the normal way and nothing has
  // failed before it, so no fallback is logged.
  if (asyncOn) {
    const bool failed = FAILED(syncCode);
    KOSPlx::LogError(1, __FILE__, __LINE__, failed ? "QVX_SYNC_HTTP1" : "QVX_SYNC_HTTP0", [&] {
      return "Sync tentative on http request after failure, async rc = " + std::to_string(L(asyncCode)) +
             (failed ? " ; sync rc =" : " ; sync rc = ") + std::to_string(L(syncCode));
    });
  }
  // The status the client read decides, as for an asynchronous answer; an
  // empty answer is fed as nothing, so it ends as an empty asynchronous one.
  receiver->SetHttpCode(SUCCEEDED(syncCode) ? status : static_cast<std::uint32_t>(std::labs(L(syncCode))));
  // A failed exchange has stored the absolute value of its code as the HTTP code: E_FAIL becomes
  // 2147467259, which cannot be mistaken for 200. Bytes read before the failure are still passed
  // on.
  if (!answer.empty()) Feed(*receiver, answer);
  Feed(*receiver, std::string());

  // A failure without a single byte is completed here and not through the command. The entry is
  // removed right after, so the end record fed above finds no entry when its message arrives and
  // cannot complete the request a second time. A failure with some bytes is left to
  // onAsyncHttpCompleted.
  if (FAILED(syncCode) && answer.empty()) {
    _CompleteAtOnce(*request, *iCallBack, buffer.get(), KOSAsyncRequest::SYSTEM_ERROR);
    _RemoveRequest(syncId);
  }
  return S_OK;
}

// Calls the callback directly, so it runs before ExecuteRequest has returned and while the entry
// and its unit are still taken. The status is set before GetResult so that the request builds its
// result from the final state.
void KOSAsyncHttpPlatformAdapter::_CompleteAtOnce(KOSAsyncHttpRequest& iRequest,
                                                  KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                  KOSSysMultiBuffer* iBuffer, KOSAsyncRequest::Status iStatus)
{
  KOSAsyncTaskContextBase_NG context;
  KOSAsyncHttpRequest::Result& result = NewResult(context);
  iRequest.SetRequestStatus(iStatus);
  result.SetHTTPFullHeaders(KOSAsyncHttpHeaders());
  GiveAnswer(result, iRequest, iBuffer);
  iRequest.GetResult(context);
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> hold(&iCallBack);
  iCallBack.OnTaskCompleted(context);
}

// The code tells whether the exchange was carried out, not whether the server agreed: a 404 read
// to its end returns S_OK with oStatus 404, so callers must look at both. An empty address returns
// before anything is sent, with an empty answer and 456.
HRESULT KOSAsyncHttpPlatformAdapter::_ExecuteSynchronously(KOSAsyncHttpRequest& iRequest,
                                                           HLMSysHTTPCommunication& iClient, std::string& oAnswer,
                                                           std::uint32_t& oStatus)
{
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "_ExecuteSynchronously - " << " RID: " << U(iRequest.GetId())
                                            << " - nb of sync client available: " << _NumSyncClientAvailable
                                            << KOSAsync::EoT();
  oAnswer.clear();
  oStatus = 456;
  const KOSUnicodeString url = iRequest.GetActualUrl();
  if (url.IsEmpty()) return E_INVALIDARG;
  // An earlier attempt may have left the parser in the middle of a document; the new answer starts
  // from its first byte.
  if (KOSA5::Parser* parser = iRequest.GetInputParser()) parser->ResetContext();

  const auto start = KOSAsyncHttpRecords::Clock::now();
  HRESULT hr = S_OK;
  {
    KOSAsyncHttpRequestRecord record(_recordDir, iRequest, "C_PendingRequest", "C_PendingRequest_RequestLineAndHeaders",
                                     true);
    Helpers::Hooks hooks;
    hooks.afterBegin = [&](HLMSysHTTPCommunication& c) { return _SetupCompression(c, iRequest); };
    hr = Helpers::WriteRequest(iClient, iRequest, url, Helpers::Adapter, hooks, &record);
    record.Close(hr);
  }
  if (FAILED(hr))
    _trace.StartNewTrace(KOSAsync::TraceError) << "***ERROR*** _ExecuteSynchronously send KO" << KOSAsync::EoT();

  KOSAsyncHttpAnswerRecord answerRecord(_recordDir, iRequest, "D_PendingAnswer", true);
  // S_OK from Read means more is to come and S_FALSE marks the last chunk, which still carries
  // data and is appended before the loop ends. Chunks of 4096, 4096 and 100 bytes, read with S_OK,
  // S_OK and S_FALSE, give 8292 bytes. Another code leaves the loop without appending, and the
  // bytes already collected stay in oAnswer. When the sending did not return S_OK nothing is read.
  while (hr == S_OK) {
    std::string chunk;
    hr = iClient.Read(chunk);
    if (hr != S_OK && hr != S_FALSE) {
      _trace.StartNewTrace(KOSAsync::TraceError)
          << "***ERROR*** _ExecuteSynchronously ipSyncHttpClient->Read(&pData, DataSize) KO" << KOSAsync::EoT();
      break;
    }
    answerRecord.AppendChunk(chunk.data(), chunk.size());
    oAnswer += chunk;
  }
  // The end marker is turned into plain success, because callers and the records should not see it
  // as a separate outcome.
  if (hr == S_FALSE) hr = S_OK;

  const std::string line = "Using synchronous http client with rc : " + std::to_string(L(hr));
  _Monitor(line, false);
  // A failure is written a second time, as an error line, so an observer receives two lines for it
  // and one for a success.
  if (FAILED(hr)) _Monitor(line, true);
  _trace.StartNewTrace(KOSAsync::TraceWarning) << "Execute SyncMode rc=" << L(hr) << KOSAsync::EoT();
  // Read after the transfer whether or not it succeeded, since a server may have sent a status
  // before the connection broke.
  oStatus = Helpers::ReadStatusNumber(iClient);
  if (oStatus == 456)
    _trace.StartNewTrace(KOSAsync::TraceError)
        << "***ERROR*** _ExecuteSynchronously method - ***Error*** "
           "KOSAsyncHLMSysHTTPCommunicationHelpers::GetResponseHeaders has failed - httpCodeAsInt is not updated."
        << KOSAsync::EoT();
  answerRecord.Finish(hr, oStatus, start, oAnswer.size());
  return hr;
}

void KOSAsyncHttpPlatformAdapter::_SetReconnectForbidden(bool iForbidden)
{
  for (auto& [id, entry] : _registry) {
    entry.info->SetReconnectForbidden(iForbidden);
    _trace.StartNewTrace(KOSAsync::TraceWarning)
        << (iForbidden ? "_Reconnect is forbidden for request: " : "_Reconnect is authorized for request: ") << U(id)
        << KOSAsync::EoT();
  }
}

// S_OK lets onAsyncHttpCompleted retry, S_FALSE says that no login was needed, and a failure says
// the session was not restored or ConnectIfNecessary is off. S_OK does not prove that Connect ran:
// when a login is needed but the error is not recognised as a timeout, the code of GetError is
// returned.
HRESULT KOSAsyncHttpPlatformAdapter::_Reconnect(HLMSysHTTPCommunication* iClient, KOSAsyncHttpRequest& iRequest)
{
  HRESULT code = E_FAIL, hr1 = S_OK, hr2 = S_OK;
  bool webLoginNeeded = false;
  KOSUnicodeString catalog, msgId;
  const bool connectIfNecessary = iRequest.ConnectIfNecessary();
  if (connectIfNecessary) {
    if (iClient == nullptr) return E_INVALIDARG;
    bool hasError = false;
    hr1 = iClient->GetError(catalog, msgId, hasError, webLoginNeeded);
    if (SUCCEEDED(hr1) && webLoginNeeded) {
      // One expired session makes many running requests fail, and one Connect should serve them
      // all. If requests A and B both fail, A marks every registered entry and connects; B then
      // finds the mark in onAsyncHttpCompleted, skips _Reconnect and goes straight to its retry.
      // The marks are set before Connect, so they already hold while it runs.
      _SetReconnectForbidden(true);
      code = hr1;
      if (HLMSysIsTimeout(catalog, msgId, iRequest.GetAuthenticationType()) != 1) {
        _trace.StartNewTrace(KOSAsync::TraceWarning)
            << "KOSAsyncHttpPlatformAdapter::_Reconnect() - HLMSysIsTimeout(oMsgCatalog, oMsgId, service) != TRUE - "
               "NO reconnect attempt."
            << KOSAsync::EoT();
      } else {
        _trace.StartNewTrace(KOSAsync::TraceWarning)
            << "KOSAsyncHttpPlatformAdapter::_Reconnect() - HLMSysIsTimeout(oMsgCatalog, oMsgId, service) == TRUE - "
               "reconnect attempt."
            << KOSAsync::EoT();
        hr2 = iRequest.Connect();
        code = hr2;
      }
    } else if (!webLoginNeeded && hr1 == S_OK) {
      _trace.StartNewTrace(KOSAsync::TraceWarning)
          << "KOSAsyncHttpPlatformAdapter::_Reconnect() - No attempt to reconnect (!oIsWebLoginNeeded && S_OK == HR)"
          << KOSAsync::EoT();
      // The two callers read this value differently: ExecuteRequest tests for failure and goes on
      // synchronously, whereas onAsyncHttpCompleted wants S_OK and does not retry.
      code = S_FALSE;
    }
  }
  _trace.StartNewTrace(KOSAsync::TraceWarning)
      << "KOSAsyncHttpPlatformAdapter::_Reconnect() - RID: " << U(iRequest.GetId())
      << " - ConnectIfNecessary: " << TrueFalse(connectIfNecessary) << " - oIsWebLoginNeeded=" << TrueFalse(webLoginNeeded)
      << " - HR1(RetrieveErrorOnHttpClient): " << L(hr1) << " - HR2(Connect): " << L(hr2)
      << " - MsgCatalog: " << catalog << " - MsgId: " << msgId << KOSAsync::EoT();
  // Without a usable session the marks are lifted, so that the next failing request may try to
  // connect itself. After S_OK they stay on the entries registered at that time.
  if (code != S_OK) _SetReconnectForbidden(false);
  return code;
}

// Serial 0 accepts whatever entry is there, which StopRequest uses because it knows just the
// identifier. The pointer refers into the registry and must not be used after that entry was
// removed.
KOSAsyncHttpPlatformAdapter::Entry* KOSAsyncHttpPlatformAdapter::_Find(std::uint64_t iId, std::uint64_t iSerial)
{
  auto it = _registry.find(iId);
  if (it == _registry.end()) return nullptr;
  if (iSerial != 0 && it->second.serial != iSerial) return nullptr;
  return &it->second;
}

// Runs in a fixed order: copy what the entry holds, reconnect if the answer failed, remove the
// entry, retry synchronously if allowed, then call the callback. The unit is therefore free again
// before the callback runs, and a callback may start a new request.
HRESULT KOSAsyncHttpPlatformAdapter::onAsyncHttpCompleted(std::uint64_t iRequestId, std::uint32_t iHttpCode,
                                                          HRESULT iCallbackRc, std::uint64_t iSerial)
{
  _entryTrace.StartNewTrace(KOSAsync::TraceInfo) << "KOSAsyncHttpPlatformAdapter::onAsyncHttpCompleted" << " - "
                                                 << "request id: " << U(iRequestId) << KOSAsync::EoT();
  Entry* entry = _Find(iRequestId, iSerial);
  // An unknown identifier that has a synchronous partner belongs to a replaced first attempt, so
  // its message is accepted and ignored. Without a partner it is reported as E_FAIL.
  if (entry == nullptr) return _FromAsyncToSyncTaskId.count(iRequestId) ? S_OK : E_FAIL;

  // Counted references are taken because _RemoveRequest destroys the entry further down, while the
  // request, callback, buffer and client are needed after it.
  KOSPlxSR<KOSAsyncHttpRequest> request(entry->info->GetRequest());
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> callBack(entry->info->GetCallBack());
  KOSPlxSR<KOSSysMultiBuffer> buffer(entry->info->GetBuffer());
  std::shared_ptr<HLMSysHTTPCommunication> client = entry->info->GetClient();
  KOSAsyncRequest::Status status = KOSAsyncRequest::ENDED_OK;
  const std::uint32_t codeAsInt = client ? Helpers::ReadStatusNumber(*client) : 456;
  if (codeAsInt == 456)
    _trace.StartNewTrace(KOSAsync::TraceError)
        << "***ERROR*** onAsyncHttpCompleted method - ***Error*** "
           "KOSAsyncHLMSysHTTPCommunicationHelpers::GetResponseHeaders has failed - httpCodeAsInt is not updated."
        << KOSAsync::EoT();
  KOSAsyncHttpHeaders headers;
  if (iCallbackRc == S_OK && iHttpCode == 200 && client) Helpers::ReadResponseHeaders(*client, headers);
  KOSAsyncTaskContextBase_NG context;
  KOSAsyncHttpRequest::Result& result = NewResult(context);
  _trace.StartNewTrace(KOSAsync::TraceInfo)
      << "start of onAsyncHttpCompleted" << " - iCallbackRC = " << L(iCallbackRc)
      << (iHttpCode == 200 ? " - iHttpCode = " : " - iHttpCode (error) = ") << iHttpCode
      << (iHttpCode == 200 ? " - httpCodeAsInt = " : " - httpCodeAsInt (error) = ") << codeAsInt << KOSAsync::EoT();

  HRESULT hrTemp = E_FAIL;
  if (iCallbackRc != S_OK || iHttpCode != 200) {
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "***INFO*** onAsyncHttpCompleted - Try to reconnect."
                                              << KOSAsync::EoT();
    status = KOSAsyncRequest::SYSTEM_ERROR;
    // A marked entry counts as already reconnected. The reconnect must happen while the client is
    // at hand, since the reason of the failure is read from it.
    hrTemp = entry->info->IsReconnectForbidden() ? S_OK : _Reconnect(client.get(), *request);
  }
  entry = nullptr;
  _RemoveRequest(iRequestId);

  if (hrTemp == S_OK) {
    _trace.StartNewTrace(KOSAsync::TraceInfo)
        << "***INFO*** onAsyncHttpCompleted - reconnect has worked - Try sync mode." << KOSAsync::EoT();
    // This client is local and never registered, so the retry takes no synchronous unit and
    // StopRequest cannot reach it. The main thread is blocked until it ends.
    HLMSysHTTPCommunication retryClient(HLMSysHTTPCommunication::Sync);
    std::string answer;
    std::uint32_t retryStatus = 456;
    HRESULT code = _ExecuteSynchronously(*request, retryClient, answer, retryStatus);
    // Only an answer 200 is a success: a 404 or 500 read in full is none.
    if (SUCCEEDED(code) && retryStatus != 200) code = E_FAIL;
    if (SUCCEEDED(code)) {
      if (KOSA5::Parser* parser = request->GetInputParser()) {
        // The parser receives the whole answer in one call, with the last argument true because no
        // further chunk follows. _ExecuteSynchronously has already reset it.
        code = parser->ScanChunk(answer.data(), static_cast<std::int64_t>(answer.size()), true);
        if (FAILED(code))
          _trace.StartNewTrace(KOSAsync::TraceError)
              << "***ERROR*** onAsyncHttpCompleted - _ExecuteSynchronously  spParser->ScanChunk(pAnswer, AnswerSize, "
                 "true) has failed "
              << KOSAsync::EoT();
      } else {
        // A new buffer replaces the old one, so bytes of the failed first answer do not get mixed
        // with those of the retry. A short write counts as a failure, as the consumer would
        // otherwise get a truncated answer.
        buffer = new KOSSysMultiBuffer(answer.size());
        std::uint64_t written = 0;
        if (FAILED(buffer->WriteAt(0, answer.data(), answer.size(), written)) || written != answer.size())
          code = E_FAIL;
      }
    } else {
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_SYNC_HTTP2", [&] {
        return "Sync tentative on http request because of login failure, async rc = " + std::to_string(L(iCallbackRc)) +
               " ; httpErrorCode = " + std::to_string(iHttpCode) + " ; sync rc = " + std::to_string(L(code));
      });
      _trace.StartNewTrace(KOSAsync::TraceError) << "***ERROR*** onAsyncHttpCompleted - _ExecuteSynchronously has failed "
                                                 << KOSAsync::EoT();
    }
    // Just S_OK turns the status back to ENDED_OK; in other cases the SYSTEM_ERROR set before the
    // retry stays.
    hrTemp = code;
    if (hrTemp == S_OK) status = KOSAsyncRequest::ENDED_OK;
    _trace.StartNewTrace(KOSAsync::TraceInfo)
        << "end of onAsyncHttpCompleted - _ExecuteSynchronously has been called" << " - HRTemp=" << L(hrTemp)
        << " - iHttpCode=" << iHttpCode << " - Request status=" << KOSAsyncHttpRecords::StatusName(status)
        << KOSAsync::EoT();
  } else {
    _trace.StartNewTrace(KOSAsync::TraceInfo)
        << "end of onAsyncHttpCompleted - No need to call _ExecuteSynchronously" << " - iHttpCode=" << iHttpCode
        << " - Request status=" << KOSAsyncHttpRecords::StatusName(status) << KOSAsync::EoT();
  }
  // The code of the original answer is reported, also when the retry succeeded: after a 401 and a
  // good retry the result carries 401 with status ENDED_OK.
  result.SetHTTPErrorCode(iHttpCode);

  // The status is looked at last, when the entry is gone and its unit returned, so a cancelled
  // request is cleaned up like the others. It gets no callback here because StopRequest has
  // already made that call.
  switch (request->GetStatus()) {
    case KOSAsyncRequest::RUNNING:
      request->SetRequestStatus(status);
      result.SetHTTPFullHeaders(headers);
      GiveAnswer(result, *request, buffer.get());
      request->GetResult(context);
      callBack->OnTaskCompleted(context);
      return S_OK;
    case KOSAsyncRequest::CANCELED_BY_USER:
      _trace.StartNewTrace(KOSAsync::TraceWarning) << "onAsyncHttpCompleted No OnTaskCompleted for a cancelled task"
                                                   << KOSAsync::EoT();
      return S_OK;
    default:
      _trace.StartNewTrace(KOSAsync::TraceWarning)
          << "onAsyncHttpCompleted No OnTaskCompleted for a non running task with status: "
          << KOSAsyncHttpRecords::StatusName(request->GetStatus()) << KOSAsync::EoT();
      _trace.StartNewTrace(KOSAsync::TraceError) << "***ERROR*** onAsyncHttpCompleted KO" << KOSAsync::EoT();
      return E_FAIL;
  }
}

// Leaves the entry registered, since more chunks or the completion will follow. Without a parser
// the callback is still called, but with a result that carries no data; the bytes are handed over
// at completion.
HRESULT KOSAsyncHttpPlatformAdapter::OnProgress(std::uint64_t iRequestId, std::uint64_t iChunkLength,
                                                std::uint64_t iSerial)
{
  HRESULT hr = S_OK;
  Entry* entry = _Find(iRequestId, iSerial);
  if (entry == nullptr) {
    hr = _FromAsyncToSyncTaskId.count(iRequestId) ? S_OK : E_FAIL;
  } else {
    KOSPlxSR<KOSAsyncHttpRequest> request(entry->info->GetRequest());
    KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> callBack(entry->info->GetCallBack());
    KOSAsyncTaskContextBase_NG context;
    KOSAsyncHttpRequest::Result& result = NewResult(context);
    _trace.StartNewTrace(KOSAsync::TraceVerbose)
        << "OnProgress ChunkLen=" << U(iChunkLength) << " - RID: " << U(iRequestId) << KOSAsync::EoT();
    switch (request->GetStatus()) {
      case KOSAsyncRequest::RUNNING:
        if (KOSA5::Parser* parser = request->GetInputParser()) result.SetKOSA5Parser(parser);
        request->GetResult(context);
        callBack->OnTaskProgressed(context);
        break;
      case KOSAsyncRequest::CANCELED_BY_USER:
        _trace.StartNewTrace(KOSAsync::TraceWarning) << "onAsyncHttpCompleted No OnTaskCompleted for a cancelled task"
                                                     << KOSAsync::EoT();
        break;
      default:
        _trace.StartNewTrace(KOSAsync::TraceWarning)
            << "onAsyncHttpCompleted No OnTaskCompleted for a non running task with status: "
            << KOSAsyncHttpRecords::StatusName(request->GetStatus()) << KOSAsync::EoT();
        hr = E_FAIL;
    }
  }
  // Published for unknown and cancelled requests as well. The chunk length goes in the last
  // argument and 0 before it, the opposite of ExecuteRequest, which reports the body size sent.
  KOSQvxAsyncRequestNotifier::get().Publish(KOSQvxAsyncRequestNotifier::Event_Update, [&] {
    return KOSQvxAsyncRequestNotifier::BuildUpdateContext(KOSQvxAsyncRequestNotifier::requestType_JNR, 0,
                                                         static_cast<int>(iChunkLength));
  });
  return hr;
}

// The callback is called from inside this method, with the status already set to CANCELED_BY_USER.
// Returns E_FAIL for null or for a request that is not registered, in which case no callback is
// made.
HRESULT KOSAsyncHttpPlatformAdapter::StopRequest(KOSAsyncRequest* iRequest)
{
  if (!iRequest) return E_FAIL;
  // Read at the start because the callback below may give up the request, while the identifier is
  // still needed for the removal.
  const std::uint64_t id = iRequest->GetId();
  _trace.StartNewTrace(KOSAsync::TraceWarning) << "StopRequest " << U(id) << KOSAsync::EoT();
  Entry* entry = _Find(id);
  if (entry == nullptr) {
    // A request that went over to the synchronous client is registered under its second
    // identifier, which the caller does not know.
    auto it = _FromAsyncToSyncTaskId.find(id);
    if (it != _FromAsyncToSyncTaskId.end()) entry = _Find(it->second);
  }
  HRESULT hr = E_FAIL;
  if (entry != nullptr && entry->info->GetCallBack() && entry->info->GetRequest()) {
    // The transfer stops now: no answer of it arrives any more.
    if (auto client = entry->info->GetClient()) client->Cancel();
    KOSPlxSR<KOSAsyncHttpRequest> request(entry->info->GetRequest());
    KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> callBack(entry->info->GetCallBack());
    request->SetRequestStatus(KOSAsyncRequest::CANCELED_BY_USER);
    KOSAsyncTaskContextBase_NG context;
    NewResult(context);
    request->GetResult(context);
    callBack->OnTaskCompleted(context);
    hr = S_OK;
  }
  _RemoveRequest(id);
  return hr;
}

// Takes one unit without checking that one is free; ExecuteRequest has done so. iId must not be
// registered yet, as the assignment would replace the entry without returning its unit. iSerial
// has to be the one given to the receive object, or _Find will refuse its messages.
void KOSAsyncHttpPlatformAdapter::_AddRequest(std::uint64_t iId, KOSAsyncHttpRequest* iRequest,
                                              KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                              std::shared_ptr<HLMSysHTTPCommunication> iClient,
                                              KOSSysMultiBuffer* iBuffer, KOSQvxHttpTaskInfo::Kind iMode,
                                              std::uint64_t iSerial)
{
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "-> _AddRequest" << KOSAsync::EoT();
  if (iMode == KOSQvxHttpTaskInfo::Async) {
    --_NumAsyncClientAvailable;
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "_AddRequest " << " - RID: " << U(iId) << " - mode == Async"
                                              << " - nb of Async client available: " << _NumAsyncClientAvailable
                                              << KOSAsync::EoT();
  } else {
    --_NumSyncClientAvailable;
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "_AddRequest " << " - RID: " << U(iId) << " - mode ==  Sync"
                                              << " - nb of Sync client available: " << _NumSyncClientAvailable
                                              << KOSAsync::EoT();
  }
  Entry entry;
  entry.info = std::make_unique<KOSQvxHttpTaskInfo>(iRequest, iCallBack, std::move(iClient), iBuffer, iMode);
  entry.serial = iSerial;
  _registry[iId] = std::move(entry);
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "<- _AddRequest" << KOSAsync::EoT();
}

// May be called for an identifier that is not registered: the counts then stay as they are, so a
// unit is returned once however often this is called. The kind stored in the entry decides which
// count grows.
void KOSAsyncHttpPlatformAdapter::_RemoveRequest(std::uint64_t iId)
{
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "-> _RemoveRequest" << " - RID: " << U(iId) << KOSAsync::EoT();
  auto it = _registry.find(iId);
  if (it != _registry.end()) {
    if (it->second.info->GetKind() == KOSQvxHttpTaskInfo::Sync) {
      ++_NumSyncClientAvailable;
      _trace.StartNewTrace(KOSAsync::TraceInfo) << "_RemoveRequest - nb of Sync client available: "
                                                << _NumSyncClientAvailable << " - RID: " << U(iId) << KOSAsync::EoT();
    } else {
      ++_NumAsyncClientAvailable;
      _trace.StartNewTrace(KOSAsync::TraceInfo) << "_RemoveRequest - nb of async client available: "
                                                << _NumAsyncClientAvailable << " - RID: " << U(iId) << KOSAsync::EoT();
    }
    // Destroying the entry destroys its client, which stops and joins a
    // transfer still running.
    std::unique_ptr<KOSQvxHttpTaskInfo> info = std::move(it->second.info);
    // The entry leaves the registry before its content is destroyed. Ending the client can block
    // while it joins a transfer, and by then the registry and counts already show the request as
    // gone.
    _registry.erase(it);
    info.reset();
  }
  auto clean = [&](std::unordered_map<std::uint64_t, std::uint64_t>& iFrom,
                   std::unordered_map<std::uint64_t, std::uint64_t>& iTo, const char* iMode, const char* iOther,
                   const char* iCleanUp) {
    auto found = iFrom.find(iId);
    // The links are dropped once neither identifier is registered. With 4096 linked to 4097,
    // removing 4097 while 4096 is absent erases both directions; while the partner is still
    // registered they stay, so that it can be found from the other number.
    if (found == iFrom.end() || _registry.count(found->second)) return;
    const std::uint64_t partner = found->second;
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "_RemoveRequest called on RID: " << U(iId) << " - mode == " << iMode
                                              << KOSAsync::EoT();
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "_RemoveRequest already called on RID: " << U(partner)
                                              << " - mode == " << iOther << KOSAsync::EoT();
    _trace.StartNewTrace(KOSAsync::TraceInfo) << iCleanUp << KOSAsync::EoT();
    iFrom.erase(found);
    iTo.erase(partner);
  };
  // iId may be the first or the second identifier of a pair, so both maps are tried. If one call
  // has erased the pair, the other finds nothing and does nothing.
  clean(_FromAsyncToSyncTaskId, _FromSyncToAsyncTaskId, "Async", "Sync",
        "clean-up of _FromAsyncToSyncTaskId/_FromSyncToAsyncTaskId");
  clean(_FromSyncToAsyncTaskId, _FromAsyncToSyncTaskId, "Sync", "Async",
        "clean-up of _FromSyncToAsyncTaskId/_FromAsyncToSyncTaskId");
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "<- _RemoveRequest" << KOSAsync::EoT();
}
