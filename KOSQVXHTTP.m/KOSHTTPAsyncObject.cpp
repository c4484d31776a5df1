/*
 * Receives the answer of one send of an HTTP task and settles the promise shared with the other
 * sends. ReceiveCallBack copies each piece of data to the trace and to the parser or the in-memory
 * stream, until a record of length zero ends the answer. _FailurePath either schedules a
 * reconnection, which carries the same promise on, or fails the promise. Every ending goes through
 * _Decided, which turns away later records and gives up the client. Own and _Decided meet under
 * _clientLock, and whichever comes second passes the client to ClientReaper.
 */
#include "KOSHTTPAsyncObject.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "KOSAsyncHLMSysHTTPCommunicationHelpers.h"
#include "KOSAsyncHttpRecords.h"
#include "KOSPlxLogError.h"
#include "KOSStreamsLoaderUtils.h"

namespace {

// Destroys finished clients off their network threads. Made on first use
// and never destroyed: clients may finish while the process ends.
class ClientReaper {
 public:
  static ClientReaper& Get()
  {
    // Initialisation of a local static is thread-safe, so concurrent first calls still make one
    // reaper and one thread.
    static ClientReaper* reaper = new ClientReaper;
    return *reaper;
  }
  void Take(std::unique_ptr<HLMSysHTTPCommunication> iClient)
  {
    // Null is a normal case: _Decided passes it when Own has not yet delivered the client.
    if (!iClient) return;
    {
      std::lock_guard<std::mutex> guard(_lock);
      _clients.push_back(std::move(iClient));
    }
    _more.notify_one();
  }

 private:
  ClientReaper()
  {
    // The detached thread may keep using this because the reaper is never destroyed.
    std::thread([this] { _Run(); }).detach();
  }
  void _Run()
  {
    std::unique_lock<std::mutex> guard(_lock);
    for (;;) {
      // The predicate covers spurious wake-ups and also clients queued before the wait began.
      _more.wait(guard, [this] { return !_clients.empty(); });
      std::unique_ptr<HLMSysHTTPCommunication> client = std::move(_clients.front());
      _clients.pop_front();
      // The lock is released before the destruction, which can take long; otherwise other threads
      // would be held up in Take.
      guard.unlock();
      client.reset();  // waits for the client's network thread
      guard.lock();
    }
  }
  std::mutex _lock;
  std::condition_variable _more;
  std::deque<std::unique_ptr<HLMSysHTTPCommunication>> _clients;  // _lock
};

void Log(const char* iKey, const std::string& iText) { KOSPlx::LogError(1, __FILE__, __LINE__, iKey, iText.c_str()); }

}  // namespace

bool SharedHTTPPromiseWrapper::Resolve(KOSAsyncHTTPResult&& iResult)
{
  // Resolve and Fail share this flag. Only the first caller gets false back from exchange, so the
  // promise is set once.
  if (resolved.exchange(true)) return false;
  promise.SetValue(std::move(iResult));
  return true;
}

bool SharedHTTPPromiseWrapper::Fail()
{
  if (resolved.exchange(true)) return false;
  promise.SetError(E_FAIL);
  return true;
}

KOSHTTPAsyncObject::KOSHTTPAsyncObject(KOSSharedHTTPPromise iPromise, const KOSAsyncHTTPParams& iParams,
                                       bool iReconnectionAllowed, const std::string& iAnswerTrace)
    : _promise(std::move(iPromise)),
      _params(iParams),
      _reconnectionAllowed(iReconnectionAllowed),
      _fullAnswer(std::make_shared<KOSPlxTextStream>())
{
  _fullAnswer->StartMemory();
  if (!iAnswerTrace.empty()) _answerFd = KOSAsyncHttpRecords::OpenFile(iAnswerTrace);
}

KOSHTTPAsyncObject::~KOSHTTPAsyncObject() { _CloseTrace(); }

void KOSHTTPAsyncObject::Own(std::unique_ptr<HLMSysHTTPCommunication> iClient)
{
  {
    std::lock_guard<std::mutex> guard(_clientLock);
    if (!_handOver) {
      _owned = std::move(iClient);
      return;
    }
  }
  // Reached when a record decided before the client was delivered. The reaper is called after
  // _clientLock is released, so the two locks are never held together here.
  ClientReaper::Get().Take(std::move(iClient));
}

void KOSHTTPAsyncObject::_CloseTrace() { KOSAsyncHttpRecords::CloseFile(_answerFd); }

void KOSHTTPAsyncObject::_Decided()
{
  _decided = true;
  std::unique_ptr<HLMSysHTTPCommunication> client;
  {
    std::lock_guard<std::mutex> guard(_clientLock);
    _handOver = true;
    // Moving the client out leaves _owned null, and _handOver tells a later Own not to store one.
    client = std::move(_owned);
  }
  ClientReaper::Get().Take(std::move(client));
}

HRESULT KOSHTTPAsyncObject::ReceiveCallBack(HLMSysAsyncReceiveInfo* iInfo)
{
  if (_decided) return S_OK;
  if (!iInfo) {
    Log("KOSAsyncHTTPTask", "No HLMSysAsyncReceiveInfo received in KOSHTTPAsyncObject::ReceiveCallBack");
    _CloseTrace();
    _promise->Fail();
    _Decided();
    return E_FAIL;
  }
  // Without a watched client the code is 456, which is above 299 and so leads to the failure path.
  const std::uint32_t code = _client ? KOSAsyncHLMSysHTTPCommunicationHelpers::ReadStatusNumber(*_client) : 456;
  // Must be worked out before _firstSeen is set. An empty first record is a failure even with
  // status 200, while the same record after data is the normal end.
  const bool emptyFirst = !_firstSeen && iInfo->length == 0;
  _firstSeen = true;
  if (emptyFirst && code > 299)
    Log("KOSAsyncHTTPTask", "No data received on first call to KOSHTTPAsyncObject::ReceiveCallback");

  if (iInfo->error != 0 || code > 299 || emptyFirst) {
    _FailurePath(*iInfo, code);
    return S_OK;
  }
  // Written before parsing, so the trace also holds a chunk that the parser then rejects.
  if (_answerFd >= 0 && iInfo->length > 0) KOSAsyncHttpRecords::Write(_answerFd, std::string(iInfo->buffer, iInfo->length));
  if (_params.parser) {
    // The last argument is true for the record of length zero, which tells the parser that the
    // input is complete.
    if (FAILED(_params.parser->ScanChunk(iInfo->buffer, static_cast<std::int64_t>(iInfo->length), iInfo->length == 0))) {
      Log("QVS_ASYNC_HTTP", "ScanChunk failed in KOSHTTPAsyncObject::ReceiveCallBack");
      _CloseTrace();
      _promise->Fail();
      _Decided();
      return S_OK;
    }
  } else if (iInfo->length > 0) {
    *_fullAnswer << std::string_view(iInfo->buffer, iInfo->length);
  }
  // Data means that more records may follow; only the empty record goes on to complete the task.
  if (iInfo->length > 0) return S_OK;

  KOSAsyncHTTPResult result;
  result.httpCode = code;
  result.parser = _params.parser;
  // With a parser this stream is empty, because the data went to the parser instead.
  result.fullAnswer = _fullAnswer;
  // The trace is closed before the promise resolves, so whoever waits on the result finds the file
  // finished.
  _CloseTrace();
  if (HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "Completing HTTP Request with success");
  _Decided();
  _promise->Resolve(std::move(result));
  return S_OK;
}

void KOSHTTPAsyncObject::_FailurePath(const HLMSysAsyncReceiveInfo&, std::uint32_t iCode)
{
  KOSUnicodeString catalog, id;
  bool hasError = false, webLogin = false;
  if (_reconnectionAllowed && _client) {
    const HRESULT hr = _client->GetError(catalog, id, hasError, webLogin);
    // Reconnection needs permission, a client, a reported error and exactly 1 from
    // HLMSysIsTimeout. Anything else falls through to the failure below.
    if (SUCCEEDED(hr) && hasError && HLMSysIsTimeout(catalog, id, _params.authenticationType) == 1) {
      if (HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace())
        trace->Warning(__FILE__, __LINE__, "HTTP Reconnection is needed, trying to reconnect...");
      if (_answerFd >= 0) KOSAsyncHttpRecords::Write(_answerFd, "\n==== Trying to reconnect... ====\n");
      _CloseTrace();
      // Later records of this send are ignored: one reconnection per send.
      _Decided();
      // The promise is passed on unresolved, so the task stays pending until the relaunched send
      // settles it.
      KOSAsyncHTTPTaskInternal::ScheduleReconnection(_params, _promise);
      return;
    }
    if (SUCCEEDED(hr) && !hasError) {
      if (HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace())
        trace->Info(__FILE__, __LINE__, "HTTP Request has no need to reconnect");
    }
  }
  // Asked here as well because the block above is skipped when reconnection is not allowed.
  // Without a client the log shows E_FAIL and empty message fields.
  const HRESULT hr = _client ? _client->GetError(catalog, id, hasError, webLogin) : E_FAIL;
  Log("KOSAsyncHttpTask",
      "HTTP Request failed with code = " + std::to_string(iCode) +
          (_reconnectionAllowed ? " and it has no need to reconnect according to HLMSysIsTimeout... GetError() HR = "
                                : " and is not allowed to try to reconnect... GetError() HR = ") +
          std::to_string(static_cast<long>(hr)) + " msgCatalog = " + catalog.ConvertToUTF8() +
          " msgId = " + id.ConvertToUTF8() + " isWebLoginNeeded = " + (webLogin ? "1" : "0"));
  _CloseTrace();
  _Decided();
  // Comes last, once the trace is closed and the client given up. It has no effect if the shared
  // promise is already settled.
  _promise->Fail();
}
