#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

struct KOSQvxAsyncProcessConstants {
  // The kind of a process of the helper-process platform.
  enum Appli : std::int32_t {
    Appli_None = 0,     // no kind yet (helper proxies)
    Appli_ZOLTA = 1,    // the host
    Appli_VVS = 2,      // stream-transfer helper
    Appli_PLMQL = 3,    // server-query helper
    Appli_GENERIC = 4,  // generic-task helper
  };
};

// The process-wide state of the helper-process platform: which kind of
// process this is, the master process id and the time-outs read from
// "QVX_TIME_OUT" (3000 ms by default). Made once, on the first call from any
// thread; its fields may be read from any thread.
class KOSQVX_EXPORT KOSQvxAsyncMPConstants {
 public:
  // The process's state; made on first use (thread-safe). Null only when the
  // allocation failed.
  static KOSQvxAsyncMPConstants* GetAsyncMPConstants();
  // True when the current kind is the host's (1).
  static bool IsAsyncMaster();

  KOSQvxAsyncProcessConstants::Appli GetCurrentAppli() const { return _currentAppli.load(); }
  // Any kind but the host's also makes the time-out 10 x the waiting time.
  HRESULT SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli iAppli);
  // Base time-out of every wait, ms.
  std::uint32_t GetWaitingTime() const { return _waitingTime; }
  // Time allowed for a request's acknowledgement (5 x the waiting time).
  std::uint32_t GetTimeOutTime() const { return _timeOutTime.load(); }
  std::uint32_t GetLongWaitingTime() const { return 10 * _waitingTime; }
  // The master process id: the host's own id in the host.
  int GetProcessId() const { return _processId.load(); }
  // A helper records its host's id here (tests use it to play a helper).
  void SetProcessId(int iPid) { _processId.store(iPid); }
  // The server URL that relative HTTP request URLs are appended to; empty
  // until a connection sets it.
  KOSUnicodeString GetCookieUrl() const
  {
    std::lock_guard<std::mutex> guard(_cookieLock);
    return _cookieUrl;
  }
  void SetCookieUrl(const KOSUnicodeString& iUrl)
  {
    std::lock_guard<std::mutex> guard(_cookieLock);
    _cookieUrl = iUrl;
  }

  KOSQvxAsyncMPConstants(const KOSQvxAsyncMPConstants&) = delete;
  KOSQvxAsyncMPConstants& operator=(const KOSQvxAsyncMPConstants&) = delete;

 private:
  KOSQvxAsyncMPConstants();

  std::atomic<int> _processId;
  std::uint32_t _waitingTime = 3000;
  std::atomic<std::uint32_t> _timeOutTime{15000};
  std::atomic<KOSQvxAsyncProcessConstants::Appli> _currentAppli{KOSQvxAsyncProcessConstants::Appli_ZOLTA};
  mutable std::mutex _cookieLock;
  KOSUnicodeString _cookieUrl;  // guarded by _cookieLock
};
