/*
 * Caps how many jobs hold a slot at once and queues the rest, first in, first out. A job returning
 * does not free its slot: ReleaseSlot must be called once per started job, and it hands the slot
 * straight to the oldest queued job. Both ways of starting a job go through Run, after the lock is
 * dropped.
 */
#include "KOSAsyncConcurrentLimiter.h"

#include <utility>

#include "KOSFatalCheck.h"

namespace {
// Jobs made runnable on this thread while it runs one already.
thread_local std::deque<std::function<void()>>* tPending = nullptr;
}  // namespace

KOSAsyncConcurrentLimiter::KOSAsyncConcurrentLimiter(std::size_t iSlots) : _slots(iSlots < 1 ? 1 : iSlots) {}

void KOSAsyncConcurrentLimiter::Run(std::function<void()> iJob)
{
  // A job that releases a slot while running lands here, so a chain of releases becomes a loop in
  // the outermost Run, not nested calls.
  if (tPending) {
    tPending->push_back(std::move(iJob));
    return;
  }
  std::deque<std::function<void()>> pending;
  tPending = &pending;
  iJob();
  while (!pending.empty()) {
    std::function<void()> next = std::move(pending.front());
    pending.pop_front();
    next();
  }
  tPending = nullptr;
}

void KOSAsyncConcurrentLimiter::ExecuteAsSoonAsPossible(std::function<void()> iJob)
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (_busy >= _slots) {
      _queue.push_back(std::move(iJob));
      return;
    }
    ++_busy;
  }
  Run(std::move(iJob));
}

void KOSAsyncConcurrentLimiter::ReleaseSlot()
{
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> guard(_lock);
    KOS_FATAL_CHECK(_busy > 0 && "a limiter slot is released once");
    if (_queue.empty()) {
      --_busy;
      return;
    }
    // _busy stays unchanged because the slot passes directly to this job.
    next = std::move(_queue.front());
    _queue.pop_front();
  }
  Run(std::move(next));
}

std::size_t KOSAsyncConcurrentLimiter::GetBusyCount()
{
  std::lock_guard<std::mutex> guard(_lock);
  return _busy;
}

std::size_t KOSAsyncConcurrentLimiter::GetQueuedCount()
{
  std::lock_guard<std::mutex> guard(_lock);
  return _queue.size();
}
