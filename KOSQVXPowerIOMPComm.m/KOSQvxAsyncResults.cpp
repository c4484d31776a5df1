/*
 * Holds the state of asynchronous results and lets a caller block until the helper processes have
 * settled. A result is closed either by FinishTransaction, which records the outcome, or by
 * CancelAsync, which marks it canceled and asks the manager to abort the transaction. The stream
 * result also flushes or aborts its stream context before it counts as completed.
 * CompleteSynchronously is not tied to its own transaction: it waits on the helpers the platform
 * lists while reading their messages.
 */
#include <chrono>
#include <vector>

#include "KOSError.h"
#include "KOSFatalCheck.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVVSAsyncResult.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;  // 0x201

// Set for the length of a CompleteSynchronously call, so that a nested call returns E_FAIL instead
// of starting a second wait.
bool gSynchronousWait = false;                       // main thread
KOSQvxStreamContextEnd* gStreamContexts = nullptr;   // main thread

HRESULT Abort(int iTransactionId)
{
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(false);
  if (!manager) return E_FAIL;
  return manager->AbortAsyncTransaction(iTransactionId);
}

void TraceFinished(bool iSuccess)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kDevSystem,
      KOSQvxAsyncMonitorString("Transaction set to finished with success = ") + (iSuccess ? "OK" : "KO"), 0);
}

// A helper whose turn is over: idle, being killed, ended for good, canceled
// or in error. The last two are counted so that a helper that is being
// torn down never holds the wait.
bool Settled(State iState)
{
  return iState == State::State_Init || iState == State::State_Kill || iState == State::State_Error ||
         iState == State::State_KillNoRespawn || iState == State::State_HasBeenCanceled;
}

}  // namespace

// --- base -------------------------------------------------------------------

KOSIQvxAsyncResult::~KOSIQvxAsyncResult()
{
  if (_error) _error->Release();
}

// The text serves as a message id in the error catalog, and a new error replaces the one held
// before.
HRESULT KOSIQvxAsyncResult::SetErrorMsg(const KOSUnicodeString& iText)
{
  if (_error) _error->Release();
  _error = new KOSError(iText.ConvertToUTF8().c_str(), "KOSQvxAsyncProcessErrors");
  return S_OK;
}

HRESULT KOSIQvxAsyncResult::GetErrorMsg(KOSUnicodeString& oText)
{
  if (!_error) return E_FAIL;
  oText = _error->GetNLSMessage();
  // A text the catalog does not know (a helper's own error text) stands for
  // itself rather than being lost.
  if (oText.IsEmpty()) oText = KOSUnicodeString(_error->GetMsgId());
  return S_OK;
}

HRESULT KOSIQvxAsyncResult::CompleteSynchronously()
{
  if (gSynchronousWait) return E_FAIL;
  gSynchronousWait = true;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  if (platform->GetIsDuringHandler()) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_AsyncIsDuringHandler", "_isDuringHandler is used here!");
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kDevSystem, KOSQvxAsyncMonitorString("Can not receive message because in Handler mode -> Abort CompleteSynchronously"),
        -1, AsyncTraceNoTransaction, true);
    // This early exit has to clear the flag too, or each later wait would be refused.
    gSynchronousWait = false;
    return E_FAIL;
  }
  int loops = 0;
  int lastPass = 0;
  // Helpers whose turn ran out (one reference each): not waited for again,
  // so a hung helper ends the wait instead of holding it for ever.
  std::vector<KOSQvxAsyncProcessImplZOLTA*> timedOut;
  auto isTimedOut = [&](KOSQvxAsyncProcessImplZOLTA* iHelper) {
    for (KOSQvxAsyncProcessImplZOLTA* helper : timedOut)
      if (helper == iHelper) return true;
    return false;
  };
  // Reading messages for one helper can leave another busy again, so passes repeat until one needs
  // no waiting. If a pass waits four times, lastPass is 4 and another follows; if all are then
  // settled it stays 0 and the loop ends.
  do {
    lastPass = 0;
    std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
    platform->RetrieveAllProcess(all);
    for (KOSQvxAsyncProcessImplZOLTA* helper : all) {
      if (isTimedOut(helper)) continue;
      helper->AddRef();
      // Each helper gets its own deadline in each pass, so the total wait can exceed one timeout:
      // three hung helpers use up three.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(platform->GetTimeOutTime());
      while (!Settled(helper->GetOperationState())) {
        if (std::chrono::steady_clock::now() >= deadline) {
          // This second reference outlives the Release at the end of the pass. It keeps the
          // address from being reused by a new helper, which isTimedOut would then mistake for the
          // old one.
          helper->AddRef();
          timedOut.push_back(helper);
          break;
        }
        ++loops;
        ++lastPass;
        helper->IPCWait(platform->GetWaitingTime());
        KOSQvxCommandAsyncBase::ForceReadingMessages(false);
      }
      // A settled helper may still have messages queued, so they are read until a call returns
      // something other than S_OK.
      while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK) {
      }
      KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
          KOSQvxAsyncMonitorString("Wait for completion of process : nbLoop ") + loops, kDevSystem, -1,
          helper->GetCurrentTransactionId(), true, AsyncTraceInfo, false);
      helper->Release();
    }
  } while (lastPass > 0);
  for (KOSQvxAsyncProcessImplZOLTA* helper : timedOut) helper->Release();
  gSynchronousWait = false;
  return 0;
}

// --- query and generic task ---------------------------------------------------

HRESULT KOSQvxPLMQLAsyncResult::IsCompleted() { return _completed ? S_OK : E_FAIL; }

// S_FALSE tells a canceled transaction from E_FAIL, which covers both a failed one and one still
// running.
HRESULT KOSQvxPLMQLAsyncResult::IsSuccess()
{
  if (_success) return S_OK;
  return _canceled ? S_FALSE : E_FAIL;
}

HRESULT KOSQvxPLMQLAsyncResult::CancelAsync()
{
  // A finished or already canceled result is left as it is, and the manager is not asked again.
  if (_completed) return S_FALSE;
  _success = false;
  _completed = true;
  _canceled = true;
  return Abort(GetTransactionId());
}

HRESULT KOSQvxPLMQLAsyncResult::FinishTransaction(bool iSuccess)
{
  TraceFinished(iSuccess);
  _success = iSuccess;
  _completed = true;
  return S_OK;
}

// --- stream transfer ------------------------------------------------------------

void KOSQvxVVSAsyncResult::SetStreamContexts(KOSQvxStreamContextEnd* iContexts) { gStreamContexts = iContexts; }

HRESULT KOSQvxVVSAsyncResult::IsCompleted() { return _completed ? S_OK : E_FAIL; }

HRESULT KOSQvxVVSAsyncResult::IsSuccess()
{
  if (_success) return S_OK;
  return _canceled ? S_FALSE : E_FAIL;
}

HRESULT KOSQvxVVSAsyncResult::CancelAsync()
{
  if (_completed) return S_FALSE;
  _success = false;
  _completed = true;
  _canceled = true;
  return Abort(GetTransactionId());
}

// Needs the contexts given to SetStreamContexts. Success depends on the flush: if it fails, the
// result completes as unsuccessful and the flush's code is returned.
HRESULT KOSQvxVVSAsyncResult::FinishTransaction(bool iSuccess)
{
  if (!gStreamContexts) return E_FAIL;
  HRESULT hr;
  if (iSuccess) {
    hr = gStreamContexts->FlushToPersistentCache(_context);
    _success = SUCCEEDED(hr);
  } else {
    hr = gStreamContexts->AbortStreamMgtContext(_context);
  }
  // The context is ended after a flush as well as after an abort, whatever either returned.
  gStreamContexts->EndStreamMgtContext(_context);
  _completed = true;
  return hr;
}
