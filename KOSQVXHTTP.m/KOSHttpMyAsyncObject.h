#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "HLMSysAsyncObject.h"
#include "KOSA5CsvRow.h"
#include "KOSA5Parser.h"
#include "KOSAsyncTrace.h"
#include "KOSPlxSR.h"
#include "KOSSysMultiBuffer.h"

class HLMSysHTTPCommunication;
class KOSQvxHttpCommandAsync;

// The receive object of one asynchronously sent request: checks the status
// at the first record, feeds each piece to the request's parser or writes it
// into the answer buffer, copies it into the answer record file, and posts
// progress messages (at most one waiting while the parser is not drained)
// and exactly one final message through the HTTP command. Built and
// destroyed on the main thread; every callback runs on the client's network
// thread (or on the main thread when the adapter feeds it itself), one at a
// time. The answer record is finished (closed and moved by outcome) on that
// thread.
class KOSHttpMyAsyncObject : public HLMSysAsyncObject {
 public:
  // Takes a count on iCommand and references on iParser and iBuffer. A null
  // iClient means the caller feeds the records and sets the HTTP code.
  // iSerial is copied into every message.
  KOSHttpMyAsyncObject(KOSQvxHttpCommandAsync* iCommand, std::uint64_t iRequestId, bool iMoreToCome,
                       KOSA5::Parser* iParser, KOSSysMultiBuffer* iBuffer, const std::string& iTracePath,
                       HLMSysHTTPCommunication* iClient, std::uint64_t iSerial = 0);

  // For a receive object without a client, before the first record.
  void SetHttpCode(std::uint32_t iCode) { _HttpErrorCode = iCode; }

  HRESULT ReceiveCallBack(HLMSysAsyncReceiveInfo* iInfo) override;

  std::uint64_t GetSerial() const { return _serial; }
  // A process-unique number for a new receive object; any thread.
  static std::uint64_t NewSerial();

 protected:
  ~KOSHttpMyAsyncObject() override;

 private:
  enum class MessageKind { None = 0, Progress = 1, Final = 2 };
  MessageKind _GetHttpChunk(HLMSysAsyncReceiveInfo& iInfo);
  void _PostMessage(std::uint64_t iSize);
  void _CloseTraceFile();
  void _SetStatusFromCode() { _DownloadStatus = _HttpErrorCode == 200 ? S_OK : E_FAIL; }

  KOSQvxHttpCommandAsync* _command;  // one count
  int _traceFd = -1;
  KOSPlxSR<KOSA5::Parser> _parser;
  KOSPlxSR<KOSSysMultiBuffer> _buffer;
  HLMSysHTTPCommunication* _client;  // until the status is read; not owned
  std::string _tracePath;
  std::uint64_t _requestId;
  KOSAsync::Trace _trace{"AMSG"};
  std::chrono::steady_clock::time_point _start;
  HRESULT _DownloadStatus = S_OK;
  std::uint64_t _bytesReceived = 0;
  std::uint32_t _HttpErrorCode = 418;
  bool _moreToCome;
  bool _progressOutstanding = false;
  bool _first = true;
  std::uint64_t _serial;
};
