/*
 * Checks how commands post to the process-wide queue and how it is drained, with an interactive
 * host that is woken up and without one. Handlers record what reaches them, and the tests compare
 * that record with the posting order, the queued count and the pending wake-ups. The queue, the
 * wake-up count and the registration flag are static and shared by all the tests, so a test must
 * leave the queue empty, and the refused registration must be tested before one succeeds.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HLMSysMainThreadMsgQ.h"
#include "KOSApplication.h"
#include "KOSPlxLogError.h"
#include "KOSQvxCommandAsyncBase.h"

// The class name matters: the queue asks the main application
// IsAKindOf("KOSInteractiveApplication") before it registers its handler or posts a wake-up.
class KOSInteractiveApplication : public KOSApplication {
  KOS_DECLARE_CLASS
};
// Not of the interactive kind, so with it installed a post only queues.
class KOSBatchTestApplication : public KOSApplication {
  KOS_DECLARE_CLASS
};
KOS_DEFINE_CLASS(KOSInteractiveApplication, KOSApplication, nullptr, "Test")
KOS_DEFINE_CLASS(KOSBatchTestApplication, KOSApplication, nullptr, "Test")

namespace {

// A generous bound for the blocking reads, set before the constants are made.
const bool gTimeOutSet = [] { return setenv("QVX_TIME_OUT", "30000", 1) == 0; }();

// Records (sender, sequence) pairs; a datum is a heap pair the handler frees.
class RecordingCommand : public KOSQvxCommandAsyncBase {
 public:
  using Datum = std::pair<int, int>;
  std::vector<Datum> seen;  // main thread
  // The answer of BeforePostingMessage. A failing value stops the post before a node is made.
  HRESULT refuse = S_OK;
  bool repostOnce = false;

  HRESULT Post(int iSender, int iSequence)
  {
    auto* datum = new Datum(iSender, iSequence);
    const HRESULT hr = PostDataMessage(datum, 0);
    // A failure alone does not prove that the datum is ours. When the host refuses the wake-up,
    // the post answers E_FAIL but the message stays queued and the handler will free the datum;
    // refuse is then S_OK, the two differ, and nothing is freed twice.
    if (hr == refuse && FAILED(hr)) delete datum;  // refused before queueing: still ours
    return hr;
  }
  void Release() { KOSQvxCommandAsyncBase::Release(); }

 protected:
  void Handler(void* iData, int iUnused) override
  {
    // The drain passes -1, whatever number was given to PostDataMessage (0 here).
    EXPECT_EQ(-1, iUnused);
    auto* datum = static_cast<Datum*>(iData);
    seen.push_back(*datum);
    delete datum;
    if (repostOnce) {
      // Cleared before posting, so the handling of (99, 0) does not post once more.
      repostOnce = false;
      Post(99, 0);
    }
  }
  HRESULT BeforePostingMessage() override { return refuse; }
};

void Drain()
{
  // S_OK means that at least one message was handled, so the loop ends at the first pass that
  // finds nothing.
  while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK) {
  }
}

void InstallApplication(KOSApplication* iApplication)
{
  KOSApplication::SetMainApplication(iApplication);
  // Gives up the creator's reference: callers pass a new object and do not release it themselves.
  if (iApplication) iApplication->Release();
}

std::vector<std::string> gRecords;
void Record(int, const char*, int, const char* iKey, const std::string& iText)
{
  gRecords.push_back(std::string(iKey) + ": " + iText);
}

// The host's queue lives as long as the process, as in a real host: the
// wake-up handler is registered with it once.
HLMSysMainThreadMsgQ& TheHost()
{
  static auto* host = new HLMSysMainThreadMsgQ;
  return *host;
}

// The interactive fixture: the host queue and an interactive application.
class InteractiveHost : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Host and application must both be in place before a test makes its first command, because
    // the command's constructor is what registers the wake-up handler.
    HLMSysMainThreadMsgQ::Install(&host);
    InstallApplication(new KOSInteractiveApplication);
    // The host outlives each test and keeps counting, so wake-ups are measured from this starting
    // value.
    posts = host.GetPostCount();
  }
  void TearDown() override
  {
    host.RefuseRegistration(false);
    host.RefusePosts(false);
    // Wake-ups left at the host are handled first, which lowers the pending count; Drain then
    // takes messages that had no wake-up. Both happen while the host and the application are still
    // installed.
    host.Run(0);
    Drain();
    EXPECT_EQ(0, KOSQvxCommandAsyncBase::GetPendingWakeUps());
    InstallApplication(nullptr);
    HLMSysMainThreadMsgQ::Install(nullptr);
  }
  // Wake-ups posted by this test.
  int WakeUps() const { return host.GetPostCount() - posts; }

  HLMSysMainThreadMsgQ& host = TheHost();
  int posts = 0;
};

// Runs first in the file: once a registration succeeded, no later command
// tries again in this process.
TEST_F(InteractiveHost, RefusedRegistrationIsLoggedAtEveryConstruction)
{
  host.RefuseRegistration(true);
  gRecords.clear();
  const auto previous = KOSPlxLogErrorInXmlTraces.exchange(Record);
  auto* first = new RecordingCommand;
  auto* second = new RecordingCommand;
  KOSPlxLogErrorInXmlTraces.store(previous);
  // A failed registration leaves the flag false, so the second constructor tries again and logs
  // the same text: two commands, two records.
  EXPECT_EQ(std::vector<std::string>(2, "QVS_CommandAsync: Could not init HLMSysMainThreadMsgQ!"), gRecords);

  EXPECT_EQ(S_OK, first->Post(1, 1)) << "posting still queues: waits drain it";
  EXPECT_EQ(0, WakeUps()) << "no wake-up without a handler to take it";
  EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
  EXPECT_EQ(1u, first->seen.size());
  first->Release();
  second->Release();
}

TEST_F(InteractiveHost, OneWakeUpPerBatchOfPostsDrainsThemInOrder)
{
  auto* command = new RecordingCommand;
  std::thread worker([&] {
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(S_OK, command->Post(1, i));
  });
  // Joined before the host runs, so the posts all meet the same state: the first sees a pending
  // count of 0 and raises it to 1, the next two see 1 and only queue. The one wake-up then drains
  // three messages.
  worker.join();
  EXPECT_EQ(1, WakeUps());
  EXPECT_EQ(1, host.Run(60000));
  EXPECT_EQ(std::vector<RecordingCommand::Datum>({{1, 1}, {1, 2}, {1, 3}}), command->seen);
  EXPECT_EQ(0, KOSQvxCommandAsyncBase::GetPendingWakeUps());

  // The callback lowered the count to 0 before it drained, so this post finds 0 and wakes the host
  // again.
  EXPECT_EQ(S_OK, command->Post(1, 4));
  EXPECT_EQ(2, WakeUps()) << "the next post wakes the host again";
  EXPECT_EQ(1, host.Run(60000));
  EXPECT_EQ(4u, command->seen.size());
  command->Release();
}

TEST_F(InteractiveHost, RefusedWakeUpDoesNotBlockLaterWakeUps)
{
  auto* command = new RecordingCommand;
  host.RefusePosts(true);
  EXPECT_EQ(E_FAIL, command->Post(1, 1)) << "the host's refusal reaches the poster";
  EXPECT_EQ(1, KOSQvxCommandAsyncBase::GetQueuedCount()) << "the message stays queued";
  // The count went to 1 before the host was asked and back to 0 on its refusal. Left at 1, it
  // would keep the next post from waking the host.
  EXPECT_EQ(0, KOSQvxCommandAsyncBase::GetPendingWakeUps());
  host.RefusePosts(false);
  EXPECT_EQ(S_OK, command->Post(1, 2));
  EXPECT_EQ(1, WakeUps());
  EXPECT_EQ(1, host.Run(60000));
  EXPECT_EQ(std::vector<RecordingCommand::Datum>({{1, 1}, {1, 2}}), command->seen);
  command->Release();
}

TEST(KOSQvxCommandAsyncBase, BatchProcessPostsNoWakeUpAndTheNextDrainHandles)
{
  HLMSysMainThreadMsgQ host;
  HLMSysMainThreadMsgQ::Install(&host);
  // Having no application and having a batch one both fail the interactive check, which is made at
  // each post, so a handler registered by an earlier test changes nothing here.
  for (KOSApplication* application : {static_cast<KOSApplication*>(nullptr),
                                      static_cast<KOSApplication*>(new KOSBatchTestApplication)}) {
    InstallApplication(application);
    auto* command = new RecordingCommand;
    EXPECT_EQ(S_OK, command->Post(1, 1));
    EXPECT_EQ(S_OK, command->Post(1, 2));
    EXPECT_EQ(0, host.GetPostCount());
    EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
    EXPECT_EQ(2u, command->seen.size());
    command->Release();
  }
  InstallApplication(nullptr);
  // The host is a local object and must be uninstalled before it goes out of scope.
  HLMSysMainThreadMsgQ::Install(nullptr);
}

TEST(KOSQvxCommandAsyncBase, FailingBeforePostingQueuesNothing)
{
  auto* command = new RecordingCommand;
  command->refuse = E_ACCESSDENIED;
  EXPECT_EQ(E_ACCESSDENIED, command->Post(1, 1));
  EXPECT_EQ(0, KOSQvxCommandAsyncBase::GetQueuedCount());
  EXPECT_EQ(S_FALSE, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
  command->Release();
}

TEST(KOSQvxCommandAsyncBase, HandlerPostIsHandledInTheSameDrain)
{
  auto* command = new RecordingCommand;
  command->repostOnce = true;
  command->Post(1, 1);
  // One call handles both messages, because the drain looks at the queue again after each handler
  // returns.
  EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
  EXPECT_EQ(std::vector<RecordingCommand::Datum>({{1, 1}, {99, 0}}), command->seen);
  EXPECT_EQ(0, KOSQvxCommandAsyncBase::GetQueuedCount());
  command->Release();
}

TEST(KOSQvxCommandAsyncBase, QueuedMessageKeepsItsCommandAlive)
{
  auto* command = new RecordingCommand;
  command->Post(1, 1);
  command->Release();  // the queued message now holds the last reference
  // The node is deleted after the handler returns, and its message then releases the command,
  // which ends there.
  EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
}

// Posts a message it does not own through a kept message, and again from
// the handler while reposts are left; writes -1 at its end.
class KeptCommand : public KOSQvxCommandAsyncBase {
 public:
  explicit KeptCommand(std::vector<int>& oSeen) : _seen(oSeen) {}
  KeptMessage* kept = nullptr;
  int repostsLeft = 0;
  // Only the address is queued, so the datum must live until it is handled; the handler does not
  // free it.
  HRESULT Post(int& iDatum) { return PostKeptMessage(*kept, &iDatum); }
  void Release() { KOSQvxCommandAsyncBase::Release(); }

 protected:
  // The record is held by reference and written here, so it must outlive the command.
  ~KeptCommand() override { _seen.push_back(-1); }
  void Handler(void* iData, int) override
  {
    _seen.push_back(*static_cast<int*>(iData));
    if (repostsLeft > 0) {
      --repostsLeft;
      // Allowed inside the handler because the drain marks the node as not queued before calling
      // it; posting a node that is still queued would fail a fatal check.
      PostKeptMessage(*kept, iData);
    }
  }

 private:
  std::vector<int>& _seen;
};

TEST(KOSQvxCommandAsyncBase, KeptMessageIsPostedAgainAndOutlivesItsPoster)
{
  std::vector<int> seen;
  int one = 1;
  int two = 2;
  auto* command = new KeptCommand(seen);
  auto kept = std::make_unique<KOSQvxCommandAsyncBase::KeptMessage>(command);
  command->kept = kept.get();
  // Two reposts after the first post make three handlings of the same node, all in one drain.
  command->repostsLeft = 2;
  command->Post(one);
  EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
  EXPECT_EQ(std::vector<int>({1, 1, 1}), seen);  // posted again inside its handler

  // Retired while queued: handled at the next drain, and the command lives
  // until then.
  command->Post(two);
  command->kept = nullptr;
  // The queued node becomes an ordinary message with its own reference on the command, so the
  // Release below is not the last one.
  kept.reset();
  command->Release();
  EXPECT_EQ(1, KOSQvxCommandAsyncBase::GetQueuedCount());
  EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
  // The -1 comes after the 2: the command ends only when the drained node gives up its reference.
  EXPECT_EQ(std::vector<int>({1, 1, 1, 2, -1}), seen);
}

TEST(KOSQvxCommandAsyncBase, WaitingReadBlocksUntilAnotherThreadPosts)
{
  ASSERT_TRUE(gTimeOutSet);
  // Proves that the queue is empty, since a leftover message would let the waiting read return at
  // once.
  EXPECT_EQ(S_FALSE, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
  auto* command = new RecordingCommand;
  const auto start = std::chrono::steady_clock::now();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    command->Post(2, 1);
  });
  EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(true));
  // The start was taken before the thread was made, so its sleep of 100 ms lies wholly inside the
  // measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // The read can return while the poster is still inside Post, so the command is released only
  // after the join.
  poster.join();
  EXPECT_EQ(1u, command->seen.size());
  command->Release();
}

TEST(KOSQvxCommandAsyncBase, FourPostingThreadsKeepEachThreadsOrder)
{
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  auto* command = new RecordingCommand;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([command, t] {
      for (int i = 0; i < kPerThread; ++i) command->Post(t, i);
    });
  // Handlers run in this thread alone, so seen needs no lock while the posters work. A wait that
  // times out leaves the loop, and the size check below reports what is missing.
  while (command->seen.size() < kThreads * kPerThread) {
    if (KOSQvxCommandAsyncBase::ForceReadingMessages(true) != S_OK) break;
  }
  for (auto& poster : posters) poster.join();
  Drain();
  ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), command->seen.size());
  std::array<int, kThreads> next{};
  for (const auto& [sender, sequence] : command->seen) {
    // Only the order within a thread is promised: (0,0), (1,0), (0,1) passes, while (0,1) before
    // (0,0) fails because next[0] is still 0.
    ASSERT_EQ(next[sender], sequence) << "thread " << sender;
    ++next[sender];
  }
  command->Release();
}

}  // namespace
