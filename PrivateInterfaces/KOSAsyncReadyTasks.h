#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSPlxAnyPool.h"
#include "KOSPlxSR.h"

// The physical tasks waiting for launch (one reference each), in the order
// they were put there. Each entry carries a stamp that only grows, so the
// order is the stamps' order; a task found waiting for a free unit can be
// moved into the group of what it waits for (its units owner) and keeps its
// stamp, hence its place. A pass walks the entries of every group and the
// ungrouped ones merged by stamp, and can pass over a whole group at once.
//
// Main thread only, like the tasks manager that owns it.
class KOSAsyncReadyTasks {
 public:
  using Task = KOSAsyncPhysicalTaskBase;
  using Owner = const void*;

 private:
  // The nodes come from the pool: one per schedule, freed at its launch.
  using Entries = std::map<std::uint64_t, KOSPlxSR<Task>, std::less<std::uint64_t>,
                           KOSPlxAnyPool::Allocator<std::pair<const std::uint64_t, KOSPlxSR<Task>>>>;

 public:
  KOSAsyncReadyTasks() = default;
  // Releases what is left (Clear).
  ~KOSAsyncReadyTasks() { Clear(); }
  // The tasks count their entries per list: a copy would not be counted.
  KOSAsyncReadyTasks(const KOSAsyncReadyTasks&) = delete;
  KOSAsyncReadyTasks& operator=(const KOSAsyncReadyTasks&) = delete;

  // Puts iTask at the end, in the group of iOwner (none when null).
  void Append(const KOSPlxSR<Task>& iTask, Owner iOwner = nullptr);
  // Moves every entry of ioOther, in its order, to the end; ioOther ends
  // empty. The entries keep their groups.
  void AppendAll(KOSAsyncReadyTasks& ioOther);
  // Whether iTask is there (O(1)).
  bool Contains(const Task* iTask) const;
  std::size_t Size() const { return _size; }
  bool IsEmpty() const { return _size == 0; }
  // Changes whenever an entry is put there (the next entry's stamp).
  std::uint64_t Appended() const { return _nextStamp; }
  void Clear();

  // One walk over the entries there when it begins, in their order; entries
  // put there meanwhile are left to the next pass. Any change of the list
  // between two calls of Next (a start may schedule, launch, cancel or clear
  // tasks) is safe: the walk goes on from the stamp it reached.
  class Pass {
   public:
    explicit Pass(KOSAsyncReadyTasks& ioList);
    // The next entry (null at the end), skipping the groups held. Take,
    // JoinGroup and Hold act on it and must come before anything that may
    // change the list.
    Task* Next();
    // The current entry's group owner; null for an ungrouped one.
    Owner CurrentOwner() const { return _currentOwner; }
    // Takes the current entry out; its reference goes to the caller.
    KOSPlxSR<Task> Take();
    // Moves the current (ungrouped) entry into the group of iOwner.
    void JoinGroup(Owner iOwner);
    // The rest of iOwner's group is passed over until ReleaseHolds.
    void Hold(Owner iOwner);
    // Code ran that may have freed units: every group is walked again.
    void ReleaseHolds() { _held.Clear(); }
    // The number of entries when the pass began.
    std::size_t Size() const { return _size; }

   private:
    // Whether the current entry is still there; refreshes its position.
    bool FindCurrent();

    // The owners held: few (one per full platform), kept inline so that a
    // pass allocates nothing.
    class Held {
     public:
      bool Has(Owner iOwner) const
      {
        if (_count == 0) return false;
        const std::size_t inlineCount = _count < _inline.size() ? _count : _inline.size();
        for (std::size_t i = 0; i < inlineCount; ++i)
          if (_inline[i] == iOwner) return true;
        return _count > _inline.size() && HasMore(iOwner);
      }
      void Add(Owner iOwner);
      void Clear()
      {
        _count = 0;
        _more.clear();
      }

     private:
      bool HasMore(Owner iOwner) const;

      std::array<Owner, 4> _inline{};
      std::size_t _count = 0;
      std::vector<Owner> _more;
    };

    KOSAsyncReadyTasks& _list;
    std::uint64_t _from;
    std::uint64_t _end;
    std::size_t _size;
    Held _held;
    // The entry Next gave: its stamp and group, and where it is (valid
    // until the list changes, which Take and JoinGroup come before).
    std::uint64_t _current = 0;
    Owner _currentOwner = nullptr;
    Entries* _currentEntries = nullptr;
    Entries::iterator _currentPosition;
    std::uint64_t _currentVersion = 0;
  };

 private:
  struct Group {
    Owner owner;
    Entries entries;
  };

  Entries* EntriesOf(Owner iOwner, bool iMake);
  void Insert(std::uint64_t iStamp, const KOSPlxSR<Task>& iTask, Owner iOwner);
  void Count(const Task* iTask);
  void Forget(const Task* iTask);

  Entries _ungrouped;
  // Few: one per platform that tasks wait for.
  std::vector<Group> _groups;
  // Entries per task, for the tasks whose own count (the task's
  // _readyEntries) belongs to the other list: a task is in both lists
  // at once only for a moment, if ever.
  std::unordered_map<const Task*, int> _otherCount;
  std::size_t _size = 0;
  std::uint64_t _nextStamp = 1;
  // Grows on every change of the entries, so a pass knows whether the
  // position Next found still holds.
  std::uint64_t _version = 0;
};
