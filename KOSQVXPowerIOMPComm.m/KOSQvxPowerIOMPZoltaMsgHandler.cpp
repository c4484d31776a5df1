/*
 * Handles, on the host side, the messages that helper processes send about their transactions. The
 * dispatcher picks a handler by class name; the handler finds the helper by transaction id, moves
 * its state and passes progress, results or completion to the caller's notifier. Query result
 * records skip the dispatcher's lookup and go through one routine, whether they come singly or in
 * a list. State changes expect an order: acknowledgement, connection, then work, with the end
 * message returning the helper to State_Init. References obtained from GetTask and from message
 * interfaces are released before each handler returns.
 */
#include "KOSQvxPowerIOMPZoltaMsgHandler.h"

#include <cstring>

#include "KOSError.h"
#include "KOSPLMQLStandIn.h"

#include "KOSFatalCheck.h"
#include "KOSICommMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxPowerIOMPReportMsgs.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSVVSTransaction.h"
#include "KOSQvxVariables.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

constexpr int kUserSystem = AsyncTraceLevel_User | AsyncTraceLevel_System;              // 257
constexpr int kUserFunctional = AsyncTraceLevel_User | AsyncTraceLevel_Functional;      // 258
constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;                // 513
constexpr int kDevFunctional = AsyncTraceLevel_Dev | AsyncTraceLevel_Functional;        // 514
constexpr int kSystemVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_System;        // 1025
constexpr int kFunctionalVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_Functional;  // 1026

// The result is checked for null here, so callers use it directly. They do not release it.
KOSQvxAsyncMPConstants* Platform()
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  return platform;
}

// Reads the id through the transaction interface and gives that reference back at once. A message
// that does not answer the interface fails the fatal check; an id the call leaves unset stays -1.
int TransactionId(KOSICommMsg* iMessage)
{
  KOS_NULL_CHECK(iMessage);
  void* p = nullptr;
  KOS_FATAL_CHECK(SUCCEEDED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPTransactionMsg, &p)));
  auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p);
  int id = -1;
  transaction->GetTransactionId(id);
  transaction->Release();
  return id;
}

// The message's interface iIID, which it must answer.
template <class T>
T* Interface(KOSICommMsg* iMessage, const KOSIID& iIID)
{
  // The returned pointer carries a reference, and the caller has to release it. The cast is
  // unchecked, so T has to be the type that iIID names.
  void* p = nullptr;
  KOS_FATAL_CHECK(SUCCEEDED(iMessage->QueryInterface(iIID, &p)));
  return static_cast<T*>(p);
}

}  // namespace

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName,
                                                                           KOSICommMsg* iMessage)
{
  KOS_NULL_CHECK(iClassName);
  // Records trace their own refusals.
  if (std::strcmp(iClassName, "KOSPLMQLAsyncResultMsg") == 0) return HandleKOSPLMQLAsyncResultMsg(iMessage);
  // Both record classes leave before the lookup below, so the canceled check does not apply to
  // them. Their own guard is the State_Treating test in HandleKOSIQvxPowerIOMPPLMQLResultMsg.
  if (std::strcmp(iClassName, "KOSPLMQLAsyncResultMsgList") == 0) return HandleKOSPLMQLAsyncResultMsgList(iMessage);
  const int id = TransactionId(iMessage);
  // GetTask hands out a reference, released at the end. The handlers called below look the helper
  // up again by id and release their own reference.
  KOSQvxAsyncProcessImplZOLTA* helper = Platform()->GetTask(id);
  if (!helper) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem,
        KOSQvxAsyncMonitorString("One process sent a message that was ignored because its TransactionId#") + id +
            " hasn't been found !!",
        -1, AsyncTraceNoTransaction, true);
    // S_FALSE marks the message as ignored without counting as a failure.
    return S_FALSE;
  }
  HRESULT hr = S_OK;
  // Tested before the class name, so no handler below can move a canceled helper to another state.
  // The message is traced and dropped, and the result stays S_OK.
  if (helper->GetOperationState() == State::State_HasBeenCanceled) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        kUserFunctional, KOSQvxAsyncMonitorString("The process sent a message that was ignored because it is being canceled"),
        helper->GetPID(), AsyncTraceNoTransaction, true);
  } else if (std::strcmp(iClassName, "KOSQvxPowerIOMPInstanciateAckMsg") == 0) {
    hr = HandleKOSQvxPowerIOMPInstanciateAckMsg(iMessage);
  } else if (std::strcmp(iClassName, "KOSQvxPowerIOMPProcessIsConnectedMsg") == 0) {
    hr = HandleKOSQvxPowerIOMPProcessIsConnectedMsg(iMessage);
  } else if (std::strcmp(iClassName, "KOSQvxPowerIOMPUpdateNotifyMsg") == 0) {
    hr = HandleKOSQvxPowerIOMPUpdateNotifyMsg(iMessage);
  } else if (std::strcmp(iClassName, "KOSQvxPowerIOMPEndTransactionMsg") == 0) {
    hr = HandleKOSQvxPowerIOMPEndTransactionMsg(iMessage);
  } else if (std::strcmp(iClassName, "KOSQvxPowerIOMPTestTransactionMsg") == 0) {
    hr = HandleKOSQvxPowerIOMPTestTransactionMsg(iMessage);
  }
  // Reached from every branch above, including a class name that matches none of them, which
  // leaves hr at S_OK.
  helper->Release();
  return hr;
}

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSQvxPowerIOMPInstanciateAckMsg(KOSICommMsg* iMessage)
{
  // Moves a started helper on to the connection step. The pid it declares is used for tracing and
  // comparison only.
  const int id = TransactionId(iMessage);
  auto* ready = Interface<KOSIQvxPowerIOMPInstanciateAckMsg>(iMessage, IID_KOSIQvxPowerIOMPInstanciateAckMsg);
  int declared = -1;
  ready->GetProcessPid(declared);
  ready->Release();
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose, KOSQvxAsyncMonitorString("Incoming Instanciate Ack Message"),
                                               declared, AsyncTraceNoTransaction, true);
  KOSQvxAsyncProcessImplZOLTA* helper = Platform()->GetTask(id);
  if (!helper) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kDevSystem, KOSQvxAsyncMonitorString("No process launched with id = ") + id, declared, AsyncTraceNoTransaction,
        true);
    // An unknown id is traced as an error, yet the message counts as handled.
    return S_OK;
  }
  // Without full async connection the helper goes straight to State_Init. With it,
  // State_WaitForAck leads to State_WaitForConnect, and any other state means the acknowledgement
  // came out of order and leads to State_Error.
  State next = State::State_Init;
  if (KOSQvxVariables::IsFullAsyncConnection()) {
    if (helper->GetOperationState() == State::State_WaitForAck) {
      // The connection is requested before the new state is set, and only for a helper that
      // connects asynchronously; the state moves on either way.
      if (helper->IsAsyncConnection()) helper->IPCRequestConnect(true, false);
      next = State::State_WaitForConnect;
    } else {
      next = State::State_Error;
    }
  }
  // Set once, after the choice is complete, so the helper does not pass through an intermediate
  // state.
  helper->SetOperationState(next);
  // The pid the host spawned stays the helper's: liveness tests and the
  // forced end use it, and a declared pid is only what the message says.
  if (declared != helper->GetPID())
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem,
        KOSQvxAsyncMonitorString("ZOLTA thought the process was of PID ") + helper->GetPID() +
            " however, it declares to have PID " + declared + " ; the spawned PID is kept",
        helper->GetPID(), AsyncTraceNoTransaction, true);
  helper->Release();
  return S_OK;
}

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSQvxPowerIOMPProcessIsConnectedMsg(KOSICommMsg* iMessage)
{
  const int id = TransactionId(iMessage);
  KOSQvxAsyncMPConstants* platform = Platform();
  KOSQvxAsyncProcessImplZOLTA* helper = platform->GetTask(id);
  if (!helper) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem, KOSQvxAsyncMonitorString("Process Connection Msg Message ID incorrect : ignore it ! ") + " Id " + id,
        -1, AsyncTraceNoTransaction, true);
    return S_OK;
  }
  const bool fullAsync = KOSQvxVariables::IsFullAsyncConnection();
  // A helper waiting for its connection becomes ready. In any other state, full async mode treats
  // the message as out of order and sets State_Error, while the other mode leaves the state as it
  // is.
  if (helper->GetOperationState() == State::State_WaitForConnect)
    helper->SetOperationState(State::State_Init);
  else if (fullAsync)
    helper->SetOperationState(State::State_Error);
  // Helpers start one at a time: the next one once this one is through.
  if (fullAsync) platform->LaunchProcessIfNeeded();
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevSystem, KOSQvxAsyncMonitorString("Process indicates it is now connected"),
                                               helper->GetPID(), AsyncTraceNoTransaction, true);
  helper->MarkAsConnected();
  helper->Release();
  return S_OK;
}

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSQvxPowerIOMPUpdateNotifyMsg(KOSICommMsg* iMessage)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kFunctionalVerbose, KOSQvxAsyncMonitorString("Update Notify Message"), 0);
  const int id = TransactionId(iMessage);
  KOSQvxAsyncProcessImplZOLTA* helper = Platform()->GetTask(id);
  if (!helper) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem, KOSQvxAsyncMonitorString("Update Notify Msg Message ID incorrect : ignore it !"), -1,
        AsyncTraceNoTransaction, true);
    // Here an unknown id is a failure, where the acknowledgement and connection handlers return
    // S_OK.
    return E_FAIL;
  }
  auto* update = Interface<KOSIQvxPowerIOMPUpdateNotifyMsg>(iMessage, IID_KOSIQvxPowerIOMPUpdateNotifyMsg);
  // Both numbers reach the notifier unchanged: 3 of 10 arrives as part 3 and total 10, with no
  // percentage worked out here.
  int part = 0, total = 0;
  update->GetUpdateStats(part, total);
  update->Release();
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kFunctionalVerbose,
      KOSQvxAsyncMonitorString("Transaction nb = ") + id + " downloaded part = " + part + " ToDo = " + total,
      helper->GetPID(), AsyncTraceNoTransaction, true);
  // The notifier is used without a reference of its own, while the helper's reference is still
  // held. Having none is normal and only leads to a trace.
  if (KOSQvxVVSAsyncCallBackNotifier* notifier = helper->GetVVSNotifier())
    notifier->UpdateProgressBar(part, total);
  else
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose, KOSQvxAsyncMonitorString("No VVS CallBack specified."), 0);
  helper->Release();
  return S_OK;
}

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSQvxPowerIOMPEndTransactionMsg(KOSICommMsg* iMessage)
{
  const int id = TransactionId(iMessage);
  KOSQvxAsyncMPConstants* platform = Platform();
  KOSQvxAsyncProcessImplZOLTA* helper = platform->GetTask(id);
  if (!helper) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem, KOSQvxAsyncMonitorString("End Transaction Msg Message ID incorrect : ignore it !"), -1,
        AsyncTraceNoTransaction, true);
    return E_FAIL;
  }
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose, KOSQvxAsyncMonitorString("End Transaction Msg Message"),
                                               helper->GetPID(), AsyncTraceNoTransaction, true);
  auto* end = Interface<KOSIQvxPowerIOMPEndTransactionMsg>(iMessage, IID_KOSIQvxPowerIOMPEndTransactionMsg);
  // Starts as failed, so a call that does not set it is not taken for a success.
  unsigned char success = 0;
  end->GetTransactionSuccess(success);
  if (success)
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kUserSystem, KOSQvxAsyncMonitorString("Transaction has completed and has SUCCEEDED"), 0);
  else
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kUserSystem, KOSQvxAsyncMonitorString("Transaction has completed but has FAILED"), -1, AsyncTraceNoTransaction,
        true);
  // What is kept for the notifier's call, which comes last: once the helper
  // is free and has let go of the result and the notifier.
  KOSQvxVVSAsyncCallBackNotifier* vvsNotifier = nullptr;
  KOSQvxPLMQLAsyncCallBackNotifier* plmqlNotifier = nullptr;
  KOSIQvxAsyncResult* result = nullptr;
  // Becomes true only in a branch that also sets result, so the code after the !finished return
  // can use result without a null test.
  bool finished = false;
  switch (helper->GetCurrentAppli()) {
    case KOSQvxAsyncProcessConstants::Appli_VVS:
      // A result still attached means the transaction is open. This branch detaches it, so a
      // second end message finds none and is ignored.
      if (KOSQvxVVSAsyncResult* vvs = helper->GetVVSResult()) {
        // The returned parameters are stored on the transaction before FinishTransaction, so they
        // are in place when the result is marked finished. The loop stops at the shorter list, and
        // a helper without a transaction just skips this step.
        KOSListValKOSUnicodeString names, values;
        end->GetListVVSTransactionParam(names, values);
        if (KOSVVSTransaction* transaction = helper->GetVVSTransaction())
          for (int i = 0; i < names.Size() && i < values.Size(); ++i) transaction->SetParameter(names[i], values[i]);
        vvs->FinishTransaction(success != 0);
        // The result and the notifier get their own references before the helper's pointers are
        // cleared. Without them, clearing could drop the last reference before the notifier is
        // called.
        vvs->AddRef();
        result = vvs;
        vvsNotifier = helper->GetVVSNotifier();
        if (vvsNotifier) vvsNotifier->AddRef();
        helper->SetVVSResult(nullptr);
        helper->SetVVSTransaction(nullptr);
        helper->SetVVSNotifier(nullptr);
        finished = true;
      }
      break;
    // Both kinds deliver through the PLMQL result and notifier. They differ only in what is
    // cleared afterwards: the query for one, the generic message for the other.
    case KOSQvxAsyncProcessConstants::Appli_PLMQL:
    case KOSQvxAsyncProcessConstants::Appli_GENERIC:
      if (KOSQvxPLMQLAsyncResult* plmql = helper->GetPLMQLResult()) {
        plmql->FinishTransaction(success != 0);
        plmql->AddRef();
        result = plmql;
        plmqlNotifier = helper->GetPLMQLNotifier();
        if (plmqlNotifier) plmqlNotifier->AddRef();
        helper->SetPLMQLNotifier(nullptr);
        helper->SetPLMQLResult(nullptr);
        if (helper->GetCurrentAppli() == KOSQvxAsyncProcessConstants::Appli_PLMQL)
          helper->SetQuery(KOSUnicodeString());
        else
          helper->SetGenericTransactionMsg(nullptr);
        finished = true;
      }
      break;
    default:
      break;
  }
  // The parameters have been copied out by now, so the message interface can go before the two
  // paths split.
  end->Release();
  if (!finished) {
    // A second end message, or one of a helper with no transaction kind:
    // nothing is left to finish, and the helper keeps its state.
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem,
        KOSQvxAsyncMonitorString("End Transaction Msg ignored : no transaction to end for id ") + id,
        helper->GetPID(), AsyncTraceNoTransaction, true);
    helper->Release();
    // The time-out mark is left alone as well, and no notifier is called.
    return S_FALSE;
  }
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kSystemVerbose, KOSQvxAsyncMonitorString("Transaction nb = ") + id + " End of Transaction ", 0);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kSystemVerbose, KOSQvxAsyncMonitorString("End Transaction Message End Of Treatment"), 0);
  // The helper is back in State_Init, the mark is reset and the reference released before the
  // notifier runs, so code called from the notifier already sees this helper as free.
  helper->SetOperationState(State::State_Init);
  platform->SetTimeOutMark(0);
  helper->Release();
  // The switch ran one case, so at most one notifier is set. With neither, the result is finished
  // without anyone being told. One call takes the result by reference, the other by pointer.
  if (vvsNotifier)
    vvsNotifier->TransactionIsCompleted(*result);
  else if (plmqlNotifier)
    plmqlNotifier->TransactionIsCompleted(result);
  if (vvsNotifier) vvsNotifier->Release();
  if (plmqlNotifier) plmqlNotifier->Release();
  // Gives back the reference taken in the switch, after the notifier has returned.
  result->Release();
  return S_OK;
}

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSQvxPowerIOMPTestTransactionMsg(KOSICommMsg* iMessage)
{
  // A test message needs no treatment on this side: arriving is enough, and its size is not read.
  KOS_NULL_CHECK(iMessage);
  return S_OK;
}

// --- query results ------------------------------------------------------------

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSIQvxPowerIOMPPLMQLResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg* iRecord)
{
  // Delivers one record to the query's notifier, choosing the callback by record kind. The caller
  // keeps ownership of iRecord. The result tells whether the record was delivered, and both
  // callers go by it or skip the record.
  KOS_NULL_CHECK(iRecord);
  int id = -1;
  KOS_FATAL_CHECK(SUCCEEDED(iRecord->GetTransactionId(id)));
  KOSQvxAsyncProcessImplZOLTA* helper = Platform()->GetTask(id);
  if (!helper) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem, KOSQvxAsyncMonitorString("PLMQL Async Result Msg Message ID incorrect : ignore it !"), -1,
        AsyncTraceNoTransaction, true);
    return E_FAIL;
  }
  // Records count only while the helper is treating a query. One that arrives after the end
  // message, when the state is State_Init again, is refused here.
  if (helper->GetOperationState() != State::State_Treating) {
    helper->Release();
    return E_FAIL;
  }
  // Copied once so that the trace lambda holds a plain int and does not depend on the helper.
  const int pid = helper->GetPID();
  auto trace = [pid](const char* iText) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevFunctional, KOSQvxAsyncMonitorString(iText), pid,
                                                 AsyncTraceNoTransaction, true);
  };
  unsigned int kind = 0;
  iRecord->GetRecordKind(kind);
  KOSQvxPLMQLAsyncCallBackNotifier* notifier = helper->GetPLMQLNotifier();
  // The extra reference keeps the notifier alive through its own callback, even if the helper's
  // pointer is cleared meanwhile.
  if (notifier) notifier->AddRef();
  HRESULT hr = S_OK;
  // Passed on as -1 if GetReport does not set it.
  int report = -1;
  if (!notifier) {
    // A record for a helper whose caller is gone: nobody to tell.
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem, KOSQvxAsyncMonitorString("PLMQL Async Result Msg without PLMQL CallBack : ignore it !"), pid,
        AsyncTraceNoTransaction, true);
    hr = E_FAIL;
  } else if (kind == 0 || kind == 1 || kind == 3 || kind == 4) {
    // These four kinds carry a report number. The text table is indexed by kind, so slot 2 is
    // there only to keep the later ones in place: kind 3 picks "Expand_EndBlock". Kind 2 has no
    // report and takes its own branch.
    iRecord->GetReport(report);
    static const char* const kTexts[] = {"Expand_StartResult", "Expand_EndResult", "", "Expand_EndBlock",
                                         "Expand_StartPath"};
    trace(kTexts[kind]);
    if (kind == 0) notifier->ExpandStartResult(report);
    else if (kind == 1) notifier->ExpandEndResult(report);
    else if (kind == 3) notifier->ExpandEndBlock(report);
    else notifier->ExpandStartPath(report);
  } else if (kind == 2) {
    trace("Expand_StartBlock");
    notifier->ExpandStartBlock();
  } else if (kind == 5) {
    trace("Expand_EndPath");
    notifier->ExpandEndPath();
  } else if (kind == 6) {
    // Success with a null record counts as not delivered. A record that was read is owned here and
    // released after the callback, so a notifier that wants it longer has to hold its own
    // reference.
    KOSIPLMCompRecordRead* record = nullptr;
    unsigned char visited = 0;
    if (SUCCEEDED(iRecord->GetRecordRead(record, visited)) && record) {
      trace("Expand_Record");
      notifier->ExpandRecord(record, visited);
      record->Release();
    } else {
      hr = E_FAIL;
    }
  } else if (kind == 7) {
    // Follows the same rule as the record above: a null error counts as a failure, and a real one
    // is released after the callback.
    KOSError* error = nullptr;
    if (SUCCEEDED(iRecord->GetGlobalReport(error)) && error) {
      trace("Expand_Record");
      notifier->ExpandGlobalError(error);
      error->Release();
    } else {
      hr = E_FAIL;
    }
  } else {
    // An unknown kind is refused, not ignored, so the warning below reports its number.
    hr = E_FAIL;
  }
  // A missing notifier was already traced above, so this warning covers only the failures of a
  // record that had one.
  if (FAILED(hr) && notifier)
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem, KOSQvxAsyncMonitorString("PLMQL Async Result Msg not delivered : record kind ") + static_cast<int>(kind),
        pid, AsyncTraceNoTransaction, true);
  if (notifier) notifier->Release();
  helper->Release();
  return hr;
}

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSPLMQLAsyncResultMsg(KOSICommMsg* iMessage)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kFunctionalVerbose, KOSQvxAsyncMonitorString("PLMQL Async Result Msg"), 0);
  auto* record = Interface<KOSIQvxPowerIOMPPLMQLResultMsg>(iMessage, IID_KOSIQvxPowerIOMPPLMQLResultMsg);
  // The record is released straight after, whatever the outcome, and only then is the outcome
  // looked at.
  const HRESULT hr = HandleKOSIQvxPowerIOMPPLMQLResultMsg(record);
  record->Release();
  if (FAILED(hr)) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kUserFunctional,
        KOSQvxAsyncMonitorString("Unable to unstream data sent by the additional process : endOfTreatement"), -1,
        AsyncTraceNoTransaction, true);
    // The sender's side of the failure is reduced to E_FAIL; the unknown id and missing notifier
    // cases have already left their own warnings.
    return E_FAIL;
  }
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kFunctionalVerbose,
                                               KOSQvxAsyncMonitorString("PLMQL Async Result Msg End Of Treatment"), 0);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPZoltaMsgHandler::HandleKOSPLMQLAsyncResultMsgList(KOSICommMsg* iMessage)
{
  auto* list = Interface<KOSIQvxPowerIOMPPLMQLResultMsgList>(iMessage, IID_KOSIQvxPowerIOMPPLMQLResultMsgList);
  // Delivers the records in the order the list yields them, looking the helper up again for each
  // one. The helper's state is therefore tested per record, not once for the list.
  for (;;) {
    KOSIQvxPowerIOMPPLMQLResultMsg* record = nullptr;
    const HRESULT next = list->GetNextResultMsg(record);
    // Only S_OK with a record goes on. A success code other than S_OK, or a null record, ends the
    // list quietly; a failure code is traced first.
    if (next != S_OK || !record) {
      // A failing list is left there: what it holds after cannot be trusted.
      if (FAILED(next))
        KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
            kUserFunctional, KOSQvxAsyncMonitorString("PLMQL Async Result Msg List cannot be read further"), -1,
            AsyncTraceNoTransaction, true);
      break;
    }
    HandleKOSIQvxPowerIOMPPLMQLResultMsg(record);  // a record not delivered is skipped
    // Each record handed out by the list carries a reference, given back here whether or not it
    // was delivered.
    record->Release();
  }
  list->Release();
  // The list counts as handled even if some records were skipped or reading stopped early; the
  // traces are the only sign of that.
  return S_OK;
}
