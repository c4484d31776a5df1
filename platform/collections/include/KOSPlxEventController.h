#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "KOSListVal.h"
#include "KOSPlxAny.h"
#include "KOSPlxSharable.h"

class KOSPlxEventSource;
class KOSPlxEventListener;
struct KOSPlxListenerSet;

// One named, valued event of a source. A listener mask selects events by
// value: bit (1 << (value % 32)); -1 selects every event.
struct KOSPlxEvent {
  KOSPlxEventSource* source = nullptr;
  std::string name;
  int value = 0;
};

// One emission: the event, the values that the emitter adds in order, and
// what Commit stamps on it. Made by KOSPlxEventSource::Emit on the emitting
// thread, which fills and commits it; listeners receive it by reference.
struct KOSPlxEventContext {
  KOSPlxEvent event;
  KOSListVal<KOSPlxAny> info;
  std::int64_t timeMillis = 0;   // set by Commit: wall-clock milliseconds
  std::uint64_t threadId = 0;    // set by Commit: the emitting thread's id

  KOSPlxEventContext& Add(const KOSPlxAny& iValue)
  {
    info.Append(iValue);
    return *this;
  }
  // Stamps the time and thread and hands the context, on this thread, to
  // every listener of the controller and of the source whose mask selects
  // the event. S_OK when at least one listener received it, S_FALSE when
  // none did, E_UNEXPECTED for a context already committed or without event.
  HRESULT Commit();

 private:
  bool _committed = false;
};

// Base of event listeners (a shared object of the collections library).
// Receive runs on the emitting thread, any thread; the same listener can be
// called from several threads at once. Once RemoveListener returns, no call
// of Receive follows (except the one the caller may be inside).
class KOSPlxEventListener : public KOSPlxSharable {
 public:
  virtual void Receive(KOSPlxEventContext& iContext) = 0;
};

// A named source of events. Sources are made by the controller and live for
// the process. Every operation may be called from any thread: the listener
// list is guarded by the source's mutex, the mask is atomic.
class KOSPlxEventSource {
 public:
  const std::string& GetName() const { return _name; }

  // Declares event iName with iValue: S_OK, S_FALSE when that name already
  // exists (unchanged), E_INVALIDARG for a null or empty name.
  HRESULT AddEvent(const char* iName, int iValue);
  // The value of event iName, or -1 when the source has none of that name.
  int FindEvent(const char* iName) const;

  // Adds iListener for the events of iMask (added to its mask if it is
  // there already). The listener must stay alive until it is removed.
  void AddListener(KOSPlxEventListener& iListener, int iMask = -1);
  // Removes iListener for every event; when it returns no call of its
  // Receive starts, and none runs on another thread. Called from inside the
  // listener's own Receive it does not wait for the calls of other threads;
  // a later call from outside does.
  void RemoveListener(KOSPlxEventListener& iListener);

  // Whether an emission of event iValue would reach a listener. Two atomic
  // reads when nobody listens, without a call: scanners ask per step.
  bool IsEnabled(int iValue) const
  {
    return (_mask->load(std::memory_order_acquire) & (1u << (static_cast<unsigned>(iValue) % 32u))) != 0 ||
           _anyMask->load(std::memory_order_acquire) != 0;
  }
  // A context for event iValue (its name looked up) to fill and commit.
  KOSPlxEventContext Emit(int iValue);
  KOSPlxEventContext Emit(const char* iEventName);

  KOSPlxEventSource(const KOSPlxEventSource&) = delete;
  KOSPlxEventSource& operator=(const KOSPlxEventSource&) = delete;
  ~KOSPlxEventSource();

 private:
  friend class KOSPlxEventController;
  friend struct KOSPlxEventContext;
  explicit KOSPlxEventSource(std::string iName);

  struct Events;
  std::string _name;
  std::unique_ptr<Events> _events;
  std::unique_ptr<KOSPlxListenerSet> _listeners;
  const std::atomic<std::uint32_t>* _mask;     // of _listeners
  const std::atomic<std::uint32_t>* _anyMask;  // of the controller's listeners
};

// The process-wide event controller: sources by name, and listeners that
// receive the events of every source. Any thread; sources and the
// controller's own listeners are guarded by the controller's mutex.
class KOSPlxEventController {
 public:
  static KOSPlxEventController& get();

  // The source named iName, made on first use; null for a null or empty
  // name. The pointer stays valid for the process.
  KOSPlxEventSource* AddSource(const char* iName);
  // The source named iName, or null.
  KOSPlxEventSource* FindSource(const char* iName) const;

  // Listeners of every event of every source; same contract as the source's.
  void AddListener(KOSPlxEventListener& iListener);
  void RemoveListener(KOSPlxEventListener& iListener);

  KOSPlxEventController(const KOSPlxEventController&) = delete;
  KOSPlxEventController& operator=(const KOSPlxEventController&) = delete;

 private:
  friend class KOSPlxEventSource;
  friend struct KOSPlxEventContext;
  KOSPlxEventController();
  struct State;
  State* _state;
};
