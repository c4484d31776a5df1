#include "KOSAsyncReadyTasks.h"

#include <algorithm>

KOSAsyncReadyTasks::Entries* KOSAsyncReadyTasks::EntriesOf(Owner iOwner, bool iMake)
{
  if (iOwner == nullptr) return &_ungrouped;
  for (Group& group : _groups)
    if (group.owner == iOwner) return &group.entries;
  if (!iMake) return nullptr;
  _groups.push_back(Group{iOwner, {}});
  return &_groups.back().entries;
}

void KOSAsyncReadyTasks::Insert(std::uint64_t iStamp, const KOSPlxSR<Task>& iTask, Owner iOwner)
{
  EntriesOf(iOwner, true)->emplace_hint(EntriesOf(iOwner, true)->end(), iStamp, iTask);
  ++_count[iTask.get()];
  ++_size;
}

void KOSAsyncReadyTasks::Forget(const Task* iTask)
{
  auto found = _count.find(iTask);
  if (found != _count.end() && --found->second == 0) _count.erase(found);
  --_size;
}

void KOSAsyncReadyTasks::Append(const KOSPlxSR<Task>& iTask, Owner iOwner)
{
  Insert(_nextStamp++, iTask, iOwner);
}

void KOSAsyncReadyTasks::AppendAll(KOSAsyncReadyTasks& ioOther)
{
  if (&ioOther == this) return;
  // Merged by stamp, so the entries keep their order among themselves.
  std::vector<std::pair<std::uint64_t, std::pair<Task*, Owner>>> moved;
  moved.reserve(ioOther._size);
  for (auto& [stamp, task] : ioOther._ungrouped) moved.push_back({stamp, {task.get(), nullptr}});
  for (Group& group : ioOther._groups)
    for (auto& [stamp, task] : group.entries) moved.push_back({stamp, {task.get(), group.owner}});
  std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : moved) Append(KOSPlxSR<Task>(entry.second.first), entry.second.second);
  ioOther.Clear();
}

void KOSAsyncReadyTasks::Clear()
{
  // Released after the tables are empty: a task's end may reach the list.
  Entries ungrouped;
  std::vector<Group> groups;
  ungrouped.swap(_ungrouped);
  groups.swap(_groups);
  _count.clear();
  _size = 0;
}

KOSAsyncReadyTasks::Pass::Pass(KOSAsyncReadyTasks& ioList)
    : _list(ioList), _from(0), _end(ioList._nextStamp), _size(ioList._size)
{
}

KOSAsyncReadyTasks::Task* KOSAsyncReadyTasks::Pass::Next()
{
  Task* best = nullptr;
  std::uint64_t bestStamp = _end;
  Owner bestOwner = nullptr;
  const auto consider = [&](Entries& iEntries, Owner iOwner) {
    auto it = iEntries.lower_bound(_from);
    if (it != iEntries.end() && it->first < bestStamp) {
      bestStamp = it->first;
      best = it->second.get();
      bestOwner = iOwner;
    }
  };
  consider(_list._ungrouped, nullptr);
  for (Group& group : _list._groups)
    if (std::find(_held.begin(), _held.end(), group.owner) == _held.end()) consider(group.entries, group.owner);
  if (best == nullptr) {
    _from = _end;
    return nullptr;
  }
  _current = bestStamp;
  _currentOwner = bestOwner;
  _from = bestStamp + 1;
  return best;
}

KOSPlxSR<KOSAsyncReadyTasks::Task> KOSAsyncReadyTasks::Pass::Take()
{
  Entries* entries = _list.EntriesOf(_currentOwner, false);
  if (entries == nullptr) return {};
  auto found = entries->find(_current);
  if (found == entries->end()) return {};
  KOSPlxSR<Task> task = std::move(found->second);
  entries->erase(found);
  _list.Forget(task.get());
  if (_currentOwner != nullptr && entries->empty()) {
    auto& groups = _list._groups;
    groups.erase(std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.owner == _currentOwner; }));
  }
  return task;
}

void KOSAsyncReadyTasks::Pass::JoinGroup(Owner iOwner)
{
  if (iOwner == nullptr || _currentOwner != nullptr) return;
  auto found = _list._ungrouped.find(_current);
  if (found == _list._ungrouped.end()) return;
  KOSPlxSR<Task> task = std::move(found->second);
  _list._ungrouped.erase(found);
  Entries* entries = _list.EntriesOf(iOwner, true);
  entries->emplace(_current, std::move(task));
  _currentOwner = iOwner;
}

void KOSAsyncReadyTasks::Pass::Hold(Owner iOwner)
{
  if (iOwner != nullptr && std::find(_held.begin(), _held.end(), iOwner) == _held.end()) _held.push_back(iOwner);
}
