#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSQvxAsyncProcessConstants.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSICommMsg;
class KOSICommunicator;
class KOSIMessageReceiver;
class KOSQvxAsyncProcessWatchKOS;
class KOSVVSTransaction;

// The proxy of one process of the helper-process platform, base of the
// host's proxy of a helper and of a helper's proxy of itself: identity on
// the bus, operation state, message counts, the bus channel and the names of
// the helper's kill and cause-of-death files (kept by its watchdog).
//
// A proxy belongs to one thread (the host's main thread, a helper's handler
// thread); the receivers that a loop wait runs change it on that thread.
class KOSQVX_EXPORT KOSQvxAsyncProcess : public KOSBaseUnknown {
 public:
  // More than 32 bytes of application id is a fatal check.
  KOSQvxAsyncProcess(int iTransactionId, const std::string& iAppId);

  // Joins the bus as the derived side requires. HRESULT of the bus calls.
  virtual HRESULT IPCRegister() = 0;
  virtual HRESULT IPCUnRegister() = 0;

  const std::string& GetAppId() const { return _appId; }
  // More than 32 bytes is a fatal check.
  void SetAppId(const std::string& iAppId);
  int GetCurrentTransactionId() const { return _transactionId; }
  void SetCurrentTransactionId(int iId);
  int GetPID() const { return _pid; }
  void SetPID(int iPid) { _pid = iPid; }
  KOSQvxAsyncProcessConstants::Appli GetCurrentAppli() const { return _appli; }
  void SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli iAppli) { _appli = iAppli; }
  KOSQvxAsyncProcessConstants::State GetOperationState() const { return _state; }
  // Sets the state and traces its name.
  void SetOperationState(KOSQvxAsyncProcessConstants::State iState);

  // The watchdog with a reference for the caller.
  KOSQvxAsyncProcessWatchKOS* GetWatchKOS() const;

  // The communicator of the bus this proxy opened (no reference), or null.
  KOSICommunicator* GetCommunicator() const { return _communicator; }

  // Opens the default bus, or with the platform's private backbone the bus
  // named after the rest of the application id from index 14, so host and
  // helper of one helper agree. S_OK; E_FAIL when no connection is made.
  HRESULT IPCOpenBus();
  // Sends a protocol message (it must answer the transaction and stream
  // message interfaces: a fatal check) with the next message count and this
  // proxy's transaction id. The count is used up whatever the result.
  HRESULT IPCSend(KOSICommMsg* iMessage);
  // Waits at most iTimeoutMs for the answer to the request iMessage, sent by
  // IPCSend. With iRollback, a request that never left (the bus answers
  // E_UNEXPECTED: its sending failed) gives its count back, so the next
  // message carries it again; a request that left keeps its count, as the
  // peer may have taken it (a time-out, a closed connection). The bus's
  // result; a success without answer counts as no answer for the caller.
  HRESULT IPCGetRequestAnswer(KOSICommMsg* iMessage, KOSICommMsg** oAnswer, unsigned int iTimeoutMs,
                              bool iRollback);
  // One loop wait of at most iTimeoutMs; a missing communicator is a fatal
  // check. S_OK when something was read; KOSBB_E_TIMEOUT otherwise.
  HRESULT IPCWait(unsigned int iTimeoutMs) const;
  // Accepts an incoming count only when it is the next one (S_OK), else
  // E_FAIL and the received count stays.
  HRESULT CheckMessageCount(unsigned int iCount);
  std::uint32_t GetSentCount() const { return _sentCount; }
  std::uint32_t GetReceivedCount() const { return _receivedCount; }

  // Give the watchdog the helper's kill-file and cause-of-death-file paths
  // in the user's helper directory. S_OK; the directory's failure when no
  // safe directory exists (the watchdog then holds no name).
  HRESULT _SetKillFileName();
  HRESULT SetCauseOfDeathFileName();
  // Deletes the helper's kill file when there is one.
  HRESULT _DeleteKillFileMayBe();

  // What the transaction being run carries.
  KOSBaseUnknown* GetGenericTransactionMsg() const { return _genericTransactionMsg; }
  // Takes a reference on iMessage (null: none) and drops the former one.
  void SetGenericTransactionMsg(KOSBaseUnknown* iMessage);
  KOSVVSTransaction* GetVVSTransaction() const { return _vvsTransaction; }
  void SetVVSTransaction(KOSVVSTransaction* iTransaction) { _vvsTransaction = iTransaction; }
  const KOSUnicodeString& GetQuery() const { return _query; }
  void SetQuery(const KOSUnicodeString& iQuery) { _query = iQuery; }
  unsigned char GetQueryType() const { return _queryType; }
  void SetQueryType(unsigned char iType) { _queryType = iType; }
  std::vector<KOSUnicodeString>& ParameterNames() { return _parameterNames; }
  std::vector<KOSUnicodeString>& ParameterValues() { return _parameterValues; }

 protected:
  ~KOSQvxAsyncProcess() override;
  // Sends iMessage to the peer (host: the helper; helper: the host).
  virtual HRESULT IPCSendCustom(KOSICommMsg* iMessage) = 0;
  // Writes the state field and its trace, as SetOperationState does.
  void _WriteState(KOSQvxAsyncProcessConstants::State iState);

  KOSICommunicator* _communicator = nullptr;           // one reference
  KOSIMessageReceiver* _clientDeathReceiver = nullptr;  // one reference

 private:
  KOSBaseUnknown* _genericTransactionMsg = nullptr;  // one reference
  KOSVVSTransaction* _vvsTransaction = nullptr;      // not owned
  KOSUnicodeString _query;
  unsigned char _queryType = 0;
  std::vector<KOSUnicodeString> _parameterNames;
  std::vector<KOSUnicodeString> _parameterValues;
  KOSQvxAsyncProcessWatchKOS* _watchKOS = nullptr;  // one reference
  std::uint32_t _sentCount = 0;
  std::uint32_t _receivedCount = 0;
  int _pid = -1;
  int _transactionId;
  KOSQvxAsyncProcessConstants::Appli _appli = KOSQvxAsyncProcessConstants::Appli_None;
  std::string _appId;
  KOSQvxAsyncProcessConstants::State _state = KOSQvxAsyncProcessConstants::State_New;
};
