/*
 * Takes the records of one HTTP answer in order and turns them into parser input or buffer bytes,
 * a record file and messages for the main thread. ReceiveCallBack settles the HTTP status first,
 * lets _GetHttpChunk consume the record and choose the message kind, then posts through the
 * command. _DownloadStatus links these steps: once it fails, one last message goes out and later
 * records are only freed. The record file is closed after that post, because posting can still
 * change the status by which the file is moved.
 */
#include "KOSHttpMyAsyncObject.h"

#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncHLMSysHTTPCommunicationHelpers.h"
#include "KOSAsyncHttpRecords.h"
#include "KOSHttpPlatformBehavior.h"
#include "KOSQvxHttpCommandAsync.h"

std::uint64_t KOSHttpMyAsyncObject::NewSerial()
{
  // Starts at 1, so the first number handed out differs from the constructor's default serial 0.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

KOSHttpMyAsyncObject::KOSHttpMyAsyncObject(KOSQvxHttpCommandAsync* iCommand, std::uint64_t iRequestId,
                                           bool iMoreToCome, KOSA5::Parser* iParser, KOSSysMultiBuffer* iBuffer,
                                           const std::string& iTracePath, HLMSysHTTPCommunication* iClient,
                                           std::uint64_t iSerial)
    : _command(iCommand),
      _parser(iParser),
      _buffer(iBuffer),
      _client(iClient),
      _tracePath(iTracePath),
      _requestId(iRequestId),
      _start(std::chrono::steady_clock::now()),
      _moreToCome(iMoreToCome),
      _serial(iSerial)
{
  if (_command) _command->AddRef();
}

KOSHttpMyAsyncObject::~KOSHttpMyAsyncObject()
{
  _CloseTraceFile();
  if (_command) _command->Release();
}

HRESULT KOSHttpMyAsyncObject::ReceiveCallBack(HLMSysAsyncReceiveInfo* iInfo)
{
  _trace.StartNewTrace(KOSAsync::TraceInfo)
      << "ReceiveCB RID " << static_cast<unsigned long long>(_requestId)
      << " MsgSize=" << static_cast<unsigned long long>(iInfo ? iInfo->length : 0)
      << " _Status=" << static_cast<long>(_DownloadStatus) << KOSAsync::EoT();
  // The failure was already posted by an earlier call; a second final message would complete the
  // request twice.
  if (FAILED(_DownloadStatus)) {
    _trace.StartNewTrace(KOSAsync::TraceError)
        << "KOSHttpMyAsyncObject::_ReceiveCallBack method - ***Error*** FAILED(_DownloadStatus)" << KOSAsync::EoT();
    if (iInfo) iInfo->FreeBuffer();
    return E_FAIL;
  }
  if (_client != nullptr) {
    if (_traceFd < 0) _traceFd = KOSAsyncHttpRecords::OpenFile(_tracePath);
    _HttpErrorCode = KOSAsyncHLMSysHTTPCommunicationHelpers::ReadStatusNumber(*_client);
    _SetStatusFromCode();
    if (FAILED(_DownloadStatus))
      _trace.StartNewTrace(KOSAsync::TraceError)
          << "KOSHttpMyAsyncObject::_GetHttpErrorCode method - ***Error*** "
             "KOSAsyncHLMSysHTTPCommunicationHelpers::GetResponseHeaders has failed - _HttpErrorCode is not updated."
          << KOSAsync::EoT();
    // Cleared so that the status is read from the client once; later records reuse the stored
    // code.
    _client = nullptr;
  } else {
    // Code 200 gives S_OK, while the initial 418 gives E_FAIL.
    _SetStatusFromCode();
  }

  MessageKind kind = MessageKind::None;
  if (iInfo == nullptr) {
    _DownloadStatus = E_FAIL;
    _trace.StartNewTrace(KOSAsync::TraceError)
        << "KOSHttpMyAsyncObject::_ReceiveCallBack method - ***Error*** _DownloadStatus set to E_FAIL." << KOSAsync::EoT();
  } else {
    // Written before any failure is acted on, so the first piece of a 404 body still reaches the
    // record file although the parser is not fed with it.
    KOSAsyncHttpRecords::WriteChunk(_traceFd, iInfo->buffer, iInfo->length, _HttpErrorCode, _start);
    if (iInfo->error != 0) {
      const std::int64_t code = static_cast<std::int64_t>(iInfo->error);
      // Forced negative so that FAILED holds: an error of 5 becomes -5.
      _DownloadStatus = static_cast<HRESULT>(code > 0 ? -code : code);
    } else {
      kind = _GetHttpChunk(*iInfo);
    }
  }

  if (SUCCEEDED(_DownloadStatus)) {
    if (kind == MessageKind::Progress) {
      _PostMessage(iInfo->length);
    } else if (kind == MessageKind::Final) {
      _PostMessage(_bytesReceived);
      _CloseTraceFile();
    }
    if (iInfo) iInfo->FreeBuffer();
    return S_OK;
  }
  // Makes the message below the final one, which the command routes to completion instead of
  // progress.
  _moreToCome = false;
  _PostMessage(0);
  _CloseTraceFile();
  if (iInfo) iInfo->FreeBuffer();
  _trace.StartNewTrace(KOSAsync::TraceError)
      << "KOSHttpMyAsyncObject::_ReceiveCallBack Error during receive - FAILED(_DownloadStatus)" << KOSAsync::EoT();
  return S_OK;
}

KOSHttpMyAsyncObject::MessageKind KOSHttpMyAsyncObject::_GetHttpChunk(HLMSysAsyncReceiveInfo& iInfo)
{
  MessageKind kind = MessageKind::None;
  if (iInfo.buffer != nullptr && iInfo.length > 0) {
    if (_DownloadStatus == S_OK) {
      // Pessimistic until the parser or the buffer has accepted the whole piece; with neither of
      // them the download fails.
      _DownloadStatus = E_FAIL;
      if (_parser) {
        if (SUCCEEDED(_parser->ScanChunk(iInfo.buffer, static_cast<std::int64_t>(iInfo.length), false))) {
          _DownloadStatus = S_OK;
          if (_moreToCome) {
            // One progress message covers all pieces until the parser is found drained: data after
            // piece 1 posts, piece 2 with data still waiting does not, a piece that leaves none
            // clears the flag, and the next one with data posts again.
            const bool available = _parser->DataAreAvailable();
            if (available && !_progressOutstanding) kind = MessageKind::Progress;
            else if (!available && _progressOutstanding) _progressOutstanding = false;
          }
        }
      } else if (_buffer) {
        // The running total is the write offset: pieces of 1000 and 500 bytes go to 0 and 1000. A
        // short write counts as a failure.
        std::uint64_t written = 0;
        if (SUCCEEDED(_buffer->WriteAt(_bytesReceived, iInfo.buffer, iInfo.length, written)) &&
            written == iInfo.length) {
          _DownloadStatus = S_OK;
          if (_moreToCome) kind = MessageKind::Progress;
        }
      }
    }
    _bytesReceived += iInfo.length;
  } else {
    // An empty record marks the end of the answer, and the parser gets its closing call before
    // success is reported.
    _moreToCome = false;
    if (_parser && FAILED(_parser->ScanChunk(nullptr, 0, true))) _DownloadStatus = E_FAIL;
    if (SUCCEEDED(_DownloadStatus)) kind = MessageKind::Final;
  }
  if (FAILED(_DownloadStatus))
    _trace.StartNewTrace(KOSAsync::TraceError)
        << "KOSHttpMyAsyncObject::_GetHttpChunk method - ***Error*** FAILED(_DownloadStatus)" << KOSAsync::EoT();
  return kind;
}

void KOSHttpMyAsyncObject::_PostMessage(std::uint64_t iSize)
{
  // An answer that ends with zero bytes in total is reported as failed, even with code 200.
  if (iSize == 0 && SUCCEEDED(_DownloadStatus)) {
    _DownloadStatus = E_FAIL;
    _trace.StartNewTrace(KOSAsync::TraceError)
        << "KOSHttpMyAsyncObject::_PostMessage method - ***Error*** BuffSize == 0 - _DownloadStatus set to E_FAIL"
        << KOSAsync::EoT();
  }
  auto* message = new KOSQvxHttpMessage;
  message->requestId = _requestId;
  message->size = iSize;
  message->downloadStatus = _DownloadStatus;
  message->httpCode = _HttpErrorCode;
  message->moreToCome = _moreToCome ? 1 : 0;
  message->serial = _serial;
  // Post owns the message from here, also when queuing fails.
  if (_command) _command->Post(message);
  else delete message;
  _progressOutstanding = true;
}

void KOSHttpMyAsyncObject::_CloseTraceFile()
{
  if (_traceFd < 0) return;
  if (FAILED(_DownloadStatus)) {
    _trace.StartNewTrace(KOSAsync::TraceError)
        << "KOSHttpMyAsyncObject::_CloseTraceFile method - ***Error*** FAILED(_DownloadStatus)" << KOSAsync::EoT();
    // The parser's error text has to be appended while the file is still open.
    if (_parser && _parser->GetStatus() == KOSA5::ParseFailed) {
      KOSA5::ErrorInfo info;
      _parser->GetErrorInfo(info);
      const std::string text = "\nPARSING ERROR :" + std::string(info.message.c_str()) + " Number of processed line(s) " +
                               std::to_string(info.line) + " First Error at line " + std::to_string(info.firstFailedRow);
      KOSAsyncHttpRecords::Write(_traceFd, text);
    }
  }
  KOSAsyncHttpRecords::CloseFile(_traceFd);
  _tracePath = KOSAsyncHttpRecords::MoveByOutcome(_tracePath, _DownloadStatus);
}
