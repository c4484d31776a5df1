#pragma once

#include "KOSQvxPowerIOMPMsgHandler.h"

class KOSIQvxPowerIOMPPLMQLResultMsg;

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
  // Query records, one call on the helper's query notifier each, only while
  // the helper treats its order (State_Treating). A record that is not
  // delivered (no helper, another state, no notifier, a kind above 7 or
  // whose data cannot be read) is traced and answered E_FAIL; a list goes on
  // with its next record and stops at a list that cannot be read further.
  virtual HRESULT HandleKOSPLMQLAsyncResultMsg(KOSICommMsg* iMessage);
  virtual HRESULT HandleKOSPLMQLAsyncResultMsgList(KOSICommMsg* iMessage);

 protected:
  ~KOSQvxPowerIOMPZoltaMsgHandler() override = default;

 private:
  HRESULT HandleKOSIQvxPowerIOMPPLMQLResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg* iRecord);
};
