#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "KOSIAsyncRequestsPlatformStrategy.h"
#include "KOSQvxCommandAsyncBase.h"

class KOSAsyncThreadPoolPlatform;
class KOSAsyncThreadPoolWorker;

// The datum of one worker event: 0 progression, 1 completion. Each worker
// owns one of each kind and posts it as often as the event happens (the
// content never changes), so an event costs no allocation.
struct KOSAsyncThreadPoolMessage {
  std::int32_t kind;
  KOSAsyncThreadPoolWorker* worker;
};

// Posts the workers' events to the main thread, shared by every worker of a
// pool (each holds a reference). Its handler runs on the main thread and
// hands each message to the pool; once the pool is gone (Detach) the
// messages still queued, which name freed workers, are dropped unread.
class KOSAsyncThreadPoolCommand : public KOSQvxCommandAsyncBase {
 public:
  explicit KOSAsyncThreadPoolCommand(KOSAsyncThreadPoolPlatform* iPlatform) : _pPlatform(iPlatform) {}

  // Any thread: queues iMessage, which its worker owns, through ioKept when
  // given (a message posted again only once handled).
  HRESULT PostWorkerMessage(KOSAsyncThreadPoolMessage& iMessage, KeptMessage* ioKept = nullptr);
  // Main thread: the pool is being destroyed; later messages are dropped.
  void Detach() { _pPlatform = nullptr; }

  // A hint for the workers' wait between two jobs, written by the main
  // thread: whether tasks wait for a unit (an ask for one found none since
  // the last completion that found all served), so that a worker posting its
  // completion gets its next job as soon as the main thread has handled it;
  // and the number of workers (the main thread handles about that many
  // completions between two jobs of one worker).
  void SetDemand(bool iDemand) { _demand.store(iDemand, std::memory_order_relaxed); }
  bool HasDemand() const { return _demand.load(std::memory_order_relaxed); }
  void AddWorker() { _workers.fetch_add(1, std::memory_order_relaxed); }
  int Workers() const { return _workers.load(std::memory_order_relaxed); }

 protected:
  ~KOSAsyncThreadPoolCommand() override { _pPlatform = nullptr; }
  void Handler(void* iData, int iUnused) override;
  // Called instead of the typed handler for a datum posted without the flag.
  virtual void RawHandler(void*) {}
  virtual void TypedHandler(KOSAsyncThreadPoolMessage* iMessage);

 private:
  KOSAsyncThreadPoolPlatform* _pPlatform;  // main thread
  std::atomic<unsigned char> _messagePresent{0};
  // Apart from the fields every post writes, so a worker reading the hint
  // does not miss the cache.
  alignas(64) std::atomic<bool> _demand{false};
  std::atomic<int> _workers{0};
};

// The platform of background requests (bit 16, "ThreadPool Platform"): a
// fixed set of worker threads, each running one request at a time. Every
// operation runs on the main thread, which alone touches the two arrays;
// workers reach it only through the command's queued messages. A derived
// pool (HTTP clients) reuses the workers and the unit counting.
class KOSAsyncThreadPoolPlatform : public KOSIAsyncRequestsPlatformStrategy {
 public:
  // Starts iCount workers (none below 1) and returns once each waits.
  explicit KOSAsyncThreadPoolPlatform(int iCount);
  // Waits for running jobs, sets their requests to SYSTEM_ERROR, joins and
  // deletes every worker; completions still queued are then dropped.
  ~KOSAsyncThreadPoolPlatform() override;

  HRESULT IsPlatformWorking() override { return S_OK; }
  // S_OK for a background request (kind 13), S_FALSE otherwise.
  HRESULT IsHandled(KOSAsyncRequest* iRequest) override;
  // Hands iRequest to the last available worker; S_OK. No available worker,
  // request or callback is a fatal check.
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  HRESULT ReservedPlatformHook() override { return S_OK; }
  // Calls the work's cancel function: S_OK, or E_NOTIMPL without one.
  HRESULT StopRequest(KOSAsyncRequest* iRequest) override;
  unsigned int GetWaitMode() override { return 2; }
  // Also tells the workers that tasks wait for a unit (SetDemand).
  bool HasAvailableExecutionUnits() override
  {
    if (!_availableThreads.empty()) return true;
    _refused = true;
    ShowDemand(true);
    return false;
  }
  bool IsIdle() override { return _busyThreads.empty(); }
  const char* GetPlatformName() override { return "ThreadPool Platform"; }

  // Main thread: one worker event, reached through the command.
  virtual void HandleMessage(KOSAsyncThreadPoolMessage* iMessage);

 protected:
  // For derived pools that start their own workers with StartWorkers.
  KOSAsyncThreadPoolPlatform();
  void StartWorkers(int iCount);
  virtual KOSAsyncThreadPoolWorker* NewWorker(KOSAsyncThreadPoolCommand* iCommand);

 private:
  // Writes only a change to the workers' hint: it is asked on every pass.
  void ShowDemand(bool iDemand)
  {
    if (_demandShown == iDemand) return;
    _demandShown = iDemand;
    _pOpCmd->SetDemand(iDemand);
  }

  std::vector<KOSAsyncThreadPoolWorker*> _availableThreads;
  std::vector<KOSAsyncThreadPoolWorker*> _busyThreads;
  KOSAsyncThreadPoolCommand* _pOpCmd;  // one reference, so Detach can reach it
  bool _refused = false;               // a unit was asked for in vain
  bool _demandShown = false;           // what the workers' hint says
};
