/*
 * Runs posted work either inside Post or from a priority queue that the owning thread drains. The
 * draining calls move a piece out under the mutex and run it after unlocking, so work may itself
 * post. Wake changes a counter instead of adding work, which lets RunUntil ask its condition again
 * with an empty queue.
 */
#include "KOSIAsyncExecutor.h"

#include <utility>

void KOSAsyncInlineExecutor::Post(KOSAsyncWork iWork)
{
  if (iWork.run) iWork.run();
}

void KOSAsyncLocalExecutor::Post(KOSAsyncWork iWork)
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    _work.push(Entry{iWork.priority, _next++, std::move(iWork.run)});
  }
  _posted.notify_all();
}

bool KOSAsyncLocalExecutor::RunOne(bool iWait)
{
  std::function<void()> run;
  {
    std::unique_lock<std::mutex> guard(_lock);
    if (iWait) _posted.wait(guard, [this] { return !_work.empty(); });
    if (_work.empty()) return false;
    run = std::move(const_cast<Entry&>(_work.top()).run);
    _work.pop();
  }
  if (run) run();
  return true;
}

void KOSAsyncLocalExecutor::RunUntil(const std::function<bool()>& iDone)
{
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(_lock);
      // Read before iDone is asked: a Wake arriving between that question and the wait makes
      // _wakes differ from seen, so the wait ends at once and the signal is not lost.
      seen = _wakes;
    }
    if (iDone()) return;
    std::function<void()> run;
    {
      std::unique_lock<std::mutex> guard(_lock);
      _posted.wait(guard, [&] { return !_work.empty() || _wakes != seen; });
      if (_work.empty()) continue;
      run = std::move(const_cast<Entry&>(_work.top()).run);
      _work.pop();
    }
    if (run) run();
  }
}

void KOSAsyncLocalExecutor::Wake()
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    ++_wakes;
  }
  _posted.notify_all();
}

std::size_t KOSAsyncLocalExecutor::GetPendingCount()
{
  std::lock_guard<std::mutex> guard(_lock);
  return _work.size();
}
