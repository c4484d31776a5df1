/*
 * Loads the streams behind a set of URL contexts and tells a notifier, context by context, whether
 * each is ready or failed. CreateWithNotifier picks one of two downloaders from an environment
 * setting. The multi-threaded one hands the contexts to KOSStreamsLoader and turns its futures or
 * result lists into notifications. The legacy one separates cached from missing streams, opens the
 * cached ones within the call and starts a task for the rest, whose callback reports at
 * completion. Callback and legacy downloader share a back reference that is cleared when the
 * downloader goes, and the downloader keeps the ids of its running tasks so that it can wait for
 * them or terminate them.
 */
#include "KOSAsyncVVSDownloader.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "KOSAsyncLibrary.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncTrace.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSILockBytes2.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSQvxCioAccess.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSStreamsLoader.h"
#include "KOSSysTime.h"

namespace {

bool UseLegacy()
{
  // Read once per process: a change of the variable after the first call has no effect, so the
  // kind of downloader created stays the same throughout.
  static const bool on = KOSPlxGetBoolEnvValue("QVS_USE_LEGACY_ASYNC_VVS_DOWNLOADER", false);
  return on;
}

bool LegacyOnMain()
{
  static const bool on = KOSPlxGetBoolEnvValue("QVS_LEGACY_ASYNC_VVS_DOWNLOADER_ON_MAIN", false);
  return on;
}

// The caller's vector may go as soon as the call returns: the work keeps its
// own references.
KOSPlxList<KOSQvxCioUrlUsageCtx> Copy(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  // These containers count from 1 up to and including Size(). Null entries are copied too, so
  // users of the list have to test for them.
  for (int i = 1; i <= iContexts.Size(); ++i) list.Append(iContexts.Get(i));
  return list;
}

bool IsCancelled(const KOSQvxCioUrlUsageCtx& iContext)
{
  const auto status = iContext.GetTransactionStatus();
  return status == 2 || status == 3;
}

// Ready with iSpeed when lock bytes can be had; false otherwise (no call).
bool ReportReady(KOSIVVSDownloadNotifier& iNotifier, KOSQvxCioUrlUsageCtx& iContext, unsigned int iSpeed)
{
  KOSILockBytes2* lockBytes = nullptr;
  if (FAILED(iContext.GetILockBytes2(lockBytes)) || !lockBytes) return false;
  iNotifier.OnUrlReady(iContext, *lockBytes, iSpeed);
  // The reference obtained above lasts only for the notification. A notifier that wants the lock
  // bytes for longer has to take its own.
  lockBytes->Release();
  return true;
}

}  // namespace

// Notifier --------------------------------------------------------------------------------

KOSIVVSDownloadNotifier::~KOSIVVSDownloadNotifier() = default;

HRESULT KOSIVVSDownloadNotifier::OnUrlReady(KOSQvxCioUrlUsageCtx&) { return S_OK; }

// Falls back to the overload without lock bytes, so a notifier can override either form. With
// neither overridden, readiness is accepted and ignored.
HRESULT KOSIVVSDownloadNotifier::OnUrlReady(KOSQvxCioUrlUsageCtx& iContext, KOSILockBytes2&, unsigned int)
{
  return OnUrlReady(iContext);
}

// Downloader ------------------------------------------------------------------------------

KOSAsyncVVSDownloader::KOSAsyncVVSDownloader(KOSIVVSDownloadNotifier& iNotifier) : _spNotifier(&iNotifier) {}

KOSAsyncVVSDownloader::~KOSAsyncVVSDownloader() = default;

HRESULT KOSAsyncVVSDownloader::CreateWithNotifier(KOSIVVSDownloadNotifier& iNotifier,
                                                  KOSAsyncVVSDownloader*& oDownloader)
{
  if (UseLegacy())
    oDownloader = new KOSAsyncVVSDownloaderLegacy(iNotifier);
  else
    oDownloader = new KOSAsyncVVSDownloaderMT(iNotifier);
  oDownloader->AddRef();
  return S_OK;
}

// Gives exactly one of the two notifications. ReportReady returns false only when it has not
// called OnUrlReady, so a failure here never follows a readiness report for the same context. A
// cancelled context fails without its lock bytes being asked for.
void KOSAsyncVVSDownloader::NotifyReadiness(KOSIVVSDownloadNotifier& iNotifier, KOSQvxCioUrlUsageCtx& iContext)
{
  if (IsCancelled(iContext) || !ReportReady(iNotifier, iContext, 0)) iNotifier.OnUrlFailed(iContext);
}

// Multi-threaded ---------------------------------------------------------------------------

HRESULT KOSAsyncVVSDownloaderMT::SetUrls(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts)
{
  using Settled = KOSAsyncResult<KOSAsyncNothing, KOSStreamLoadingError>;
  std::vector<KOSStreamLoadingFuture> futures = KOSStreamsLoader::LoadAsync(Copy(iContexts));
  const KOSPlxSR<KOSIAsyncExecutor> inlineExecutor = KOSAsyncLibrary::GetInlineExecutor();
  for (KOSStreamLoadingFuture& future : futures) {
    // The continuations capture this reference and not the downloader, so they can still report
    // after the downloader has been released.
    const KOSPlxSR<KOSIVVSDownloadNotifier> notifier = _spNotifier;
    future
        .Then("Notify success in KOSAsyncVVSDownloader", inlineExecutor,
              [notifier](KOSStreamLoaded&& iLoaded) {
                // A load that succeeded can still be reported as failed here, if the transaction
                // was cancelled or no lock bytes can be had.
                if (iLoaded.urlCtx) NotifyReadiness(*notifier, *iLoaded.urlCtx);
                return Settled::Value(KOSAsyncNothing{});
              })
        .OnError("Notify failure in KOSAsyncVVSDownloader", inlineExecutor,
                 [notifier](KOSStreamLoadingError&& iError) {
                   if (iError.urlCtx) notifier->OnUrlFailed(*iError.urlCtx);
                   // Turning the error into a value ends the chain as settled; the failure has
                   // already been told to the notifier.
                   return Settled::Value(KOSAsyncNothing{});
                 });
  }
  return S_OK;
}

HRESULT KOSAsyncVVSDownloaderMT::DownloadUrlsAndWait(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts)
{
  // The notifications are made on the calling thread once Load has returned: first the loaded
  // contexts, then the errors, whatever order the streams finished in.
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(Copy(iContexts));
  for (int i = 1; i <= result.loaded.Size(); ++i)
    if (KOSQvxCioUrlUsageCtx* context = result.loaded.Get(i)) NotifyReadiness(*_spNotifier, *context);
  for (int i = 1; i <= result.errors.Size(); ++i)
    if (result.errors[i].urlCtx) _spNotifier->OnUrlFailed(*result.errors[i].urlCtx);
  return S_OK;
}

// Legacy -----------------------------------------------------------------------------------

struct KOSAsyncVVSDownloaderLegacy::State {
  std::vector<KOSUuid> tasks;  // started, completion not yet seen
  KOSAsync::Trace trace{"VVS", 1};
};

// The completion of one logical task of missing streams. It keeps the
// notifier, so that a completion after the downloader's end still reports,
// and reaches the downloader only through the back reference.
class KOSAsyncVVSDownloaderLegacyCallBack final : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  KOSAsyncVVSDownloaderLegacyCallBack(KOSPlxList<KOSQvxCioUrlUsageCtx> iContexts,
                                      KOSPlxSR<KOSIVVSDownloadNotifier> iNotifier,
                                      std::shared_ptr<KOSAsyncVVSDownloaderLegacy::BackReference> iBack)
      : _contexts(std::move(iContexts)),
        _spNotifier(std::move(iNotifier)),
        _back(std::move(iBack)),
        _timer(KOSResetTimes(static_cast<unsigned int>(-1)))
  {
  }

  void SetMainId(const KOSUuid& iId) { _mainId = iId; }

  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    // The id must be known before the task can complete, which is why _SetUrls calls SetMainId
    // before StartAsyncTask.
    KOS_FATAL_CHECK(iContext._TaskId == _mainId && "iAsyncTaskContext.CurrentTaskID==_MainId");
    // The task is taken off the list before the notifier is called, so a notifier that asks for
    // RunningTasks no longer finds this one. The pointer is null once the downloader is being
    // destroyed, and then only the notifications remain to be done.
    if (_back->downloader) _back->downloader->_TaskCompleted(_mainId);
    if (iContext._TaskStatus != S_TASK_OK) {
      for (int i = 1; i <= _contexts.Size(); ++i) _spNotifier->OnUrlFailed(*_contexts.Get(i));
      return S_OK;
    }
    const unsigned int speed = KOSAsyncVVSEnv::env()._UseProgression ? 0 : _Speed();
    for (int i = 1; i <= _contexts.Size(); ++i) {
      KOSQvxCioUrlUsageCtx& context = *_contexts.Get(i);
      // A task that ended well may still hold streams that did not arrive, so each context is
      // judged by its own status and gets one notification, ready or failed.
      if (context.GetTransactionStatus() != KOSQvxCioUrlUsageCtx::Transferred ||
          !ReportReady(*_spNotifier, context, speed))
        _spNotifier->OnUrlFailed(context);
    }
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }

 private:
  // Private, so the callback can end only through its reference count and not by a direct delete.
  // The timer taken in the constructor is given back here.
  ~KOSAsyncVVSDownloaderLegacyCallBack() override { KOSReleaseTimes(_timer); }

  unsigned int _Speed()
  {
    KOSQvxStreamSizes sizes;
    // Without sizes the speed is reported as 0, which does not turn the streams into failures. A
    // single stream whose size cannot be read just adds nothing to the total.
    if (FAILED(KOSQvxCioAccess().GetSizeOfStreams(_contexts, sizes))) return 0;
    for (int i = 0; i < sizes.Size(); ++i) {
      long long kb = 0;
      if (SUCCEEDED(sizes.GetStreamSize(i, kb, nullptr, nullptr, nullptr))) _totalKB += kb;
    }
    long cpu = 0, elapsed = 0;
    // An elapsed time of 0 makes SpeedOf return 0. The timer has run since the callback was
    // constructed, so the measured time includes setting up the connection as well as the
    // transfer.
    if (FAILED(KOSGetTimes(_timer, cpu, elapsed))) elapsed = 0;
    return KOSAsyncVVSDownloaderLegacy::SpeedOf(_totalKB, elapsed);
  }

  KOSPlxList<KOSQvxCioUrlUsageCtx> _contexts;
  KOSPlxSR<KOSIVVSDownloadNotifier> _spNotifier;
  std::shared_ptr<KOSAsyncVVSDownloaderLegacy::BackReference> _back;
  long long _totalKB = 0;
  unsigned int _timer;
  KOSUuid _mainId = KOSUuid::Null();
};

unsigned int KOSAsyncVVSDownloaderLegacy::SpeedOf(long long iKB, long iElapsedMs)
{
  // No time measured: no speed (the quotient would be infinite).
  if (iElapsedMs <= 0 || iKB <= 0) return 0;
  // Gives kilobytes per second, cut to a whole number: 500 KB in 250 ms is 500 / 0.25 = 2000,
  // while 1 KB in 3000 ms is 0.33 and becomes 0.
  const double speed = static_cast<double>(iKB) / (static_cast<double>(iElapsedMs) * 0.001);
  // Converting a double beyond the range of unsigned int is undefined in C++, so larger values
  // stop at UINT_MAX.
  return speed >= static_cast<double>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(speed);
}

KOSAsyncVVSDownloaderLegacy::KOSAsyncVVSDownloaderLegacy(KOSIVVSDownloadNotifier& iNotifier)
    : KOSAsyncVVSDownloader(iNotifier), _state(std::make_unique<State>()), _back(std::make_shared<BackReference>())
{
  // Each callback shares this object, so clearing the pointer once in the destructor cuts off all
  // of them.
  _back->downloader = this;
}

KOSAsyncVVSDownloaderLegacy::~KOSAsyncVVSDownloaderLegacy()
{
  // Cleared first: a completion that Terminate brings about must not come
  // back into a downloader being destroyed.
  _back->downloader = nullptr;
  KOSAsyncTasksServices_NG services;
  for (const KOSUuid& id : std::vector<KOSUuid>(_state->tasks)) services.Terminate(id);
}

int KOSAsyncVVSDownloaderLegacy::RunningTasks() const { return static_cast<int>(_state->tasks.size()); }

void KOSAsyncVVSDownloaderLegacy::_TaskCompleted(const KOSUuid& iId)
{
  auto& tasks = _state->tasks;
  const auto found = std::find(tasks.begin(), tasks.end(), iId);
  // Erasing only what was found makes a completion for an id no longer listed harmless.
  if (found != tasks.end()) tasks.erase(found);
}

HRESULT KOSAsyncVVSDownloaderLegacy::SetUrls(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts)
{
  if (!LegacyOnMain()) return _SetUrls(Copy(iContexts));
  // Keeps the downloader alive until the scheduled work has run. The list is copied into the
  // lambda for the same reason, as the caller's vector may be gone by then.
  const KOSPlxSR<KOSAsyncVVSDownloaderLegacy> self(this);
  KOSAsyncLibrary::Schedule(KOSAsyncLibrary::GetMainThreadExecutor(), "Execute SetUrls on main thread", 0,
                            [self, list = Copy(iContexts)] { self->_SetUrls(list); });
  return S_OK;
}

HRESULT KOSAsyncVVSDownloaderLegacy::DownloadUrlsAndWait(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts)
{
  const auto run = [](KOSAsyncVVSDownloaderLegacy& iSelf, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList) {
    const HRESULT hr = iSelf._SetUrls(iList);
    if (FAILED(hr)) return hr;
    KOSAsyncTasksServices_NG services;
    // Iterates over a copy because a completion during the wait erases its id from the original,
    // which would invalidate the iterators. The list holds all running tasks of this downloader,
    // so tasks from earlier SetUrls calls are waited for too.
    for (const KOSUuid& id : std::vector<KOSUuid>(iSelf._state->tasks)) services.WaitAsyncTask(id);
    return S_OK;
  };
  if (!LegacyOnMain()) return run(*this, Copy(iContexts));
  const KOSPlxSR<KOSAsyncVVSDownloaderLegacy> self(this);
  KOSAsyncLibrary::Schedule(KOSAsyncLibrary::GetMainThreadExecutor(), "Execute DownloadUrlsAndWait on main thread", 0,
                            [self, run, list = Copy(iContexts)] { run(*self, list); });
  return S_OK;
}

// Returns 1 for an empty list, a failure code if the transaction level or a connection cannot be
// had, and S_OK when the cached streams were all there was. Otherwise the code of
// FastOpenConnection is passed on.
HRESULT KOSAsyncVVSDownloaderLegacy::_SetUrls(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts)
{
  const int count = iContexts.Size();
  if (count == 0) return 1;
  // The level stays held until the function returns, so it spans the cache lookups, the opening of
  // cached streams and the start of the task.
  KOSQvxPowerIOAutoTransaction level(1);
  if (!level.Held()) return E_FAIL;

  KOSPlxList<KOSQvxCioUrlUsageCtx> cached, missing;
  for (int i = 1; i <= count; ++i) {
    KOSQvxCioUrlUsageCtx* context = iContexts.Get(i);
    if (!context) continue;
    const bool inCache = KOSQvxExposedCacheServices::HasThisURLBeenStreamed(context->GetSDRefToOpen()) != 0;
    _state->trace.StartNewTrace(KOSAsync::TraceInfo)
        << "SetUrls[" << (i - 1) << "/" << count << " IsInCache=" << (inCache ? "TRUE" : "FALSE")
        << " Url=" << context->GetSDRefToOpen() << KOSAsync::EoT();
    (inCache ? cached : missing).Append(context);
  }

  if (cached.Size() > 0) {
    const HRESULT opened = KOSLegacyStreamDownloader().OpenConnectionsZOLTASide(nullptr, cached);
    if (FAILED(opened)) {
      // Left open by the design: every cached context fails, nothing is
      // downloaded, the caller gets the code.
      for (int i = 1; i <= cached.Size(); ++i) _spNotifier->OnUrlFailed(*cached.Get(i));
      return opened;
    }
    // Cached streams are reported before the task for the missing ones is created. Their speed is
    // 0, as nothing was measured for them.
    for (int i = 1; i <= cached.Size(); ++i) ReportReady(*_spNotifier, *cached.Get(i), 0);
  }

  if (missing.Size() == 0) return S_OK;
  auto* callBack = new KOSAsyncVVSDownloaderLegacyCallBack(missing, _spNotifier, _back);
  // Drops the creating reference on every way out of the function, including when
  // FastOpenConnection fails.
  const auto held = KOSPlxSR<KOSAsyncVVSDownloaderLegacyCallBack>::Adopt(callBack);  // made with one reference
  KOSUuid id = KOSUuid::Null();
  const HRESULT hr = KOSLegacyStreamDownloader().FastOpenConnection(missing, &id, callBack);
  // The order inside matters because the task may complete as soon as it is started. The id must
  // already be in the list for _TaskCompleted to remove it, and in the callback for its check to
  // pass. A null id means there is no task to start.
  if (SUCCEEDED(hr) && !id.IsNull()) {
    _state->tasks.push_back(id);
    callBack->SetMainId(id);
    KOSAsyncTasksServices_NG().StartAsyncTask(id);
  }
  return hr;
}
