#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KOSAsyncFuture.h"
#include "KOSIAsyncExecutor.h"

// The process-wide executors and the helpers over futures.
namespace KOSAsyncLibrary {

// The one inline executor of the process.
KOSPlxSR<KOSIAsyncExecutor> GetInlineExecutor();

// The executor whose work runs on the application's main thread, as the host
// installed it (the library installs one that runs its work in the task
// platform's main-thread drain); null before. Any thread.
KOSPlxSR<KOSIAsyncExecutor> GetMainThreadExecutor();
void SetMainThreadExecutor(KOSPlxSR<KOSIAsyncExecutor> iExecutor);

// Posts named work to iExecutor (null is a fatal check).
void Schedule(const KOSPlxSR<KOSIAsyncExecutor>& iExecutor, std::string iName, int iPriority,
              std::function<void()> iWork);

// One future that always succeeds, once every input is resolved, with the
// inputs' results in input order (at once for an empty vector). The inputs
// are taken.
template <typename T, typename E>
KOSAsyncFuture<std::vector<KOSAsyncResult<T, E>>, KOSAsyncNothing> Join(std::string iName,
                                                                        std::vector<KOSAsyncFuture<T, E>> iFutures)
{
  using Results = std::vector<KOSAsyncResult<T, E>>;
  struct Gather {
    explicit Gather(std::string iName, std::size_t iCount) : promise(std::move(iName)), slots(iCount), left(iCount) {}
    KOSAsyncPromise<Results, KOSAsyncNothing> promise;
    std::vector<std::optional<KOSAsyncResult<T, E>>> slots;  // one writer each
    std::atomic<std::size_t> left;
    void Finish()
    {
      Results out;
      out.reserve(slots.size());
      for (auto& slot : slots) out.push_back(std::move(*slot));
      promise.SetValue(std::move(out));
    }
  };
  auto gather = std::make_shared<Gather>(iName, iFutures.size());
  KOSAsyncFuture<Results, KOSAsyncNothing> out = gather->promise.GetFuture();
  if (iFutures.empty()) {
    gather->promise.SetValue(Results());
    return out;
  }
  for (std::size_t i = 0; i < iFutures.size(); ++i) {
    iFutures[i].OnResult(iName, GetInlineExecutor(), [gather, i](KOSAsyncResult<T, E>&& iResult) {
      gather->slots[i].emplace(std::move(iResult));
      if (gather->left.fetch_sub(1, std::memory_order_acq_rel) == 1) gather->Finish();
    });
  }
  return out;
}

// Runs iExecutor's work on the calling thread until iFuture is resolved and
// gives its result; the future is taken. The continuation that ends the wait
// ("NotifyLocalExecutorAboutCompletion") runs inline.
template <typename T, typename E>
KOSAsyncResult<T, E> RunUntilComplete(const KOSPlxSR<KOSAsyncLocalExecutor>& iExecutor, KOSAsyncFuture<T, E> iFuture)
{
  struct Box {
    std::atomic<bool> done{false};
    std::optional<KOSAsyncResult<T, E>> result;
  };
  auto box = std::make_shared<Box>();
  KOSPlxSR<KOSAsyncLocalExecutor> executor = iExecutor;
  iFuture.OnResult("NotifyLocalExecutorAboutCompletion", GetInlineExecutor(),
                   [box, executor](KOSAsyncResult<T, E>&& iResult) {
                     box->result.emplace(std::move(iResult));
                     box->done.store(true, std::memory_order_release);
                     executor->Wake();
                   });
  iExecutor->RunUntil([&box] { return box->done.load(std::memory_order_acquire); });
  return std::move(*box->result);
}

}  // namespace KOSAsyncLibrary
