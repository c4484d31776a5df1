/*
 * Takes in the orders that reach a helper process and turns them into state for the work that
 * follows. A class name picks one of four handlers. The connect handler has to come first: it
 * stores the transaction id, the application kind and the connection parameters that the three
 * transaction handlers are checked against. Each of those refuses an order of another kind or with
 * another id, copies its content into the process object and moves that object to
 * State_StartTransaction. The handlers share two singletons, the platform constants and the
 * process object, and run no transaction themselves.
 */
#include "KOSQvxProcessMPAsyncMsgHandler.h"

#include <cstring>

#include "KOSBinary.h"
#include "KOSFatalCheck.h"
#include "KOSICommMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplAsync.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxTimeDump.h"

namespace {

using Appli = KOSQvxAsyncProcessConstants::Appli;
using State = KOSQvxAsyncProcessConstants::State;

constexpr int kUserSystem = AsyncTraceLevel_User | AsyncTraceLevel_System;                // 257
constexpr int kSystemVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_System;          // 1025
constexpr int kFunctionalVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_Functional;  // 1026

// The null check sits here so that callers can chain on the result without a test of their own.
KOSQvxAsyncMPConstants* Platform()
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  return platform;
}

KOSQvxAsyncProcessImplAsync* Self()
{
  KOSQvxAsyncProcessImplAsync* self = KOSQvxAsyncProcessImplAsync::GetInstance();
  KOS_NULL_CHECK(self);
  return self;
}

void Trace(int iLevel, const KOSQvxAsyncMonitorString& iText) { KOSQvxAsyncProcessMonitor::TraceAsyncMessage(iLevel, iText, 0); }
// Unlike Trace, which passes 0 as the process id, this one passes the platform's own id and so
// needs the platform to exist.
void TraceWithPid(int iLevel, const KOSQvxAsyncMonitorString& iText)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(iLevel, iText, Platform()->GetProcessId(), AsyncTraceNoTransaction, true);
}
void Warn(const KOSQvxAsyncMonitorString& iText)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(kUserSystem, iText, -1, AsyncTraceNoTransaction, true);
}
void Error(const KOSQvxAsyncMonitorString& iText)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(kUserSystem, iText, -1, AsyncTraceNoTransaction, true);
}

// The message's interface iIID, which it must answer.
template <class T>
T* Interface(KOSICommMsg* iMessage, const KOSIID& iIID)
{
  // QueryInterface hands out a counted reference, so whoever calls this owes one Release on each
  // path out. The cast goes through void*, where the compiler can't check it: T has to be the very
  // interface that iIID names.
  KOS_NULL_CHECK(iMessage);
  void* p = nullptr;
  KOS_FATAL_CHECK(SUCCEEDED(iMessage->QueryInterface(iIID, &p)));
  return static_cast<T*>(p);
}

int TransactionId(KOSIQvxPowerIOMPTransactionMsg* iMessage)
{
  int id = -1;
  KOS_FATAL_CHECK(SUCCEEDED(iMessage->GetTransactionId(id)));
  return id;
}

// The match is exact and case-sensitive: "VVS" gives Appli_VVS, but "vvs" or an empty type gives
// Appli_None. A connect message with such a type is still accepted; RightKind then refuses all
// three kinds of order until another connect sets a known kind.
Appli KindOf(const KOSUnicodeString& iType)
{
  const std::string type = iType.ConvertToUTF8();
  if (type == "VVS") return Appli::Appli_VVS;
  if (type == "PLMQL") return Appli::Appli_PLMQL;
  if (type == "GENERIC") return Appli::Appli_GENERIC;
  return Appli::Appli_None;
}

// An order of another kind than the helper's is ignored.
bool RightKind(Appli iKind)
{
  // The kind compared here is the one the last accepted connect message stored. Handlers ask this
  // before they call Interface, so their early return has no reference to release.
  if (Platform()->GetCurrentAppli() == iKind) return true;
  Error(KOSQvxAsyncMonitorString("Wrong Application identification"));
  return false;
}

}  // namespace

// Dispatches on the exact class name, and the handler's result is returned as it is. A name that
// matches none of the four is traced and gives E_FAIL, with iMessage not touched.
HRESULT KOSQvxProcessMPAsyncMsgHandler::HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName,
                                                                            KOSICommMsg* iMessage)
{
  KOS_NULL_CHECK(iClassName);
  Trace(kSystemVerbose, KOSQvxAsyncMonitorString("Incoming Transaction Message"));
  if (std::strcmp(iClassName, "KOSQvxPowerIOMPConnectMsg") == 0) return HandleKOSQvxPowerIOMPConnectMsg(iMessage);
  if (std::strcmp(iClassName, "KOSQvxPowerIOMPListUrlsMsg") == 0) {
    // A named local, so that it lives until the handler has returned and its scope spans the whole
    // unpacking of the urls.
    KOSQvxTimeDump dump(KOSUnicodeString("L6I Unstreaming VVS urls from backbone"));
    return HandleKOSQvxPowerIOMPListUrlsMsg(iMessage);
  }
  if (std::strcmp(iClassName, "KOSQvxPowerIOMPPLMQLTransactionMsg") == 0)
    return HandleKOSQvxPowerIOMPPLMQLTransactionMsg(iMessage);
  if (std::strcmp(iClassName, "KOSQvxPowerIOMPGenericTransactionMsg") == 0)
    return HandleKOSQvxPowerIOMPGenericTransactionMsg(iMessage);
  Trace(kUserSystem, KOSQvxAsyncMonitorString("Unrecognized message ") + iClassName);
  return E_FAIL;
}

// Checks everything before it stores anything, so a refused message leaves the transaction id, the
// kind, the parameters and the state as they were. An accepted one stores them first and moves the
// state last. As State_BeginTransaction is among the accepted states, a second connect may replace
// the parameters of the first before a transaction has started.
HRESULT KOSQvxProcessMPAsyncMsgHandler::HandleKOSQvxPowerIOMPConnectMsg(KOSICommMsg* iMessage)
{
  Trace(kUserSystem, KOSQvxAsyncMonitorString("Received Message with connection parameters"));
  auto* connect = Interface<KOSIQvxPowerIOMPConnectMsg>(iMessage, IID_KOSIQvxPowerIOMPConnectMsg);
  const int id = TransactionId(connect);
  KOSQvxAsyncProcessImplAsync* self = Self();
  KOSQvxAsyncMPConstants* platform = Platform();
  const State state = self->GetOperationState();
  const char* repository = nullptr;
  const char* bytes = nullptr;
  // The starting values count as unusable, so a GetBuf that fills in nothing leads to the refusal
  // below. A length of 0 with a non-null pointer does pass.
  int length = -1;
  connect->GetBuf(&repository, &bytes, length);
  const bool fits = state == State::State_Init || state == State::State_BeginTransaction || state == State::_State_Idle;
  // Without repository or bytes the helper could not connect: refused as a
  // message out of place, so the state is left as it was.
  const bool usable = repository && *repository && bytes && length >= 0;
  if (!fits || !usable) {
    // When the state is wrong and the parameters are missing too, the text about the wrong state
    // is the one given.
    Warn(KOSQvxAsyncMonitorString(fits ? "Connect Message without connection parameters : ignore it !"
                                       : "Connect Message in wrong state : ignore it !"));
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        kUserSystem, KOSQvxAsyncMonitorString("pProcess->GetOperationState() = ") + static_cast<int>(state),
        platform->GetProcessId(), AsyncTraceNoTransaction, true);
    connect->Release();
    return E_FAIL;
  }
  // The id goes to both objects: the process object's copy is what later orders have to match, and
  // the platform's counter is brought to the same number.
  platform->SetTransactionCounter(id);
  self->SetCurrentTransactionId(id);
  unsigned char prefetch = 0;
  connect->GetPrefetchConnection(prefetch);
  KOSUnicodeString type;
  connect->GetTaskType(type);
  const Appli kind = KindOf(type);
  platform->SetCurrentAppli(kind);
  self->SetCurrentAppli(kind);
  // These pointers, like repository and bytes, point into the message, so the message may be
  // released only after SetConnectionParameters has taken its copies. A missing cookie is passed
  // on as an empty string.
  const char* cookieUrl = nullptr;
  const char* cookieContent = nullptr;
  connect->GetCookieInfo(&cookieUrl, &cookieContent);
  // The message owns its bytes; the platform keeps its own copy.
  platform->SetConnectionParameters(KOSBinary(bytes, static_cast<std::size_t>(length)), repository,
                                    cookieUrl ? cookieUrl : "", cookieContent ? cookieContent : "");
  connect->Release();
  // A nonzero prefetch flag asks for the connection ahead of a transaction; zero goes straight to
  // State_BeginTransaction.
  self->SetOperationState(prefetch ? State::State_PrefetchConnection : State::State_BeginTransaction);
  platform->SetTimeOutMark(0);
  Trace(kUserSystem, KOSQvxAsyncMonitorString("Connect Message End Of Treatment"));
  return S_OK;
}

HRESULT KOSQvxProcessMPAsyncMsgHandler::HandleKOSQvxPowerIOMPListUrlsMsg(KOSICommMsg* iMessage)
{
  TraceWithPid(kUserSystem, KOSQvxAsyncMonitorString("ListUrls Message Msg from ZOLTA"));
  if (!RightKind(Appli::Appli_VVS)) return E_FAIL;
  auto* order = Interface<KOSIQvxPowerIOMPListUrlsMsg>(iMessage, IID_KOSIQvxPowerIOMPListUrlsMsg);
  KOSQvxAsyncProcessImplAsync* self = Self();
  // The id has to be the one set by the connect message. An order left over from an earlier
  // transaction is dropped here, before it can overwrite the urls or the cache path.
  if (TransactionId(order) != self->GetCurrentTransactionId()) {
    Warn(KOSQvxAsyncMonitorString("ListUrlsMsg Message ID incorrect : ignore it !"));
    order->Release();
    return E_FAIL;
  }
  unsigned char onlyCheckOut = 0;
  order->GetIsOnlyCheckOut(onlyCheckOut);
  self->SetOnlyCheckOut(onlyCheckOut != 0);
  order->GetCachePath(self->CachePath());
  KOSPlxArray<KOSVVSUrl> sources, targets;
  order->GetListOfUrls(sources, targets);
  // The lists live on in the process object, so they are emptied first; otherwise the urls of an
  // earlier order would be transferred again.
  self->SourceUrls().clear();
  self->TargetUrls().clear();
  // KOSPlxArray counts from 1, unlike the name and value lists below, which count from 0. Pairing
  // stops at the shorter array: 3 sources and 2 targets would give 2 pairs, so both stored lists
  // keep the same length and index.
  for (int i = 1; i <= sources.Size() && i <= targets.Size(); ++i) {
    self->SourceUrls().push_back(sources[i]);
    self->TargetUrls().push_back(targets[i]);
    KOSUnicodeString source, target;
    sources[i].ConvertToString(source);
    targets[i].ConvertToString(target);
    Trace(kUserSystem, KOSQvxAsyncMonitorString("Url Asked : Cache Url = ") + source + " ; Vault Url = " + target);
  }
  KOSListValKOSUnicodeString names, values;
  order->GetListVVSTransactionParam(names, values);
  self->ParameterNames().clear();
  self->ParameterValues().clear();
  for (int i = 0; i < names.Size() && i < values.Size(); ++i) {
    self->ParameterNames().push_back(names[i]);
    self->ParameterValues().push_back(values[i]);
  }
  // Set once urls, cache path and parameters are all in place, so that State_StartTransaction
  // stands for a complete order.
  self->SetOperationState(State::State_StartTransaction);
  order->Release();
  Platform()->SetTimeOutMark(0);
  Trace(kUserSystem, KOSQvxAsyncMonitorString("ListUrls Message End Of Treatment"));
  return S_OK;
}

HRESULT KOSQvxProcessMPAsyncMsgHandler::HandleKOSQvxPowerIOMPPLMQLTransactionMsg(KOSICommMsg* iMessage)
{
  TraceWithPid(kUserSystem, KOSQvxAsyncMonitorString("PLMQL Transaction Message from ZOLTA"));
  if (!RightKind(Appli::Appli_PLMQL)) return E_FAIL;
  auto* order = Interface<KOSIQvxPowerIOMPPLMQLTransactionMsg>(iMessage, IID_KOSIQvxPowerIOMPPLMQLTransactionMsg);
  KOSQvxAsyncProcessImplAsync* self = Self();
  // Same rule as for the url list: the order must carry the id of the accepted connect message,
  // and a refused one leaves query and state alone.
  if (TransactionId(order) != self->GetCurrentTransactionId()) {
    Error(KOSQvxAsyncMonitorString("PLMQL Transaction Message ID incorrect : ignore it !"));
    order->Release();
    return E_FAIL;
  }
  self->SetOperationState(State::State_StartTransaction);
  KOSUnicodeString query;
  unsigned char type = 0;
  order->GetXMLFilter(query);
  order->GetQueryType(type);
  self->SetQuery(query);
  self->SetQueryType(type);
  order->Release();
  Platform()->SetTimeOutMark(0);
  Trace(kFunctionalVerbose, KOSQvxAsyncMonitorString("PLMQL Transaction Message End Of Treatment"));
  return S_OK;
}

HRESULT KOSQvxProcessMPAsyncMsgHandler::HandleKOSQvxPowerIOMPGenericTransactionMsg(KOSICommMsg* iMessage)
{
  TraceWithPid(kUserSystem, KOSQvxAsyncMonitorString("Generic Transaction Message from ZOLTA"));
  if (!RightKind(Appli::Appli_GENERIC)) return E_FAIL;
  auto* order = Interface<KOSIQvxPowerIOMPGenericTransactionMsg>(iMessage, IID_KOSIQvxPowerIOMPGenericTransactionMsg);
  KOSQvxAsyncProcessImplAsync* self = Self();
  if (TransactionId(order) != self->GetCurrentTransactionId()) {
    Error(KOSQvxAsyncMonitorString("Generic Transaction Message ID incorrect : ignore it !"));
    order->Release();
    return E_FAIL;
  }
  self->SetOperationState(State::State_StartTransaction);
  // Here the process object gets the message itself and not fields copied out of it. The Release
  // that follows gives up the reference this handler got from Interface.
  self->SetGenericTransactionMsg(order);
  order->Release();
  Platform()->SetTimeOutMark(0);
  Trace(kUserSystem, KOSQvxAsyncMonitorString("Generic Transaction Message End Of Treatment"));
  return S_OK;
}
