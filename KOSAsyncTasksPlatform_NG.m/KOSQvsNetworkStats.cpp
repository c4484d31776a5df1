/*
 * Times download requests and derives an average speed from the finished ones.
 * OnDownloadRequestStart adds a record with the start time and the stream references;
 * OnDownloadRequestEnd finds it by id, fills in duration and bytes, trims the list to
 * kMaxDownloadRecords and calls _Recompute. Both do nothing when NO_QVS_NETWORKS_STATS is set. One
 * mutex guards the records, while the averages are atomics.
 */
#include "KOSQvsNetworkStats.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "KOSEnv.h"
#include "KOSExitCallback.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

namespace {

const bool gStatsDisabled = KOSGetEnv("NO_QVS_NETWORKS_STATS") != nullptr;

// One mutex serves all instances, so copying locks both sides at once and needs no lock order. It
// is not recursive: code that holds it must not call a method that takes it.
std::mutex& RecordsMutex()
{
  static std::mutex mutex;
  return mutex;
}

// Milliseconds from iStart to iEnd; negative when the clock went back.
std::int64_t ElapsedMs(const HLMSysTimeOfDay& iStart, const HLMSysTimeOfDay& iEnd)
{
  // From 10 s 900000 us to 12 s 100000 us the differences are 2 and -800000; borrowing a second
  // gives 1 and 200000, hence 1200 ms.
  std::int64_t seconds = iEnd.tv_sec - iStart.tv_sec;
  std::int64_t micros = static_cast<std::int64_t>(iEnd.tv_usec) - iStart.tv_usec;
  if (micros < 0) {
    seconds -= 1;
    micros += 1000000;
  }
  return seconds * 1000 + micros / 1000;
}

}  // namespace

KOSQvsNetworkStats& KOSQvsNetworkStats::Get()
{
  // Never deleted: reports may still come from threads of other libraries
  // after the exit callbacks ran; Clear has released the records by then.
  static KOSQvsNetworkStats* const instance = [] {
    auto* stats = new KOSQvsNetworkStats();
    hlm::internal::v1::exit_callback(&KOSQvsNetworkStats::_ClearAtExit, 3);
    return stats;
  }();
  return *instance;
}

int KOSQvsNetworkStats::_ClearAtExit(int)
{
  Get().Clear();
  return 0;
}

KOSQvsNetworkStats::KOSQvsNetworkStats() = default;

KOSQvsNetworkStats::KOSQvsNetworkStats(const KOSQvsNetworkStats& iOther)
{
  std::lock_guard lock(RecordsMutex());
  _downloadAverageSpeed.store(iOther._downloadAverageSpeed.load());
  _uploadAverageSpeed.store(iOther._uploadAverageSpeed.load());
  _downloadRecords = iOther._downloadRecords;
  _uploadRecords = iOther._uploadRecords;
}

KOSQvsNetworkStats& KOSQvsNetworkStats::operator=(const KOSQvsNetworkStats& iOther)
{
  if (this == &iOther) return *this;
  std::lock_guard lock(RecordsMutex());
  _downloadAverageSpeed.store(iOther._downloadAverageSpeed.load());
  _uploadAverageSpeed.store(iOther._uploadAverageSpeed.load());
  _downloadRecords = iOther._downloadRecords;
  _uploadRecords = iOther._uploadRecords;
  return *this;
}

KOSQvsNetworkStats::~KOSQvsNetworkStats() = default;

void KOSQvsNetworkStats::OnDownloadRequestStart(KOSUuid iRequestId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts)
{
  if (gStatsDisabled) return;
  KOSQvsNetworkTransactionStats record;
  record.requestId = iRequestId;
  // The list counts from 1, and null entries are skipped. The clock is read after this loop, so
  // gathering the references is not part of the measured time.
  for (int i = 1; i <= iContexts.Size(); ++i)
    if (const KOSQvxCioUrlUsageCtx* context = iContexts[i].get()) record.references.Append(context->GetSDRefToOpen());
  HLMSysTimerGetTimeOfDay(&record.start, nullptr);

  std::lock_guard lock(RecordsMutex());
  _downloadRecords.push_back(std::move(record));
}

void KOSQvsNetworkStats::OnDownloadRequestEnd(KOSUuid iRequestId, bool iFailed)
{
  if (gStatsDisabled) return;
  std::lock_guard lock(RecordsMutex());
  // An id without a record, such as one already trimmed, changes no record; the trimming and the
  // new average below still run.
  auto record = std::find_if(_downloadRecords.begin(), _downloadRecords.end(),
                             [&](const KOSQvsNetworkTransactionStats& r) { return r.requestId == iRequestId; });
  if (record != _downloadRecords.end()) {
    if (iFailed) {
      // A failed request leaves no record, so it has no part in the average.
      _downloadRecords.erase(record);
    } else {
      HLMSysTimeOfDay now;
      HLMSysTimerGetTimeOfDay(&now, nullptr);
      std::int64_t elapsed = ElapsedMs(record->start, now);
      if (elapsed < 0) {
        KOSPlx::LogError(1, __FILE__, __LINE__, "QVSSTATISTICS",
                         "Unexpected network transaction stats computation. Ignoring it");
        elapsed = 0;
      }
      // Caps the value at 4294967295 ms, about 49.7 days, where a bare cast would wrap.
      record->elapsedMs = static_cast<std::uint32_t>(
          std::min<std::int64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));

      // Only the asynchronous master has a cache (asking elsewhere ends the process).
      const KOSQvxPowerIOCachingBusinessLogic* logic =
          KOSQvxAsyncServices::IsAsyncMaster() ? KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine() : nullptr;
      if (logic) {
        // The mutex is held here, so GetSizeOfStreamByte must not come back into a method that
        // locks it. A reference whose size cannot be read adds nothing to bytes.
        for (int i = 1; i <= record->references.Size(); ++i) {
          long long size = 0;
          unsigned char byteExact = 0;
          if (SUCCEEDED(logic->GetSizeOfStreamByte(record->references[i], size, byteExact))) record->bytes += size;
        }
      }
      // A request measured on one side only says nothing about the speed.
      if ((record->elapsedMs == 0) != (record->bytes == 0)) {
        record->elapsedMs = 0;
        record->bytes = 0;
      }
    }
  }
  while (_downloadRecords.size() > static_cast<std::size_t>(kMaxDownloadRecords)) _downloadRecords.pop_front();
  _Recompute();
}

// The caller must hold the mutex. Total bytes are divided by total time, so long requests weigh
// more: 1000000 bytes in 500 ms and 500000 bytes in 1000 ms give 1500000 * 1000 / 1500 = 1000000
// bytes per second. With no measured time the speed is -1.
void KOSQvsNetworkStats::_Recompute()
{
  std::int64_t bytes = 0;
  std::int64_t elapsed = 0;
  for (const KOSQvsNetworkTransactionStats& record : _downloadRecords) {
    bytes += record.bytes;
    elapsed += record.elapsedMs;
  }
  _downloadAverageSpeed.store(elapsed > 0 ? bytes * 1000 / elapsed : -1, std::memory_order_relaxed);
}

void KOSQvsNetworkStats::OnUploadRequestStart(KOSUuid, const KOSPlxList<KOSQvxCioUrlUsageCtx>&) {}

void KOSQvsNetworkStats::OnUploadRequestEnd(KOSUuid, bool) {}

void KOSQvsNetworkStats::Clear()
{
  std::lock_guard lock(RecordsMutex());
  _downloadRecords.clear();
  _uploadRecords.clear();
}

// Returns a copy, in the order the starts were recorded, so the caller can read it without the
// lock.
std::vector<KOSQvsNetworkTransactionStats> KOSQvsNetworkStats::GetDownloadRecords() const
{
  std::lock_guard lock(RecordsMutex());
  return {_downloadRecords.begin(), _downloadRecords.end()};
}
