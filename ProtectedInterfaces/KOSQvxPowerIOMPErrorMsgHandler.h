#pragma once

#include "KOSQvxPowerIOMPMsgHandler.h"

// The host's receiver of its helpers' error reports ("KOSQvxPowerIOMPErrorMsg"),
// behind the receiving stage. Each error is traced, becomes one incident
// "CIO_Open_SaveAsync_Error" when the process has an incident collector, and
// for a stream transfer its text goes on the transfer's result, so that the
// caller's save is aborted; the transaction itself ends with the helper's
// end message. The helper's state is left as it is. Runs where the stage
// hands messages on (the bus's loop wait or the main-thread queue).
class KOSQVX_EXPORT KOSQvxPowerIOMPErrorMsgHandler : public KOSQvxPowerIOMPMsgHandler {
 public:
  // Always S_OK; the class name is not looked at, a message that is no error
  // report is left alone.
  HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg* iMessage) override;

 protected:
  ~KOSQvxPowerIOMPErrorMsgHandler() override = default;
};
