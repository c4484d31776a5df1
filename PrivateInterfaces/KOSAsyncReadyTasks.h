#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSPlxSR.h"

// The physical tasks waiting for launch (one reference each), in the order
// they were put there. Each entry carries a stamp that only grows, so the
// order is the stamps' order; a task found waiting for a free unit can be
// moved into the group of what it waits for (its units owner) and keeps its
// stamp, hence its place. A pass walks the entries of every group and the
// ungrouped ones merged by stamp, and can pass over a whole group at once.
//
// Each group is a linked list in stamp order, so an append, a take and a
// move between groups cost a few pointer writes. The passes alive on a list
// are known to it: a change made while a pass walks (a start may schedule,
// launch, cancel or clear tasks) moves that pass's positions along.
//
// Main thread only, like the tasks manager that owns it.
class KOSAsyncReadyTasks {
 public:
  using Task = KOSAsyncPhysicalTaskBase;
  using Owner = const void*;

 private:
  struct Entry;

 public:
  KOSAsyncReadyTasks();
  // Releases what is left (Clear). No pass may be alive.
  ~KOSAsyncReadyTasks();
  // The tasks count their entries per list: a copy would not be counted.
  KOSAsyncReadyTasks(const KOSAsyncReadyTasks&) = delete;
  KOSAsyncReadyTasks& operator=(const KOSAsyncReadyTasks&) = delete;

  // Puts iTask at the end, in the group of iOwner (none when null).
  void Append(KOSPlxSR<Task> iTask, Owner iOwner = nullptr);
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
  // between two calls of Next is safe: the walk goes on from the stamp it
  // reached. Passes on one list end in the reverse order they began (they
  // are locals of nested calls).
  class Pass {
   public:
    explicit Pass(KOSAsyncReadyTasks& ioList);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // The next entry (null at the end), skipping the groups held.
    Task* Next();
    // The current entry's group owner; null for an ungrouped one.
    Owner CurrentOwner() const { return _currentOwner; }
    // Takes the current entry out; its reference goes to the caller. Null
    // when the entry left the list (or its group) since Next.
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
    friend class KOSAsyncReadyTasks;

    // Where the walk of group iGroup stands: no entry of the group at or
    // after the cursor comes before it (null: none at or after the cursor).
    // It may lag behind the cursor; the groups made after the pass began
    // start from their first entry.
    Entry*& Position(std::size_t iGroup);
    // Gives the groups up to iGroup a position: their first entry.
    void Learn(std::size_t iGroup);
    // The first entry of group iGroup at or after the cursor.
    Entry* FirstFromCursor(std::size_t iGroup);
    // The same for a position behind the cursor.
    Entry* CatchUp(std::size_t iGroup, Entry* iPosition);
    // The list put iEntry in a group, or took it out of one.
    void Inserted(Entry* iEntry);
    void Removed(const Entry* iEntry);
    void Cleared();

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

      std::array<Owner, 4> _inline;
      std::size_t _count = 0;
      std::vector<Owner> _more;
    };

    KOSAsyncReadyTasks& _list;
    Pass* _outer;  // the pass alive before this one, if any
    std::uint64_t _from;
    std::uint64_t _end;
    std::size_t _size;
    Held _held;
    // The entry Next gave, null once it left its group.
    Entry* _current = nullptr;
    Owner _currentOwner = nullptr;
    // Positions of the first groups inline, the others beside; _known
    // groups have one.
    std::array<Entry*, 4> _inlinePositions;
    std::vector<Entry*> _morePositions;
    std::size_t _known = 0;
  };

 private:
  // Group 0 holds the ungrouped entries. A group left empty keeps its slot
  // and is given to the next owner that needs one: no pass has a position
  // in an empty group, so a slot never goes while a pass may use it.
  struct Group {
    Owner owner = nullptr;
    Entry* first = nullptr;
    Entry* last = nullptr;
  };

  std::size_t GroupOf(Owner iOwner);
  // Reads the entries that will be asked soon after iEntry into the cache.
  static void PrefetchAfter(const Entry* iEntry);
  // Links iEntry into its group before iBefore (at the end when null).
  void Link(Entry* iEntry, Entry* iBefore);
  void Unlink(Entry* iEntry);
  void Count(const Task* iTask);
  void Forget(const Task* iTask);

  std::vector<Group> _groups;
  // Entries per task, for the tasks whose own count (the task's
  // _readyEntries) belongs to the other list: a task is in both lists
  // at once only for a moment, if ever.
  std::unordered_map<const Task*, int> _otherCount;
  std::size_t _size = 0;
  std::uint64_t _nextStamp = 1;
  Pass* _passes = nullptr;  // the innermost pass alive
};
