#pragma once

#include "KOSQvxExport.h"

// The two switches that make the tasks manager run tasks synchronously, read
// once per process (set means present, whatever the value) and never changed
// afterwards. Any thread.
class KOSQVX_EXPORT KOSAsyncEnv {
 public:
  // The process-wide instance, made on the first call.
  static const KOSAsyncEnv& env();

  KOSAsyncEnv(const KOSAsyncEnv&) = default;
  KOSAsyncEnv(KOSAsyncEnv&&) = default;
  KOSAsyncEnv& operator=(const KOSAsyncEnv&) = default;
  KOSAsyncEnv& operator=(KOSAsyncEnv&&) = default;

  bool _FullAsyncUQT;  // "QVX_FULL_ASYNC_FOR_UQT" is set
  bool _AsyncSync;     // "QVX_ASYNC_SYNC" is set
  bool _Reserved;      // always false

 private:
  KOSAsyncEnv();
};
