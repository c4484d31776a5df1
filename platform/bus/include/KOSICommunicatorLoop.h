#pragma once

#include "KOSBaseUnknown.h"

inline constexpr KOSIID IID_KOSICommunicatorLoop = KOSIID::FromText("{3C8E51A2-7D04-4B9F-A6E2-0F9B14C7D352}");

// The message bus's receiving loop of a connection: runs the bus's message
// handlers on the calling thread (the main thread).
class KOSICommunicatorLoop : public KOSBaseUnknown {
 public:
  // Waits at most iTimeoutMs for bus messages of this process on the
  // connection's bus (iRequest: -1, any) and hands each that had arrived to
  // its receivers, in arrival order. S_OK when one was read; KOSBB_E_TIMEOUT
  // (a failure) when the time ran out first. oFlag is 0.
  virtual HRESULT Wait(int iRequest, unsigned int iTimeoutMs, int& oFlag) = 0;
};
