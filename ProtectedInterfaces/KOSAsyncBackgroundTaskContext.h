#pragma once

#include "KOSAsyncTaskContextBase_NG.h"

// The extension of a background request's task contexts; it carries no data.
class KOSQVX_EXPORT KOSAsyncBackgroundContextExtension : public KOSAsyncTaskContextExtension {
 public:
  // The extension of the context iCtxBase; null is a fatal check ("iCtxBase").
  static KOSAsyncBackgroundContextExtension* Create(KOSAsyncTaskContextBase_NG* iCtxBase);
  KOSAsyncTaskContextExtension* Clone(KOSAsyncTaskContextBase_NG& iOwner) const override;

 private:
  KOSAsyncBackgroundContextExtension() = default;
};

// A task context in its background form: a base context with the
// background extension.
struct KOSQVX_EXPORT KOSAsyncBackgroundTaskContext : KOSAsyncTaskContextBase_NG {
  KOSAsyncBackgroundTaskContext() { _CtxExtension = KOSAsyncBackgroundContextExtension::Create(this); }
};
