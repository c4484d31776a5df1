/*
 * Tests futures and promises together with the executors that run their continuations and the Join
 * and RunUntilComplete helpers. Work posted to the local or main-thread executor waits until the
 * test thread drains it, with RunOne, RunUntilComplete or ForceReadingMessages, so the tests can
 * check both that nothing ran early and where it ran. The last group checks that misusing a
 * promise or future ends the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncLibrary.h"
#include "KOSQvxCommandAsyncBase.h"

namespace {

using IntResult = KOSAsyncResult<int, int>;

// Inline continuations run without draining; Local is drained with RunOne and MainThread with
// ForceReadingMessages.
enum class Exec { Inline, Local, MainThread };

struct FutureCase {
  const char* name;
  Exec exec;
  bool error;  // the promise fails rather than succeeds
  bool late;   // the continuations are attached after the resolution
};

class FutureTable : public ::testing::TestWithParam<FutureCase> {};

// A value goes through Then (+1) and passes OnError; an error passes Then
// and goes through OnError (-1 becomes the value 100 + error). Each case
// checks what ran, on which thread and when.
TEST_P(FutureTable, ContinuationsRunOnTheirExecutor)
{
  const FutureCase& c = GetParam();
  KOSPlxSR<KOSAsyncLocalExecutor> local(new KOSAsyncLocalExecutor);
  KOSPlxSR<KOSIAsyncExecutor> executor = c.exec == Exec::Inline  ? KOSAsyncLibrary::GetInlineExecutor()
                                         : c.exec == Exec::Local ? KOSPlxSR<KOSIAsyncExecutor>(local)
                                                                 : KOSAsyncLibrary::GetMainThreadExecutor();
  ASSERT_TRUE(executor);
  const std::thread::id testThread = std::this_thread::get_id();
  std::vector<std::string> ran;
  std::vector<std::thread::id> threads;
  std::optional<IntResult> outcome;

  KOSAsyncPromise<int, int> promise("Table promise");
  EXPECT_EQ("Table promise", promise.GetName());
  KOSAsyncFuture<int, int> future = promise.GetFuture();
  // Attaching is a separate step so that one chain can be built before or after the resolution.
  // The final OnResult is inline, so outcome is filled as soon as the recover step settles, with
  // no further post.
  auto attach = [&] {
    future
        .Then("plus one", executor,
              [&](int&& v) {
                ran.push_back("then");
                threads.push_back(std::this_thread::get_id());
                return IntResult::Value(v + 1);
              })
        .OnError("recover", executor,
                 [&](int&& e) {
                   ran.push_back("error");
                   threads.push_back(std::this_thread::get_id());
                   return IntResult::Value(100 + e);
                 })
        .OnResult("keep", KOSAsyncLibrary::GetInlineExecutor(), [&](IntResult&& r) { outcome.emplace(std::move(r)); });
  };
  // The inputs lead to distinct results: 41 becomes 42 through Then, and error 7 becomes 107
  // through OnError.
  auto resolve = [&] { c.error ? promise.SetError(7) : promise.SetValue(41); };

  if (c.late) {
    resolve();
    EXPECT_TRUE(future.IsResolved());
    attach();
  } else {
    attach();
    EXPECT_FALSE(promise.IsResolved());
    resolve();
  }
  EXPECT_FALSE(future.IsValid()) << "attaching takes the future";

  if (c.exec == Exec::Inline) {
    ASSERT_TRUE(outcome.has_value()) << "inline continuations run inside the call that came second";
  } else {
    EXPECT_FALSE(outcome.has_value()) << "posted work waits for its executor";
    if (c.exec == Exec::Local) {
      // The chain has two steps on this executor, and the second cannot settle before the first,
      // so the queue is drained until RunOne finds it empty.
      while (local->RunOne(false)) {
      }
    } else {
      // Stops at the first answer other than S_OK. The limit of four rounds keeps the test from
      // spinning if the drain goes on reporting S_OK.
      for (int i = 0; i < 4 && KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK; ++i) {
      }
    }
    ASSERT_TRUE(outcome.has_value());
  }
  ASSERT_TRUE(outcome->IsValue());
  EXPECT_EQ(c.error ? 107 : 42, outcome->GetValue());
  // Exactly one handler may run: a value must skip OnError, and an error must skip Then. Recovery
  // yields a value, but that does not send it back through Then.
  EXPECT_EQ(std::vector<std::string>{c.error ? "error" : "then"}, ran);
  for (std::thread::id id : threads) EXPECT_EQ(testThread, id);
}

// The final argument names each case after its name field. GoogleTest needs these names to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Futures, FutureTable,
                         ::testing::Values(FutureCase{"InlineValue", Exec::Inline, false, false},
                                           FutureCase{"InlineError", Exec::Inline, true, false},
                                           FutureCase{"InlineLateValue", Exec::Inline, false, true},
                                           FutureCase{"InlineLateError", Exec::Inline, true, true},
                                           FutureCase{"LocalValue", Exec::Local, false, false},
                                           FutureCase{"LocalLateError", Exec::Local, true, true},
                                           FutureCase{"MainThreadValue", Exec::MainThread, false, false},
                                           FutureCase{"MainThreadError", Exec::MainThread, true, false},
                                           FutureCase{"MainThreadLateValue", Exec::MainThread, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Futures, MainThreadWorkRunsOnTheMainThreadFromAnyThread)
{
  std::atomic<int> ran{0};
  // Needs no atomic: the work that writes it runs on the test thread, inside ForceReadingMessages,
  // and the same thread reads it afterwards.
  std::thread::id where;
  std::thread poster([&] {
    KOSAsyncLibrary::Schedule(KOSAsyncLibrary::GetMainThreadExecutor(), "from a worker", 2, [&] {
      where = std::this_thread::get_id();
      ++ran;
    });
  });
  // Joining first proves that the post is complete, so the zero count below means the work is
  // waiting, not that it has yet to be posted.
  poster.join();
  EXPECT_EQ(0, ran.load());
  EXPECT_EQ(S_OK, KOSQvxCommandAsyncBase::ForceReadingMessages(false));
  EXPECT_EQ(1, ran.load());
  EXPECT_EQ(std::this_thread::get_id(), where);
}

TEST(Futures, LocalExecutorRunsHigherPriorityFirstThenInPostingOrder)
{
  KOSPlxSR<KOSAsyncLocalExecutor> local(new KOSAsyncLocalExecutor);
  std::string order;
  // Priority 2 runs first, b before d because it was posted earlier; then c with 1; then a and e
  // with 0, again in posting order.
  const std::pair<char, int> posts[] = {{'a', 0}, {'b', 2}, {'c', 1}, {'d', 2}, {'e', 0}};
  // tag is captured by value because the loop variable is gone when the work runs; order outlives
  // the drain and is captured by reference.
  for (auto [tag, priority] : posts) KOSAsyncLibrary::Schedule(local, std::string(1, tag), priority, [&, tag] { order += tag; });
  while (local->RunOne(false)) {
  }
  EXPECT_EQ("bdcae", order);
}

TEST(Futures, JoinOfNothingSucceedsAtOnce)
{
  auto joined = KOSAsyncLibrary::Join("empty", std::vector<KOSAsyncFuture<int, int>>());
  EXPECT_TRUE(joined.IsResolved());
  KOSPlxSR<KOSAsyncLocalExecutor> local(new KOSAsyncLocalExecutor);
  // No work is ever posted to local. The future is already resolved, so the inline continuation
  // sets the done flag before RunUntil first asks for it, and the call returns without waiting.
  auto result = KOSAsyncLibrary::RunUntilComplete(local, std::move(joined));
  ASSERT_TRUE(result.IsValue());
  EXPECT_TRUE(result.GetValue().empty());
}

// Promises resolved on 8 threads, their continuations posted to one local
// executor that the test thread runs until the join of all completes.
TEST(Futures, LocalExecutorRunsWorkPostedFromEightThreadsUntilTheJoinCompletes)
{
  constexpr int kCount = 1000;
  constexpr int kThreads = 8;
  KOSPlxSR<KOSAsyncLocalExecutor> local(new KOSAsyncLocalExecutor);
  std::vector<KOSAsyncPromise<int, int>> promises;
  std::vector<KOSAsyncFuture<int, int>> futures;
  promises.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    promises.emplace_back("item " + std::to_string(i));
    // The doubling is posted to local, so it runs on the test thread even though the promise is
    // resolved on a worker. The future kept for the join is the one Then returns, not the
    // promise's own.
    futures.push_back(promises.back().GetFuture().Then(
        "double", local, [](int&& v) { return IntResult::Value(2 * v); }));
  }
  std::atomic<int> scheduled{0};
  // Taken before the workers start, so the join's continuations are attached while the inputs are
  // still unresolved.
  auto joined = KOSAsyncLibrary::Join("All items", std::move(futures));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 8, t + 16 and so on, 125 indexes each. The strides do not overlap,
      // so each promise is resolved once and by one thread.
      for (int i = t; i < kCount; i += kThreads) {
        // Indexes 3, 13, up to 993 fail, 100 in total. Their errors pass Then undoubled, so item
        // 13 must arrive in the join as error -13, while item 14 arrives as value 28.
        if (i % 10 == 3)
          promises[i].SetError(-i);
        else
          promises[i].SetValue(i);
        KOSAsyncLibrary::Schedule(local, "count", 1, [&] { ++scheduled; });
      }
    });
  }
  // The join succeeds even though some inputs fail, because each input's value or error is carried
  // in its own slot of the result vector.
  auto result = KOSAsyncLibrary::RunUntilComplete(local, std::move(joined));
  // The join can complete while a worker has yet to post its last "count" work. Waiting for the
  // threads here ensures that nothing more is posted when the drain below begins.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(result.IsValue());
  ASSERT_EQ(static_cast<std::size_t>(kCount), result.GetValue().size());
  for (int i = 0; i < kCount; ++i) {
    IntResult& r = result.GetValue()[i];
    if (i % 10 == 3) {
      ASSERT_TRUE(r.IsError()) << i;
      EXPECT_EQ(-i, r.GetError());
    } else {
      ASSERT_TRUE(r.IsValue()) << i;
      EXPECT_EQ(2 * i, r.GetValue());
    }
  }
  // Runs the "count" work left over when RunUntilComplete returned; without this the total could
  // fall short of 1000.
  while (local->RunOne(false)) {
  }
  EXPECT_EQ(kCount, scheduled.load());
}

// misuse is a plain function pointer, so the lambdas in the table must not capture anything.
struct DeathCase {
  const char* name;
  void (*misuse)();
};

class FutureMisuse : public ::testing::TestWithParam<DeathCase> {};

TEST_P(FutureMisuse, Dies)
{
  // EXPECT_DEATH runs the misuse in a child process and matches its error output, so the fatal
  // check does not end the test run itself.
  EXPECT_DEATH(GetParam().misuse(), "Fatal check failed");
}

INSTANTIATE_TEST_SUITE_P(Futures, FutureMisuse,
                         ::testing::Values(DeathCase{"SecondTakeOfAFuture",
                                                     [] {
                                                       KOSAsyncPromise<int, int> p("p");
                                                       auto f = p.GetFuture();
                                                       f.OnResult("one", KOSAsyncLibrary::GetInlineExecutor(),
                                                                  [](IntResult&&) {});
                                                       // The first OnResult has already taken f, although p
                                                       // is still unresolved, so this second attachment
                                                       // must die.
                                                       f.OnResult("two", KOSAsyncLibrary::GetInlineExecutor(),
                                                                  [](IntResult&&) {});
                                                     }},
                                           DeathCase{"SecondFutureOfAPromise",
                                                     [] {
                                                       KOSAsyncPromise<int, int> p("p");
                                                       auto f = p.GetFuture();
                                                       // A promise gives out one future; asking again is
                                                       // fatal even while the first is still held and
                                                       // unused.
                                                       auto g = p.GetFuture();
                                                     }},
                                           DeathCase{"SecondResolution",
                                                     [] {
                                                       KOSAsyncPromise<int, int> p("p");
                                                       // A copy refers to the same pending result, so
                                                       // resolving through p also uses up the copy, and
                                                       // SetError on it counts as a second resolution.
                                                       KOSAsyncPromise<int, int> copy = p;
                                                       p.SetValue(1);
                                                       copy.SetError(2);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
