/*
 * Supplies a default KOSIQvxCioCallBack, registered as an adapter that is created on demand; its
 * two handlers print one fixed word per operation to stdout and ignore the operation number, the
 * iteration and the error code.
 */
#include "KOSIQvxCioCallBack.h"

#include <cstdio>

#include "KOSComponentRegistry.h"

KOS_DEFINE_CLASS(KOSQvxCioCallBackAdapter, KOSBaseUnknown, nullptr, nullptr)

namespace {

KOSRegisterInterface<KOSIQvxCioCallBack> sInterface(IID_KOSIQvxCioCallBack, "KOSIQvxCioCallBack");
KOSRegisterAdapter sAdapter("KOSQvxCioCallBackAdapter", IID_KOSIQvxCioCallBack,
                            &KOSCreateByDefault<KOSQvxCioCallBackAdapter>);

}  // namespace

KOSQvxCioCallBackAdapter::~KOSQvxCioCallBackAdapter() = default;

void KOSQvxCioCallBackAdapter::OperationSuccessful(int, const KOSQvxCioUrlIteration*)
{
  std::fputs("sucess\n", stdout);
}

void KOSQvxCioCallBackAdapter::OperationError(int, const KOSQvxCioUrlIteration*, int) { std::fputs("error\n", stdout); }
