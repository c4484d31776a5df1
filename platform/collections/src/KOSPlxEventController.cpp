#include "KOSPlxEventController.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KOSSysTime.h"

// Listeners of a source or of the controller. Under the set's mutex a
// delivery checks that its entry is still there and marks it with its thread
// for the length of the call; RemoveListener unlinks the entry and waits
// until no thread is inside it, so no call starts or runs once it returns.
struct KOSPlxListenerSet {
  struct Entry {
    KOSPlxEventListener* listener;
    std::uint32_t mask;
    bool removed = false;                 // guarded by the set's mutex
    std::vector<std::thread::id> inside;  // threads in Receive; guarded by the set's mutex

    Entry(KOSPlxEventListener* iListener, std::uint32_t iMask) : listener(iListener), mask(iMask) {}
  };

  std::mutex mutex;
  std::condition_variable left;
  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<std::shared_ptr<Entry>> draining;  // removed, some thread still inside
  std::atomic<std::uint32_t> mask{0};  // union of the entries' masks

  void RecomputeMaskLocked()
  {
    std::uint32_t m = 0;
    for (const auto& e : entries) m |= e->mask;
    mask.store(m, std::memory_order_release);
  }

  void Add(KOSPlxEventListener& iListener, std::uint32_t iMask)
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->listener == &iListener; });
    if (it != entries.end())
      (*it)->mask |= iMask;
    else
      entries.push_back(std::make_shared<Entry>(&iListener, iMask));
    RecomputeMaskLocked();
  }

  void Remove(KOSPlxEventListener& iListener)
  {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex);
    std::vector<std::shared_ptr<Entry>> gone;
    bool callerInside = false;
    for (auto it = entries.begin(); it != entries.end();) {
      if ((*it)->listener == &iListener) {
        (*it)->removed = true;
        for (const std::thread::id& t : (*it)->inside) callerInside = callerInside || t == self;
        gone.push_back(*it);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    RecomputeMaskLocked();
    // Entries removed earlier from inside their Receive may still have
    // calls running: they are waited for too.
    for (const auto& e : draining)
      if (e->listener == &iListener) {
        for (const std::thread::id& t : e->inside) callerInside = callerInside || t == self;
        gone.push_back(e);
      }
    for (const auto& e : gone)
      if (!e->inside.empty() && std::find(draining.begin(), draining.end(), e) == draining.end())
        draining.push_back(e);
    // From inside the listener's own Receive the caller cannot wait for the
    // other threads in it (they may be removing it too); no new call starts
    // either way, and a later RemoveListener from outside waits for them.
    if (callerInside) return;
    left.wait(lock, [&] {
      for (const auto& e : gone)
        if (!e->inside.empty()) return false;
      return true;
    });
  }

  int Deliver(KOSPlxEventContext& ioContext, std::uint32_t iBit)
  {
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::shared_ptr<Entry>> chosen;
    {
      std::lock_guard lock(mutex);
      for (const auto& e : entries)
        if (e->mask & iBit) chosen.push_back(e);
    }
    int delivered = 0;
    for (const auto& e : chosen) {
      {
        std::lock_guard lock(mutex);
        if (e->removed) continue;
        e->inside.push_back(self);
      }
      e->listener->Receive(ioContext);
      ++delivered;
      std::lock_guard lock(mutex);
      e->inside.erase(std::find(e->inside.begin(), e->inside.end(), self));
      if (e->removed && e->inside.empty()) {
        draining.erase(std::remove(draining.begin(), draining.end(), e), draining.end());
        left.notify_all();
      }
    }
    return delivered;
  }
};

namespace {

std::uint32_t BitOf(int iValue) { return 1u << (static_cast<unsigned>(iValue) % 32u); }

}  // namespace

struct KOSPlxEventController::State {
  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<KOSPlxEventSource>, std::less<>> sources;
  KOSPlxListenerSet listeners;
};

// ---- source ----

struct KOSPlxEventSource::Events {
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, int>> list;  // in declaration order
};

KOSPlxEventSource::KOSPlxEventSource(std::string iName)
    : _name(std::move(iName)),
      _events(new Events),
      _listeners(new KOSPlxListenerSet),
      _mask(&_listeners->mask),
      _anyMask(&KOSPlxEventController::get()._state->listeners.mask)
{
}

KOSPlxEventSource::~KOSPlxEventSource() = default;

HRESULT KOSPlxEventSource::AddEvent(const char* iName, int iValue)
{
  if (!iName || !*iName) return E_INVALIDARG;
  std::lock_guard lock(_events->mutex);
  for (const auto& e : _events->list)
    if (e.first == iName) return S_FALSE;
  _events->list.emplace_back(iName, iValue);
  return S_OK;
}

int KOSPlxEventSource::FindEvent(const char* iName) const
{
  if (!iName) return -1;
  std::lock_guard lock(_events->mutex);
  for (const auto& e : _events->list)
    if (e.first == iName) return e.second;
  return -1;
}

void KOSPlxEventSource::AddListener(KOSPlxEventListener& iListener, int iMask)
{
  _listeners->Add(iListener, static_cast<std::uint32_t>(iMask));
}

void KOSPlxEventSource::RemoveListener(KOSPlxEventListener& iListener) { _listeners->Remove(iListener); }

KOSPlxEventContext KOSPlxEventSource::Emit(int iValue)
{
  KOSPlxEventContext context;
  context.event.source = this;
  context.event.value = iValue;
  std::lock_guard lock(_events->mutex);
  for (const auto& e : _events->list)
    if (e.second == iValue) {
      context.event.name = e.first;
      break;
    }
  return context;
}

KOSPlxEventContext KOSPlxEventSource::Emit(const char* iEventName)
{
  const int value = FindEvent(iEventName);
  if (value == -1) return {};  // no such event: Commit refuses it
  KOSPlxEventContext context;
  context.event.source = this;
  context.event.name = iEventName;
  context.event.value = value;
  return context;
}

// ---- controller ----

KOSPlxEventController::KOSPlxEventController() : _state(new State) {}

KOSPlxEventController& KOSPlxEventController::get()
{
  // Never destroyed: sources stay valid for emitters running at exit.
  static KOSPlxEventController* const sController = new KOSPlxEventController;
  return *sController;
}

KOSPlxEventSource* KOSPlxEventController::AddSource(const char* iName)
{
  if (!iName || !*iName) return nullptr;
  std::lock_guard lock(_state->mutex);
  auto& slot = _state->sources[iName];
  if (!slot) slot.reset(new KOSPlxEventSource(iName));
  return slot.get();
}

KOSPlxEventSource* KOSPlxEventController::FindSource(const char* iName) const
{
  if (!iName) return nullptr;
  std::lock_guard lock(_state->mutex);
  auto it = _state->sources.find(std::string_view(iName));
  return it == _state->sources.end() ? nullptr : it->second.get();
}

void KOSPlxEventController::AddListener(KOSPlxEventListener& iListener) { _state->listeners.Add(iListener, ~0u); }

void KOSPlxEventController::RemoveListener(KOSPlxEventListener& iListener) { _state->listeners.Remove(iListener); }

// ---- context ----

HRESULT KOSPlxEventContext::Commit()
{
  if (_committed || !event.source) return E_UNEXPECTED;
  _committed = true;
  timeMillis = KOSPlx::CurrentTimeMillis();
  threadId = static_cast<std::uint64_t>(::gettid());
  const std::uint32_t bit = BitOf(event.value);
  int delivered = event.source->_listeners->Deliver(*this, bit);
  delivered += KOSPlxEventController::get()._state->listeners.Deliver(*this, ~0u);
  return delivered > 0 ? S_OK : S_FALSE;
}
