/*
 * Reads its switches from the environment on first use; being set matters, not the value.
 */
#include "KOSAsyncEnv.h"

#include "KOSEnv.h"

const KOSAsyncEnv& KOSAsyncEnv::env()
{
  static const KOSAsyncEnv sEnv;
  return sEnv;
}

KOSAsyncEnv::KOSAsyncEnv()
    : _FullAsyncUQT(KOSGetEnv("QVX_FULL_ASYNC_FOR_UQT") != nullptr),
      _AsyncSync(KOSGetEnv("QVX_ASYNC_SYNC") != nullptr),
      _Reserved(false)
{
}
