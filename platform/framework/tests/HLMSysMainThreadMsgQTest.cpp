/*
 * Checks the queue through instances that each test builds on its own stack; only the first test
 * installs one, the others call theirs directly. The dictionary is shared by the whole process, so
 * keys outlast a test and are compared with each other, not with fixed numbers.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "HLMSysMainThreadMsgQ.h"

namespace {

struct Recorder : HLMSysMainThreadMsgQ::Callback {
  std::vector<int> seen;
  HLMSysMainThreadMsgQ* repost = nullptr;
  void OnMessage(const HLMSysSharedPtr<HLMSysMainThreadMsgQ::Message>& iMessage) override
  {
    seen.push_back(iMessage->GetType());
    if (repost) {
      auto queue = repost;
      // Cleared before posting so that only the first message is reposted; otherwise each repost
      // would cause another and Run would never empty the queue.
      repost = nullptr;
      queue->Post(std::make_shared<HLMSysMainThreadMsgQ::Message>(iMessage->GetType()));
    }
  }
};

TEST(HLMSysMainThreadMsgQ, InstanceIsNullUntilInstalledAndDictionaryKeysAreStable)
{
  EXPECT_EQ(nullptr, HLMSysMainThreadMsgQ::Instance());
  {
    HLMSysMainThreadMsgQ queue;
    HLMSysMainThreadMsgQ::Install(&queue);
    EXPECT_EQ(&queue, HLMSysMainThreadMsgQ::Instance());
  }
  EXPECT_EQ(nullptr, HLMSysMainThreadMsgQ::Instance()) << "a destroyed queue uninstalls itself";
  EXPECT_EQ(0, HLMSysMainThreadMsgQ::AddStringInDico("HLMNeverAdded", 0));
  const int key = HLMSysMainThreadMsgQ::AddStringInDico("HLMTestKey", 1);
  EXPECT_NE(0, key);
  EXPECT_EQ(key, HLMSysMainThreadMsgQ::AddStringInDico("HLMTestKey", 1));
  EXPECT_NE(key, HLMSysMainThreadMsgQ::AddStringInDico("HLMOtherKey", 1));
}

TEST(HLMSysMainThreadMsgQ, PostFromAnotherThreadWakesTheLoopAndCallbacksMayPost)
{
  HLMSysMainThreadMsgQ queue;
  auto recorder = std::make_shared<Recorder>();
  ASSERT_EQ(S_OK, queue.RegisterCB(recorder, "HLMTestKey"));
  const int key = HLMSysMainThreadMsgQ::AddStringInDico("HLMTestKey", 1);
  const int unknown = HLMSysMainThreadMsgQ::AddStringInDico("HLMUnregistered", 1);

  EXPECT_EQ(0, queue.Run(0)) << "nothing posted: the loop returns";
  std::thread poster([&] {
    queue.Post(std::make_shared<HLMSysMainThreadMsgQ::Message>(unknown));
    queue.Post(std::make_shared<HLMSysMainThreadMsgQ::Message>(key));
  });
  // The poster may already be running, but OnMessage reads this field only inside Run, on this
  // thread.
  recorder->repost = &queue;
  // Three messages count: the unregistered one, the registered one and its repost. Run may return
  // after only some of them, so the results are added up.
  int handled = 0;
  while (handled < 3) handled += queue.Run(60000);
  poster.join();
  EXPECT_EQ(std::vector<int>({key, key}), recorder->seen) << "the unregistered type is dropped, the repost handled";
}

TEST(HLMSysMainThreadMsgQ, RefusesRegistrationAndPostsOnRequest)
{
  HLMSysMainThreadMsgQ queue;
  auto recorder = std::make_shared<Recorder>();
  queue.RefuseRegistration(true);
  EXPECT_EQ(E_FAIL, queue.RegisterCB(recorder, "HLMTestKey"));
  // The argument check comes before the refusal switch, so a null callback gives E_INVALIDARG even
  // while refusing.
  EXPECT_EQ(E_INVALIDARG, queue.RegisterCB(nullptr, "HLMTestKey"));
  queue.RefusePosts(true);
  EXPECT_EQ(E_FAIL, queue.Post(std::make_shared<HLMSysMainThreadMsgQ::Message>(1)));
  EXPECT_EQ(0, queue.GetPostCount());
  EXPECT_EQ(0, queue.Run(0));
}

}  // namespace
