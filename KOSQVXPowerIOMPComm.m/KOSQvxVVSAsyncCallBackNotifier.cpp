/*
 * Default answers for a transfer's notifier: each callback does nothing and returns S_OK, so
 * subclasses override what they need.
 */
#include "KOSQvxVVSAsyncCallBackNotifier.h"

HRESULT KOSQvxVVSAsyncCallBackNotifier::UpdateProgressBar(int, int, int) { return S_OK; }

HRESULT KOSQvxVVSAsyncCallBackNotifier::TransactionIsCompleted(KOSQvxVVSAsyncCallBackNotifierResult&) { return S_OK; }

HRESULT KOSQvxVVSAsyncCallBackNotifier::TransactionIsCompleted(KOSIQvxAsyncResult&) { return S_OK; }
