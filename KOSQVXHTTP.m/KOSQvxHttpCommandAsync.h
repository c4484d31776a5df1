#pragma once

#include <atomic>
#include <cstdint>

#include "KOSHResult.h"
#include "KOSQvxCommandAsyncBase.h"

// One message of a receive object to the main thread: a progress (more to
// come) or the final one. Posted as a heap object, deleted after handling.
struct KOSQvxHttpMessage {
  std::uint64_t requestId = 0;
  std::uint64_t size = 0;        // the chunk length, or the total for the final message
  HRESULT downloadStatus = S_OK;
  std::uint32_t httpCode = 400;
  unsigned char moreToCome = 0;
  std::uint64_t serial = 0;      // the receive object's process-unique number
};

// What the HTTP command reports to: the HTTP platform adapter. Main thread.
class KOSQvxHttpCommandTarget {
 public:
  virtual HRESULT OnProgress(std::uint64_t iRequestId, std::uint64_t iChunkLength, std::uint64_t iSerial) = 0;
  virtual HRESULT onAsyncHttpCompleted(std::uint64_t iRequestId, std::uint32_t iHttpCode, HRESULT iCallbackRc,
                                       std::uint64_t iSerial) = 0;

 protected:
  virtual ~KOSQvxHttpCommandTarget() = default;
};

// Carries the receive objects' messages to the adapter on the main thread.
// Reference counted (count 1 at construction); any thread posts.
class KOSQvxHttpCommandAsync : public KOSQvxCommandAsyncBase {
 public:
  // Without a target the command is a programming error at the first message
  // (fatal check "_pPlatform").
  explicit KOSQvxHttpCommandAsync(KOSQvxHttpCommandTarget* iPlatform) : _pPlatform(iPlatform) {}

  // Any thread: sets the handled-by-receive flag and queues iMessage (owned
  // by the queue from then on; deleted here when the post fails).
  HRESULT Post(KOSQvxHttpMessage* iMessage);
  // Main thread: traces the message on "ASYNC" and calls the target's
  // OnProgress (more to come) or onAsyncHttpCompleted.
  void ReceiveMessage(const KOSQvxHttpMessage& iMessage);
  // Main thread: the target is going away; later messages are dropped.
  void Detach() { _detached = true; }
  bool IsHandledByReceive() const { return _handledByReceive.load(); }

 protected:
  void Handler(void* iData, int iUnused) override;
  void DiscardData(void* iData) override;

 private:
  std::atomic<bool> _handledByReceive{false};
  KOSQvxHttpCommandTarget* _pPlatform;
  bool _detached = false;  // main thread
};
