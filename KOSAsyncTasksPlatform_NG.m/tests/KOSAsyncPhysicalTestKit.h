#pragma once

// Requests on a fake platform (bit 2, which names no real platform) that a
// test ends by hand, their listener and statistics, and a callback that
// keeps what it was given.

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncRequest.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTaskListener.h"
#include "KOSAsyncTaskStatistics.h"
#include "KOSIAsyncRequestsPlatformStrategy.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxSR.h"

namespace physkit {

inline constexpr KOSAsyncRequestsPlatform_Type kFakeBit = static_cast<KOSAsyncRequestsPlatform_Type>(2);

// The process's fake platform (made by the executor for the first fake
// request); its answers are the test's to set. Main thread.
class FakePlatform : public KOSIAsyncRequestsPlatformStrategy {
 public:
  FakePlatform() { Current() = this; }
  ~FakePlatform() override
  {
    Current() = nullptr;
    for (Job& job : jobs) job.Drop();
  }
  static FakePlatform* Instance() { return Current(); }

  HRESULT working = S_OK;
  HRESULT executeAnswer = S_OK;
  HRESULT stopAnswer = S_OK;
  int units = 8;
  int stops = 0;

  HRESULT IsPlatformWorking() override { return working; }
  HRESULT IsHandled(KOSAsyncRequest*) override { return S_OK; }
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    if (FAILED(executeAnswer)) return executeAnswer;
    iRequest->AddRef();
    if (iCallBack) iCallBack->AddRef();
    jobs.push_back(Job{iRequest, iCallBack});
    return S_OK;
  }
  HRESULT ReservedPlatformHook() override { return S_OK; }
  HRESULT StopRequest(KOSAsyncRequest*) override
  {
    ++stops;
    return stopAnswer;
  }
  unsigned int GetWaitMode() override { return 2; }
  bool HasAvailableExecutionUnits() override { return static_cast<int>(jobs.size()) < units; }
  bool IsIdle() override { return jobs.empty(); }
  const char* GetPlatformName() override { return "Fake Platform"; }

  bool IsRunning(const KOSAsyncRequest* iRequest) const
  {
    return std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.request == iRequest; });
  }
  // Ends a running request with iStatus and completes its callback with the
  // request's result.
  void End(KOSAsyncRequest* iRequest, KOSAsyncRequest::Status iStatus)
  {
    auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.request == iRequest; });
    if (found == jobs.end()) return;
    Job job = *found;
    jobs.erase(found);
    job.request->SetRequestStatus(iStatus);
    KOSAsyncTaskContextBase_NG context;
    job.request->GetResult(context);
    if (job.callBack) job.callBack->OnTaskCompleted(context);
    job.Drop();
  }

  struct Job {
    KOSAsyncRequest* request;
    KOSIAsyncTaskCompletionCallBackBase* callBack;
    void Drop()
    {
      if (callBack) callBack->Release();
      request->Release();
    }
  };
  std::vector<Job> jobs;

 private:
  static FakePlatform*& Current()
  {
    static FakePlatform* current = nullptr;
    return current;
  }
};

// Counts the calls the task makes on it and journals the events.
class FakeListener : public KOSAsyncTaskListener {
 public:
  FakeListener() : KOSAsyncTaskListener("fake listener") {}
  HRESULT StartTracing() override { return ++startTracing, S_OK; }
  HRESULT EndTracing() override { return ++endTracing, S_OK; }
  HRESULT HandleTaskScheduled(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  HRESULT HandleTaskRunning(KOSAsyncTaskContextBase_NG&) override { return ++running, S_OK; }
  HRESULT HandleTaskProgressing(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  HRESULT HandleTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  HRESULT HandleTaskCompleting(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  HRESULT HandleTaskCompleted(KOSAsyncTaskContextBase_NG&) override { return ++completed, S_OK; }
  int startTracing = 0, endTracing = 0, running = 0, completed = 0;
};

class FakeRequest : public KOSAsyncRequest {
 public:
  FakeRequest() : KOSAsyncRequest(KOSAsyncRequest_Generic, KOSAsyncAnswer_Default, Params()) {}

  void SetRequestName(const KOSUnicodeString& iName) override
  {
    name = iName;
    MarkRequestNameSet();
  }
  KOSUnicodeString GetRequestName() const override { return name; }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return kFakeBit; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) override
  {
    return iType == kFakeBit ? new FakePlatform : nullptr;
  }
  bool HandleSyncRun() override { return false; }
  void ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    ++extendedCallBacks;
    KOSAsyncRequest::ExtendedContextCallBack(iCallBack);
  }
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    if (!statistics) return KOSAsyncRequest::GetStatistics(oStatistics);
    oStatistics = statistics.get();
    oStatistics->AddRef();
    return S_OK;
  }
  KOSAsyncTaskListener* GetTaskListener() override { return listener.get(); }

  KOSUnicodeString name{"Fake"};
  KOSPlxSR<KOSAsyncStatistics> statistics;
  KOSPlxSR<FakeListener> listener;
  int extendedCallBacks = 0;
};

// A request that no platform takes (bit 32 makes none here) and that runs
// inside Execute, completing its callback there.
class SyncRequest : public KOSAsyncRequest {
 public:
  SyncRequest() : KOSAsyncRequest(KOSAsyncRequest_Generic, KOSAsyncAnswer_Default, Params()) {}
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("Sync"); }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override
  {
    return static_cast<KOSAsyncRequestsPlatform_Type>(32);
  }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type) override { return nullptr; }
  bool HandleSyncRun() override { return true; }
  void RunSync(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    SetRequestStatus(ENDED_OK);
    KOSAsyncTaskContextBase_NG context;
    GetResult(context);
    if (iCallBack) iCallBack->OnTaskCompleted(context);
  }
};

// Keeps the status of every completion, the thread it ran on, and runs a
// hook on each.
class KeepingCallBack : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    statuses.push_back(iContext._TaskStatus);
    answerKinds.push_back(iContext._AnswerType);
    onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
    if (onCompleted) onCompleted(iContext);
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return ++progressed, S_OK; }

  std::vector<KOSAsyncTaskStatus> statuses;
  std::vector<KOSAsyncAnswer_Type> answerKinds;
  std::function<void(KOSAsyncTaskContextBase_NG&)> onCompleted;
  std::thread::id mainThread = std::this_thread::get_id();
  bool onMainThread = true;
  int progressed = 0;
};

// A callback on the heap: a task may outlive the test's scope (a failed
// expectation leaves it in the manager), and its controller holds one
// reference.
inline KOSPlxSR<KeepingCallBack> NewCallBack()
{
  return KOSPlxSR<KeepingCallBack>::Adopt(new KeepingCallBack);
}

// The fake platform, made through a first request when needed.
inline FakePlatform& Platform()
{
  if (FakePlatform::Instance() == nullptr) {
    KOSPlxSR<FakeRequest> probe(new FakeRequest);
    KOSAsyncRequestsExecutor::GetInstance()->IsPlatformWorking(*probe);
  }
  return *FakePlatform::Instance();
}

}  // namespace physkit
