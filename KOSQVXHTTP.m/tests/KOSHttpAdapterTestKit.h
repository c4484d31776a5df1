#pragma once

// Shared by the platform adapter's test programs: a recording callback, a
// request whose reconnection the test sees, a capture of error records and
// monitor lines, and bounded drains of the main-thread queue.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KOSAsyncHttpPlatformAdapter.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSPlxLogError.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSThreads.h"
#include "KOSTestGate.h"

namespace adaptertest {

using namespace std::chrono_literals;

using kostest::Gate;

// What one request's callback saw, on which thread.
class Recorder : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++completions;
    onMain = onMain && KOSThreads::IsMainThread();
    taskStatus = iContext._TaskStatus;
    if (request) requestStatus = request->GetStatus();
    if (auto* result = KOSAsyncHttpRequest::GetResultOf(iContext)) {
      result->GetHTTPErrorCode(httpCode);
      KOSUnicodeString url, postArg;
      KOSPlxSR<KOSSysMultiBuffer> buffer;
      if (SUCCEEDED(result->GetHTTPFullAnswer(url, postArg, buffer))) body = buffer->ToString();
    }
    if (onCompleted) onCompleted();
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override
  {
    ++progressions;
    onMain = onMain && KOSThreads::IsMainThread();
    return S_OK;
  }

  KOSAsyncRequest* request = nullptr;  // for runs without the task platform
  KOSAsyncRequest::Status requestStatus = KOSAsyncRequest::PENDING;
  KOSAsyncTaskStatus taskStatus = E_TASK_SYST_ERROR;
  int completions = 0;
  int progressions = 0;
  bool onMain = true;
  std::uint32_t httpCode = 0;
  std::string body;
  std::function<void()> onCompleted;
};

// A request that counts its reconnections.
class TestRequest : public KOSAsyncHttpRequest {
 public:
  explicit TestRequest(const Params& iParams) : KOSAsyncHttpRequest(iParams) {}
  HRESULT Connect() override
  {
    ++connects;
    return connectAnswer;
  }
  bool ConnectIfNecessary() const override { return connectIfNecessary; }
  HLMSysHTTPPerfInfoCB* GetSysHttpListener() override { return listener; }
  void SetPostArg(const std::string& iBody) { _args._PostArg = KOSUnicodeString(iBody); }

  int connects = 0;
  HRESULT connectAnswer = S_OK;
  bool connectIfNecessary = true;
  HLMSysHTTPPerfInfoCB* listener = nullptr;
};

inline KOSPlxSR<TestRequest> NewRequest(const std::string& iUrl,
                                        KOSAsyncHttpRequest::RequestType iType = KOSAsyncHttpRequest::GET)
{
  KOSAsyncHttpRequest::Params params;
  params._RequestType = iType;
  params._Args._Url = KOSUnicodeString(iUrl);
  params._Args._RequestPartialCB = 1;
  return KOSPlxSR<TestRequest>(new TestRequest(params));
}

// Drains the main-thread queue until iDone holds (bounded).
template <class Predicate>
bool DrainUntil(Predicate iDone)
{
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!iDone() && std::chrono::steady_clock::now() < deadline) KOSQvxCommandAsyncBase::ForceReadingMessages(true);
  return iDone();
}
// Reads what is queued now.
inline void DrainQueued()
{
  while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK) {
  }
}

// Runs iRequest on ioAdapter directly, as the executor would.
inline HRESULT Execute(KOSAsyncHttpPlatformAdapter& ioAdapter, KOSAsyncHttpRequest* iRequest, Recorder* iRecorder)
{
  iRecorder->request = iRequest;
  iRequest->SetRequestStatus(KOSAsyncRequest::RUNNING);
  return ioAdapter.ExecuteRequest(iRequest, iRecorder);
}

// Error records and monitor lines written while it lives ("key: text" and
// "monitor[ error]: line"); any thread.
class Capture {
 public:
  Capture()
  {
    Lines().clear();
    _oldLog = KOSPlxLogErrorInXmlTraces.exchange(&OnLog);
    _oldMonitor = KOSAsyncHttpPlatformAdapter::MonitorLineObserver.exchange(&OnMonitor);
  }
  ~Capture()
  {
    KOSPlxLogErrorInXmlTraces.store(_oldLog);
    KOSAsyncHttpPlatformAdapter::MonitorLineObserver.store(_oldMonitor);
  }
  std::vector<std::string> With(const std::string& iNeedle) const
  {
    std::lock_guard lock(Lock());
    std::vector<std::string> found;
    for (const auto& l : Lines())
      if (l.find(iNeedle) != std::string::npos) found.push_back(l);
    return found;
  }
  void Clear()
  {
    std::lock_guard lock(Lock());
    Lines().clear();
  }

 private:
  static std::mutex& Lock()
  {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Lines()
  {
    static std::vector<std::string> lines;
    return lines;
  }
  static void OnLog(int, const char*, int, const char* iKey, const std::string& iText)
  {
    std::lock_guard lock(Lock());
    Lines().push_back(std::string(iKey) + ": " + iText);
  }
  static void OnMonitor(const std::string& iLine, bool iError)
  {
    std::lock_guard lock(Lock());
    Lines().push_back(std::string(iError ? "monitor error: " : "monitor: ") + iLine);
  }
  KOSPlx::LogErrorHook _oldLog;
  KOSAsyncHttpPlatformAdapter::MonitorLineHook _oldMonitor;
};

}  // namespace adaptertest
