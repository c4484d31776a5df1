#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "KOSAsyncRequest.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSIAsyncRequestsPlatformStrategy.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSQvxCommandAsyncBase.h"

// A request platform for the task platform's tests (bit 32, which names no
// real platform). Its requests run nowhere: each stays running until the test
// ends it (End, or PostEnd from any thread), or ends by itself when it was
// made with an end status. ExecuteRequest first runs the request's hook,
// inside the task's start, which is how tests reach the manager from there.
// Completions reach the main thread through the main-thread command queue, so
// a task's wait loop reads them as it reads the thread pool's.
//
//   KOSPlxSR<kostest::TestAsyncRequest> request(new kostest::TestAsyncRequest);
//   request->onExecute = [&] { return manager.WaitTaskId(other); };
//   ... later: kostest::TestAsyncPlatform::Instance()->End(request.get());
//
// Everything but PostEnd runs on the main thread.

namespace kostest {

inline constexpr KOSAsyncRequestsPlatform_Type kTestPlatformBit = static_cast<KOSAsyncRequestsPlatform_Type>(32);

class TestAsyncRequest : public KOSAsyncRequest {
 public:
  // iEnd: the request ends with it at once (on the next read of the queue)
  // instead of waiting for End. iSync: no platform takes it; it runs inside
  // Execute and ends there.
  explicit TestAsyncRequest(std::optional<Status> iEnd = std::nullopt, bool iSync = false)
      : KOSAsyncRequest(KOSAsyncRequest_Generic, KOSAsyncAnswer_Default, Params()), end(iEnd), sync(iSync)
  {
  }

  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("TestRequest"); }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return kTestPlatformBit; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) override;
  bool HandleSyncRun() override { return sync; }
  void RunSync(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    ++executed;
    if (onExecute) onExecute();
    SetRequestStatus(end.value_or(ENDED_OK));
    KOSAsyncTaskContextBase_NG context;
    GetResult(context);
    if (iCallBack) iCallBack->OnTaskCompleted(context);
  }
  void ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    ++extendedCallBacks;
    KOSAsyncRequest::ExtendedContextCallBack(iCallBack);
  }

  std::optional<Status> end;
  bool sync;
  // Runs inside ExecuteRequest (or RunSync); its answer is ExecuteRequest's.
  std::function<HRESULT()> onExecute;
  // The platform's answer to StopRequest; on S_OK the request then ends as
  // cancelled by the user.
  HRESULT stopAnswer = S_OK;
  int executed = 0;
  int stopped = 0;
  int extendedCallBacks = 0;
};

class TestAsyncPlatform : public KOSIAsyncRequestsPlatformStrategy {
 public:
  TestAsyncPlatform() : _command(new Command) { Current() = this; }
  ~TestAsyncPlatform() override
  {
    Current() = nullptr;
    for (Job& job : _jobs) job.Drop();
    _command->Release();
  }

  // The platform that the process's executor made, or null before the first
  // test request.
  static TestAsyncPlatform* Instance() { return Current(); }

  // Free execution units; a request needs one while it runs.
  int units = 8;
  HRESULT working = S_OK;

  HRESULT IsPlatformWorking() override { return working; }
  HRESULT IsHandled(KOSAsyncRequest* iRequest) override
  {
    auto* request = dynamic_cast<TestAsyncRequest*>(iRequest);
    return request != nullptr && !request->sync ? S_OK : S_FALSE;
  }
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    auto* request = static_cast<TestAsyncRequest*>(iRequest);
    request->AddRef();
    if (iCallBack) iCallBack->AddRef();
    _jobs.push_back(Job{request, iCallBack});
    ++request->executed;
    const HRESULT answer = request->onExecute ? request->onExecute() : S_OK;
    if (request->end) PostEnd(request, *request->end);
    return answer;
  }
  HRESULT ReservedPlatformHook() override { return S_OK; }
  HRESULT StopRequest(KOSAsyncRequest* iRequest) override
  {
    auto* request = static_cast<TestAsyncRequest*>(iRequest);
    ++request->stopped;
    if (request->stopAnswer == S_OK) PostEnd(request, KOSAsyncRequest::CANCELED_BY_USER);
    return request->stopAnswer;
  }
  unsigned int GetWaitMode() override { return 2; }
  bool HasAvailableExecutionUnits() override { return static_cast<int>(_jobs.size()) < units; }
  bool IsIdle() override { return _jobs.empty(); }
  const char* GetPlatformName() override { return "Test Platform"; }

  // Whether iRequest runs here now.
  bool IsRunning(const KOSAsyncRequest* iRequest) const
  {
    return std::any_of(_jobs.begin(), _jobs.end(), [&](const Job& j) { return j.request == iRequest; });
  }
  int RunningCount() const { return static_cast<int>(_jobs.size()); }

  // Ends a running request with iStatus at once: its status is set and its
  // callback completed with the request's result. A request that is not
  // running is ignored.
  void End(KOSAsyncRequest* iRequest, KOSAsyncRequest::Status iStatus = KOSAsyncRequest::ENDED_OK)
  {
    auto found = std::find_if(_jobs.begin(), _jobs.end(), [&](const Job& j) { return j.request == iRequest; });
    if (found == _jobs.end()) return;
    Job job = *found;
    _jobs.erase(found);
    job.request->SetRequestStatus(iStatus);
    KOSAsyncTaskContextBase_NG context;
    job.request->GetResult(context);
    if (job.callBack) job.callBack->OnTaskCompleted(context);
    job.Drop();
  }

  // Any thread: ends iRequest like End when the main thread next reads its
  // command queue.
  static void PostEnd(KOSAsyncRequest* iRequest, KOSAsyncRequest::Status iStatus = KOSAsyncRequest::ENDED_OK)
  {
    TestAsyncPlatform* platform = Current();
    if (platform == nullptr) return;
    iRequest->AddRef();
    platform->_command->PostDataMessage(new Ending{iRequest, iStatus}, -1);
  }

 private:
  struct Job {
    TestAsyncRequest* request;
    KOSIAsyncTaskCompletionCallBackBase* callBack;
    void Drop()
    {
      if (callBack) callBack->Release();
      request->Release();
    }
  };
  struct Ending {
    KOSAsyncRequest* request;
    KOSAsyncRequest::Status status;
  };
  class Command : public KOSQvxCommandAsyncBase {
   protected:
    void Handler(void* iData, int) override
    {
      auto* ending = static_cast<Ending*>(iData);
      if (TestAsyncPlatform* platform = Current()) platform->End(ending->request, ending->status);
      DiscardData(ending);
    }
    void DiscardData(void* iData) override
    {
      auto* ending = static_cast<Ending*>(iData);
      ending->request->Release();
      delete ending;
    }
  };

  static TestAsyncPlatform*& Current()
  {
    static TestAsyncPlatform* current = nullptr;
    return current;
  }

  std::vector<Job> _jobs;
  Command* _command;
};

inline KOSIAsyncRequestsPlatformStrategy* TestAsyncRequest::CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType)
{
  return iType == kTestPlatformBit ? new TestAsyncPlatform : nullptr;
}

}  // namespace kostest
