#pragma once

#include <cstdint>

#include "KOSPlxSQBaseList.h"

// A queue of fixed-size blocks of iCapacity elements of type T. iBound is the
// put bound and iThreshold the wake-up threshold that callers pass by default.
template <class T, int iCapacity, int iBound, int iThreshold>
class KOSPlxSQList : public KOSPlxSQBaseList {
 public:
  static constexpr int Capacity = iCapacity;

  // One block: count elements of data are used; a block with count 0 marks
  // the end of a stream.
  struct Block : KOSPlxSQBaseList::BaseNode {
    std::int32_t count = 0;
    T data[iCapacity];
  };

  // See KOSPlxSQBaseList: the queue owns a block once it is put, the caller
  // owns a block it took.
  void _PutWait(Block* iBlock, int iPutBound = iBound) { KOSPlxSQBaseList::_PutWait(iBlock, iPutBound); }
  Block* _Get(int iWakeUp = iThreshold) { return static_cast<Block*>(KOSPlxSQBaseList::_Get(iWakeUp)); }
  Block* _GetFor(int iTimeoutMs, int iWakeUp = iThreshold)
  {
    return static_cast<Block*>(KOSPlxSQBaseList::_GetFor(iWakeUp, iTimeoutMs));
  }
  Block* _GetNoWait(int iWakeUp = iThreshold) { return static_cast<Block*>(KOSPlxSQBaseList::_GetNoWait(iWakeUp)); }
};
