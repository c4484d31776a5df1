#pragma once

#include "KOSIMessageReceiver.h"
#include "KOSQvxExport.h"

class KOSICommMsg;
class KOSQvxPowerIOMPCommand;

// The receiving stage that every protocol message passes in the host and in
// a helper before its side's handler sees it: the message must carry a
// transaction header, belong to a transaction this process knows, come from
// the process behind that transaction (the helper's spawned pid in the host,
// the host's pid in a helper) and follow the last count; a request is then
// acknowledged and the message handed to HandleKOSIQvxPowerIOMPTransactionMsg,
// at once or, in a host whose notifiers run on idle, through the main-thread
// queue. Anything else is dropped without an acknowledgement.
//
// A delivery that arrives while another is handled (a handling that waits on
// the bus) is kept and passes the stage after the current one, in arrival
// order. Runs where the bus delivers: the thread that loop-waits.
class KOSQVX_EXPORT KOSQvxPowerIOMPMsgHandler : public KOSIMessageReceiver {
 public:
  KOSQvxPowerIOMPMsgHandler();

  HRESULT HandleMessage(KOSICommMsg* iMessage) override;
  // The side's dispatch of a message that passed the stage.
  virtual HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg* iMessage) = 0;

 protected:
  ~KOSQvxPowerIOMPMsgHandler() override;

 private:
  void _Pass(KOSICommMsg* iMessage);

  KOSQvxPowerIOMPCommand* _command;  // one reference
};
