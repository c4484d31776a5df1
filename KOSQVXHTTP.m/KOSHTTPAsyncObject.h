#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "HLMSysAsyncObject.h"
#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncHTTPTask.h"

// The promise of one HTTP task, shared by its sends and receive objects.
// The first resolution (value or failure) wins; later ones are ignored.
// Any thread.
struct SharedHTTPPromiseWrapper {
  explicit SharedHTTPPromiseWrapper(KOSAsyncPromise<KOSAsyncHTTPResult, HRESULT> iPromise)
      : promise(std::move(iPromise))
  {
  }
  bool Resolve(KOSAsyncHTTPResult&& iResult);
  // Resolves with E_FAIL.
  bool Fail();

  KOSAsyncPromise<KOSAsyncHTTPResult, HRESULT> promise;
  std::atomic<bool> resolved{false};
};
using KOSSharedHTTPPromise = std::shared_ptr<SharedHTTPPromiseWrapper>;

// The receive object of one send of an HTTP task, called back on the
// client's network thread one record at a time. It feeds the answer to the
// parser or the full-answer stream and settles the task, or schedules the
// reconnection on the main-thread executor. After its first decision
// (answer complete, failure, reconnection scheduled) it ignores every later
// record. It owns its client once EndRequest has returned: at the decision it
// hands it to a process-wide thread that destroys it (a client cannot be
// destroyed on its own network thread), which also stops what is left of the
// exchange.
class KOSHTTPAsyncObject final : public HLMSysAsyncObject {
 public:
  // iAnswerTrace: path of the answer copy, empty for none (opened at once).
  KOSHTTPAsyncObject(KOSSharedHTTPPromise iPromise, const KOSAsyncHTTPParams& iParams, bool iReconnectionAllowed,
                     const std::string& iAnswerTrace);

  // The sending thread names the client before EndRequest (Watch: the
  // records read it) and hands it over once EndRequest has returned (Own):
  // a client is driven by one thread at a time, so the reaper may only get it
  // after that. When a record decided first, Own hands it on at once.
  void Watch(HLMSysHTTPCommunication* iClient) { _client = iClient; }
  void Own(std::unique_ptr<HLMSysHTTPCommunication> iClient);

  HRESULT ReceiveCallBack(HLMSysAsyncReceiveInfo* iInfo) override;

 private:
  ~KOSHTTPAsyncObject() override;
  void _CloseTrace();
  void _Decided();
  void _FailurePath(const HLMSysAsyncReceiveInfo& iInfo, std::uint32_t iCode);

  KOSSharedHTTPPromise _promise;
  KOSAsyncHTTPParams _params;
  const bool _reconnectionAllowed;
  int _answerFd = -1;
  std::shared_ptr<KOSPlxTextStream> _fullAnswer;
  bool _firstSeen = false;  // network thread
  bool _decided = false;    // network thread
  HLMSysHTTPCommunication* _client = nullptr;       // valid while the exchange runs
  std::mutex _clientLock;
  std::unique_ptr<HLMSysHTTPCommunication> _owned;  // _clientLock
  bool _handOver = false;                           // _clientLock: decided before Own
};

namespace KOSAsyncHTTPTaskInternal {
// One send of the task's request (any thread); its failure settles iPromise.
void Send(const KOSAsyncHTTPParams& iParams, const KOSSharedHTTPPromise& iPromise, bool iReconnectionAllowed);
// The job "HTTP timeout reconnection and request relaunching", posted to the
// main-thread executor.
void ScheduleReconnection(const KOSAsyncHTTPParams& iParams, const KOSSharedHTTPPromise& iPromise);
}  // namespace KOSAsyncHTTPTaskInternal
