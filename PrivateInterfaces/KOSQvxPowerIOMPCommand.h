#pragma once

#include <atomic>

#include "KOSBaseUnknown.h"
#include "KOSQvxCommandAsyncBase.h"

class KOSICommMsg;
class KOSQvxPowerIOMPMsgHandler;

// The command of a receiving stage: acknowledges a request, then hands the
// message to its receiver now or posts the handing to the main-thread queue.
// It holds its receiver weakly; a posted handing holds it until it ran.
class KOSQvxPowerIOMPCommand : public KOSQvxCommandAsyncBase {
 public:
  using Dispatch = HRESULT (KOSQvxPowerIOMPMsgHandler::*)(const char*, KOSICommMsg*);
  KOSQvxPowerIOMPCommand(KOSQvxPowerIOMPMsgHandler* iReceiver, Dispatch iDispatch);

  // Acknowledges a request, then posts (on-idle mode, a message whose
  // handle-on-idle flag is set) or dispatches. E_FAIL for a null message or
  // a receiver gone; else the post's or the dispatch's result.
  HRESULT HandleMessageOnIdle(KOSICommMsg* iMessage);

  // Decided once, by the first command of the process: a host whose
  // notifiers run on idle.
  static bool OnIdleMode();

 protected:
  ~KOSQvxPowerIOMPCommand() override = default;

  void Handler(void* iData, int iUnused) override;
  HRESULT BeforePostingMessage() override;
  void DiscardData(void* iData) override;
  virtual void HandleDataMessage(void* iData);
  virtual void IgnorePostedMessage(void*) {}
  virtual void TreatPostedMessage(void* iData);

 private:
  std::atomic<unsigned char> _posted{0};
  KOSSysWeakRef _receiver;
  Dispatch _dispatch;
};
