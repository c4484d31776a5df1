#pragma once

#include <string>

#include "KOSQvxAsyncProcess.h"

// The host's proxy of one helper process, held by the helper table of the
// platform state. Main thread of the host only.
class KOSQVX_EXPORT KOSQvxAsyncProcessImplZOLTA : public KOSQvxAsyncProcess {
 public:
  // iName is the helper's application id.
  KOSQvxAsyncProcessImplZOLTA(int iTransactionId, const std::string& iName);

  // The platform's next transaction id becomes this proxy's; returns it.
  int AssignNewTransactionID();

  // Bit 0: start the helper with its output silenced.
  int GetProcessFlags() const { return _processFlags; }
  void SetProcessFlags(int iFlags) { _processFlags = iFlags; }

  // States 0, 15 and 16.
  bool IsInitializing() const { return KOSQvxAsyncProcessConstants::IsInitializingState(GetOperationState()); }
  bool IsMarkAsDead() const { return _markedDead; }
  void MarkAsDead() { _markedDead = true; }
  bool IsConnected() const { return _connected; }
  void MarkAsConnected() { _connected = true; }
  void MarkAsDiconnected() { _connected = false; }

  // Joins the host's side of the bus; built with the helper start.
  HRESULT IPCRegister() override;
  HRESULT IPCUnRegister() override;

 protected:
  ~KOSQvxAsyncProcessImplZOLTA() override;
  // Sends to the helper's name.
  HRESULT IPCSendCustom(KOSICommMsg* iMessage) override;

 private:
  int _processFlags = 0;
  bool _connected = false;
  bool _markedDead = true;  // no living process behind the proxy
};
