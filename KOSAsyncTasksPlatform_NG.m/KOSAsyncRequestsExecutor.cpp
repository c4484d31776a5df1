/*
 * Sends each request to the platform able to run it, or runs it on the spot when no platform takes
 * it and it accepts a synchronous run. The public operations go through ResolvePlatform or the
 * inline shortcut over the last entry found, and failures to place a request end in TraceError.
 * Platforms are created on demand, kept in a map by bit and shared by later requests with the same
 * bit. Wait then uses that same map to choose which message sources to read for the platforms that
 * have work.
 */
#include "KOSAsyncRequestsExecutor.h"

#include "KOSAsyncTrace.h"
#include "KOSCommunicatorFactory.h"
#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncRequestsPlatformStrategy.h"
#include "KOSICommunicatorLoop.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSSysLog.h"

namespace {

constexpr std::uint32_t kPlatformBits[] = {1, 2, 4, 8, 16, 32};
constexpr unsigned int kWaitBus = 1;
constexpr unsigned int kWaitQueue = 2;

}  // namespace

std::atomic<KOSAsyncRequestsExecutor::ErrorLineHook> KOSAsyncRequestsExecutor::ErrorLineObserver{nullptr};

const char* AsyncRequestTypeToStr(KOSAsyncRequest_Type iType)
{
  switch (static_cast<int>(iType)) {
    case 0: return "No Request";
    case 1: return "VVS Request";
    case 2: return "WPT Request";
    case 3: return "PLM Query Request";
    case 4: return "PLMQL Request using PDC";
    case 6: return "Push PLM Query Request";
    case 7: return "AutoComplete Request";
    case 8: return "ProcedureCall Request";
    case 9: return "HTTP Request";
    case 10: return "JOVQ Request";
    case 11: return "Generic Request";
    case 12: return "WebService Request";
    case 13: return "Background Request";
    case 14: return "UQT Request";
    default:
      KOSSysLogAbend("No Platfom match in AsyncRequestTypeToStr");
      return "";
  }
}

KOSAsyncRequestsExecutor* KOSAsyncRequestsExecutor::_pInstance = nullptr;

int KOSAsyncRequestsExecutor::DeleteInstance(int)
{
  delete _pInstance;
  // Cleared so that GetInstance cannot hand out the deleted object.
  _pInstance = nullptr;
  return 0;
}

KOSAsyncRequestsExecutor* KOSAsyncRequestsExecutor::MakeInstance()
{
  // Deleted by the exit callbacks at priority 2, after the tasks manager's
  // end (priority 1) has cancelled and waited its tasks through it: a
  // static's destructor may run before the exit callbacks.
  static const bool made = [] {
    _pInstance = new KOSAsyncRequestsExecutor;
    hlm::internal::v1::exit_callback(&KOSAsyncRequestsExecutor::DeleteInstance, 2);
    return true;
  }();
  (void)made;
  // The static initialiser runs once per process, so a call after DeleteInstance returns null
  // instead of building a second executor.
  return _pInstance;
}

KOSAsyncRequestsExecutor::~KOSAsyncRequestsExecutor()
{
  for (auto& [bit, platform] : _platforms) delete platform;
  // This points into the map, so it must not outlive the entries.
  _lastFound = nullptr;
  _platforms.clear();
  if (_busLoop) _busLoop->Release();
  _busLoop = nullptr;
}

const KOSAsyncRequestsExecutor::Platforms::value_type* KOSAsyncRequestsExecutor::FindEntry(std::uint32_t iBit) const
{
  if (_lastFound != nullptr && _lastFound->first == iBit) return _lastFound;
  const auto found = _platforms.find(iBit);
  if (found == _platforms.end()) return nullptr;
  // Keeping the address is sound because an unordered_map does not move its elements when it
  // rehashes. A failed look-up leaves the previous entry in place.
  _lastFound = &*found;
  return _lastFound;
}

// Settles the request's platform once: the workable bit is looked up or its platform created, and
// the bit is written into the request only if that platform answers S_OK. A refused request keeps
// KOSAsyncPlatform_None, so the next call asks again.
KOSIAsyncRequestsPlatformStrategy* KOSAsyncRequestsExecutor::ResolvePlatform(KOSAsyncRequest& ioRequest)
{
  if (KOSIAsyncRequestsPlatformStrategy* platform = KnownPlatform(ioRequest)) return platform;
  if (ioRequest.GetPlatormType() == KOSAsyncPlatform_None) {
    const KOSAsyncRequestsPlatform_Type bit = ioRequest.GetWorkablePlatform();
    const Platforms::value_type* found = FindEntry(static_cast<std::uint32_t>(bit));
    // The result of the creation is stored even when it is null, so creation is tried once per
    // bit. With bit 4, the first request creates the entry and a second one finds it.
    if (found == nullptr)
      found = &*_platforms.emplace(static_cast<std::uint32_t>(bit), ioRequest.CreatePlatformInstance(bit)).first;
    if (found->second && found->second->IsHandled(&ioRequest) == S_OK) ioRequest.SetPlatormType(bit);
  }
  if (ioRequest.GetPlatormType() == KOSAsyncPlatform_None) return nullptr;
  // Looked up again by the request's own type, which may have been set before this call. This also
  // makes the entry the last one found, so the next question about this request takes the
  // shortcut.
  const Platforms::value_type* found = FindEntry(static_cast<std::uint32_t>(ioRequest.GetPlatormType()));
  return found == nullptr ? nullptr : found->second;
}

void KOSAsyncRequestsExecutor::TraceError(const char* iWhat, KOSAsyncRequest_Type iType, const char* iAfter)
{
  std::string line = "VORNA: ";
  line += iWhat;
  line += AsyncRequestTypeToStr(iType);
  if (iAfter) line += iAfter;
  KOSQvxAsyncProcessMonitor::SetCallerInfo(__FILE__, __LINE__);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(AsyncTraceLevel_Dev | AsyncTraceLevel_Debug,
                                                    KOSQvxAsyncMonitorString(line.c_str()), -1,
                                                    AsyncTraceNoTransaction, false);
  // Loaded once, so the null test and the call use the same hook even if another thread replaces
  // it in between.
  if (ErrorLineHook hook = ErrorLineObserver.load(std::memory_order_acquire)) hook(line);
}

HRESULT KOSAsyncRequestsExecutor::Execute(KOSAsyncRequest& ioRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  if (KOSIAsyncRequestsPlatformStrategy* platform = ResolvePlatform(ioRequest)) {
    // Set before the hand-over, so the platform receives a request that is already RUNNING and
    // numbered. The status is not rolled back here if ExecuteRequest fails.
    ioRequest.SetRequestStatus(KOSAsyncRequest::RUNNING);
    return platform->ExecuteRequest(&ioRequest, iCallBack);
  }
  if (ioRequest.HandleSyncRun()) {
    ioRequest.SetRequestStatus(KOSAsyncRequest::RUNNING);
    ioRequest.RunSync(iCallBack);
    // RunSync returns nothing, so S_OK means that the run took place, not that it succeeded.
    return S_OK;
  }
  TraceError("Execute Request Failed - No Asynchronism Platform specified for ", ioRequest.GetType());
  return E_FAIL;
}

HRESULT KOSAsyncRequestsExecutor::IsPlatformWorking(KOSAsyncRequest& ioRequest)
{
  if (KOSIAsyncRequestsPlatformStrategy* platform = ResolvePlatform(ioRequest)) return platform->IsPlatformWorking();
  if (ioRequest.HandleSyncRun()) return S_OK;
  TraceError("Is Platform Working Failed - No Asynchronism Platform specified for ", ioRequest.GetType());
  return E_FAIL;
}

bool KOSAsyncRequestsExecutor::HasAvailableExecutionUnitsFound(KOSAsyncRequest& ioRequest)
{
  if (KOSIAsyncRequestsPlatformStrategy* platform = ResolvePlatform(ioRequest))
    return platform->HasAvailableExecutionUnits();
  if (ioRequest.HandleSyncRun()) return true;
  TraceError("Get Available Execution Units Number - No Asynchronism Platform specified for ", ioRequest.GetType());
  return false;
}

HRESULT KOSAsyncRequestsExecutor::IsSynchronousFound(KOSAsyncRequest& ioRequest)
{
  // A platform wins over a synchronous run when both are possible. S_FALSE also passes SUCCEEDED,
  // so callers must compare with S_OK.
  if (ResolvePlatform(ioRequest)) return S_FALSE;
  if (ioRequest.HandleSyncRun()) return S_OK;
  TraceError("Is Synchronous Execution Failed - Request ", ioRequest.GetType(),
             " can neither be executed asynchronously or synchronously");
  return E_FAIL;
}

const KOSIAsyncRequestsPlatformStrategy* KOSAsyncRequestsExecutor::GetPlatformFound(const KOSAsyncRequest& iRequest) const
{
  // Being const, this cannot settle a platform as ResolvePlatform does; a request without a type
  // simply gets null.
  if (iRequest.GetPlatormType() == KOSAsyncPlatform_None) return nullptr;
  const Platforms::value_type* found = FindEntry(static_cast<std::uint32_t>(iRequest.GetPlatormType()));
  return found == nullptr ? nullptr : found->second;
}

HRESULT KOSAsyncRequestsExecutor::Stop(KOSAsyncRequest& ioRequest)
{
  // There is no synchronous branch, since RunSync has already returned by the time Execute does.
  if (KOSIAsyncRequestsPlatformStrategy* platform = ResolvePlatform(ioRequest))
    return platform->StopRequest(&ioRequest);
  TraceError("Stop Request Failed - No Asynchronism Platform specified for ", ioRequest.GetType());
  return E_FAIL;
}

// Gathers the wait modes of the busy platforms in the mask, then reads the bus, the queue or both,
// once each however many platforms asked for them.
HRESULT KOSAsyncRequestsExecutor::Wait(unsigned int iMask, bool& oSomethingRead)
{
  unsigned int mode = 0;
  bool busy = false;
  for (std::uint32_t bit : kPlatformBits) {
    // A mask of 5 visits bits 1 and 4; bits without an entry or with a null platform are skipped.
    if (!(iMask & bit)) continue;
    const Platforms::value_type* found = FindEntry(bit);
    if (found == nullptr || !found->second) continue;
    KOSIAsyncRequestsPlatformStrategy* platform = found->second;
    // An idle platform is traced and adds no wait mode, so it cannot make the caller wait for a
    // message that no job will send.
    if (platform->IsIdle()) {
      KOSAsync::Trace trace("ASYNC");
      trace.StartNewTrace(KOSAsync::TraceWarning) << "Wait asked on platform :" << platform->GetPlatformName()
                                                  << ". But no job is running on it." << KOSAsync::EoT();
    } else {
      mode |= platform->GetWaitMode();
      // Kept apart from the mode: a busy platform whose mode is 0 still gives S_OK, with nothing
      // read.
      busy = true;
    }
  }
  if (!busy) return S_FALSE;

  bool busRead = false;
  if (mode & kWaitBus) {
    // The loop is fetched on the first bus wait and kept until the destructor releases it. If the
    // query fails, this pass skips the bus and the next one tries again.
    if (!_busLoop) {
      KOSBaseUnknown* piCommunicator = KOSCommunicatorFactory::GetDefaultConnection();
      KOS_NULL_CHECK(piCommunicator);
      void* loop = nullptr;
      if (SUCCEEDED(piCommunicator->QueryInterface(IID_KOSICommunicatorLoop, &loop)))
        _busLoop = static_cast<KOSICommunicatorLoop*>(loop);
      // Gives back the connection's own reference; the loop holds a separate one from
      // QueryInterface.
      piCommunicator->Release();
    }
    if (_busLoop) {
      KOSQvxAsyncMPConstants* pAsyncMPConstants = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
      KOS_NULL_CHECK(pAsyncMPConstants);
      int flag = 0;
      busRead = _busLoop->Wait(-1, pAsyncMPConstants->GetWaitingTime(), flag) == S_OK;
    }
  }
  bool queueRead = false;
  // The argument is true only if the queue is the sole source: mode 2 passes true, while mode 3
  // passes false because the bus was handled first.
  if (mode & kWaitQueue)
    queueRead = KOSQvxCommandAsyncBase::ForceReadingMessages(mode == kWaitQueue) == S_OK;
  oSomethingRead = busRead || queueRead;
  return S_OK;
}
