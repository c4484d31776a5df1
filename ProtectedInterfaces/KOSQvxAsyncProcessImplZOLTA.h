#pragma once

#include <string>
#include <vector>

#include "KOSQvxAsyncProcess.h"

class KOSQvxPLMQLAsyncCallBackNotifier;
class KOSQvxPLMQLAsyncResult;
class KOSQvxVVSAsyncCallBackNotifier;
class KOSQvxVVSAsyncResult;

// The host's proxy of one helper process, held by the helper table of the
// platform state: it starts the helper, waits for its ready message, sends it
// the connection message and ends it. Every wait is a bounded run of loop
// waits on the bus, inside which the host's receivers change the proxy's
// state. Main thread of the host only.
class KOSQVX_EXPORT KOSQvxAsyncProcessImplZOLTA : public KOSQvxAsyncProcess {
 public:
  // iName is the helper's application id.
  KOSQvxAsyncProcessImplZOLTA(int iTransactionId, const std::string& iName);

  // The host's receivers: the maker of each (helper reports, client deaths,
  // error messages), each the host's own handler by default; tests put
  // theirs. Null puts the default back.
  using ReceiverMaker = KOSIMessageReceiver* (*)();
  static void SetReceiverMakers(ReceiverMaker iReports, ReceiverMaker iDeath, ReceiverMaker iErrors);

  // The platform's next transaction id becomes this proxy's; returns it.
  int AssignNewTransactionID();

  // Bit 0: start the helper with its output silenced.
  int GetProcessFlags() const { return _processFlags; }
  void SetProcessFlags(int iFlags) { _processFlags = iFlags; }
  // The caller's notifier of a stream transfer (one reference; null puts
  // none), told of the helper's progress.
  KOSQvxVVSAsyncCallBackNotifier* GetVVSNotifier() const { return _vvsNotifier; }
  void SetVVSNotifier(KOSQvxVVSAsyncCallBackNotifier* iNotifier);
  // The running transaction's caller side (one reference each; null puts
  // none): the query or generic task's notifier and result, the stream
  // transfer's result and its only-checkout flag.
  KOSQvxPLMQLAsyncCallBackNotifier* GetPLMQLNotifier() const { return _plmqlNotifier; }
  void SetPLMQLNotifier(KOSQvxPLMQLAsyncCallBackNotifier* iNotifier);
  KOSQvxPLMQLAsyncResult* GetPLMQLResult() const { return _plmqlResult; }
  void SetPLMQLResult(KOSQvxPLMQLAsyncResult* iResult);
  KOSQvxVVSAsyncResult* GetVVSResult() const { return _vvsResult; }
  void SetVVSResult(KOSQvxVVSAsyncResult* iResult);
  bool GetOnlyCheckOut() const { return _onlyCheckOut; }
  void SetOnlyCheckOut(bool iOnly) { _onlyCheckOut = iOnly; }
  // The argument vector last given to Spawn.
  const std::vector<std::string>& GetArguments() const { return _arguments; }

  // States 0, 15 and 16.
  bool IsInitializing() const { return KOSQvxAsyncProcessConstants::IsInitializingState(GetOperationState()); }
  bool IsMarkAsDead() const { return _markedDead; }
  void MarkAsDead() { _markedDead = true; }
  bool IsConnected() const { return _connected; }
  void MarkAsConnected() { _connected = true; }
  void MarkAsDiconnected() { _connected = false; }
  // Whether the ready message should bring the connection request at once.
  bool IsAsyncConnection() const { return _asyncConnection; }
  // S_OK; oAlive tells whether the helper's process runs.
  HRESULT IsAlive(bool& oAlive) const;

  // Starts the helper: CPU reservation, bus, registration, spawn; then,
  // unless it is started in the full-asynchronous mode without connect,
  // waits for its ready message (a helper that never sends it is ended).
  HRESULT Begin(const std::vector<std::string>& iArguments, bool iConnect);
  // Runs the helper executable with iArguments ("$NAME" and
  // "$TRANSACTION_ID" put in; "KOSAsyncProcess" is the helper beside the
  // library) after deleting a stale kill file. S_OK; E_FAIL when it did not
  // start.
  HRESULT Spawn(const std::vector<std::string>& iArguments);
  HRESULT IPCRegister() override;
  HRESULT IPCUnRegister() override;
  // Sets the kind and sends the connection request, waiting for the
  // connected notice; oTransactionId is the proxy's id.
  HRESULT IPCSendConnectionParameter(KOSQvxAsyncProcessConstants::Appli iAppli, bool iPrefetch, int& oTransactionId);
  // Sends the connection message and waits for its acknowledgement (and,
  // with iWait, for the connected notice). S_FALSE without a buffer or a
  // repository (nothing is sent). Only to the spawned process: E_FAIL, with
  // nothing sent, when none was spawned or another process holds the
  // helper's name. An unacknowledged request grows the platform's time-out
  // by one waiting time, up to 30 waiting times.
  HRESULT IPCRequestConnect(bool iPrefetch, bool iWait);
  // At most 20 waiting times for the ready message; E_FAIL after that.
  HRESULT IPCWaitForAck();
  // At most 50 waiting times for the connected notice.
  HRESULT IPCWaitForConnection();
  // One loop wait of the waiting time (10 x with iLong).
  HRESULT IPCWaitForMessage(bool iLong);
  // Asks the helper to end through its kill file. S_FALSE.
  HRESULT Kill();
  HRESULT AskToSuicid();
  // Waits for the helper's end and reaps it: the helper has a grace period
  // to end by itself, then gets SIGTERM, then SIGKILL. S_OK.
  HRESULT Wait();
  // Loop waits until the helper is seen dead (its death event, or its
  // process gone), at most twice the watchdog waiting time once the bus
  // is quiet.
  HRESULT IPCFlushMessagesAndWaitForDeath();
  // Kill, flush, unregister, wait. S_FALSE for a proxy never started or
  // already seen dead (one seen dead still leaves the bus and is reaped).
  HRESULT End();
  HRESULT _AcquireHLMCPUResourcesMayBe();

  // Process-wide counters (main thread).
  static int RunningHelpers();
  static int RegistrationCount();

 protected:
  ~KOSQvxAsyncProcessImplZOLTA() override;
  // Sends to the helper's name.
  HRESULT IPCSendCustom(KOSICommMsg* iMessage) override;

 private:
  std::string _ComputeArgument(const std::string& iWord) const;
  // With the "KOSStreamAsyncServices" component: fresh connection bytes
  // become the stored ones. Without it, or when it fails, nothing changes.
  void _PrefetchConnectionBuffer();

  int _processFlags = 0;
  std::vector<std::string> _arguments;
  KOSQvxVVSAsyncCallBackNotifier* _vvsNotifier = nullptr;  // one reference
  KOSQvxVVSAsyncResult* _vvsResult = nullptr;              // one reference
  KOSQvxPLMQLAsyncCallBackNotifier* _plmqlNotifier = nullptr;  // one reference
  KOSQvxPLMQLAsyncResult* _plmqlResult = nullptr;              // one reference
  bool _onlyCheckOut = false;
  KOSIMessageReceiver* _listUrlsAckReceiver = nullptr;  // one reference
  KOSIMessageReceiver* _errorReceiver = nullptr;        // one reference
  bool _connected = false;
  bool _markedDead = true;  // no living process behind the proxy
  bool _asyncConnection = true;
  bool _reaped = false;
};
