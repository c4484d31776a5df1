/*
 * Keeps one collector for the process, made on first request and handed out with a reference for
 * each caller. Creation, lookup and replacement share one mutex, so two threads cannot make two.
 * Two keyed entry points make an unshared collector or drop the shared one. After a drop, the next
 * request makes a fresh collector.
 */
#include "KOSQvxIncidentCollectorFactory.h"

#include <atomic>
#include <mutex>

#include "KOSFatalCheck.h"
#include "KOSQvxIncidentCollector.h"

namespace {

// The process's collector, holding one reference; made and replaced under
// the mutex. Neither is ever destroyed before the holder below lets go.
struct ProcessCollector {
  std::mutex mutex;
  KOSQvxIncidentCollector* collector = nullptr;

  ~ProcessCollector()
  {
    // Taken out under the lock but released after it, so a destructor that calls back into the
    // factory finds the mutex free.
    KOSQvxIncidentCollector* last;
    {
      std::lock_guard lock(mutex);
      last = std::exchange(collector, nullptr);
    }
    if (last) last->Release();
  }
};

ProcessCollector& Process()
{
  static ProcessCollector sProcess;
  return sProcess;
}

// A keyed entry point keeps the first key it is given.
const void* const kNoKey = &kNoKey;
std::atomic<const void*> sLocKeyStored{kNoKey};
std::atomic<const void*> sDeleteKeyStored{kNoKey};

const void* KeepFirstKey(std::atomic<const void*>& ioStored, const void* iKey)
{
  // A failed exchange writes the stored key into expected: once A is kept, a call with B returns A
  // and the caller's check fails. The sentinel is an address of its own, so a null key is kept
  // like any other.
  const void* expected = kNoKey;
  return ioStored.compare_exchange_strong(expected, iKey) ? iKey : expected;
}

}  // namespace

KOSIQvxIncidentCollector_var KOSQvxIncidentCollectorFactory::GetIncidentCollector()
{
  ProcessCollector& p = Process();
  std::lock_guard lock(p.mutex);
  if (!p.collector) p.collector = new KOSQvxIncidentCollector;
  return KOSIQvxIncidentCollector_var::Share(p.collector);
}

HRESULT KOSQvxIncidentCollectorFactory::CreateIncidentCollector(KOSIQvxIncidentCollector_var& oCollector)
{
  oCollector = GetIncidentCollector();
  return oCollector ? S_OK : E_FAIL;
}

HRESULT KOSQvxIncidentCollectorFactory::FindIncidentCollector(KOSIQvxIncidentCollector_var& oCollector)
{
  ProcessCollector& p = Process();
  std::lock_guard lock(p.mutex);
  // S_FALSE passes SUCCEEDED and leaves oCollector untouched, so callers must compare with S_OK.
  if (!p.collector) return S_FALSE;
  oCollector = KOSIQvxIncidentCollector_var::Share(p.collector);
  return S_OK;
}

KOSIQvxIncidentCollector_var KOSQvxIncidentCollectorFactory::GetANewCollector(void* iUseKey)
{
  const void* sLocKey = KeepFirstKey(sLocKeyStored, iUseKey);
  KOS_FATAL_CHECK(sLocKey == iUseKey);
  return KOSIQvxIncidentCollector_var(new KOSQvxIncidentCollector);
}

void KOSQvxIncidentCollectorFactory::ReleaseCollector(void* iUseKey)
{
  const void* sDeleteKey = KeepFirstKey(sDeleteKeyStored, iUseKey);
  KOS_FATAL_CHECK(sDeleteKey == iUseKey);
  ProcessCollector& p = Process();
  KOSQvxIncidentCollector* released;
  {
    std::lock_guard lock(p.mutex);
    released = std::exchange(p.collector, nullptr);
  }
  if (released) released->Release();
}
