#pragma once

#include "KOSQvxPowerIOMPMsgHandler.h"

// The host's handler of its helpers' reports, behind the receiving stage:
// start-up (ready message), connection (connected notice), progress, the
// test message and the end of a transaction. The end frees the helper
// (State_Init, time-out mark cleared); finishing the transaction's result
// and calling its notifier come with the result classes.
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
