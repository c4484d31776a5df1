#pragma once

#include "KOSBaseUnknown.h"

inline constexpr KOSIID IID_KOSICommunicatorLoop = KOSIID::FromText("{3C8E51A2-7D04-4B9F-A6E2-0F9B14C7D352}");

// The message bus's receiving loop of a connection: runs the bus's message
// handlers on the calling thread (the main thread).
class KOSICommunicatorLoop : public KOSBaseUnknown {
 public:
  // Waits at most iTimeoutMs for bus messages addressed to iRequest (-1:
  // any) and handles them. S_OK when one was read, S_FALSE when the time ran
  // out; oFlag tells the loop's own end condition.
  virtual HRESULT Wait(int iRequest, unsigned int iTimeoutMs, int& oFlag) = 0;
};
