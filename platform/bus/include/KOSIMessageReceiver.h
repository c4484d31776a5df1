#pragma once

#include "KOSBaseUnknown.h"

class KOSICommMsg;

inline constexpr KOSIID IID_KOSIMessageReceiver = KOSIID::FromText("{C47A1E03-9B62-4F8D-A05E-3D18B7F46E29}");

// A receiver of bus messages, called inside the loop waits of the thread
// that waits, with the message (no reference passed: AddRef to keep it).
class KOSIMessageReceiver : public KOSBaseUnknown {
 public:
  virtual HRESULT HandleMessage(KOSICommMsg* iMessage) = 0;
};
