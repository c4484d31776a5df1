/*
 * Takes the streams of closed documents through registration, preparation, execution and commit or
 * abort, without fetching anything from the vault. Register files each saving context in _contexts
 * under its resource reference, Prepare finds or creates its cache entry, and Commit passes that
 * entry to the caching logic with the chosen lock. The state decides which steps are accepted:
 * contexts may be added until execution, and Prepare may run again to take in late ones. Failures
 * on single streams are remembered while the loop goes on with the others.
 */
#include "KOSQvxPowerIOUnloadingTransaction.h"

#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxServicesForSIM.h"

namespace {

// One step's measure and description in the XML trace, while it is open.
class StepTrace {
 public:
  // The switch is read once, so opening, nodes and closing of one step agree even if tracing is
  // turned on or off meanwhile.
  StepTrace() : _on(KOSQvsXmlTraces::IsActive().load(std::memory_order_acquire) != 0)
  {
    if (_on)
      KOSQvsXmlTraces::StartTransactionXmlTracer("PowerIOMesurePerfo", "Info", InfoMessage(), 0, "QVS");
  }
  void Node(const KOSUnicodeString& iText) const
  {
    if (_on)
      KOSQvsXmlTraces::GetQvsXmlTracer("PowerIO_UnloadingTransac", "Info", InfoMessage(), 0, "QVS") << iText
                                                                                                   << EndXmlMessage;
  }
  void Close(const char* iStep, const char* iTag = "PowerIOMesurePerfo") const
  {
    if (_on)
      KOSQvsXmlTraces::StopTransactionXmlTracer(iTag, "Info", InfoMessage(), 0, "QVS") << KOSUnicodeString(iStep)
                                                                                        << EndXmlMessage;
  }
  bool On() const { return _on; }

 private:
  bool _on;
};

// Builds the trace and error texts: ("Url =", url, ", WS = ", 3) gives "Url =", the URL, then ",
// WS = 3". Callers build the text before Node tests its flag, so its cost is paid with tracing off
// too.
KOSUnicodeString UrlAndWS(const char* iBefore, const KOSVVSUrl& iUrl, const char* iMiddle, int iWS,
                          const char* iAfter = "")
{
  return KOSUnicodeString(iBefore) + iUrl.ToUnicodeString() + KOSUnicodeString(iMiddle) +
         KOSUnicodeString(std::to_string(iWS)) + KOSUnicodeString(iAfter);
}

}  // namespace

KOSQvxPowerIOUnloadingTransaction::KOSQvxPowerIOUnloadingTransaction(KOSVVSTransaction* iVaultTransaction)
    : KOSQvxCuteIOTransaction("Trans_Unloading", iVaultTransaction)
{
}

KOSQvxPowerIOUnloadingTransaction::~KOSQvxPowerIOUnloadingTransaction() = default;

// Local save identifiers are locked only while session recording is active; Commit casts the
// answer to eLockType.
int KOSQvxPowerIOUnloadingTransaction::LockKind()
{
  // Any kind other than 0 and 1 locks with no identifier.
  return KOSQvxServicesForSIM::IsSessionRecordingActive() ? eLockLSIds : 3;
}

HRESULT KOSQvxPowerIOUnloadingTransaction::Register(const KOSQvxCioUrlUsageCtx* iContext)
{
  if (!Logic()) return E_FAIL;
  StepTrace trace;
  trace.Node(KOSUnicodeString("[PowerIO Closing Transaction] : Register Stream To Unload"));
  // A prepared transaction still accepts contexts. One added then needs another Prepare, otherwise
  // Commit finds no connection for it and reports it.
  if (State() >= eTransExecuted) return E_FAIL;
  const KOSQvxCioUrlUsageCtx* pContext = iContext;
  if (!pContext) KOSFatalCheckFailed("pContext != NULL", __FILE__, __LINE__);
  // The context is modified below, hence the const_cast. A context of another kind is refused
  // here, before anything in it has changed.
  auto* context = dynamic_cast<KOSQvxCioUrlUsageSavingCtx*>(const_cast<KOSQvxCioUrlUsageCtx*>(iContext));
  if (!context) return E_FAIL;
  // Must stay ahead of GetUrlToBeOpened, because the URL read there becomes part of the key in
  // _contexts.
  if (context->SupposedToBeUpdated()) UpdateSavingUrl(*context);
  SetContextUuid(*context, _uuid);
  KOSVVSUrl url;
  int ws = 0;
  context->GetUrlToBeOpened(url, ws);
  KOSUnicodeString lateType;
  context->GetStreamDescriptorLateType(lateType);
  InstallConnection(*context, nullptr, true);
  // A second context with the same URL, WS and late type has its uuid and connection set up above
  // but is not stored, so this transaction neither prepares nor commits it. The call still answers
  // S_OK, as it does for an unset URL, which is only asserted.
  if (url.IsSet())
    _contexts.try_emplace(KOSQvxResourceReference(url, ws, lateType), context);  // the first one stays
  else
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("UrlForUpdate not given for unloading transaction"));
  trace.Close("KOSQvxPowerIOUnloadingTransaction::Register");
  trace.Node(UrlAndWS("[PowerIO Unloading Transaction] : Url =", url, ", WS = ", ws));
  return S_OK;
}

HRESULT KOSQvxPowerIOUnloadingTransaction::Prepare()
{
  StepTrace trace;
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic || State() >= eTransExecuted) return E_FAIL;
  trace.Node(KOSUnicodeString("[PowerIO Unloading Transaction] : Prepare Unloading"));
  HRESULT result = S_OK;
  for (auto& [reference, pUsageSavingContext] : _contexts) {
    if (!pUsageSavingContext) KOSFatalCheckFailed("pUsageSavingContext != NULL", __FILE__, __LINE__);
    // Lets a repeated Prepare handle just the contexts that were added, or that failed, since the
    // previous one.
    if (pUsageSavingContext->IsPrepared()) continue;
    KOSVVSUrl cacheUrl;
    // Only a success marks the context as prepared; on failure the code is kept in result, where a
    // later failure replaces it.
    const long found = logic->FindOrCreateUrlAndConnection(*pUsageSavingContext, cacheUrl);
    if (SUCCEEDED(found)) SetSavingPrepared(*pUsageSavingContext, nullptr, nullptr);
    else result = found;  // the later contexts are still prepared
    trace.Node(UrlAndWS("[PowerIO Unloading Transaction] : Url = ", reference.GetVVSUrl(), "WS =",
                        reference.GetWMStamp(), "found, will be unloaded"));
  }
  // The state advances even when some entries failed, so the good streams can still be executed
  // and committed.
  SetState(eTransPrepared);
  NotifyState(KOSIQvxCioNotifier::TransExecution);
  trace.Close("KOSQvxPowerIOUnloadingTransaction::Prepare");
  return result;
}

// There is nothing to transfer, so this only moves the state on. It demands exactly the prepared
// state, which makes a second call fail.
HRESULT KOSQvxPowerIOUnloadingTransaction::Execute()
{
  StepTrace trace;
  trace.Node(KOSUnicodeString("[PowerIO Unloading Transaction] : Execute Unloading (empty)"));
  if (State() != eTransPrepared) return E_FAIL;
  SetState(eTransExecuted);
  trace.Close("KOSQvxPowerIOUnloadingTransaction::Execute", "PowerIOPerfo");
  return S_OK;
}

// Does not test the state, so an empty transaction can be committed straight after creation. One
// bad stream does not stop the rest, and the last failure is returned: if the second of three
// streams is refused and the third has no connection, the first is committed and the answer is the
// third's E_FAIL.
HRESULT KOSQvxPowerIOUnloadingTransaction::Commit()
{
  StepTrace trace;
  trace.Node(KOSUnicodeString("[PowerIO Unloading Transaction] : Commit transaction - Lock and Commit streams"));
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic) return E_FAIL;
  // Chosen once before the loop, so all entries of one commit get the same kind of lock.
  const auto lock = static_cast<eLockType>(LockKind());
  HRESULT result = S_OK;
  for (auto& [reference, pUsageSavingContext] : _contexts) {
    if (!pUsageSavingContext) KOSFatalCheckFailed("pUsageSavingContext != NULL", __FILE__, __LINE__);
    KOSVVSURLConnection* connection = nullptr;
    if (FAILED(pUsageSavingContext->GetConnection(connection)) || !connection) {
      // Its preparation found or made no entry: there is nothing to commit.
      DumpSaveError(UrlAndWS("Unloaded stream without cache entry: ", reference.GetVVSUrl(), " WS = ",
                             reference.GetWMStamp()));
      TraceLine(KOSAsync::TraceError) << "Unloading transaction: no cache entry for " << reference.GetVVSUrl()
                                      << ", not committed" << KOSAsync::EoT();
      result = E_FAIL;
      continue;
    }
    const long committed = logic->CommitUrlEntry(reference, connection->GetUrl(), lock);
    if (FAILED(committed)) {
      DumpSaveError(connection->GetUrl().ToUnicodeString());
      result = committed;
      continue;
    }
    trace.Node(UrlAndWS("[PowerIO Unloading Transaction] : Url =", reference.GetVVSUrl(), "WS =",
                        reference.GetWMStamp(), "stream locked and committed"));
  }
  // Flushed once after the loop, even when no stream was registered or some failed; the state then
  // becomes committed in those cases too.
  logic->FlushCacheTransaction();
  logic->FlushCache(0);
  SetState(eTransCommitted);
  trace.Close("KOSQvxPowerIOUnloadingTransaction::Commit");
  return result;
}

// Accepted from the created, prepared and executed states, and refused once committed or already
// aborted. Cache entries found or made by Prepare are not removed here.
HRESULT KOSQvxPowerIOUnloadingTransaction::Abort()
{
  StepTrace trace;
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic || State() == eTransCommitted || State() == eTransAborted) return E_FAIL;
  // Nothing has been prepared yet, so neither a flush nor an abort notification is needed.
  if (State() == eTransCreated) {
    SetState(eTransAborted);
    return S_OK;
  }
  logic->FlushCache(0);
  SetState(eTransAborted);
  NotifyState(KOSIQvxCioNotifier::TransAbort);
  trace.Close("KOSQvxPowerIOUnloadingTransaction::Abort");
  return S_OK;
}
