/*
 * Tests how events travel from a source to its listeners. A source is registered by name in the
 * one controller, Emit builds a context, and Commit calls the listeners on the committing thread.
 * The controller is shared by the whole process, so the tests use different source names and
 * remove their listeners before these go out of scope. The last two tests run emitters in parallel
 * with removal, to check that a listener may be destroyed once RemoveListener has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "KOSPlxEventController.h"

namespace {

// Holds copies of what a listener saw, so it can be examined after the context is gone.
struct Received {
  std::string event;
  int value;
  std::thread::id thread;
  int firstInt;
};

// Records what it receives, under its own mutex.
class RecordingListener : public KOSPlxEventListener {
 public:
  void Receive(KOSPlxEventContext& iContext) override
  {
    // Stays -1 if the event carries no values or its first one isn't an Int.
    int first = -1;
    if (iContext.info.Size() > 0) iContext.info[0].TryGetInt(first);
    std::lock_guard lock(_mutex);
    _received.push_back({iContext.event.name, iContext.event.value, std::this_thread::get_id(), first});
  }
  std::vector<Received> Take()
  {
    std::lock_guard lock(_mutex);
    // The result is built before the lock is released, so an emitter can't add to the vector
    // halfway. The move leaves the member empty, ready for further events.
    return std::move(_received);
  }

 private:
  std::mutex _mutex;
  std::vector<Received> _received;
};

// The caller gets a pointer it must not delete. The values 1 to 3 also serve as bit positions in
// listener masks.
KOSPlxEventSource* MakeSource(const char* iName)
{
  KOSPlxEventSource* source = KOSPlxEventController::get().AddSource(iName);
  source->AddEvent("start", 1);
  source->AddEvent("update", 2);
  source->AddEvent("end", 3);
  return source;
}

TEST(KOSPlxEventController, SourcesAndEventsByName)
{
  KOSPlxEventController& controller = KOSPlxEventController::get();
  EXPECT_EQ(&KOSPlxEventController::get(), &controller);
  EXPECT_EQ(controller.FindSource("test_lookup"), nullptr);
  KOSPlxEventSource* source = MakeSource("test_lookup");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(controller.AddSource("test_lookup"), source);
  EXPECT_EQ(controller.FindSource("test_lookup"), source);
  EXPECT_EQ(controller.AddSource(""), nullptr);
  EXPECT_EQ(source->GetName(), "test_lookup");
  EXPECT_EQ(source->FindEvent("update"), 2);
  EXPECT_EQ(source->FindEvent("missing"), -1);
  // A name that is already taken keeps its first value; S_FALSE reports that nothing was added.
  EXPECT_EQ(source->AddEvent("update", 9), S_FALSE);
  EXPECT_EQ(source->FindEvent("update"), 2);
  EXPECT_EQ(source->AddEvent(nullptr, 9), E_INVALIDARG);
}

TEST(KOSPlxEventController, WorkerEmissionReachesTheListenersOfItsMaskOnThatThread)
{
  KOSPlxEventSource* source = MakeSource("test_mask");
  RecordingListener endOnly, all;
  EXPECT_FALSE(source->IsEnabled(3));
  EXPECT_EQ(source->Emit(3).Commit(), S_FALSE);  // nobody listens
  // Bit n of the mask stands for event value n, so 1 << 3 lets only "end" through. The listener
  // added without a mask receives all three events.
  source->AddListener(endOnly, 1 << 3);
  source->AddListener(all);
  EXPECT_TRUE(source->IsEnabled(3));
  EXPECT_TRUE(source->IsEnabled(1));

  std::thread::id worker;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    // The factor of ten ties the payload to its event: "end" has value 3 and must arrive with 30.
    for (int value : {1, 2, 3}) EXPECT_EQ(source->Emit(value).Add(KOSPlxAny(value * 10)).Commit(), S_OK);
  });
  // The join makes it valid to read worker here, and since Commit delivers on its own thread, no
  // event is still on its way.
  t.join();

  const std::vector<Received> e = endOnly.Take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, "end");
  EXPECT_EQ(e[0].firstInt, 30);
  EXPECT_EQ(e[0].thread, worker);
  const std::vector<Received> a = all.Take();
  ASSERT_EQ(a.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].value, i + 1);
    EXPECT_EQ(a[i].thread, worker);
  }
  source->RemoveListener(endOnly);
  EXPECT_TRUE(source->IsEnabled(3));  // "all" still listens
  source->RemoveListener(all);
  EXPECT_FALSE(source->IsEnabled(3));
}

TEST(KOSPlxEventController, ControllerListenersHearEverySource)
{
  KOSPlxEventSource* source = MakeSource("test_controller");
  RecordingListener everything;
  KOSPlxEventController::get().AddListener(everything);
  EXPECT_TRUE(source->IsEnabled(2));
  KOSPlxEventContext context = source->Emit("update");
  context.Add(KOSPlxAny(5));
  EXPECT_EQ(context.Commit(), S_OK);
  EXPECT_GT(context.timeMillis, 0);
  EXPECT_NE(context.threadId, 0u);
  EXPECT_EQ(context.Commit(), E_UNEXPECTED);  // once only
  // An unknown name still yields a context that can be used; the error shows only at Commit.
  EXPECT_EQ(source->Emit("no_such_event").Commit(), E_UNEXPECTED);
  KOSPlxEventController::get().RemoveListener(everything);
  EXPECT_FALSE(source->IsEnabled(2));
  const std::vector<Received> r = everything.Take();
  // Only the one successful Commit was delivered, not the repeated one or the unknown event.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].event, "update");
  EXPECT_EQ(r[0].firstInt, 5);
}

// Fails the test if Receive runs once its owner has seen RemoveListener return.
class GuardedListener : public KOSPlxEventListener {
 public:
  void Receive(KOSPlxEventContext&) override
  {
    EXPECT_FALSE(removed.load()) << "Receive after RemoveListener returned";
    std::this_thread::yield();
    EXPECT_FALSE(removed.load()) << "RemoveListener returned during Receive";
    calls.fetch_add(1);
  }
  // Atomic because the test thread sets it while emitters may be reading it.
  std::atomic<bool> removed{false};
  std::atomic<int> calls{0};
};

TEST(KOSPlxEventController, NoCallOnceRemoveListenerReturnsFromAnotherThread)
{
  KOSPlxEventSource* source = MakeSource("test_remove");
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&] {
      while (!stop.load()) source->Emit(2).Commit();
    });
  for (int round = 0; round < 200; ++round) {
    GuardedListener listener;
    // Waiting for a first call ensures that the emitters are really using the listener when it is
    // removed, so the removal competes with live calls.
    source->AddListener(listener, 1 << 2);
    while (listener.calls.load() == 0) std::this_thread::yield();
    source->RemoveListener(listener);
    // Must come after RemoveListener: set any earlier, it would fail calls that are still
    // permitted. The listener dies at the end of the round, so a later call would use a destroyed
    // object.
    listener.removed = true;
    std::this_thread::yield();  // give a late call the chance to show
  }
  // The emitters loop until they see this, so joining first would hang.
  stop = true;
  for (auto& t : emitters) t.join();
}

// Removes itself (and a second listener) from inside Receive.
class SelfRemovingListener : public KOSPlxEventListener {
 public:
  // Both pointers are borrowed, so the source and the other listener must outlive this one. In the
  // test, other is declared before self and is therefore destroyed after it.
  SelfRemovingListener(KOSPlxEventSource* iSource, GuardedListener* iOther) : _source(iSource), _other(iOther) {}
  void Receive(KOSPlxEventContext&) override
  {
    calls.fetch_add(1);
    _source->RemoveListener(*_other);  // from another listener's Receive: waits for its calls
    _other->removed = true;
    // Waiting here would mean waiting for the very call that is running, a deadlock. The price is
    // that calls on other threads may still be active when this returns.
    _source->RemoveListener(*this);    // its own: returns at once
  }
  std::atomic<int> calls{0};

 private:
  KOSPlxEventSource* _source;
  GuardedListener* _other;
};

TEST(KOSPlxEventController, RemoveListenerInsideReceiveDoesNotDeadlock)
{
  KOSPlxEventSource* source = MakeSource("test_self_remove");
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t)
    emitters.emplace_back([&] {
      while (!stop.load()) source->Emit(1).Commit();
    });
  for (int round = 0; round < 100; ++round) {
    GuardedListener other;
    SelfRemovingListener self(source, &other);
    source->AddListener(other, 1 << 1);  // before self, which removes it
    source->AddListener(self, 1 << 1);
    while (self.calls.load() == 0) std::this_thread::yield();
    // self removed both; a second concurrent call of self may still run.
    while (source->IsEnabled(1)) std::this_thread::yield();
    // Needed although self is no longer registered: its own removal didn't wait for the other
    // emitters. Without this call, self and other could be destroyed while a Receive still uses
    // them.
    source->RemoveListener(self);  // from outside: waits for any call still inside
    // From here on the count must stand still, because no call is left inside and no new one can
    // start.
    const int calls = self.calls.load();
    std::this_thread::yield();
    EXPECT_EQ(self.calls.load(), calls);
  }
  stop = true;
  for (auto& t : emitters) t.join();
}

}  // namespace
