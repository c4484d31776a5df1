/*
 * Keeps the two process-wide executors and posts named work to a given one. The inline executor is
 * created on first use, while the main-thread one is whatever the host last installed, kept in a
 * slot guarded by its own mutex. Both outlive static destruction, so late callers still find them.
 */
#include "KOSAsyncLibrary.h"

#include <mutex>
#include <utility>

namespace {
struct MainThreadSlot {
  std::mutex lock;
  KOSPlxSR<KOSIAsyncExecutor> executor;  // lock
};
// Never destroyed: work may be posted from late destructors.
MainThreadSlot& Slot()
{
  static MainThreadSlot* slot = new MainThreadSlot;
  return *slot;
}
}  // namespace

KOSPlxSR<KOSIAsyncExecutor> KOSAsyncLibrary::GetInlineExecutor()
{
  static KOSAsyncInlineExecutor* inlineExecutor = [] {
    auto* executor = new KOSAsyncInlineExecutor;
    executor->AddRef();  // the process's own reference, never dropped
    return executor;
  }();
  return KOSPlxSR<KOSIAsyncExecutor>(inlineExecutor);
}

KOSPlxSR<KOSIAsyncExecutor> KOSAsyncLibrary::GetMainThreadExecutor()
{
  MainThreadSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  // The returned reference is copied before the guard unlocks, so a concurrent
  // SetMainThreadExecutor cannot replace the holder halfway through the copy.
  return slot.executor;
}

void KOSAsyncLibrary::SetMainThreadExecutor(KOSPlxSR<KOSIAsyncExecutor> iExecutor)
{
  MainThreadSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.executor = std::move(iExecutor);
}

void KOSAsyncLibrary::Schedule(const KOSPlxSR<KOSIAsyncExecutor>& iExecutor, std::string iName, int iPriority,
                               std::function<void()> iWork)
{
  KOS_NULL_CHECK(iExecutor.get());
  iExecutor->Post(KOSAsyncWork{std::move(iName), iPriority, std::move(iWork)});
}
