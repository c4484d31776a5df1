#pragma once

#include <cstddef>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSPlxAnyPool.h"

// The extension of a background request's task contexts; it carries no data.
class KOSQVX_EXPORT KOSAsyncBackgroundContextExtension : public KOSAsyncTaskContextExtension {
 public:
  // The extension of the context iCtxBase; null is a fatal check ("iCtxBase").
  static KOSAsyncBackgroundContextExtension* Create(KOSAsyncTaskContextBase_NG* iCtxBase);
  KOSAsyncTaskContextExtension* Clone(KOSAsyncTaskContextBase_NG& iOwner) const override;
  // One per completion of a background task: from the pool's free lists.
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }

 private:
  KOSAsyncBackgroundContextExtension() = default;
};

// A task context in its background form: a base context with the
// background extension.
struct KOSQVX_EXPORT KOSAsyncBackgroundTaskContext : KOSAsyncTaskContextBase_NG {
  KOSAsyncBackgroundTaskContext() { _CtxExtension = KOSAsyncBackgroundContextExtension::Create(this); }
};
