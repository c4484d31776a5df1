#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "KOSAsyncRequest.h"
#include "KOSHResult.h"
#include "KOSIAsyncRequestsPlatformStrategy.h"

class KOSICommunicatorLoop;
class KOSIAsyncTaskCompletionCallBackBase;

// The display name of a request kind ("VVS Request", ...); any other kind
// writes "No Platfom match in AsyncRequestTypeToStr" to the abend log and
// gives "".
const char* AsyncRequestTypeToStr(KOSAsyncRequest_Type iType);

// Finds or makes the platform of each request (one per platform bit, made
// by the first request naming the bit and owned until the executor dies),
// runs, queries and stops requests there or synchronously, and performs the
// main thread's wait passes. Main thread only; takes no lock.
class KOSAsyncRequestsExecutor {
 public:
  // The process's executor, made on first call and deleted by the exit
  // callbacks (priority 2, after the tasks manager); null afterwards.
  static KOSAsyncRequestsExecutor* GetInstance() { return _pInstance != nullptr ? _pInstance : MakeInstance(); }

  KOSAsyncRequestsExecutor() = default;
  // Deletes every platform (the thread pool joins its workers) and releases
  // the bus loop.
  virtual ~KOSAsyncRequestsExecutor();
  KOSAsyncRequestsExecutor(const KOSAsyncRequestsExecutor&) = delete;
  KOSAsyncRequestsExecutor& operator=(const KOSAsyncRequestsExecutor&) = delete;

  // The platform's ExecuteRequest (status RUNNING first); S_OK after a
  // synchronous run; E_FAIL when the request can run nowhere.
  HRESULT Execute(KOSAsyncRequest& ioRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  // The platform's answer; S_OK for a synchronous request; E_FAIL otherwise.
  HRESULT IsPlatformWorking(KOSAsyncRequest& ioRequest);
  // The platform's answer; true for a synchronous request; false otherwise.
  bool HasAvailableExecutionUnits(KOSAsyncRequest& ioRequest)
  {
    if (KOSIAsyncRequestsPlatformStrategy* platform = KnownPlatform(ioRequest))
      return platform->HasAvailableExecutionUnits();
    return HasAvailableExecutionUnitsFound(ioRequest);
  }
  // S_FALSE when a platform takes the request, S_OK when it runs
  // synchronously, E_FAIL when neither.
  HRESULT IsSynchronous(KOSAsyncRequest& ioRequest)
  {
    return KnownPlatform(ioRequest) != nullptr ? S_FALSE : IsSynchronousFound(ioRequest);
  }
  // The platform that runs the request once it was found (by any call
  // above), null before or when none takes it. Finds nothing new.
  const KOSIAsyncRequestsPlatformStrategy* GetPlatform(const KOSAsyncRequest& iRequest) const
  {
    if (const KOSIAsyncRequestsPlatformStrategy* platform = KnownPlatform(iRequest)) return platform;
    return GetPlatformFound(iRequest);
  }
  // The platform's StopRequest; E_FAIL without a platform.
  HRESULT Stop(KOSAsyncRequest& ioRequest);
  // One wait pass over the platforms of iMask: S_FALSE (oSomethingRead
  // untouched) when none is busy; else S_OK with oSomethingRead telling
  // whether the bus or the main-thread queue read a message. Every wait is
  // bounded by the base time-out of the helper-process constants.
  HRESULT Wait(unsigned int iMask, bool& oSomethingRead);

  // Receives every monitor error line the executor writes, beside the
  // monitor trace; null by default. Any thread.
  using ErrorLineHook = void (*)(const std::string& iLine);
  static std::atomic<ErrorLineHook> ErrorLineObserver;

 private:
  static KOSAsyncRequestsExecutor* MakeInstance();
  static int DeleteInstance(int);
  // The request's platform, resolving its bit first; null when none takes it.
  KOSIAsyncRequestsPlatformStrategy* ResolvePlatform(KOSAsyncRequest& ioRequest);
  // What the operations above answer after a full look-up: the launch loop
  // asks every waiting task several of them, and nearly all of those are
  // answered by the last entry found (KnownPlatform), inline.
  bool HasAvailableExecutionUnitsFound(KOSAsyncRequest& ioRequest);
  HRESULT IsSynchronousFound(KOSAsyncRequest& ioRequest);
  const KOSIAsyncRequestsPlatformStrategy* GetPlatformFound(const KOSAsyncRequest& iRequest) const;
  void TraceError(const char* iWhat, KOSAsyncRequest_Type iType, const char* iAfter = nullptr);

  using Platforms = std::unordered_map<std::uint32_t, KOSIAsyncRequestsPlatformStrategy*>;
  // The entry of iBit, null when none was made. The last entry found is
  // kept: nearly every request asks for the one it asked for before, several
  // times per task, and entries never move or leave before the destructor.
  const Platforms::value_type* FindEntry(std::uint32_t iBit) const;
  // The platform of a request whose bit is already the last entry's, as
  // ResolvePlatform would answer it; null otherwise (ask the full way).
  KOSIAsyncRequestsPlatformStrategy* KnownPlatform(const KOSAsyncRequest& iRequest) const
  {
    const Platforms::value_type* last = _lastFound;
    const KOSAsyncRequestsPlatform_Type bit = iRequest.GetPlatormType();
    if (last == nullptr || bit == KOSAsyncPlatform_None || last->first != static_cast<std::uint32_t>(bit)) return nullptr;
    return last->second;
  }

  static KOSAsyncRequestsExecutor* _pInstance;  // main thread

  Platforms _platforms;
  mutable const Platforms::value_type* _lastFound = nullptr;
  KOSICommunicatorLoop* _busLoop = nullptr;
};
