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
  Entries* entries = EntriesOf(iOwner, true);
  entries->emplace_hint(entries->end(), iStamp, iTask);
  Count(iTask.get());
  ++_size;
  ++_version;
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
  ++_version;
}

bool KOSAsyncReadyTasks::Contains(const Task* iTask) const
{
  if (iTask->_readyList == this) return iTask->_readyEntries > 0;
  return _otherCount.count(iTask) != 0;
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
  _otherCount.clear();
  _size = 0;
  ++_version;
  const auto unmark = [this](const Entries& iEntries) {
    for (const auto& entry : iEntries) {
      Task* task = entry.second.get();
      if (task->_readyList == this) {
        task->_readyList = nullptr;
        task->_readyEntries = 0;
      }
    }
  };
  unmark(ungrouped);
  for (const Group& group : groups) unmark(group.entries);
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
  Entries* bestEntries = nullptr;
  Entries::iterator bestPosition;
  const auto consider = [&](Entries& iEntries, Owner iOwner) {
    if (iEntries.empty()) return;
    // Most often every entry left before the cursor is gone: the first one
    // is the answer, without a search down the tree.
    auto it = iEntries.begin()->first >= _from ? iEntries.begin() : iEntries.lower_bound(_from);
    if (it != iEntries.end() && it->first < bestStamp) {
      bestStamp = it->first;
      best = it->second.get();
      bestOwner = iOwner;
      bestEntries = &iEntries;
      bestPosition = it;
    }
  };
  consider(_list._ungrouped, nullptr);
  for (Group& group : _list._groups)
    if (!_held.Has(group.owner)) consider(group.entries, group.owner);
  if (best == nullptr) {
    _from = _end;
    _currentEntries = nullptr;
    return nullptr;
  }
  _current = bestStamp;
  _currentOwner = bestOwner;
  _currentEntries = bestEntries;
  _currentPosition = bestPosition;
  _currentVersion = _list._version;
  _from = bestStamp + 1;
  return best;
}

bool KOSAsyncReadyTasks::Pass::FindCurrent()
{
  if (_currentEntries != nullptr && _currentVersion == _list._version) return true;
  // The list changed since Next: look the entry up again.
  _currentEntries = _list.EntriesOf(_currentOwner, false);
  if (_currentEntries == nullptr) return false;
  _currentPosition = _currentEntries->find(_current);
  if (_currentPosition == _currentEntries->end()) {
    _currentEntries = nullptr;
    return false;
  }
  _currentVersion = _list._version;
  return true;
}

KOSPlxSR<KOSAsyncReadyTasks::Task> KOSAsyncReadyTasks::Pass::Take()
{
  if (!FindCurrent()) return {};
  Entries* entries = _currentEntries;
  KOSPlxSR<Task> task = std::move(_currentPosition->second);
  entries->erase(_currentPosition);
  _currentEntries = nullptr;
  _list.Forget(task.get());
  if (_currentOwner != nullptr && entries->empty()) {
    auto& groups = _list._groups;
    groups.erase(std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.owner == _currentOwner; }));
  }
  return task;
}

void KOSAsyncReadyTasks::Pass::JoinGroup(Owner iOwner)
{
  if (iOwner == nullptr || _currentOwner != nullptr || !FindCurrent()) return;
  // The node itself moves: no allocation.
  Entries::node_type node = _list._ungrouped.extract(_currentPosition);
  Entries* entries = _list.EntriesOf(iOwner, true);
  // Usually the group's last stamp: the pass moves forward.
  _currentPosition = entries->insert(entries->end(), std::move(node));
  _currentEntries = entries;
  _currentOwner = iOwner;
  _currentVersion = ++_list._version;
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
