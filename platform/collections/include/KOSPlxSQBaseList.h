#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// A synchronized FIFO of nodes handed from producer threads to consumer
// threads. Every operation may be called from any thread; one mutex guards the
// list, one condition variable wakes waiting consumers and one waiting
// producers. Nodes pass ownership with the queue: the consumer that takes a
// node deletes it.
class KOSPlxSQBaseList {
 public:
  // Base of every queued item. The link belongs to the queue: copying a node
  // never copies it.
  class BaseNode {
   public:
    BaseNode() = default;
    BaseNode(const BaseNode&) {}
    BaseNode& operator=(const BaseNode&) { return *this; }
    virtual ~BaseNode() = default;

   private:
    friend class KOSPlxSQBaseList;
    BaseNode* _next = nullptr;
  };

  KOSPlxSQBaseList() = default;
  // Deletes the nodes still queued. No thread may be waiting on the queue.
  virtual ~KOSPlxSQBaseList();
  KOSPlxSQBaseList(const KOSPlxSQBaseList&) = delete;
  KOSPlxSQBaseList& operator=(const KOSPlxSQBaseList&) = delete;

  // Appends iNode, first waiting while iBound nodes (at least 1) or more are
  // queued. The queue owns the node from then on; a null node is ignored.
  void _PutWait(BaseNode* iNode, int iBound);
  // Takes the first node, waiting until there is one. The caller owns it.
  // The wake-up threshold is accepted for the callers' sake and not used.
  BaseNode* _Get(int iThreshold);
  // Takes the first node, waiting at most iTimeoutMs for one; null when the
  // time ran out. The caller owns the node.
  BaseNode* _GetFor(int iThreshold, int iTimeoutMs);
  // Takes the first node, or null at once when the queue is empty.
  BaseNode* _GetNoWait(int iThreshold);
  // True while at least one node is queued.
  bool IsFilled() const;
  // Number of nodes queued.
  int GetCount() const;
  // Whether a node seemed queued a moment ago, without the lock: a hint for
  // polling before a blocking take, never a promise that a take finds one.
  bool SeemsFilled() const { return _count.load(std::memory_order_relaxed) > 0; }
  // Deletes every queued node and wakes producers waiting at their bound.
  void _DeleteAll();

 private:
  BaseNode* _PopLocked();

  mutable std::mutex _mutex;
  std::condition_variable _notEmpty;  // consumers wait here
  std::condition_variable _notFull;   // producers wait here at their bound
  BaseNode* _first = nullptr;
  BaseNode* _last = nullptr;
  // Nodes between _first and _last; written under the mutex, atomic only
  // for SeemsFilled.
  std::atomic<int> _count{0};
};
