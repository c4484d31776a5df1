#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "KOSPlxSR.h"
#include "KOSUuid.h"

// The registered tasks of one kind by id, one reference each: an open-addressed
// table (linear probing, no tombstones) whose slots hold the id and the task
// side by side, so a look-up reads one slot, and usually one cache line, where
// a node-based map reads a bucket, then a node. An insertion allocates only
// when the table grows; it halves again once it is mostly empty.
//
// A task's reference is released only once the table is consistent again
// (Take hands it to the caller), so a task that ends on its release may use
// the table. Main thread only, like the tasks manager that owns it.
//
// A table made with a mark sets that mark on the tasks it holds (MarkTable)
// and clears it when it lets them go, for types that have marks.
template <class T>
class KOSAsyncTaskTable {
 public:
  explicit KOSAsyncTaskTable(std::uint8_t iMark = 0) : _mark(iMark) {}
  ~KOSAsyncTaskTable() { Clear(); }
  KOSAsyncTaskTable(const KOSAsyncTaskTable&) = delete;
  KOSAsyncTaskTable& operator=(const KOSAsyncTaskTable&) = delete;

  // The task stored under iId, or null (no reference added).
  T* Find(const KOSUuid& iId) const
  {
    if (_size == 0) return nullptr;
    for (std::size_t i = Home(iId);; i = (i + 1) & _mask) {
      const Slot& slot = _slots[i];
      if (slot.task == nullptr) return nullptr;
      if (slot.id == iId) return slot.task;
    }
  }
  bool Contains(const KOSUuid& iId) const { return Find(iId) != nullptr; }
  // Reads the slot where a look-up of iId begins into the cache: a large
  // table's slots are spread wider than the caches.
  void Prefetch(const KOSUuid& iId) const
  {
    if (_size == 0) return;
    const Slot* slot = _slots.data() + Home(iId);
#if defined(__x86_64__)
    // The compiler drops a prefetch builtin here (an address it cannot
    // prove valid, it seems): the instruction itself.
    asm volatile("prefetcht0 %0" : : "m"(*slot));
#else
    __builtin_prefetch(slot);
#endif
  }

  // Stores iTask (not null) under iId with a new reference; a task stored
  // there before is released once iTask is in.
  void Put(const KOSUuid& iId, T* iTask)
  {
    iTask->AddRef();
    if (4 * (_size + 1) > 3 * _slots.size()) Resize(_slots.empty() ? kMinSlots : 2 * _slots.size());
    std::size_t i = Home(iId);
    for (; _slots[i].task != nullptr; i = (i + 1) & _mask) {
      if (_slots[i].id == iId) {
        const KOSPlxSR<T> replaced = KOSPlxSR<T>::Adopt(std::exchange(_slots[i].task, iTask));
        if (replaced.get() != iTask) Mark(replaced.get(), false);
        Mark(iTask, true);
        return;
      }
    }
    _slots[i] = Slot{iId, iTask};
    ++_size;
    Mark(iTask, true);
  }

  // Takes the entry of iId out and hands its reference to the caller; null
  // when there was none.
  KOSPlxSR<T> Take(const KOSUuid& iId)
  {
    if (_size == 0) return {};
    std::size_t i = Home(iId);
    for (;; i = (i + 1) & _mask) {
      if (_slots[i].task == nullptr) return {};
      if (_slots[i].id == iId) break;
    }
    KOSPlxSR<T> taken = KOSPlxSR<T>::Adopt(_slots[i].task);
    Mark(taken.get(), false);
    // Moves back the entries after it that a probe would no longer reach
    // across the emptied slot.
    for (std::size_t j = (i + 1) & _mask; _slots[j].task != nullptr; j = (j + 1) & _mask) {
      const std::size_t home = Home(_slots[j].id);
      const bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (reachable) continue;
      _slots[i] = _slots[j];
      i = j;
    }
    _slots[i] = Slot{};
    --_size;
    if (_slots.size() > kMinSlots && 8 * _size < _slots.size()) Resize(_slots.size() / 2);
    return taken;
  }
  // Take without the reference: true when there was an entry.
  bool Erase(const KOSUuid& iId) { return static_cast<bool>(Take(iId)); }

  std::size_t Size() const { return _size; }
  bool IsEmpty() const { return _size == 0; }

  // The ids stored now, for a walk that may change the table: look each up
  // again before use.
  std::vector<KOSUuid> Ids() const
  {
    std::vector<KOSUuid> ids;
    ids.reserve(_size);
    for (const Slot& slot : _slots)
      if (slot.task != nullptr) ids.push_back(slot.id);
    return ids;
  }
  // The tasks stored now, each with a reference.
  std::vector<KOSPlxSR<T>> Tasks() const
  {
    std::vector<KOSPlxSR<T>> tasks;
    tasks.reserve(_size);
    for (const Slot& slot : _slots)
      if (slot.task != nullptr) tasks.emplace_back(slot.task);
    return tasks;
  }

  // Empties the table, then releases what it held.
  void Clear()
  {
    std::vector<Slot> slots;
    slots.swap(_slots);
    _size = 0;
    _mask = 0;
    for (Slot& slot : slots)
      if (slot.task != nullptr) Mark(slot.task, false);
    for (Slot& slot : slots)
      if (slot.task != nullptr) slot.task->Release();
  }

 private:
  struct Slot {
    KOSUuid id = KOSUuid::Null();
    T* task = nullptr;  // null: the slot is free
  };
  static constexpr std::size_t kMinSlots = 16;

  std::size_t Home(const KOSUuid& iId) const { return std::hash<KOSUuid>()(iId) & _mask; }

  void Mark(T* iTask, bool iIn) const
  {
    if constexpr (requires(T* t) { t->MarkTable(std::uint8_t{}, true); })
      if (_mark != 0) iTask->MarkTable(_mark, iIn);
  }

  void Resize(std::size_t iSlots)
  {
    std::vector<Slot> old(iSlots);
    old.swap(_slots);
    _mask = iSlots - 1;
    for (const Slot& slot : old) {
      if (slot.task == nullptr) continue;
      std::size_t i = Home(slot.id);
      while (_slots[i].task != nullptr) i = (i + 1) & _mask;
      _slots[i] = slot;
    }
  }

  std::vector<Slot> _slots;  // a power of two in size, at most three quarters used
  std::size_t _mask = 0;
  std::size_t _size = 0;
  std::uint8_t _mark;
};
