/*
 * Runs requests through the shared executor and checks when the completion callback fires. In the
 * first test the request stays running after Execute returns, another thread posts its end, and a
 * Wait call on the test's own thread delivers the completion. In the second the request is
 * synchronous, so its completion has already arrived when Execute returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSPlxSR.h"
#include "KOSTestAsyncPlatform.h"

namespace {

class CountingCallBack : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override
  {
    ++completions;
    return S_OK;
  }
  int completions = 0;
};

using kostest::TestAsyncPlatform;
using kostest::TestAsyncRequest;

}  // namespace

TEST(KOSTestAsyncPlatform, HookRunsInsideTheStartAndTheEndArrivesThroughTheWaitPass)
{
  KOSAsyncRequestsExecutor* executor = KOSAsyncRequestsExecutor::GetInstance();
  KOSPlxSR<TestAsyncRequest> request(new TestAsyncRequest);
  KOSPlxSR<CountingCallBack> callBack(new CountingCallBack);
  callBack->Release();  // the smart reference holds the only one
  bool running = false;
  request->onExecute = [&] {
    // Sampled inside the hook, because only there can the test see that the platform already
    // counts the request as running while it is being started.
    running = TestAsyncPlatform::Instance()->IsRunning(request.get());
    return S_OK;
  };
  ASSERT_EQ(executor->Execute(*request, callBack.get()), S_OK);
  EXPECT_TRUE(running);
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::RUNNING);
  EXPECT_EQ(request->GetPlatormType(), kostest::kTestPlatformBit);
  // Execute has returned but no end has been posted, so a completion here would be premature.
  EXPECT_EQ(callBack->completions, 0);

  // Ended from another thread: the main thread's wait pass delivers it.
  std::thread ender([&] { TestAsyncPlatform::PostEnd(request.get(), KOSAsyncRequest::FUNCTIONAL_ERROR); });
  // Joining first guarantees that the end is posted before Wait looks for it, so one pass is
  // enough.
  ender.join();
  bool read = false;
  EXPECT_EQ(executor->Wait(kostest::kTestPlatformBit, read), S_OK);
  EXPECT_TRUE(read);
  EXPECT_EQ(callBack->completions, 1);
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::FUNCTIONAL_ERROR);
  EXPECT_TRUE(TestAsyncPlatform::Instance()->IsIdle());
  // The end was consumed by the previous pass, so this one finds nothing to do and answers
  // S_FALSE.
  EXPECT_EQ(executor->Wait(kostest::kTestPlatformBit, read), S_FALSE);
}

TEST(KOSTestAsyncPlatform, SynchronousRequestEndsInsideExecute)
{
  KOSPlxSR<TestAsyncRequest> request(new TestAsyncRequest(KOSAsyncRequest::ENDED_OK, true));
  KOSPlxSR<CountingCallBack> callBack(new CountingCallBack);
  callBack->Release();
  ASSERT_EQ(KOSAsyncRequestsExecutor::GetInstance()->IsSynchronous(*request), S_OK);
  ASSERT_EQ(KOSAsyncRequestsExecutor::GetInstance()->Execute(*request, callBack.get()), S_OK);
  EXPECT_EQ(callBack->completions, 1);
  EXPECT_EQ(request->executed, 1);
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::ENDED_OK);
}
