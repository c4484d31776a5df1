/*
 * Handles an error message sent about a running transaction: it traces the text, raises an
 * incident for the user and stores the text on the transaction's result. The incident comes first
 * and does not depend on the transaction, so an id with no helper behind it is still reported. The
 * handler does not finish the result or call a notifier itself. Its return value is S_OK whether
 * or not it acted on the message.
 */
#include "KOSQvxPowerIOMPErrorMsgHandler.h"

#include "KOSFatalCheck.h"
#include "KOSICommMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOMPReportMsgs.h"
#include "KOSQvxVVSAsyncResult.h"

namespace {

constexpr int kUserSystem = AsyncTraceLevel_User | AsyncTraceLevel_System;  // 257
constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;    // 513

// One incident of a failed asynchronous open or save, with the helper's text.
void RaiseIncident(const KOSUnicodeString& iText)
{
  // Only a collector that exists: the handler does not make one for nobody
  // to read.
  KOSIQvxIncidentCollector_var collector;
  // Compared with S_OK rather than tested with FAILED, so a success code such as S_FALSE also
  // counts as no collector.
  if (KOSQvxIncidentCollectorFactory::FindIncidentCollector(collector) != S_OK || !collector) return;
  KOSIQvxIncidentCell_var cell;
  collector->AddIncidentWithText("CIO_Open_SaveAsync_Error", "KOSQvxCuteIOErrors", KOSErrorType(2),
                                 KOSString("CIO_GLOBAL_ERROR"), KOSUnicodeString(), cell);
  if (!cell) return;  // inhibited on this thread
  KOSPlxSR<KOSError> error = cell->GetError();
  KOS_NULL_CHECK(error.get());
  KOSListValKOSUnicodeString parameters;
  parameters.Append(KOSUnicodeString("CIO_Open_SaveAsync_Error"));
  // The order matters: the message key is the first parameter and the helper's text the second.
  parameters.Append(iText);
  error->SetNLSParameters(parameters);
}

}  // namespace

HRESULT KOSQvxPowerIOMPErrorMsgHandler::HandleKOSIQvxPowerIOMPTransactionMsg(const char*, KOSICommMsg* iMessage)
{
  if (!iMessage) return S_OK;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  void* p = nullptr;
  // A message without the error interface is accepted and ignored, so it leaves no trace and no
  // incident.
  if (FAILED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPErrorMsg, &p)) || !p) return S_OK;
  auto* report = static_cast<KOSIQvxPowerIOMPErrorMsg*>(p);
  int id = -1;
  int type = 0;
  KOSUnicodeString text;
  KOS_FATAL_CHECK(SUCCEEDED(report->GetTransactionId(id)));
  KOS_FATAL_CHECK(SUCCEEDED(report->GetErrorMsg(type, text)));
  report->Release();

  KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
      kUserSystem, KOSQvxAsyncMonitorString("ERROR Message : ") + type + " ; Message = " + text, -1,
      AsyncTraceNoTransaction, true);
  RaiseIncident(text);

  // GetTask gives a reference, released below. Only a VVS helper with a result gets the text; for
  // a PLMQL helper the trace and the incident are the whole treatment.
  if (KOSQvxAsyncProcessImplZOLTA* helper = platform->GetTask(id)) {
    if (helper->GetCurrentAppli() == KOSQvxAsyncProcessConstants::Appli_VVS) {
      KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
          kDevSystem, KOSQvxAsyncMonitorString("Notify the callback to abort the save transaction"), helper->GetPID(),
          AsyncTraceNoTransaction, true);
      if (KOSQvxVVSAsyncResult* result = helper->GetVVSResult()) result->SetErrorMsg(text);
    }
    helper->Release();
  }
  return S_OK;
}
