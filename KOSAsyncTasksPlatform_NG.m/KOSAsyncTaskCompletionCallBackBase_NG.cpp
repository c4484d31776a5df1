/*
 * Supplies callbacks that do nothing and answer S_OK, so a derived class overrides just the
 * notification it needs. Namespace-scope objects register the interface and an adapter for this
 * class during static initialization, with no explicit call.
 */
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"

#include "KOSMetaClass.h"

KOS_DEFINE_CLASS(KOSAsyncTaskCompletionCallBackBase_NG, KOSBaseUnknown, nullptr, "KOSQVX")

namespace {
KOSRegisterInterface<KOSIAsyncTaskCompletionCallBackBase> sInterface(IID_KOSIAsyncTaskCompletionCallBackBase,
                                                                     "KOSIAsyncTaskCompletionCallBackBase");
KOSRegisterAdapter sAdapter("KOSAsyncTaskCompletionCallBackBase_NG", IID_KOSIAsyncTaskCompletionCallBackBase,
                            nullptr);
}  // namespace

HRESULT KOSAsyncTaskCompletionCallBackBase_NG::OnTaskCompleted(KOSAsyncTaskContextBase_NG&) { return S_OK; }

HRESULT KOSAsyncTaskCompletionCallBackBase_NG::OnTaskProgressed(KOSAsyncTaskContextBase_NG&) { return S_OK; }
