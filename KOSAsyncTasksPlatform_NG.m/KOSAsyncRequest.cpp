/*
 * Implements the shared part of an asynchronous request: a status that is checked at each change,
 * an execution number drawn when the run starts, and plain defaults for the operations a concrete
 * request may supply. GetResult marks a context with the request's kind and answer kind before the
 * progress and result steps add their data to it. The remaining functions turn requests, numbers
 * and kinds into text for messages.
 */
#include "KOSAsyncRequest.h"

#include <atomic>
#include <string>

#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxLogError.h"

namespace {
std::atomic<int> _ExecNumberCounter{0};
}  // namespace

KOSAsyncRequest::KOSAsyncRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType, const Params&)
    : _type(iType), _answerType(iAnswerType)
{
}

// A request must not be destroyed while it is RUNNING; before its start or after its end the check
// passes.
KOSAsyncRequest::~KOSAsyncRequest() { KOS_CHECK_REPORT(RUNNING != _status); }

void KOSAsyncRequest::SetRequestName(const KOSUnicodeString&) {}

void KOSAsyncRequest::RunSync(KOSIAsyncTaskCompletionCallBackBase*)
{
  KOSFatalCheckFailed("RunSync of a request that never runs synchronously", __FILE__, __LINE__);
}

void KOSAsyncRequest::ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  if (!iCallBack) return;
  // The context is a fresh one that has not gone through GetResult, so the callback gets no kind
  // or result of this request from it.
  KOSAsyncTaskContextBase_NG context;
  iCallBack->OnTaskCompleted(context);
}

void KOSAsyncRequest::AddExecResultInContext(KOSAsyncTaskContextBase_NG&) {}

void KOSAsyncRequest::AddProgressDataInContext(KOSAsyncTaskContextBase_NG&) {}

HRESULT KOSAsyncRequest::GetStatistics(KOSAsyncStatistics*&) { return E_NOT_FOUND; }

KOSAsyncTaskListener* KOSAsyncRequest::GetTaskListener() { return nullptr; }

void KOSAsyncRequest::SetRequestStatus(Status iStatus)
{
  // Repeating the current status does nothing, so a second RUNNING neither trips the checks nor
  // draws another number.
  if (iStatus == _status) return;
  KOS_FATAL_CHECK(iStatus >= RUNNING);
  if (iStatus == RUNNING) {
    KOS_FATAL_CHECK(PENDING == _status);
    // Incremented before it is read, so the first run in the process gets 1; the atomic keeps
    // concurrent starts from sharing a number.
    _execNumber = ++_ExecNumberCounter;
  } else {
    KOS_FATAL_CHECK(RUNNING == _status);
    // Relies on the enum's order: the values above ENDED_OK are the abnormal ends.
    if (iStatus > ENDED_OK)
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_REQUEST_ABNORMAL_END", [&] {
        return "Request " + GetRequestName().ConvertToUTF8() + "-" + std::to_string(GetId()) +
               " terminated with abnormal status : " + std::to_string(static_cast<int>(iStatus));
      });
  }
  _status = iStatus;
}

KOSUnicodeString KOSAsyncRequest::FormatExecutionNumber(int iNumber, bool iFormatted)
{
  KOSUnicodeString text;
  // Formatted numbers are padded with zeros to eight digits: 42 gives "00000042", while 123456789
  // is written as it is.
  text.BuildFromNum(iNumber, iFormatted && iNumber < 99999999 ? "%-.8d" : "%d");
  return text;
}

KOSAsyncTaskContextBase_NG& KOSAsyncRequest::GetResult(KOSAsyncTaskContextBase_NG& ioContext)
{
  ioContext._RequestType = _type;
  ioContext._AnswerType = _answerType;
  if (_notifyProgress) AddProgressDataInContext(ioContext);
  AddExecResultInContext(ioContext);
  return ioContext;
}

KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMsg, const KOSAsyncRequest* iRequest)
{
  if (!iRequest) return ioMsg << "Null_KOSAsyncRequest";
  return ioMsg << iRequest->GetRequestName() << "_" << iRequest->GetRequestExecutionNumber();
}

KOSUnicodeString KOSAsyncTaskStatusHelpers::Type2String(KOSAsyncRequest_Type iType)
{
  static const char* const kTexts[] = {"NoRequest",    "VVS",           "WPT",  "PLMQL",         "PDC",
                                       "PDCPush",      "PLMQLPush",     "AutoComplete", "ProcedureCall",
                                       "HTTP",         "JOVQ",          "TypeUndefined", "WebService",
                                       "Background",   "UQT"};
  const int index = static_cast<int>(iType);
  // The table is indexed by the enum's value, so its order must follow the enum: 2 gives "WPT",
  // and -1 or 15 gives "TypeUndefined".
  return KOSUnicodeString(index >= 0 && index <= 14 ? kTexts[index] : "TypeUndefined");
}
