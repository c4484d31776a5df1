#pragma once

// What the async benchmarks share: an empty background run, a callback that
// counts completions, and the peer they are measured beside, a plain
// std::thread pool whose workers take jobs from one mutex-and-condition queue
// and post their results to another that the main thread drains.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"

namespace kosbench {

inline KOSAsyncBGTask_EndValue EmptyRun() { return KOSAsyncBGTask_Success; }

class Counter : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override { return ++completed, S_OK; }
  long completed = 0;
};

template <class T>
class CvQueue {
 public:
  void Push(T iValue)
  {
    {
      std::lock_guard lock(_mutex);
      _items.push_back(std::move(iValue));
    }
    _ready.notify_one();
  }
  T Pop()
  {
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [&] { return !_items.empty(); });
    T value = std::move(_items.front());
    _items.pop_front();
    return value;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<T> _items;
};

// Workers start on construction and stop on destruction. Post and Take are
// for one thread, the main one.
class PlainThreadPool {
 public:
  explicit PlainThreadPool(int iWorkers)
  {
    for (int i = 0; i < iWorkers; ++i)
      _threads.emplace_back([this] {
        for (;;) {
          auto job = _jobs.Pop();
          if (!job) return;
          _results.Push(job());
        }
      });
  }
  ~PlainThreadPool()
  {
    for (std::size_t i = 0; i < _threads.size(); ++i) _jobs.Push(nullptr);
    for (auto& thread : _threads) thread.join();
  }
  PlainThreadPool(const PlainThreadPool&) = delete;
  PlainThreadPool& operator=(const PlainThreadPool&) = delete;

  // Queues one empty job.
  void Post() { _jobs.Push([] { return static_cast<int>(EmptyRun()); }); }
  // Waits for the next result.
  int Take() { return _results.Pop(); }
  // Queues iCount empty jobs at once, then takes every result.
  void PostAllThenDrain(int iCount)
  {
    for (int i = 0; i < iCount; ++i) Post();
    for (int i = 0; i < iCount; ++i) benchmark::DoNotOptimize(Take());
  }

 private:
  CvQueue<std::function<int()>> _jobs;
  CvQueue<int> _results;
  std::vector<std::thread> _threads;
};

}  // namespace kosbench
