#pragma once

#include "KOSQvxPowerIOMPMsgHandler.h"

// A helper's handler of its host's orders, behind the receiving stage. It
// checks that each order fits the helper's state, kind and transaction and
// copies what it carries into the helper's own proxy and the platform
// state; the helper program runs what the proxy holds once its state is
// State_StartTransaction. A connection message sets the transaction and the
// kind (task type "VVS", "PLMQL", "GENERIC"; anything else: none, and every
// order is then refused) and moves the proxy to State_BeginTransaction (with
// prefetch: State_PrefetchConnection). Refusals are traced, answered
// E_FAIL and change nothing. Runs on the thread that loop-waits.
class KOSQVX_EXPORT KOSQvxProcessMPAsyncMsgHandler : public KOSQvxPowerIOMPMsgHandler {
 public:
  HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg* iMessage) override;
  virtual HRESULT HandleKOSQvxPowerIOMPListUrlsMsg(KOSICommMsg* iMessage);
  virtual HRESULT HandleKOSQvxPowerIOMPGenericTransactionMsg(KOSICommMsg* iMessage);
  virtual HRESULT HandleKOSQvxPowerIOMPPLMQLTransactionMsg(KOSICommMsg* iMessage);
  // Accepted in State_Init, State_BeginTransaction and _State_Idle, with a
  // repository name and connection bytes (a connection the helper cannot
  // store is refused as in a wrong state).
  virtual HRESULT HandleKOSQvxPowerIOMPConnectMsg(KOSICommMsg* iMessage);

 protected:
  ~KOSQvxProcessMPAsyncMsgHandler() override = default;
};
