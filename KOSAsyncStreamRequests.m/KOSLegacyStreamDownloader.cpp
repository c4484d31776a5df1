/*
 * Downloads a list of stream contexts, either directly within one cache transaction or as
 * asynchronous packets under one logical task. The packet roads first group the contexts by store;
 * one gives each store to a tasks builder, the other cuts the packets itself and keeps at most
 * four running. There control passes through the completion callback: the first packets are
 * created before the logical task starts, and a packet's end launches the next. The callback also
 * gathers the final status, which the waiting call turns into its result, so it must know the
 * logical task's id before that task can end.
 */
#include "KOSLegacyStreamDownloader.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AsyncTasksBuilderSettings.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTaskGanttListener.h"
#include "KOSAsyncTasksBuilderServices.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncTrace.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSAsyncVVSTasksFactory.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSNuxPerfoTraces.h"
#include "KOSOptimalPacketCutter.h"
#include "KOSPlxPerfProbe.h"
#include "KOSPlxVector.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxCuteIOTransaction.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

using List = KOSPlxList<KOSQvxCioUrlUsageCtx>;

// Holds for all stores of a call together, because their packets go into one queue.
constexpr int kMaxRunningPackets = 4;
const char* const kLogicalTaskName = "jOVQ_FastOpenConnection";

bool IntelligentPackets()
{
  // Read once per process, so a later change of the variable has no effect. The test is against
  // null alone: the text of the variable does not matter.
  static const bool on = KOSGetEnv("NoIntelligentPackets") == nullptr;
  return on;
}

std::atomic<int> g_cacheFillingCounter{0};

const char* TrueFalse(bool iValue) { return iValue ? "TRUE" : "FALSE"; }

KOSLegacyStreamDownloader::PacketTaskCreator& CreatorSlot()
{
  // Allocated once and never deleted, so the slot stays usable while other static objects are
  // destroyed at exit.
  static auto* slot = new KOSLegacyStreamDownloader::PacketTaskCreator;  // main thread
  return *slot;
}

// The contexts of a list by store, in input order within each store; the
// order of the stores carries no meaning.
struct StoreGroup {
  KOSUnicodeString key;
  List contexts;
};

std::vector<StoreGroup> GroupByStore(const List& iList)
{
  std::vector<StoreGroup> groups;
  std::unordered_map<std::string, std::size_t> at;
  // Without the split, every context takes the same fixed key below, and the result is a single
  // group with the whole list.
  const bool byStore = KOSAsyncVVSEnv::env()._SplitByStore;
  for (int i = 1; i <= iList.Size(); ++i) {
    KOSQvxCioUrlUsageCtx* urlCxt = iList.Get(i);
    KOS_FATAL_CHECK(NULL != urlCxt);
    KOSVVSUrl url;
    int number = 0;
    urlCxt->GetUrlToBeOpened(url, number);
    const KOSUnicodeString key = byStore ? url.GetKey().GetString() : KOSUnicodeString("bidStoreName");
    // The index offered is the place the new group would take, so it is right only if the
    // push_back follows at once. For stores A, B, A the third emplace adds nothing and finds index
    // 0, which gives A with contexts 1 and 3, and B with context 2.
    const auto [found, added] = at.emplace(key.ConvertToUTF8(), groups.size());
    if (added) groups.push_back(StoreGroup{key, List()});
    groups[found->second].contexts.Append(urlCxt);
  }
  return groups;
}

// Count and kilobytes of a packet, for the traces.
std::pair<int, std::uint64_t> Dimensions(const KOSAsyncVVSRequest& iPacket)
{
  int count = 0;
  std::uint64_t bytes = 0;
  iPacket.GetDimensions(count, bytes);
  return {count, VVS::Byte2Kbyte(bytes)};
}

void PublishEnd(std::int64_t iStartMs)
{
  // The end time is read before Publish, so the reported span does not include the notification
  // itself.
  const std::int64_t endMs = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
  KOSQvxAsyncRequestNotifier::get().Publish(KOSQvxAsyncRequestNotifier::Event_End, [&] {
    return KOSQvxAsyncRequestNotifier::BuildEndContext(KOSQvxAsyncRequestNotifier::requestType_WPT, iStartMs, endMs,
                                                       0, 0);
  });
}

}  // namespace

// The completion callbacks of one call ------------------------------------------------
//
// Made per call and reference counted: the tasks of the call hold them, so a
// callback outlives the call while one of its tasks runs. Main thread.

class KOSAsyncInternalCompletionCallBackBase : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  // Keeps the worst end: -3 when any task ended with a functional error, else
  // the logical task's status.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    // An error seen in either the services' status or the context's own status counts. It also
    // sticks: when a packet ends with -3 and the logical task then ends well, _status stays -3,
    // because the second branch replaces only the initial value.
    const KOSAsyncTaskStatus status = KOSAsyncTasksServices_NG().GetAsyncTaskStatus(iContext._TaskId);
    const bool logical = iContext._TaskId == _logicalTaskId;
    if (status == E_TASK_FUNC_ERROR || iContext._TaskStatus == E_TASK_FUNC_ERROR)
      _status = E_TASK_FUNC_ERROR;
    else if (logical && _status == E_TASK_NOT_COMPLETED)
      _status = status;
    // Runs after _status is updated, so a derived class finds this task's end already counted.
    TreatTaskCompletion(iContext);
    if (logical)
      _trace.StartNewTrace(KOSAsync::TraceInfo) << _logicalTaskId << " completed with status "
                                                 << static_cast<int>(_status) << KOSAsync::EoT();
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  virtual void TreatTaskCompletion(KOSAsyncTaskContextBase_NG&) {}

  // Tells the logical task's end from that of a packet. While it is null, a normal end of the
  // logical task is not recognised and _status keeps its initial value.
  KOSUuid _logicalTaskId = KOSUuid::Null();
  int _status = E_TASK_NOT_COMPLETED;

 protected:
  // Protected, so that the reference count and not a delete from outside ends the object.
  ~KOSAsyncInternalCompletionCallBackBase() override = default;
  KOSAsync::Trace _trace{"VVS", 1};
};

// Passes the logical task's end to the caller's callback.
class KOSAsyncInternalCompletionCallBack : public KOSAsyncInternalCompletionCallBackBase {
 public:
  explicit KOSAsyncInternalCompletionCallBack(KOSIAsyncTaskCompletionCallBackBase* iUserCallBack)
      : _userCallBack(iUserCallBack)
  {
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) override
  {
    return _userCallBack ? _userCallBack->OnTaskProgressed(iContext) : S_OK;
  }
  void TreatTaskCompletion(KOSAsyncTaskContextBase_NG& iContext) override
  {
    // Ends of the other tasks are not passed on: the caller hears of completion for the logical
    // task alone, while progress is forwarded for whichever task reports it.
    if (iContext._TaskId == _logicalTaskId && _userCallBack) _userCallBack->OnTaskCompleted(iContext);
  }

 private:
  ~KOSAsyncInternalCompletionCallBack() override = default;
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> _userCallBack;  // may be null
};

// Runs the packets, at most _maxRunning at a time, the next at each packet's
// end, and passes each packet's end to the caller's callback.
class KOSAsyncInternalCompletionCallBackWithControl : public KOSAsyncInternalCompletionCallBackBase {
 public:
  KOSAsyncInternalCompletionCallBackWithControl(KOSIAsyncTaskCompletionCallBackBase* iUserCallBack, int iMaxRunning)
      : _maxRunning(iMaxRunning), _userCallBack(iUserCallBack)
  {
  }

  // To be called before the first launch, since neither _next nor _running is reset. The ids get
  // one null entry per packet, so that both containers can be read with the same 1-based index.
  void SetPackets(KOSPlxVector<KOSAsyncVVSRequest> iPackets)
  {
    _packets = std::move(iPackets);
    _packetIds = KOSPlxArray<KOSUuid>();
    for (int i = 1; i <= _packets.Size(); ++i) _packetIds.Append(KOSUuid::Null());
  }
  // A failed creation takes _next back, so this stays false as long as a packet is still waiting
  // for its launch.
  bool AllLaunched() const { return _next >= _packets.Size(); }
  // The call has returned with a failure: nothing more is launched.
  void StopLaunching() { _stopped = true; }

  // Launches packets while fewer than the maximum run: 1 when nothing was
  // launched, else the last creation's code; a failed creation stops there
  // and its packet is tried again at the next call.
  HRESULT LaunchNewTasksIfPossible()
  {
    KOSPlxPerfProbe probe("KOSAsyncInternalCompletionCallBackWithControl::LaunchNewTasksIfPossible");
    HRESULT hr = S_FALSE;
    const KOSLegacyStreamDownloader::PacketTaskCreator& creator = CreatorSlot();
    while (!_stopped && _running < _maxRunning && _next < _packets.Size()) {
      // _next is 0-based and Get is 1-based, hence the added one.
      KOSAsyncVVSRequest* pCurRequest = _packets.Get(_next + 1);
      KOS_NULL_CHECK(pCurRequest);
      // Both counters move before the creation, so the trace below already includes this packet; a
      // failed creation takes both steps back.
      ++_running;
      ++_next;
      KOSUuid id = KOSUuid::Null();
      const List& contexts = pCurRequest->GetListOfUrlUsageCtx();
      // An installed creator replaces the default one. Either way the packet is created under the
      // logical task and reports its end to this object.
      hr = creator ? creator(id, contexts, true, *this, _logicalTaskId)
                   : KOSLegacyStreamDownloader::CreatePacketTask(id, contexts, true, *this, _logicalTaskId);
      const auto [count, kilobytes] = Dimensions(*pCurRequest);
      _trace.StartNewTrace(KOSAsync::TraceInfo)
          << id << " NbStreams:" << count << "/Size:" << static_cast<unsigned long long>(kilobytes)
          << "KB Treated:" << _next << "/" << _packets.Size() << " Running:" << _running << "/" << _maxRunning
          << " hr:" << KOSAsync::HR2Trace(hr) << KOSAsync::EoT();
      if (SUCCEEDED(hr) && !id.IsNull()) {
        // _next has already moved on, so it is now the packet's 1-based position: for the first
        // packet it went from 0 to 1, and the id goes to entry 1.
        _packetIds[_next] = id;
        continue;
      }
      --_running;
      --_next;
      // A creation that reports success without an id gives nothing to follow, so it counts as a
      // failure. With a null id, another failure code is replaced by E_FAIL as well.
      if (id.IsNull()) hr = E_FAIL;
      break;
    }
    return hr;
  }

  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) override
  {
    return _userCallBack ? _userCallBack->OnTaskProgressed(iContext) : S_OK;
  }

  void TreatTaskCompletion(KOSAsyncTaskContextBase_NG& iContext) override
  {
    // The logical task never took a running slot, so its end must not free one; it is not passed
    // to the caller's callback either.
    if (iContext._TaskId == _logicalTaskId) return;
    --_running;
    _trace.StartNewTrace(KOSAsync::TraceInfo)
        << iContext._TaskId << " > Completed Status:" << static_cast<int>(iContext._TaskStatus)
        << " Treated:" << _next << "/" << _packets.Size() << " Running:" << _running << "/" << _maxRunning
        << KOSAsync::EoT();
    // Finds the packet by its task id and puts its contexts into the extension before the caller's
    // callback runs, so that the callback can read which streams have ended. An id that matches no
    // packet leaves the extension as it is.
    for (int i = 1; i <= _packetIds.Size(); ++i) {
      if (!(_packetIds[i] == iContext._TaskId)) continue;
      KOS_FATAL_CHECK(iContext._CtxExtension);
      if (KOSAsyncVVSContextExtension* extension = KOSAsyncVVSContextExtension::Of(iContext))
        extension->_ListOfUrlUsageCtx = _packets.Get(i)->GetListOfUrlUsageCtx();
      break;
    }
    if (_userCallBack) _userCallBack->OnTaskCompleted(iContext);
    // The slot was freed above, so a waiting packet can take it now. The result is not looked at:
    // a packet whose creation fails here is tried again at the next packet's end, and if there is
    // none, AllLaunched stays false and the waiting call answers E_FAIL.
    LaunchNewTasksIfPossible();
  }

 private:
  ~KOSAsyncInternalCompletionCallBackWithControl() override = default;

  const int _maxRunning;
  // Packets created whose end has not been reported yet; the launch loop stops when it reaches
  // _maxRunning.
  int _running = 0;
  int _next = 0;  // 0-based index of the next packet to launch
  bool _stopped = false;
  KOSPlxVector<KOSAsyncVVSRequest> _packets;
  KOSPlxArray<KOSUuid> _packetIds;  // the i-th belongs to the i-th packet; null until launched
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> _userCallBack;  // may be null
};

// The downloader ---------------------------------------------------------------------

HRESULT KOSLegacyStreamDownloader::CreatePacketTask(KOSUuid& oId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                                                    bool iNotifyProgression,
                                                    KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                    const KOSUuid& iParentId)
{
  // In-process when the packet may, else the helper-process platform (or a
  // run in place); under the logical task either way.
  oId = KOSUuid::Null();
  return KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(oId, iContexts, iNotifyProgression, iCallBack, iParentId);
}

// Hands back the creator that was installed before, so a caller can restore it later. An empty
// creator brings back CreatePacketTask, because the launch loop tests the slot before each use.
KOSLegacyStreamDownloader::PacketTaskCreator KOSLegacyStreamDownloader::SetPacketTaskCreator(PacketTaskCreator iCreator)
{
  std::swap(CreatorSlot(), iCreator);
  return iCreator;
}

HRESULT KOSLegacyStreamDownloader::OpenConnectionsZOLTASide(const KOSIQvxCioNotifier* iNotifier,
                                                            const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList)
{
  if (iList.IsEmpty()) return S_OK;
  const int count = iList.Size();
  KOSAsync::Trace trace("VVS", 1);
  trace.StartNewTrace(KOSAsync::TraceInfo) << "OpenConnectionsZOLTASide with " << count << " urls" << KOSAsync::EoT();
  for (int i = 1; i <= count; ++i)
    trace.StartNewTrace(KOSAsync::TraceVerbose) << "   Url[" << i << "/" << count
                                                << "]=" << iList.Get(i)->GetUrlOfSDToOpen() << KOSAsync::EoT();

  // Held for the whole call. Without the caching logic behind it there are no statistics to read
  // and nothing is downloaded.
  KOSQvxPowerIOAutoTransaction level(1);
  KOSQvxPowerIOCachingBusinessLogic* logic = level.Held();
  if (!logic) return E_FAIL;

  unsigned long long foundBefore = 0, downloadedBefore = 0, sizeBefore = 0;
  // The counters are read before and after the download, as the amount reported at the end is
  // their difference.
  logic->GetCacheStats(foundBefore, downloadedBefore, sizeBefore);
  unsigned int timer = static_cast<unsigned int>(-1);
  KOSUnicodeString key;
  KOSNuxPerfoTraces::Start(g_cacheFillingCounter.fetch_add(1), KOSUnicodeString("CacheFilling_"), timer, key);

  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager);
  if (!manager) return E_FAIL;
  KOSUuid id = KOSUuid::Null();
  // From here on the first failure in hr makes the later steps skip themselves, while the context
  // is still ended and the trace still stopped.
  HRESULT hr = manager->NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eLoading, id, nullptr);
  if (SUCCEEDED(hr)) manager->AttachTransactionNotifier(id, iNotifier);

  // A test replay may treat the last N contexts as cancelled.
  int missing = 0;
  if (KOSQvxTestHooksStruct* hooks = KOSQvxTestHooksStruct::Find())
    if (hooks->ForceMissingFilesForCheckout2) missing = std::clamp(hooks->ForceMissingFilesForCheckout2(count), 0, count);

  // With 10 contexts and 3 missing, contexts 1 to 7 are declared and 8 to 10 are added as
  // cancelled. The clamp above keeps both loops within the list whatever number the hook returns.
  for (int i = 1; SUCCEEDED(hr) && i <= count - missing; ++i) hr = manager->DeclareStream(id, iList.Get(i));
  if (missing > 0) {
    if (const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = manager->_GetTransaction(id))
      for (int i = count - missing + 1; i <= count; ++i)
        KOS_FATAL_CHECK(S_OK == transaction->HookAddCanceledContext(iList.Get(i)));
  }
  if (SUCCEEDED(hr)) {
    // The order matters: the cache is prepared before the exchange with the vault, and the flush
    // follows only a successful exchange. When the exchange fails, the context is aborted first
    // and then ended like the others.
    hr = manager->PrepareInCache(id);
    if (SUCCEEDED(hr)) {
      hr = manager->CommunicateWithVault(id);
      if (SUCCEEDED(hr))
        hr = manager->FlushToPersistentCache(id);
      else
        manager->AbortStreamMgtContext(id);
    }
  }
  // Reached after success and failure alike; its own result does not change hr.
  manager->EndStreamMgtContext(id);

  unsigned long long foundAfter = 0, downloadedAfter = 0, sizeAfter = 0;
  const long stats = logic->GetCacheStats(foundAfter, downloadedAfter, sizeAfter);
  KOSListValKOSUnicodeString values;
  // The list alternates names and values, so each name must be followed by its value. Without
  // statistics only the Status pair is sent.
  values.Append(KOSUnicodeString("Status"));
  if (stats != 0) {
    values.Append(KOSUnicodeString("DownloadFailed"));
  } else {
    auto number = [](long iValue) {
      char text[32];
      std::snprintf(text, sizeof text, "%ld", iValue);
      return KOSUnicodeString(text);
    };
    // Any stream found or downloaded before this call means the cache was already in use.
    values.Append(KOSUnicodeString(foundBefore + downloadedBefore != 0 ? "UpdatingCache" : "FillingEmptyCache"));
    values.Append(KOSUnicodeString("KBytesDownloaded"));
    // With 500 before and 1700 after, the value sent is 1200.
    values.Append(number(static_cast<long>(downloadedAfter - downloadedBefore)));
    values.Append(KOSUnicodeString("CacheSizeInKBytes"));
    values.Append(number(static_cast<long>(sizeAfter)));
  }
  KOSNuxPerfoTraces::Stop(timer, key, values);
  return hr;
}

HRESULT KOSLegacyStreamDownloader::FastOpenConnectionWithControl(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                                                 KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  // An empty list succeeds without a task, without an end event and without a call of the caller's
  // callback.
  if (iList.IsEmpty()) return S_OK;
  KOSPlxPerfProbe probe("KOSLegacyStreamDownloader::FastOpenConnectionWithControl");
  KOSAsync::Trace trace("VVS", 1);
  KOSPlxSR<KOSAsyncInternalCompletionCallBackWithControl> callBack = KOSPlxSR<KOSAsyncInternalCompletionCallBackWithControl>::Adopt(
      new KOSAsyncInternalCompletionCallBackWithControl(iCallBack, kMaxRunningPackets));
  KOSPlxSR<KOSAsyncTaskOpenGanttListener> gantt(new KOSAsyncTaskOpenGanttListener());
  KOSAsyncTasksServices_NG services;

  KOSUuid logicalId = KOSUuid::Null();
  HRESULT hr = KOSAsyncTasksFactory_NG().CreateAsyncParallelLogicalTask(logicalId, *callBack,
                                                                       KOSUnicodeString(kLogicalTaskName));
  if (SUCCEEDED(hr)) hr = services.AddTaskListener(logicalId, gantt.get());
  std::int64_t startMs = 0;
  if (SUCCEEDED(hr)) {
    // Set before any packet is created: the callback uses this id as the parent of the packets and
    // to recognise the logical task's end.
    callBack->_logicalTaskId = logicalId;
    trace.StartNewTrace(KOSAsync::TraceInfo) << "FastOpenConnectionWithControl : " << logicalId
                                             << " CREATED (PacketSize:" << TrueFalse(IntelligentPackets()) << ") "
                                             << KOSAsync::EoT();
    startMs = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();

    // Collects the packets of all stores before the first launch, so a store that cannot be cut
    // stops the call while nothing has been downloaded yet.
    KOSPlxVector<KOSAsyncVVSRequest> packets;
    for (const StoreGroup& group : GroupByStore(iList)) {
      KOSPlxVector<KOSAsyncVVSRequest> kept;
      if (IntelligentPackets()) {
        KOSOptimalPacketCutter cutter(group.contexts);
        KOSPlxVector<KOSAsyncVVSRequest> cut;
        // A success may still bring no packets: the cutter answers S_OK with an empty vector when
        // a size is unknown. That case and a failure both leave kept empty and lead to the
        // ordinary cutting below.
        if (SUCCEEDED(cutter.CutPackets(cut))) {
          for (int i = 1; i <= cut.Size(); ++i) {
            const auto [count, kilobytes] = Dimensions(*cut.Get(i));
            trace.StartNewTrace(KOSAsync::TraceInfo)
                << "#InteliCutter NewTask " << static_cast<unsigned long long>(cut.Get(i)->GetId())
                << " Store:" << group.key << " NbStreams:" << count
                << "/Size:" << static_cast<unsigned long long>(kilobytes) << "KB" << KOSAsync::EoT();
            kept.Append(cut.Get(i));
          }
        }
      }
      if (kept.IsEmpty()) {
        KOSAsyncVVSRequest::Params params;
        // The whole store goes into one request, which then splits itself into sub-requests.
        KOSPlxSR<KOSAsyncVVSRequest> big(new KOSAsyncVVSRequest(params, false));
        KOSPlxVector<KOSQvxCioUrlUsageCtx> elements;
        for (int i = 1; i <= group.contexts.Size(); ++i) elements.Append(group.contexts.Get(i));
        hr = big->AddElements(&elements);
        KOSPlxVector<KOSAsyncRequest> subRequests;
        if (SUCCEEDED(hr)) hr = big->GetSubRequests(subRequests, true);
        // Leaves the loop over the stores; the failure in hr then keeps everything from being
        // launched.
        if (FAILED(hr)) break;
        for (int i = 1; i <= subRequests.Size(); ++i) {
          // The sub-requests come from a KOSAsyncVVSRequest and are taken to be of that same type;
          // the cast does not check it.
          auto* packet = static_cast<KOSAsyncVVSRequest*>(subRequests.Get(i));
          const auto [count, kilobytes] = Dimensions(*packet);
          trace.StartNewTrace(KOSAsync::TraceInfo)
              << "#NormalCutter NewTask " << static_cast<unsigned long long>(packet->GetId()) << " Store:"
              << group.key << " NbStreams:" << count << "/Size:" << static_cast<unsigned long long>(kilobytes)
              << "KB " << KOSAsync::EoT();
          kept.Append(packet);
        }
      }
      for (int i = 1; i <= kept.Size(); ++i) packets.Append(kept.Get(i));
    }

    if (SUCCEEDED(hr)) {
      callBack->SetPackets(std::move(packets));
      // Creates the first packets before the logical task starts. With 10 packets, 1 to 4 are
      // created here and the fifth when one of them ends. S_FALSE, for nothing to launch, passes
      // as a success.
      hr = callBack->LaunchNewTasksIfPossible();
      if (SUCCEEDED(hr)) {
        // Blocks until the logical task has ended; meanwhile the completions launch the remaining
        // packets.
        hr = services.StartAsyncTaskAndWait(logicalId);
        // A packet that could not be launched while the others ran was never
        // downloaded: that is no success.
        if (SUCCEEDED(hr)) hr = callBack->_status < 0 || !callBack->AllLaunched() ? E_FAIL : S_OK;
      } else {
        // The packets launched so far run to their end under the logical
        // task, which holds this callback; nothing more is launched.
        callBack->StopLaunching();
        // The caller gets the code of the failed creation; the result of this start is not looked
        // at.
        services.StartAsyncTask(logicalId);
      }
    }
  }

  // When the logical task or its listener could not be set up, no start time was taken, and the
  // end event gets a span that begins now.
  if (logicalId.IsNull() || startMs == 0) startMs = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
  PublishEnd(startMs);
  return hr;
}

// Leaves the cutting to one builder per store. With oLogicalTaskId the call returns the id without
// starting the task, and the outcome is known only through the callback; without it, the call
// starts the task and waits. On an empty list or a failure *oLogicalTaskId is left untouched.
HRESULT KOSLegacyStreamDownloader::FastOpenConnection(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                                      KOSUuid* oLogicalTaskId,
                                                      KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  if (iList.IsEmpty()) return S_OK;
  KOSAsync::Trace trace("VVS", 1);
  KOSPlxSR<KOSAsyncInternalCompletionCallBack> callBack =
      KOSPlxSR<KOSAsyncInternalCompletionCallBack>::Adopt(new KOSAsyncInternalCompletionCallBack(iCallBack));
  KOSUuid logicalId = KOSUuid::Null();
  HRESULT hr = KOSAsyncTasksFactory_NG().CreateAsyncParallelLogicalTask(logicalId, *callBack,
                                                                       KOSUnicodeString(kLogicalTaskName));
  callBack->_logicalTaskId = logicalId;
  trace.StartNewTrace(KOSAsync::TraceInfo) << logicalId << " CREATED" << KOSAsync::EoT();
  const std::int64_t startMs = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();

  if (SUCCEEDED(hr)) {
    for (const StoreGroup& group : GroupByStore(iList)) {
      KOSUuid builderId = KOSUuid::Null();
      // The builder is placed under the logical task and shares its callback, so an error in one
      // of its tasks reaches the same _status.
      hr = KOSAsyncVVSTasksFactory().CreateAsyncVVSTasksBuilder(builderId, AsyncTasksBuilderSettings(), *callBack,
                                                                logicalId, 0);
      trace.StartNewTrace(KOSAsync::TraceInfo) << builderId << " treats " << group.contexts.Size()
                                               << " urls for store " << group.key << KOSAsync::EoT();
      if (SUCCEEDED(hr)) {
        // The builder is completed even when the contexts were refused, so it is not left waiting
        // for more. The refusal then takes precedence over the result of the completion.
        const HRESULT added = KOSAsyncVVSTasksBuilderServices::AddListOfVVSUrlCtx(builderId, group.contexts);
        hr = KOSAsyncTasksBuilderServices::CompleteAsyncTasksBuilder(builderId);
        // Contexts the builder did not take would never download.
        if (FAILED(added)) hr = added;
      }
      if (FAILED(hr)) break;
    }
    if (SUCCEEDED(hr)) {
      if (oLogicalTaskId) {
        *oLogicalTaskId = logicalId;
      } else {
        hr = KOSAsyncTasksServices_NG().StartAsyncTaskAndWait(logicalId);
        // A successful wait says only that the task ended; a functional error, -3, is seen in
        // _status and becomes E_FAIL.
        if (SUCCEEDED(hr)) hr = callBack->_status < 0 ? E_FAIL : S_OK;
      }
    }
  }

  KOSAsync::Trace::Flush();
  PublishEnd(startMs);
  return hr;
}
