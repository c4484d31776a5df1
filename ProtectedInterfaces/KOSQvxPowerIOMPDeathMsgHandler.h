#pragma once

#include "KOSIMessageReceiver.h"
#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSQvxExport.h"

class KOSICommMsg;
class KOSQvxAsyncProcessImplZOLTA;

// The receiver of the bus's client-death events ("KOSBB_ClientDeath").
// In the host, the death of one of its helpers marks the helper's proxy
// dead in a state that tells whether it may be replaced (State_Kill,
// State_KillNoRespawn, State_Error) and posts to the main-thread queue the
// integrity test that fails the helper's pending transaction with the cause
// of death (its notifier told once) and lets the manager replace it. In a
// helper, the death of its host sets its own proxy to State_Kill (the
// helper program then ends); a sibling's death is only traced. Runs inside
// a loop wait of the process; the posted test runs on the main thread.
class KOSQVX_EXPORT KOSQvxPowerIOMPDeathMsgHandler : public KOSIMessageReceiver {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPDeathMsgHandler();

  HRESULT HandleMessage(KOSICommMsg* iMessage) override;

  // The integrity test after the death of iHelper (main thread).
  static void TestIntegrityAfterDeath(KOSQvxAsyncProcessImplZOLTA* iHelper);

 protected:
  ~KOSQvxPowerIOMPDeathMsgHandler() override;

 private:
  class Command;
  Command* _command;  // one reference
};
