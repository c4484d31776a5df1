/*
 * Drives the request executor with fake requests and platforms to check how a request finds its
 * platform, what happens when there is none, and how Wait treats idle and busy platforms. A
 * request names a platform bit; the first one to ask for a bit creates the platform and keeps a
 * pointer to it in made, through which the test turns its answers and reads its counters. The
 * executor's error lines are collected in gLines through a static observer. The later tests
 * replace the message bus with a fake one, and the last runs a real background job on the pool.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTrace.h"
#include "KOSCommunicatorFactory.h"
#include "KOSEnv.h"
#include "KOSICommunicatorLoop.h"
#include "KOSIAsyncRequestsPlatformStrategy.h"
#include "KOSPlxSR.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace {

// Small bus time-out and the ASYNC channel on the standard error, set before
// the constants and the trace configuration are made.
const bool gEnvSet = [] {
  // Both calls must succeed, which SetUp asserts before every test. The 200 set here is the
  // time-out that the fake bus later expects to receive.
  return setenv("QVX_TIME_OUT", "200", 1) == 0 && setenv("KOSAsyncTrace", "ASYNC", 1) == 0;
}();

std::vector<std::string> gLines;
// The observer is a plain function that cannot carry state, so the lines go to a global that SetUp
// empties.
void Collect(const std::string& iLine) { gLines.push_back(iLine); }

// Tests change handles, idle and waitMode after creation to steer the executor, and read the two
// counters to see what it asked for.
struct FakePlatform : KOSIAsyncRequestsPlatformStrategy {
  explicit FakePlatform(const char* iName) : name(iName) {}
  HRESULT IsPlatformWorking() override { return S_OK; }
  HRESULT IsHandled(KOSAsyncRequest*) override { return ++handledAsks, handles ? S_OK : S_FALSE; }
  HRESULT ExecuteRequest(KOSAsyncRequest*, KOSIAsyncTaskCompletionCallBackBase*) override { return ++executed, S_OK; }
  HRESULT ReservedPlatformHook() override { return S_OK; }
  HRESULT StopRequest(KOSAsyncRequest*) override { return E_NOTIMPL; }
  unsigned int GetWaitMode() override { return waitMode; }
  bool HasAvailableExecutionUnits() override { return true; }
  bool IsIdle() override { return idle; }
  const char* GetPlatformName() override { return name; }

  const char* name;
  bool handles = true, idle = true;
  unsigned int waitMode = 2;
  int handledAsks = 0, executed = 0;
};

// The creation counter is shared by all requests, while made is set only on the request that built
// the platform. A null made on another request therefore shows that it reused an existing one.
struct FakeRequest : KOSAsyncRequest {
  FakeRequest(KOSAsyncRequest_Type iType, KOSAsyncRequestsPlatform_Type iBit, bool iSync)
      : KOSAsyncRequest(iType, KOSAsyncAnswer_Default, Params()), bit(iBit), sync(iSync)
  {
  }
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("Fake"); }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return bit; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type) override
  {
    ++creations;
    return made = (makeNull ? nullptr : new FakePlatform("Fake Platform"));
  }
  bool HandleSyncRun() override { return sync; }
  // Ending is legal only from RUNNING, so this relies on the executor having moved the request
  // there before the call.
  void RunSync(KOSIAsyncTaskCompletionCallBackBase*) override
  {
    ++syncRuns;
    SetRequestStatus(ENDED_OK);
  }

  KOSAsyncRequestsPlatform_Type bit;
  bool sync, makeNull = false;
  static inline int creations = 0;
  FakePlatform* made = nullptr;
  int syncRuns = 0;
};

// The fixture is built anew for each test, so no platform carries over from one to the next. The
// observer is static and would outlive the executor, hence its reset in TearDown.
class Executor : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(gEnvSet);
    gLines.clear();
    FakeRequest::creations = 0;
    KOSAsyncRequestsExecutor::ErrorLineObserver.store(Collect);
  }
  void TearDown() override { KOSAsyncRequestsExecutor::ErrorLineObserver.store(nullptr); }
  KOSAsyncRequestsExecutor executor;
};

TEST_F(Executor, OnePlatformPerBitMadeByTheFirstRequest)
{
  KOSPlxSR<FakeRequest> first(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpAdapter, false));
  KOSPlxSR<FakeRequest> second(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpAdapter, false));
  EXPECT_EQ(S_FALSE, executor.IsSynchronous(*first));
  EXPECT_EQ(S_OK, executor.Execute(*first, nullptr));
  EXPECT_EQ(KOSAsyncRequest::RUNNING, first->GetStatus());
  EXPECT_EQ(KOSAsyncPlatform_HttpAdapter, first->GetPlatormType());
  EXPECT_TRUE(executor.HasAvailableExecutionUnits(*second));
  EXPECT_EQ(1, FakeRequest::creations);
  EXPECT_EQ(nullptr, second->made);
  // One question came from first when it was resolved and one from second; the Execute that
  // followed first's resolution added none.
  EXPECT_EQ(2, first->made->handledAsks) << "once per request, at its first resolution";
  EXPECT_EQ(E_NOTIMPL, executor.Stop(*first)) << "the platform's answer is passed on";
  // A request destroyed while still RUNNING is reported, so it is ended by hand, as the fake
  // platform never completes anything.
  first->SetRequestStatus(KOSAsyncRequest::ENDED_OK);
  EXPECT_TRUE(gLines.empty());
}

TEST_F(Executor, RequestsOfTwoBitsAskedInTurnEachReachTheirOwnPlatform)
{
  KOSPlxSR<FakeRequest> http(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpAdapter, false));
  KOSPlxSR<FakeRequest> process(new FakeRequest(KOSAsyncRequest_VVS, KOSAsyncPlatform_MultiProcess, false));
  EXPECT_EQ(nullptr, executor.GetPlatform(*http)) << "nothing found before a resolution";
  // Alternating the two requests would expose a lookup that held on to the platform of the
  // previous one. Running the same request again is accepted because a repeated RUNNING does
  // nothing.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(S_OK, executor.Execute(*http, nullptr));
    EXPECT_EQ(S_OK, executor.Execute(*process, nullptr));
    EXPECT_EQ(http->made, executor.GetPlatform(*http));
    EXPECT_EQ(process->made, executor.GetPlatform(*process));
  }
  ASSERT_NE(http->made, process->made);
  EXPECT_EQ(3, http->made->executed);
  EXPECT_EQ(3, process->made->executed);
  EXPECT_EQ(2, FakeRequest::creations);
  http->SetRequestStatus(KOSAsyncRequest::ENDED_OK);
  process->SetRequestStatus(KOSAsyncRequest::ENDED_OK);
  EXPECT_TRUE(gLines.empty());
}

TEST_F(Executor, NullPlatformEntryLeavesSynchronousRunsOrFailuresWithTheirLines)
{
  KOSPlxSR<FakeRequest> maker(new FakeRequest(KOSAsyncRequest_Generic, KOSAsyncPlatform_MultiProcess, true));
  // Has to be set before the first question to the executor, since that one creates the entry for
  // the bit and the null is then kept.
  maker->makeNull = true;
  EXPECT_EQ(S_OK, executor.IsSynchronous(*maker));
  EXPECT_EQ(S_OK, executor.Execute(*maker, nullptr));
  EXPECT_EQ(1, maker->syncRuns);
  EXPECT_EQ(E_FAIL, executor.Stop(*maker)) << "a synchronous request cannot be stopped";

  KOSPlxSR<FakeRequest> later(new FakeRequest(KOSAsyncRequest_VVS, KOSAsyncPlatform_MultiProcess, false));
  EXPECT_EQ(E_FAIL, executor.Execute(*later, nullptr));
  EXPECT_EQ(E_FAIL, executor.IsPlatformWorking(*later));
  EXPECT_FALSE(executor.HasAvailableExecutionUnits(*later));
  EXPECT_EQ(E_FAIL, executor.IsSynchronous(*later));
  // The refused Execute never moved the request to RUNNING, so it can be destroyed without being
  // ended first.
  EXPECT_EQ(KOSAsyncRequest::PENDING, later->GetStatus());
  EXPECT_EQ(1, FakeRequest::creations) << "the null entry is kept";
  // The lines stand in the order of the failing calls: Stop on maker, then the four questions
  // about later. The successful synchronous run of maker adds no line.
  EXPECT_EQ(std::vector<std::string>({
                "VORNA: Stop Request Failed - No Asynchronism Platform specified for Generic Request",
                "VORNA: Execute Request Failed - No Asynchronism Platform specified for VVS Request",
                "VORNA: Is Platform Working Failed - No Asynchronism Platform specified for VVS Request",
                "VORNA: Get Available Execution Units Number - No Asynchronism Platform specified for VVS Request",
                "VORNA: Is Synchronous Execution Failed - Request VVS Request can neither be executed "
                "asynchronously or synchronously",
            }),
            gLines);
}

TEST_F(Executor, RefusedRequestKeepsBitZeroAndRunsSynchronously)
{
  KOSPlxSR<FakeRequest> first(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpClientsPool, false));
  EXPECT_EQ(S_FALSE, executor.IsSynchronous(*first));  // makes the platform
  // Changed only after first was accepted, so the platform exists but turns away the next request
  // for the same bit.
  first->made->handles = false;
  KOSPlxSR<FakeRequest> refused(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpClientsPool, true));
  EXPECT_EQ(S_OK, executor.IsSynchronous(*refused));
  EXPECT_EQ(S_OK, executor.Execute(*refused, nullptr));
  EXPECT_EQ(KOSAsyncPlatform_None, refused->GetPlatormType());
  EXPECT_EQ(1, refused->syncRuns);
  EXPECT_EQ(0, first->made->executed);
  // One question for first, then one each for IsSynchronous and Execute on refused. A refusal is
  // not remembered, as the request keeps no platform bit.
  EXPECT_EQ(3, first->made->handledAsks) << "asked again at each resolution";
}

// The executor's names are separate from the short kind texts: a kind without one, here PDCPush,
// gives an empty string rather than null and leaves a line in the abend log.
TEST_F(Executor, UnknownKindHasAnEmptyNameAndAnAbendLine)
{
  EXPECT_STREQ("Background Request", AsyncRequestTypeToStr(KOSAsyncRequest_Background));
  EXPECT_STREQ("PLMQL Request using PDC", AsyncRequestTypeToStr(KOSAsyncRequest_PDC));
  EXPECT_STREQ("", AsyncRequestTypeToStr(KOSAsyncRequest_PDCPush));
  EXPECT_NE(std::string::npos,
            kostest::ReadFile(KOSSysAbendLogPath()).find("No Platfom match in AsyncRequestTypeToStr"));
}

TEST_F(Executor, WaitOnIdleOrAbsentPlatformsAnswersSFalseWithOneLinePerIdlePlatform)
{
  // Starts as true so that a write by Wait would show; with nothing busy, the flag must come back
  // as it was.
  bool read = true;
  EXPECT_EQ(S_FALSE, executor.Wait(0xFFFFFFFF, read)) << "no platform at all";
  KOSPlxSR<FakeRequest> a(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpAdapter, false));
  KOSPlxSR<FakeRequest> b(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpClientsPool, false));
  executor.IsSynchronous(*a);
  executor.IsSynchronous(*b);
  testing::internal::CaptureStderr();
  EXPECT_EQ(S_FALSE, executor.Wait(KOSAsyncPlatform_HttpAdapter | KOSAsyncPlatform_HttpClientsPool | 2, read));
  // Lines may still sit in the trace buffer, so they are flushed before the captured stream is
  // read.
  KOSAsync::Trace::Flush();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(read) << "the flag is left untouched";
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("Wait asked on platform :Fake Platform. But no job is running on it.", at)) !=
                      std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(2u, lines) << err;
}

// A bus whose loop wait records its arguments; it may post to the queue the
// way a bus handler hands work on.
struct FakeBus : KOSICommunicatorLoop {
  // The pointer handed out carries its own reference, which the caller must release. Other
  // identifiers go to the base class.
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override
  {
    if (!(iIID == IID_KOSICommunicatorLoop)) return KOSBaseUnknown::QueryInterface(iIID, oInterface);
    AddRef();
    *oInterface = static_cast<KOSICommunicatorLoop*>(this);
    return S_OK;
  }
  // Records the flag as it was on entry and never writes it, so the executor can learn the outcome
  // from the returned value alone.
  HRESULT Wait(int iRequest, unsigned int iTimeoutMs, int& oFlag) override
  {
    waits.push_back({iRequest, iTimeoutMs, oFlag});
    if (onWait) onWait();
    return answer;
  }
  struct Call {
    int request;
    unsigned int timeout;
    int flag;
  };
  std::vector<Call> waits;
  HRESULT answer = S_OK;
  // A bare function pointer accepts only lambdas without captures, which is why the poster they
  // use is a global.
  void (*onWait)() = nullptr;
};
FakeBus* gBus = nullptr;
// Adds a reference for the receiver, so the test's own one stays valid until it releases the bus.
// Without a bus the answer is null.
KOSBaseUnknown* ProvideBus()
{
  if (gBus) gBus->AddRef();
  return gBus;
}

// Counts the messages handled, showing that a post made during the bus wait was really taken from
// the queue.
class Poster : public KOSQvxCommandAsyncBase {
 public:
  int handled = 0;
  using KOSQvxCommandAsyncBase::Release;

 protected:
  void Handler(void*, int) override { ++handled; }
};
Poster* gPoster = nullptr;

TEST_F(Executor, BusyBusPlatformWaitsOnTheBusThenReadsTheQueueWithoutBlocking)
{
  gBus = new FakeBus;
  gPoster = new Poster;
  KOSCommunicatorFactory::SetDefaultConnectionProvider(ProvideBus);
  {
    // The inner block destroys the executor before the provider is removed and the bus released.
    KOSAsyncRequestsExecutor local;
    KOSPlxSR<FakeRequest> r(new FakeRequest(KOSAsyncRequest_VVS, KOSAsyncPlatform_MultiProcess, false));
    local.IsSynchronous(*r);
    r->made->idle = false;
    // Mode 3 sends the wait to the bus; the queue test further down keeps the default of 2 and
    // needs no bus.
    r->made->waitMode = 3;
    bool read = false;
    EXPECT_EQ(S_OK, local.Wait(KOSAsyncPlatform_MultiProcess, read));
    EXPECT_TRUE(read);
    // From here the bus reports nothing read. The second pass still answers true because of the
    // message posted during the wait; the third finds the queue empty and answers false, though
    // Wait itself returns S_OK each time.
    gBus->answer = S_FALSE;
    gBus->onWait = [] { gPoster->PostDataMessage(nullptr, 0); };
    EXPECT_EQ(S_OK, local.Wait(KOSAsyncPlatform_MultiProcess, read));
    EXPECT_TRUE(read) << "the queue is read after the bus";
    EXPECT_EQ(1, gPoster->handled);
    gBus->onWait = nullptr;
    EXPECT_EQ(S_OK, local.Wait(KOSAsyncPlatform_MultiProcess, read));
    EXPECT_FALSE(read);
    ASSERT_EQ(3u, gBus->waits.size());
    for (const auto& call : gBus->waits) {
      EXPECT_EQ(-1, call.request);
      EXPECT_EQ(200u, call.timeout) << "the base time-out";
      EXPECT_EQ(0, call.flag);
    }
  }
  KOSCommunicatorFactory::SetDefaultConnectionProvider(nullptr);
  gPoster->Release();
  gBus->Release();
  gBus = nullptr;
}

TEST_F(Executor, BusyBusPlatformWithoutBusEndsTheProcess)
{
  KOSPlxSR<FakeRequest> r(new FakeRequest(KOSAsyncRequest_VVS, KOSAsyncPlatform_MultiProcess, false));
  executor.IsSynchronous(*r);
  r->made->idle = false;
  r->made->waitMode = 3;
  bool read = false;
  // No bus can be had: its runtime directory is a plain file.
  const std::string file = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/not-a-directory";
  // Creates the plain file that stands where a directory is expected. XDG_RUNTIME_DIR must already
  // be set, because its value is turned into a string above.
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  KOSPutEnv(("XDG_RUNTIME_DIR=" + file).c_str());
  EXPECT_DEATH(executor.Wait(KOSAsyncPlatform_MultiProcess, read), "NULL != piCommunicator");
}

TEST_F(Executor, BusyQueuePlatformWaitIsBoundedAndReadsNothing)
{
  KOSPlxSR<FakeRequest> r(new FakeRequest(KOSAsyncRequest_HTTP, KOSAsyncPlatform_HttpAdapter, false));
  executor.IsSynchronous(*r);
  r->made->idle = false;
  // Begins as true, so the false below proves that a pass over a busy platform writes the flag,
  // unlike one over idle platforms.
  bool read = true;
  EXPECT_EQ(S_OK, executor.Wait(KOSAsyncPlatform_HttpAdapter, read)) << "a hung job does not freeze the pass";
  EXPECT_FALSE(read);
}

class Completion : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override { return ++completions, S_OK; }
  int completions = 0;
};
// The pause keeps the job busy while the first wait passes are made, so they meet a platform that
// is not idle.
KOSAsyncBGTask_EndValue SlowRun()
{
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return KOSAsyncBGTask_Success;
}

TEST_F(Executor, BackgroundRequestRunsOnThePoolAndTheWaitPassBringsItsCompletion)
{
  KOSAsyncRequestsExecutor local;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &SlowRun;
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  auto* callBack = new Completion;
  EXPECT_EQ(S_FALSE, local.IsSynchronous(*request)) << "the pool takes it";
  EXPECT_EQ(S_OK, local.Execute(*request, callBack));
  bool read = false;
  // Each pass is itself a bounded wait, and the limit of 300 makes a lost completion fail the test
  // instead of hanging it. Until the completion arrives, every pass must answer S_OK.
  for (int pass = 0; pass < 300 && callBack->completions == 0; ++pass)
    ASSERT_EQ(S_OK, local.Wait(KOSAsyncPlatform_ThreadPool, read));
  EXPECT_TRUE(read);
  EXPECT_EQ(1, callBack->completions);
  EXPECT_EQ(KOSAsyncRequest::ENDED_OK, request->GetStatus());
  EXPECT_EQ(S_FALSE, local.Wait(KOSAsyncPlatform_ThreadPool, read)) << "idle again";
  // The test gives up its own reference only now, after its last read of the counter.
  callBack->Release();
}

}  // namespace
