/*
 * Keeps one process's side of a bus conversation: its application id, transaction id, operation
 * state, communicator and separate counters for sent and received messages. IPCOpenBus has to
 * succeed before a request or a wait, because both check the communicator. IPCSend stamps a
 * message with the next count and the current transaction id, then leaves delivery to
 * IPCSendCustom; CheckMessageCount applies the matching sequence rule to incoming counts. The kill
 * and cause-of-death file names are derived from the application id and handed to the watch
 * object.
 */
#include "KOSQvxAsyncProcess.h"

#include <cstdio>
#include <iterator>

#include "KOSBusDescriptor.h"
#include "KOSBusErrors.h"
#include "KOSCommunicatorFactory.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSIStreamMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"

namespace {

constexpr int kSystemVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_System;  // 1025
constexpr int kCommVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_Comm;      // 1028
constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;          // 513

// The longest application id of the bus protocol.
constexpr std::size_t kMaxAppId = 32;

// Returns the caller's own buffer, so the call can sit inside a longer message expression. The
// text is "0x" and eight digits, 11 bytes with the terminator.
const char* HexCode(HRESULT iCode, char (&oText)[16])
{
  std::snprintf(oText, sizeof oText, "0x%08X", static_cast<unsigned>(iCode));
  return oText;
}

// The file names hold the application id: it must be one plain component.
bool IsPlainComponent(const std::string& iName)
{
  return !iName.empty() && iName != "." && iName != ".." && iName.find('/') == std::string::npos;
}

// <helper directory>/<application id><suffix>, or "" (with the failure).
HRESULT HelperFilePath(const std::string& iAppId, const char* iSuffix, std::string& oPath)
{
  // Cleared first so that every failure leaves an empty path, which the callers pass on to the
  // watch object.
  oPath.clear();
  if (!IsPlainComponent(iAppId)) return E_INVALIDARG;
  std::string directory;
  const HRESULT hr = KOSQvxAsyncProcessWatchKOS::HelperFilesDirectory(directory);
  // The suffix joins the id with no separator: id "abc" with "KillFile" gives the file name
  // "abcKillFile".
  if (SUCCEEDED(hr)) oPath = KOSMakePath(directory, iAppId + iSuffix);
  return hr;
}

}  // namespace

const char* KOSQvxAsyncProcessConstants::StateName(int iState)
{
  // The numeric state is the index, so the order here must follow the State enumeration. A name
  // inserted in the middle shifts the text of all later states.
  static const char* const kNames[] = {
      "State New",          "State_PrefetchConnection", "State_Init",            "State_BeginTransaction",
      "State_EndTransaction", "State_Kill",             "State_KillNoRespawn",   "State_Error",
      "_State_Idle",        "State_WaitForOrderBegin",  "_State_WaitForOrder",   "State_StartTransaction",
      "State_PLMQLTransaction", "State_GenericTransaction", "State_VVSTransaction", "State_WaitForAck",
      "State_WaitForConnect", "State_HasBeenCanceled",  "State_Treating",
  };
  // With 19 names, 0 to 18 are valid; a negative or larger value gets the fixed text instead of
  // reading outside the table.
  if (iState < 0 || iState >= static_cast<int>(std::size(kNames)))
    return "No string for this state. This has to be corrected.";
  return kNames[iState];
}

const char* KOSQvxAsyncProcessConstants::TaskTypeWord(int iAppli)
{
  switch (iAppli) {
    case Appli_VVS:
      return "VVS";
    case Appli_PLMQL:
      return "PLMQL";
    case Appli_GENERIC:
      return "GENERIC";
    default:
      return "Unknown";
  }
}

KOSQvxAsyncProcess::KOSQvxAsyncProcess(int iTransactionId, const std::string& iAppId)
    : _watchKOS(new KOSQvxAsyncProcessWatchKOS), _transactionId(iTransactionId)
{
  SetAppId(iAppId);
}

KOSQvxAsyncProcess::~KOSQvxAsyncProcess()
{
  // Gives back the one reference held on each object. The communicator, the death receiver and the
  // generic message may never have been set, so null is normal for them.
  if (_watchKOS) _watchKOS->Release();
  if (_communicator) _communicator->Release();
  if (_clientDeathReceiver) _clientDeathReceiver->Release();
  if (_genericTransactionMsg) _genericTransactionMsg->Release();
}

void KOSQvxAsyncProcess::SetAppId(const std::string& iAppId)
{
  // The length is counted in bytes: an id of 32 passes and one of 33 fails the check before _appId
  // changes.
  KOS_FATAL_CHECK(iAppId.size() <= kMaxAppId);
  _appId = iAppId;
}

void KOSQvxAsyncProcess::SetCurrentTransactionId(int iId)
{
  _transactionId = iId;
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kSystemVerbose, KOSQvxAsyncMonitorString("Setting the transaction Id of the process to ") + iId, 0);
}

void KOSQvxAsyncProcess::_WriteState(KOSQvxAsyncProcessConstants::State iState)
{
  _state = iState;
  // Only the master links the trace to the pid of this process object; otherwise -1 is passed as
  // the related process.
  const int related = KOSQvxAsyncMPConstants::IsAsyncMaster() ? _pid : -1;
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kDevSystem,
      KOSQvxAsyncMonitorString("Setting Operation State : ") + KOSQvxAsyncProcessConstants::StateName(iState),
      related, AsyncTraceNoTransaction, true);
}

void KOSQvxAsyncProcess::SetOperationState(KOSQvxAsyncProcessConstants::State iState) { _WriteState(iState); }

KOSQvxAsyncProcessWatchKOS* KOSQvxAsyncProcess::GetWatchKOS() const
{
  KOS_NULL_CHECK(_watchKOS);
  // The caller receives its own reference and must release it, also when it only needs the object
  // for one call.
  _watchKOS->AddRef();
  return _watchKOS;
}

void KOSQvxAsyncProcess::SetGenericTransactionMsg(KOSBaseUnknown* iMessage)
{
  // The new reference is taken before the old one is dropped. If the same message is set again,
  // the reverse order could destroy it in between. Null simply clears the member.
  if (iMessage) iMessage->AddRef();
  if (_genericTransactionMsg) _genericTransactionMsg->Release();
  _genericTransactionMsg = iMessage;
}

HRESULT KOSQvxAsyncProcess::IPCOpenBus()
{
  const KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  KOSBusDescriptor bus;
  // On a private backbone the bus name comes from the application id, so the id must be set before
  // this call. An id of 17 characters gives a name of 3; one of 14 or fewer gives an empty name.
  if (platform->PrivateBackbone()) {
    // The whole rest of the name from index 14: a cut of fixed length would
    // give helpers 100 and 1000 of a 7-digit host pid one bus.
    const std::string name = _appId.size() > 14 ? _appId.substr(14) : std::string();
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        kSystemVerbose, KOSQvxAsyncMonitorString("Opening backbone bus to register : ") + name.c_str(), 0);
    bus = GetBusDescriptor(name.c_str(), nullptr);
  } else {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose, KOSQvxAsyncMonitorString("Opening backbone bus"),
                                                 0);
    bus = KOSGetDefaultBus();
  }
  KOSICommunicator* communicator = bus.IsValid() ? KOSICommunicatorFactory::GetConnection(bus) : nullptr;
  // Leaving here keeps any earlier communicator in place; it is released only once its replacement
  // has been obtained.
  if (!communicator) return E_FAIL;
  if (_communicator) _communicator->Release();
  _communicator = communicator;
  return S_OK;
}

HRESULT KOSQvxAsyncProcess::IPCSend(KOSICommMsg* iMessage)
{
  KOS_NULL_CHECK(iMessage);
  void* p = nullptr;
  // A message has to answer both the transaction and the stream interface. Each successful query
  // adds a reference, which is why the first is released before the second check fails.
  KOS_FATAL_CHECK(SUCCEEDED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPTransactionMsg, &p)));
  auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p);
  p = nullptr;
  if (FAILED(iMessage->QueryInterface(IID_KOSIStreamMsg, &p))) {
    transaction->Release();
    KOS_FATAL_CHECK(!"a protocol message answers KOSIStreamMsg");
  }
  auto* stream = static_cast<KOSIStreamMsg*>(p);
  // The number is worked out before sending because the message itself carries it: with _sentCount
  // at 4, this message goes out with count 5.
  const std::uint32_t count = _sentCount + 1;
  transaction->SetMessageCount(static_cast<int>(count));
  transaction->SetTransactionId(_transactionId);
  stream->SetMessageHeader();
  // Only the two queried references are returned here. The caller's reference keeps iMessage alive
  // for the trace and the send below.
  transaction->Release();
  stream->Release();
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kCommVerbose,
      KOSQvxAsyncMonitorString("Sending message with class : ") + iMessage->GetMessageClass() +
          " ; transaction ID : " + _transactionId + " ; messageCount : " + count,
      0);
  // The destination is chosen by IPCSendCustom; in KOSQvxAsyncProcessImplAsync it is the
  // application id given by the platform constants.
  const HRESULT hr = IPCSendCustom(iMessage);
  _sentCount = count;
  char code[16];
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kCommVerbose, KOSQvxAsyncMonitorString("Sending message return hr is : ") + HexCode(hr, code), 0);
  return hr;
}

HRESULT KOSQvxAsyncProcess::IPCGetRequestAnswer(KOSICommMsg* iMessage, KOSICommMsg** oAnswer,
                                                unsigned int iTimeoutMs, bool iRollback)
{
  KOS_NULL_CHECK(oAnswer);
  *oAnswer = nullptr;
  KOS_NULL_CHECK(_communicator);
  // The request goes straight to the communicator, without passing through IPCSend, so no count or
  // transaction id is stamped here.
  const HRESULT hr = _communicator->GetRequestAnswer(iMessage, oAnswer, iTimeoutMs);
  // Only a request that never left gives its count back: one that arrived
  // late keeps it, or the next message would repeat a count the peer took.
  if (FAILED(hr) && iRollback && hr == E_UNEXPECTED && _sentCount > 0) {
    --_sentCount;
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kSystemVerbose,
        KOSQvxAsyncMonitorString("Error when requesting an answer. Rollback sent message count to ") + _sentCount,
        _pid, AsyncTraceNoTransaction, true);
  }
  return hr;
}

HRESULT KOSQvxAsyncProcess::IPCWait(unsigned int iTimeoutMs) const
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose, KOSQvxAsyncMonitorString("Wait for a backbone message"),
                                               0);
  KOS_NULL_CHECK(_communicator);
  int flag = 0;
  // The flag only satisfies the signature of Wait; its value is dropped and the caller sees just
  // the result code.
  return _communicator->Wait(-1, iTimeoutMs, flag);
}

HRESULT KOSQvxAsyncProcess::CheckMessageCount(unsigned int iCount)
{
  // Counts must arrive without gaps or repeats: after 7 only 8 is accepted. A mismatch leaves
  // _receivedCount alone, so the following call still expects 8.
  const std::uint32_t expected = _receivedCount + 1;
  if (iCount == expected) {
    _receivedCount = iCount;
    return S_OK;
  }
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kCommVerbose, KOSQvxAsyncMonitorString("Got message count ") + iCount + " but expected " + expected, _pid,
      AsyncTraceNoTransaction, true);
  return E_FAIL;
}

HRESULT KOSQvxAsyncProcess::_SetKillFileName()
{
  KOS_NULL_CHECK(_watchKOS);
  std::string path;
  const HRESULT hr = HelperFilePath(_appId, "KillFile", path);
  // The path is handed over even when building it failed. The watch object then receives an empty
  // name, and the caller learns the reason from hr. The name reflects the id at this moment; a
  // later SetAppId does not rebuild it.
  _watchKOS->_SetKillFileName(path);
  return hr;
}

HRESULT KOSQvxAsyncProcess::SetCauseOfDeathFileName()
{
  KOS_NULL_CHECK(_watchKOS);
  std::string path;
  const HRESULT hr = HelperFilePath(_appId, "CauseOfDeath", path);
  // Follows the same rule as the kill file: an empty name on failure, with the code returned.
  _watchKOS->SetCauseOfDeathFileName(path);
  return hr;
}

HRESULT KOSQvxAsyncProcess::_DeleteKillFileMayBe()
{
  KOS_NULL_CHECK(_watchKOS);
  return _watchKOS->DeleteKillFile();
}
