#pragma once

#include <chrono>
#include <thread>

#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackController.h"

// Emits the deferred callbacks and pumps the pool's completions on the
// calling (main) thread until iDone answers true; false after a generous bound.
template <class Done>
bool PumpPoolUntil(Done iDone)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!iDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks();
    bool read = false;
    KOSAsyncRequestsExecutor::GetInstance()->Wait(KOSAsyncPlatform_ThreadPool, read);
    if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
