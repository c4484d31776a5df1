#include "KOSAsyncReadyTasks.h"

#include <algorithm>
#include <utility>

#include "KOSFatalCheck.h"
#include "KOSPlxAnyPool.h"

// One entry: its links in its group, in stamp order. From the block pool:
// one per schedule, freed at its launch.
struct KOSAsyncReadyTasks::Entry {
  Entry(std::uint64_t iStamp, KOSPlxSR<Task> iTask, std::size_t iGroup)
      : stamp(iStamp),
        task(std::move(iTask)),
        group(iGroup),
        request(task->GetRequest()),
        controller(task->GetControllerAddress())
  {
  }
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }

  Entry* prev = nullptr;
  Entry* next = nullptr;
  std::uint64_t stamp;
  KOSPlxSR<Task> task;
  std::size_t group;
  // Only read into the cache ahead (PrefetchAfter).
  const void* request;
  const void* controller;
};

namespace {

// A physical task's object, whatever its alignment, and the first lines of
// its request.
constexpr int kPrefetchedTaskLines = 6;
constexpr int kPrefetchedRequestLines = 2;

}  // namespace

void KOSAsyncReadyTasks::PrefetchAfter(const Entry* iEntry)
{
  // Launches go down a group in order, one per completion, and the task two
  // places on is the next one asked for the first time since its schedule,
  // long ago with many tasks waiting: bring its task, request and
  // completion controller into the cache now, and the node after it, so
  // that neither the question nor the start waits for memory. The node two places on was brought in by the
  // launch before.
  const Entry* next = iEntry->next;
  if (next == nullptr || (next = next->next) == nullptr) return;
  if (next->next) __builtin_prefetch(next->next);
  const char* task = reinterpret_cast<const char*>(next->task.get());
  for (int line = 0; line < kPrefetchedTaskLines; ++line) __builtin_prefetch(task + 64 * line);
  if (const char* request = static_cast<const char*>(next->request))
    for (int line = 0; line < kPrefetchedRequestLines; ++line) __builtin_prefetch(request + 64 * line);
  if (next->controller) __builtin_prefetch(next->controller);
}

KOSAsyncReadyTasks::KOSAsyncReadyTasks() : _groups(1) {}

KOSAsyncReadyTasks::~KOSAsyncReadyTasks()
{
  KOS_FATAL_CHECK(_passes == nullptr);
  Clear();
}

std::size_t KOSAsyncReadyTasks::GroupOf(Owner iOwner)
{
  if (iOwner == nullptr) return 0;
  std::size_t empty = 0;
  for (std::size_t g = 1; g < _groups.size(); ++g) {
    if (_groups[g].owner == iOwner) return g;
    if (empty == 0 && _groups[g].first == nullptr) empty = g;
  }
  if (empty == 0) {
    empty = _groups.size();
    _groups.emplace_back();
  }
  _groups[empty].owner = iOwner;
  return empty;
}

void KOSAsyncReadyTasks::Link(Entry* iEntry, Entry* iBefore)
{
  Group& group = _groups[iEntry->group];
  iEntry->next = iBefore;
  iEntry->prev = iBefore ? iBefore->prev : group.last;
  (iEntry->prev ? iEntry->prev->next : group.first) = iEntry;
  (iBefore ? iBefore->prev : group.last) = iEntry;
  for (Pass* pass = _passes; pass; pass = pass->_outer) pass->Inserted(iEntry);
}

void KOSAsyncReadyTasks::Unlink(Entry* iEntry)
{
  for (Pass* pass = _passes; pass; pass = pass->_outer) pass->Removed(iEntry);
  Group& group = _groups[iEntry->group];
  (iEntry->prev ? iEntry->prev->next : group.first) = iEntry->next;
  (iEntry->next ? iEntry->next->prev : group.last) = iEntry->prev;
  iEntry->prev = iEntry->next = nullptr;
}

void KOSAsyncReadyTasks::Count(const Task* iTask)
{
  auto* task = const_cast<Task*>(iTask);
  if (task->_readyEntries == 0) task->_readyList = this;
  if (task->_readyList == this)
    ++task->_readyEntries;
  else
    ++_otherCount[iTask];
}

void KOSAsyncReadyTasks::Forget(const Task* iTask)
{
  auto* task = const_cast<Task*>(iTask);
  if (task->_readyList == this && task->_readyEntries > 0) {
    if (--task->_readyEntries == 0) task->_readyList = nullptr;
  } else if (auto found = _otherCount.find(iTask); found != _otherCount.end() && --found->second == 0) {
    _otherCount.erase(found);
  }
  --_size;
}

bool KOSAsyncReadyTasks::Contains(const Task* iTask) const
{
  if (iTask->_readyList == this) return iTask->_readyEntries > 0;
  return _otherCount.count(iTask) != 0;
}

void KOSAsyncReadyTasks::Append(KOSPlxSR<Task> iTask, Owner iOwner)
{
  Task* task = iTask.get();
  Link(new Entry(_nextStamp++, std::move(iTask), GroupOf(iOwner)), nullptr);
  Count(task);
  ++_size;
}

void KOSAsyncReadyTasks::AppendAll(KOSAsyncReadyTasks& ioOther)
{
  if (&ioOther == this) return;
  // Merged by stamp, so the entries keep their order among themselves.
  std::vector<const Entry*> moved;
  moved.reserve(ioOther._size);
  for (const Group& group : ioOther._groups)
    for (const Entry* entry = group.first; entry; entry = entry->next) moved.push_back(entry);
  std::sort(moved.begin(), moved.end(), [](const Entry* a, const Entry* b) { return a->stamp < b->stamp; });
  for (const Entry* entry : moved) Append(entry->task, ioOther._groups[entry->group].owner);
  ioOther.Clear();
}

void KOSAsyncReadyTasks::Clear()
{
  // Released after the list is empty: a task's end may reach the list.
  std::vector<Entry*> chains;
  for (Group& group : _groups) {
    if (group.first) chains.push_back(group.first);
    group.first = group.last = nullptr;
  }
  for (Pass* pass = _passes; pass; pass = pass->_outer) pass->Cleared();
  _otherCount.clear();
  _size = 0;
  for (Entry* chain : chains)
    for (Entry* entry = chain; entry; entry = entry->next) {
      Task* task = entry->task.get();
      if (task->_readyList == this) {
        task->_readyList = nullptr;
        task->_readyEntries = 0;
      }
    }
  for (Entry* chain : chains)
    while (chain) {
      Entry* next = chain->next;
      delete chain;
      chain = next;
    }
}

KOSAsyncReadyTasks::Pass::Pass(KOSAsyncReadyTasks& ioList)
    : _list(ioList), _outer(ioList._passes), _from(0), _end(ioList._nextStamp), _size(ioList._size)
{
  _list._passes = this;
  const std::size_t groups = std::min(_list._groups.size(), _inlinePositions.size());
  for (; _known < groups; ++_known) _inlinePositions[_known] = _list._groups[_known].first;
}

KOSAsyncReadyTasks::Pass::~Pass()
{
  KOS_FATAL_CHECK(_list._passes == this);
  _list._passes = _outer;
}

KOSAsyncReadyTasks::Entry*& KOSAsyncReadyTasks::Pass::Position(std::size_t iGroup)
{
  if (iGroup >= _known) Learn(iGroup);
  return iGroup < _inlinePositions.size() ? _inlinePositions[iGroup] : _morePositions[iGroup - _inlinePositions.size()];
}

void KOSAsyncReadyTasks::Pass::Learn(std::size_t iGroup)
{
  for (; _known <= iGroup; ++_known) {
    Entry* first = _list._groups[_known].first;
    if (_known < _inlinePositions.size())
      _inlinePositions[_known] = first;
    else
      _morePositions.push_back(first);
  }
}

KOSAsyncReadyTasks::Entry* KOSAsyncReadyTasks::Pass::FirstFromCursor(std::size_t iGroup)
{
  Entry*& position = Position(iGroup);
  if (position == nullptr || position->stamp >= _from) return position;
  return position = CatchUp(iGroup, position);
}

KOSAsyncReadyTasks::Entry* KOSAsyncReadyTasks::Pass::CatchUp(std::size_t iGroup, Entry* iPosition)
{
  // A held group's position stays behind while the cursor moves on: search
  // from both ends at once, so that catching up costs the shorter way (an
  // entry joining at the end, a start after a long hold).
  Entry* forward = iPosition;
  Entry* backward = _list._groups[iGroup].last;
  Entry* found = nullptr;
  for (;;) {
    forward = forward->next;
    if (forward == nullptr || forward->stamp >= _from) {
      found = forward;
      break;
    }
    if (backward->stamp < _from) {
      found = backward->next;
      break;
    }
    backward = backward->prev;
  }
  return found;
}

void KOSAsyncReadyTasks::Pass::Inserted(Entry* iEntry)
{
  if (iEntry->group >= _known || iEntry->stamp < _from) return;
  Entry*& position = Position(iEntry->group);
  if (position == nullptr || position->stamp > iEntry->stamp) position = iEntry;
}

void KOSAsyncReadyTasks::Pass::Removed(const Entry* iEntry)
{
  if (_current == iEntry) _current = nullptr;
  if (iEntry->group >= _known) return;
  Entry*& position = Position(iEntry->group);
  if (position == iEntry) position = iEntry->next;
}

void KOSAsyncReadyTasks::Pass::Cleared()
{
  _current = nullptr;
  for (std::size_t g = 0; g < _known; ++g) Position(g) = nullptr;
}

KOSAsyncReadyTasks::Task* KOSAsyncReadyTasks::Pass::Next()
{
  const std::size_t groups = _list._groups.size();
  if (_known < groups) Learn(groups - 1);
  Entry* best = nullptr;
  std::uint64_t bestStamp = _end;
  for (std::size_t g = 0; g < groups; ++g) {
    Entry*& position = g < _inlinePositions.size() ? _inlinePositions[g] : _morePositions[g - _inlinePositions.size()];
    if (position == nullptr || (g != 0 && _held.Has(_list._groups[g].owner))) continue;
    if (position->stamp < _from && (position = CatchUp(g, position)) == nullptr) continue;
    if (position->stamp < bestStamp) {
      best = position;
      bestStamp = position->stamp;
    }
  }
  if (best == nullptr) {
    _from = _end;
    _current = nullptr;
    return nullptr;
  }
  _current = best;
  _currentOwner = _list._groups[best->group].owner;
  _from = bestStamp + 1;
  return best->task.get();
}

KOSPlxSR<KOSAsyncReadyTasks::Task> KOSAsyncReadyTasks::Pass::Take()
{
  Entry* entry = _current;
  if (entry == nullptr) return {};
  PrefetchAfter(entry);
  _list.Unlink(entry);
  KOSPlxSR<Task> task = std::move(entry->task);
  delete entry;
  _list.Forget(task.get());
  return task;
}

void KOSAsyncReadyTasks::Pass::JoinGroup(Owner iOwner)
{
  Entry* entry = _current;
  if (iOwner == nullptr || _currentOwner != nullptr || entry == nullptr) return;
  _list.Unlink(entry);
  entry->group = _list.GroupOf(iOwner);
  // Every entry of the group before the cursor has a lower stamp, every one
  // from it a higher one: the entry goes just before the first of those.
  _list.Link(entry, FirstFromCursor(entry->group));
  _current = entry;
  _currentOwner = iOwner;
}

void KOSAsyncReadyTasks::Pass::Hold(Owner iOwner)
{
  if (iOwner != nullptr && !_held.Has(iOwner)) _held.Add(iOwner);
}

bool KOSAsyncReadyTasks::Pass::Held::HasMore(Owner iOwner) const
{
  return std::find(_more.begin(), _more.end(), iOwner) != _more.end();
}

void KOSAsyncReadyTasks::Pass::Held::Add(Owner iOwner)
{
  if (_count < _inline.size())
    _inline[_count] = iOwner;
  else
    _more.push_back(iOwner);
  ++_count;
}
