#pragma once

#include "KOSQvxPowerIOMPMsgHandler.h"

// The host's handler of its helpers' reports, behind the receiving stage:
// start-up (ready message), connection (connected notice), progress, the
// test message and the end of a transaction. The end frees the helper
// in order: the result is finished, the helper freed (State_Init, time-out
// mark cleared), then the caller's notifier is called. An end with nothing
// left to finish (a second one) is traced and ignored (S_FALSE).
class KOSQVX_EXPORT KOSQvxPowerIOMPZoltaMsgHandler : public KOSQvxPowerIOMPMsgHandler {
 public:
  // By class name; other classes are not handled (S_OK). S_FALSE for a
  // transaction no helper holds.
  HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg* iMessage) override;
  virtual HRESULT HandleKOSQvxPowerIOMPInstanciateAckMsg(KOSICommMsg* iMessage);
  virtual HRESULT HandleKOSQvxPowerIOMPProcessIsConnectedMsg(KOSICommMsg* iMessage);
  virtual HRESULT HandleKOSQvxPowerIOMPUpdateNotifyMsg(KOSICommMsg* iMessage);
  virtual HRESULT HandleKOSQvxPowerIOMPEndTransactionMsg(KOSICommMsg* iMessage);
  virtual HRESULT HandleKOSQvxPowerIOMPTestTransactionMsg(KOSICommMsg* iMessage);

 protected:
  ~KOSQvxPowerIOMPZoltaMsgHandler() override = default;
};
