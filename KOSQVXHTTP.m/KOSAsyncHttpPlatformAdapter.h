#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSAsyncTrace.h"
#include "KOSIAsyncRequestsPlatformStrategy.h"
#include "KOSQvxHttpCommandAsync.h"
#include "KOSQvxHttpTaskInfo.h"

class KOSSysMultiBuffer;

// The platform of HTTP requests by default (bit 4, "Http Platform Adapter").
// Each request first goes out on an asynchronous client whose answer comes
// back through a receive object and the HTTP command; when that send fails,
// or asynchronous HTTP is off ("QVX_NO_HTTP_ASYNC"), it is sent once more on
// a synchronous client under identifier + 1, blocking the main thread. A
// failed answer may reconnect the session and retry synchronously.
//
// Every operation runs on the main thread; the registry and the unit counts
// take no lock. Each entry carries the serial of its receive object, and a
// message whose serial is not its entry's (a stopped or replaced attempt, a
// newer request at the same address) completes nothing.
class KOSAsyncHttpPlatformAdapter : public KOSIAsyncRequestsPlatformStrategy, public KOSQvxHttpCommandTarget {
 public:
  KOSAsyncHttpPlatformAdapter();
  // Cancels the clients still registered; reports "Some http queries have
  // not been waited" when units are still taken.
  ~KOSAsyncHttpPlatformAdapter() override;
  KOSAsyncHttpPlatformAdapter(const KOSAsyncHttpPlatformAdapter&) = delete;
  KOSAsyncHttpPlatformAdapter& operator=(const KOSAsyncHttpPlatformAdapter&) = delete;

  HRESULT IsPlatformWorking() override { return S_OK; }
  // The request's own IsHandled for an HTTP request, else S_FALSE.
  HRESULT IsHandled(KOSAsyncRequest* iRequest) override;
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  HRESULT ReservedPlatformHook() override { return S_OK; }
  // Completes the request as cancelled at once and stops its client.
  HRESULT StopRequest(KOSAsyncRequest* iRequest) override;
  unsigned int GetWaitMode() override { return 2; }
  bool HasAvailableExecutionUnits() override
  {
    return _NumAsyncClientAvailable >= 1 && _NumSyncClientAvailable >= 1;
  }
  bool IsIdle() override
  {
    return _NumAsyncClientAvailable == _availableAsyncExecutionUnitsNbMax &&
           _NumSyncClientAvailable == _availableSyncExecutionUnitsNbMax;
  }
  const char* GetPlatformName() override { return "Http Platform Adapter"; }

  // From the HTTP command, main thread.
  HRESULT OnProgress(std::uint64_t iRequestId, std::uint64_t iChunkLength, std::uint64_t iSerial) override;
  HRESULT onAsyncHttpCompleted(std::uint64_t iRequestId, std::uint32_t iHttpCode, HRESULT iCallbackRc,
                               std::uint64_t iSerial) override;

  int GetFreeAsyncUnits() const { return _NumAsyncClientAvailable; }
  int GetFreeSyncUnits() const { return _NumSyncClientAvailable; }

  // Receives every monitor line the adapter writes (its text and whether it
  // is an error line), beside the monitor trace; null by default. Any thread.
  using MonitorLineHook = void (*)(const std::string& iLine, bool iError);
  static std::atomic<MonitorLineHook> MonitorLineObserver;
  // Makes the asynchronous send of every request end as if EndRequest had
  // failed with the code the hook gives (S_OK: no fault); null by default.
  // For tests of the synchronous retry.
  using SendFaultHook = HRESULT (*)(KOSAsyncHttpRequest& iRequest);
  static std::atomic<SendFaultHook> AsyncSendFault;

 private:
  struct Entry {
    std::unique_ptr<KOSQvxHttpTaskInfo> info;
    std::uint64_t serial = 0;
  };

  // The entry of iId, or null; with iSerial not 0, only when it is the
  // entry's serial.
  Entry* _Find(std::uint64_t iId, std::uint64_t iSerial = 0);
  void _AddRequest(std::uint64_t iId, KOSAsyncHttpRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                   std::shared_ptr<HLMSysHTTPCommunication> iClient, KOSSysMultiBuffer* iBuffer,
                   KOSQvxHttpTaskInfo::Kind iMode, std::uint64_t iSerial);
  void _RemoveRequest(std::uint64_t iId);
  // The whole exchange on the synchronous client iClient: the code of the
  // sending and reading, the answer bytes and the status read (456 when
  // unreadable).
  HRESULT _ExecuteSynchronously(KOSAsyncHttpRequest& iRequest, HLMSysHTTPCommunication& iClient, std::string& oAnswer,
                                std::uint32_t& oStatus);
  HRESULT _Reconnect(HLMSysHTTPCommunication* iClient, KOSAsyncHttpRequest& iRequest);
  HRESULT _SetupCompression(HLMSysHTTPCommunication& iClient, const KOSAsyncHttpRequest& iRequest);
  void _SetReconnectForbidden(bool iForbidden);
  void _Monitor(const std::string& iLine, bool iError);
  // Completes iCallBack at once with status iStatus and an answer without
  // headers (the parser, or the buffer).
  void _CompleteAtOnce(KOSAsyncHttpRequest& iRequest, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                       KOSSysMultiBuffer* iBuffer, KOSAsyncRequest::Status iStatus);

  std::int32_t _availableAsyncExecutionUnitsNbMax;
  std::int32_t _availableSyncExecutionUnitsNbMax;
  std::int32_t _NumAsyncClientAvailable;
  std::int32_t _NumSyncClientAvailable;
  std::unordered_map<std::uint64_t, Entry> _registry;
  std::unordered_map<std::uint64_t, std::uint64_t> _FromAsyncToSyncTaskId;
  std::unordered_map<std::uint64_t, std::uint64_t> _FromSyncToAsyncTaskId;
  std::string _recordDir;
  KOSQvxHttpCommandAsync* _command;  // one count
  KOSAsync::Trace _trace{"AMSG"};
  KOSAsync::Trace _entryTrace{"AddModDelSet"};
};
