/*
 * Provides two save notifiers: a base that answers E_NOTIMPL to every call, and a loop variant
 * that records what it is told so that a waiting caller can poll it. Messages are gathered as they
 * arrive, and the completion call stores both the finished state and the outcome. These methods
 * take no lock themselves.
 */
#include "KOSQvxPowerIOSaveAsyncCallBackNotifier.h"

#include "KOSIQvxAsyncResult.h"

HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifier::UpdateProgressBar(int, int, int) { return E_NOTIMPL; }
HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifier::UpdateProgressBar(int, int) { return E_NOTIMPL; }
HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifier::TransactionIsCompleted(KOSQvxVVSAsyncCallBackNotifierResult&)
{
  return E_NOTIMPL;
}
HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifier::TransactionIsCompleted(KOSIQvxAsyncResult&) { return E_NOTIMPL; }
HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifier::PushErrorMsg(KOSUnicodeString) { return E_NOTIMPL; }

HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::UpdateProgressBar(int, int, int) { return E_NOTIMPL; }
HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::UpdateProgressBar(int, int) { return S_OK; }
HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::TransactionIsCompleted(KOSQvxVVSAsyncCallBackNotifierResult&)
{
  return E_NOTIMPL;
}

HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::TransactionIsCompleted(KOSIQvxAsyncResult& iResult)
{
  _completed = true;
  // Any non-negative code is a success: S_FALSE (1) counts as succeeded, E_FAIL is negative and
  // does not.
  _succeeded = iResult.IsSuccess() >= 0;
  return S_OK;
}

HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::PushErrorMsg(KOSUnicodeString iMessage)
{
  _messages.Append(std::move(iMessage));
  return S_OK;
}

HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::GetUpdatedProcessBar(unsigned long long& oFirst,
                                                                        unsigned long long& oSecond)
{
  oFirst = _progress1;
  oSecond = _progress2;
  return S_OK;
}

bool KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::IsSucceeded() { return _succeeded; }

HRESULT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::GetErrorMsg(KOSListValKOSUnicodeString& oMessages)
{
  // Hands out the whole list and keeps its own, so a later call returns the same messages again.
  oMessages = _messages;
  return S_OK;
}

bool KOSQvxPowerIOSaveAsyncCallBackNotifierLoop::IsCompleted() const { return _completed; }
