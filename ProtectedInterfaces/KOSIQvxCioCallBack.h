#pragma once

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSIID.h"
#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSQvxExport.h"
#include "KOSVar.h"

class KOSQvxCioUrlIteration;

inline constexpr KOSIID IID_KOSIQvxCioCallBack = KOSIID::FromText("{CF3B306E-9027-43B1-AFF2-EDBC385DAF00}");

// What other libraries' stream transfers call back per stream.
class KOSQVX_EXPORT KOSIQvxCioCallBack : public KOSBaseUnknown {
 public:
  virtual void OperationSuccessful(int iIndex, const KOSQvxCioUrlIteration* iIteration) = 0;
  virtual void OperationError(int iIndex, const KOSQvxCioUrlIteration* iIteration, int iErrorCode) = 0;
};
using KOSIQvxCioCallBack_var = KOSVar<KOSIQvxCioCallBack, IID_KOSIQvxCioCallBack>;

// The default callback: writes "sucess\n" or "error\n" to the standard output.
// Registered as implementing KOSIQvxCioCallBack under "KOSQvxCioCallBackAdapter".
class KOSQVX_EXPORT KOSQvxCioCallBackAdapter : public KOSIQvxCioCallBack {
  KOS_DECLARE_CLASS
 public:
  void OperationSuccessful(int iIndex, const KOSQvxCioUrlIteration* iIteration) override;
  void OperationError(int iIndex, const KOSQvxCioUrlIteration* iIteration, int iErrorCode) override;

 protected:
  ~KOSQvxCioCallBackAdapter() override;
};
