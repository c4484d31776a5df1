/*
 * Turns general notifications about contexts and transactions into a call to one method per event,
 * and lets asynchronous notifiers attach values to a stream. The synchronous notifier only
 * dispatches on the notification value. The asynchronous adapter builds on it and adds two maps,
 * one for plain pointers and one for counted objects, both keyed by the URL of the usage context.
 */
#include "KOSIQvxCioNotifier.h"

#include "KOSComponentRegistry.h"
#include "KOSFatalCheck.h"
#include "KOSQvxCioUrlUsageCtx.h"

KOS_DEFINE_CLASS(KOSQvxCioNotifierAdapter, KOSBaseUnknown, nullptr, nullptr)
KOS_DEFINE_CLASS(KOSQvxCioNotifier, KOSQvxCioNotifierAdapter, nullptr, nullptr)
KOS_DEFINE_CLASS(KOSQvxAsyncCioNotifierAdapter, KOSQvxCioNotifier, nullptr, nullptr)

namespace {

KOSRegisterInterface<KOSIQvxCioNotifier> sInterface(IID_KOSIQvxCioNotifier, "KOSIQvxCioNotifier");
KOSRegisterAdapter sAdapter("KOSQvxCioNotifierAdapter", IID_KOSIQvxCioNotifier,
                            &KOSCreateByDefault<KOSQvxCioNotifierAdapter>);

// The URL is read from the context at each call. If a saving context moves to another URL between
// a Put and a Get, the Get looks under the new key and misses the entry, so remove entries before
// such a change.
KOSVVSUrl UrlOf(const KOSQvxCioUrlUsageCtx& iCtx)
{
  KOSVVSUrl url;
  int ws = 0;
  iCtx.GetUrlToBeOpened(url, ws);  // the WS is not part of the key
  return url;
}

}  // namespace

KOSQvxCioNotifierAdapter::~KOSQvxCioNotifierAdapter() = default;
KOSQvxCioNotifier::~KOSQvxCioNotifier() = default;
KOSQvxAsyncCioNotifierAdapter::~KOSQvxAsyncCioNotifierAdapter() = default;

// A value outside the listed ones matches no case and is dropped silently, so a new notification
// needs a case here and in CtxError.
void KOSQvxCioNotifier::CtxSuccessful(const KOSQvxCioUrlUsageCtx* iCtx, KOSQvxCioContextNotifications iNotification)
{
  switch (iNotification) {
    case CachedInSL: return S_CachedInSL(iCtx);
    case CachedInXM: return S_CachedInXM(iCtx);
    case CachedInU: return S_CachedInU(iCtx);
    case CachedInPC: return S_CachedInPC(iCtx);
    case CachedConnectionCreated: return S_CachedConnectionCreated(iCtx);
    case SentToDestination: return S_SentToDestination(iCtx);
    case CachedConnectionClosed: return S_CachedConnectionClosed(iCtx);
  }
}

void KOSQvxCioNotifier::CtxError(const KOSQvxCioUrlUsageCtx* iCtx, KOSQvxCioContextNotifications iNotification,
                                 int iErrorCode)
{
  switch (iNotification) {
    case CachedInSL: return E_CachedInSL(iCtx, iErrorCode);
    case CachedInXM: return E_CachedInXM(iCtx, iErrorCode);
    case CachedInU: return E_CachedInU(iCtx, iErrorCode);
    case CachedInPC: return E_CachedInPC(iCtx, iErrorCode);
    case CachedConnectionCreated: return E_CachedConnectionCreated(iCtx, iErrorCode);
    case SentToDestination: return E_SentToDestination(iCtx, iErrorCode);
    case CachedConnectionClosed: return E_CachedConnectionClosed(iCtx, iErrorCode);
  }
}

// The enumerators are qualified because inside this class the bare names find the methods of the
// same name.
void KOSQvxCioNotifier::TransactionChangeState(const KOSQvxCuteIOTransaction* iTransaction,
                                               KOSQvxCioTransactionNotifications iNotification)
{
  switch (iNotification) {
    case KOSIQvxCioNotifier::TransCreation: return TransCreation(iTransaction);
    case KOSIQvxCioNotifier::TransPreparation: return TransPreparation(iTransaction);
    case KOSIQvxCioNotifier::TransExecution: return TransExecution(iTransaction);
    case KOSIQvxCioNotifier::TransCommitment: return TransCommitment(iTransaction);
    case KOSIQvxCioNotifier::TransAbort: return TransAbort(iTransaction);
    case KOSIQvxCioNotifier::TransClosure: return TransClosure(iTransaction);
  }
}

// Commitment, abort and closure have no default here: a concrete asynchronous notifier has to
// override all three, or the first such notification ends in a failed fatal check.
void KOSQvxAsyncCioNotifierAdapter::TransCommitment(const KOSQvxCuteIOTransaction*) { KOS_FATAL_CHECK(0); }
void KOSQvxAsyncCioNotifierAdapter::TransAbort(const KOSQvxCuteIOTransaction*) { KOS_FATAL_CHECK(0); }
void KOSQvxAsyncCioNotifierAdapter::TransClosure(const KOSQvxCuteIOTransaction*) { KOS_FATAL_CHECK(0); }

// The map cannot release what a void pointer points to; that stays with the caller, and
// RemoveVoidPtr hands the pointer back.
HRESULT KOSQvxAsyncCioNotifierAdapter::PutVoidPtr(KOSQvxCioUrlUsageCtx& iCtx, void* iValue)
{
  return _pointers.Put(UrlOf(iCtx), iValue);
}

HRESULT KOSQvxAsyncCioNotifierAdapter::GetVoidPtr(KOSQvxCioUrlUsageCtx& iCtx, void*& oValue)
{
  return _pointers.Get(UrlOf(iCtx), oValue);
}

// The value is fetched first because it cannot be reached after the removal. The answer is that of
// the removal alone.
HRESULT KOSQvxAsyncCioNotifierAdapter::RemoveVoidPtr(KOSQvxCioUrlUsageCtx& iCtx, void*& oValue)
{
  const KOSVVSUrl url = UrlOf(iCtx);
  _pointers.Get(url, oValue);
  return _pointers.Remove(url);
}

HRESULT KOSQvxAsyncCioNotifierAdapter::PutBaseUnknownVar(KOSQvxCioUrlUsageCtx& iCtx, const KOSBaseUnknown_var& iValue)
{
  return _handles.Put(UrlOf(iCtx), iValue.get());
}

HRESULT KOSQvxAsyncCioNotifierAdapter::GetBaseUnknownVar(KOSQvxCioUrlUsageCtx& iCtx, KOSBaseUnknown_var& oValue)
{
  // Starts null, so that a Get which sets nothing leaves oValue empty instead of holding its
  // former object.
  KOSBaseUnknown* value = nullptr;
  const HRESULT result = _handles.Get(UrlOf(iCtx), value);
  oValue = KOSBaseUnknown_var(value);  // adopts the reference Get gave
  return result;
}

HRESULT KOSQvxAsyncCioNotifierAdapter::RemoveBaseUnknownVar(KOSQvxCioUrlUsageCtx& iCtx)
{
  return _handles.Remove(UrlOf(iCtx));
}
