#pragma once

#include <algorithm>
#include <chrono>

// A short busy wait before a blocking one. A thread that hands work back and
// forth with another (a pool worker and the main thread) usually gets its
// answer within microseconds; blocking at once costs a sleep and a wake-up
// on both sides, each a system call and often a few tens of microseconds on
// a busy machine. The budget is small and adapts, so a thread whose polls
// keep failing (an idle pool, or a machine with more threads than cores,
// where the thread that would answer may be queued behind the poller) soon
// blocks at once, as it always did.
namespace KOSSpinWait {

// The most a hand-off polls: about what a sleep and a wake-up cost the two
// threads, so a poll that runs out wastes no more than it could have saved.
inline constexpr int kHandOffBudgetUs = 20;

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes iLock (a mutex or a unique_lock), trying a moment before it blocks:
// a section that another thread holds for a few instructions is then taken
// without a sleep, and that thread does not pay a wake-up when it unlocks.
template <class Lockable>
void Lock(Lockable& iLock)
{
  for (int i = 0; i < 64; ++i) {
    if (iLock.try_lock()) return;
    Pause();
  }
  iLock.lock();
}

// Polls iReady (any callable answering bool) until it answers true or
// iBudget has passed; answers the last poll. Reads the clock once per batch
// of polls. It never yields the core: on a loaded machine a yield may hand
// it to another process for a whole time slice (milliseconds).
template <class Ready>
bool Until(Ready&& iReady, std::chrono::microseconds iBudget)
{
  if (iReady()) return true;
  if (iBudget.count() <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + iBudget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      Pause();
      if (iReady()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return iReady();
  }
}

// A polling site whose budget follows its results: doubled (up to the
// hand-off budget) by a poll that was answered, or by a blocking wait after
// it that ended within the hand-off budget (a longer poll would have done);
// halved otherwise. At zero it only looks once. One thread per site.
class Adaptive {
 public:
  template <class Ready>
  bool Until(Ready&& iReady)
  {
    const bool answered = KOSSpinWait::Until(iReady, std::chrono::microseconds(_budgetUs));
    if (answered) {
      Grow();
    } else {
      _gaveUpAt = std::chrono::steady_clock::now();
      _waiting = true;
    }
    return answered;
  }
  // The blocking wait after a poll that ran out has ended with an answer.
  void Answered()
  {
    if (!_waiting) return;
    _waiting = false;
    if (std::chrono::steady_clock::now() - _gaveUpAt <= std::chrono::microseconds(kHandOffBudgetUs))
      Grow();
    else
      _budgetUs /= 2;
  }

 private:
  void Grow() { _budgetUs = std::min(kHandOffBudgetUs, 2 * _budgetUs + 1); }

  int _budgetUs = kHandOffBudgetUs;
  bool _waiting = false;  // a poll ran out and its wait has not ended yet
  std::chrono::steady_clock::time_point _gaveUpAt;
};

}  // namespace KOSSpinWait
