#include "KOSExitCallback.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace hlm::internal::v1 {

namespace {

struct Entry {
  exit_function function;
  int priority;
  unsigned long sequence;  // registration order
};

enum class Phase { kIdle, kRunning, kDone };

// Built on the first registration, so its destructor is queued before the
// runner below and therefore runs after it.
struct Registry {
  std::mutex mutex;  // guards every field
  std::vector<Entry> pending;
  unsigned long nextSequence = 0;
  Phase phase = Phase::kIdle;
  bool runnerQueued = false;
};

Registry& TheRegistry()
{
  static Registry registry;
  return registry;
}

// Takes the next entry to run: lowest priority, latest registration.
bool TakeNext(Registry& iRegistry, Entry& oEntry)
{
  std::lock_guard lock(iRegistry.mutex);
  if (iRegistry.pending.empty()) {
    iRegistry.phase = Phase::kDone;
    return false;
  }
  auto best = iRegistry.pending.begin();
  for (auto it = best + 1; it != iRegistry.pending.end(); ++it)
    if (it->priority < best->priority || (it->priority == best->priority && it->sequence > best->sequence)) best = it;
  oEntry = *best;
  iRegistry.pending.erase(best);
  return true;
}

// Queued with atexit from this module, so it runs at exit and at this
// module's dlclose.
void RunAll()
{
  Registry& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    if (registry.phase != Phase::kIdle) return;
    registry.phase = Phase::kRunning;
  }
  Entry entry{};
  while (TakeNext(registry, entry)) entry.function(0);
}

}  // namespace

int exit_callback(exit_function iFunction, int iPriority)
{
  if (iFunction == nullptr) return -1;
  Registry& registry = TheRegistry();
  bool queueRunner = false;
  bool runNow = false;
  {
    std::lock_guard lock(registry.mutex);
    runNow = registry.phase == Phase::kDone;
    if (!runNow) {
      registry.pending.push_back({iFunction, iPriority, registry.nextSequence++});
      queueRunner = !registry.runnerQueued;
      registry.runnerQueued = true;
    }
  }
  if (queueRunner) std::atexit(RunAll);
  // The pass is over: nothing would run it later.
  if (runNow) iFunction(0);
  return 0;
}

}  // namespace hlm::internal::v1
