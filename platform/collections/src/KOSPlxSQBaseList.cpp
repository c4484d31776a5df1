/*
 * A linked FIFO queue that hands nodes from producer threads to consumer threads. Nodes are
 * appended at _last and taken at _first, and one mutex guards both pointers and the count.
 * Producers wait on _notFull while the count has reached their bound, consumers wait on _notEmpty
 * while the list is empty, and each side signals the other after it has let go of the mutex. A
 * queued node belongs to the list until a getter returns it; nodes still queued at destruction are
 * deleted.
 */
#include "KOSPlxSQBaseList.h"

#include <algorithm>
#include <chrono>

#include "KOSSpinWait.h"

KOSPlxSQBaseList::~KOSPlxSQBaseList()
{
  _DeleteAll();
}

// The caller holds _mutex and has checked that _first is not null, because it is dereferenced at
// once. The returned node no longer links into the list.
KOSPlxSQBaseList::BaseNode* KOSPlxSQBaseList::_PopLocked()
{
  BaseNode* node = _first;
  _first = node->_next;
  if (_first == nullptr) _last = nullptr;
  node->_next = nullptr;
  _count.store(_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return node;
}

void KOSPlxSQBaseList::_PutWait(BaseNode* iNode, int iBound)
{
  if (iNode == nullptr) return;
  // The count never drops below 0, so a bound of 0 or less would wait forever; it is raised to 1.
  const int bound = std::max(iBound, 1);
  {
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    KOSSpinWait::Lock(lock);
    _notFull.wait(lock, [&] { return _count.load(std::memory_order_relaxed) < bound; });
    iNode->_next = nullptr;
    if (_last) _last->_next = iNode;
    else _first = iNode;
    _last = iNode;
    _count.store(_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  _notEmpty.notify_one();
}

KOSPlxSQBaseList::BaseNode* KOSPlxSQBaseList::_Get(int)
{
  BaseNode* node = nullptr;
  {
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    KOSSpinWait::Lock(lock);
    _notEmpty.wait(lock, [&] { return _first != nullptr; });
    node = _PopLocked();
  }
  // Producers may wait at different bounds: wake them all to re-check.
  _notFull.notify_all();
  return node;
}

KOSPlxSQBaseList::BaseNode* KOSPlxSQBaseList::_GetFor(int, int iTimeoutMs)
{
  BaseNode* node = nullptr;
  {
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    KOSSpinWait::Lock(lock);
    // A negative timeout counts as 0, which tests the list once without sleeping.
    if (!_notEmpty.wait_for(lock, std::chrono::milliseconds(std::max(iTimeoutMs, 0)), [&] { return _first != nullptr; }))
      return nullptr;
    node = _PopLocked();
  }
  _notFull.notify_all();
  return node;
}

KOSPlxSQBaseList::BaseNode* KOSPlxSQBaseList::_GetNoWait(int)
{
  BaseNode* node = nullptr;
  {
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    KOSSpinWait::Lock(lock);
    if (_first == nullptr) return nullptr;
    node = _PopLocked();
  }
  _notFull.notify_all();
  return node;
}

bool KOSPlxSQBaseList::IsFilled() const
{
  std::lock_guard<std::mutex> lock(_mutex);
  return _first != nullptr;
}

int KOSPlxSQBaseList::GetCount() const
{
  std::lock_guard<std::mutex> lock(_mutex);
  return _count.load(std::memory_order_relaxed);
}

void KOSPlxSQBaseList::_DeleteAll()
{
  BaseNode* list = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    list = _first;
    // The chain is detached under the lock and deleted after it, so node destructors run without
    // the mutex held.
    _first = _last = nullptr;
    _count.store(0, std::memory_order_relaxed);
  }
  _notFull.notify_all();
  while (list) {
    BaseNode* next = list->_next;
    delete list;
    list = next;
  }
}
