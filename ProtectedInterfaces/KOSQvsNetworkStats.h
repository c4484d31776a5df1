#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "KOSPlxArray.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSSysTime.h"
#include "KOSUuid.h"

// One download request as the network statistics keep it.
struct KOSQvsNetworkTransactionStats {
  KOSUuid requestId = KOSUuid::Null();
  KOSPlxArray<KOSQvxResourceReference> references;  // of the request's URL usage contexts
  std::uint32_t elapsedMs = 0;                      // 0 until measured
  std::int64_t bytes = 0;                           // 0 until measured
  HLMSysTimeOfDay start;                            // when the record was made
};

// The process's recent stream downloads and their average speed in bytes per
// second. Download threads report starts and ends; any thread reads the
// averages. Locking: one process-wide mutex guards the records of every
// instance (the reports, Clear, copies); the averages are atomics that readers
// take without it. While it holds that mutex an end report asks the caching
// business logic for sizes (its own mutex is taken inside, never the other
// way round). With "NO_QVS_NETWORKS_STATS" set at load the reports do nothing.
class KOSQVX_EXPORT KOSQvsNetworkStats {
 public:
  static constexpr int kMaxDownloadRecords = 50;

  // The process-wide instance, made once (any thread may be first); making
  // it registers its Clear as an exit callback of priority 3.
  static KOSQvsNetworkStats& Get();

  // No records, averages -1.
  KOSQvsNetworkStats();
  KOSQvsNetworkStats(const KOSQvsNetworkStats& iOther);
  KOSQvsNetworkStats& operator=(const KOSQvsNetworkStats& iOther);
  ~KOSQvsNetworkStats();

  // Appends a record of the request with the resource references of
  // iContexts, in their order, started now.
  void OnDownloadRequestStart(KOSUuid iRequestId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts);
  // Drops the request's record when it failed, else measures its elapsed time
  // and its streams' bytes in the cache; then keeps the 50 newest records and
  // recomputes the average. An unknown id only recomputes.
  void OnDownloadRequestEnd(KOSUuid iRequestId, bool iFailed);
  // Uploads are not measured: both do nothing.
  void OnUploadRequestStart(KOSUuid iRequestId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts);
  void OnUploadRequestEnd(KOSUuid iRequestId, bool iFailed);

  // Bytes per second over the kept records; -1 when they sum to no time.
  std::int64_t GetDownloadAverageSpeed() const { return _downloadAverageSpeed.load(std::memory_order_relaxed); }
  // The download average too (uploads are not measured).
  std::int64_t GetUploadAverageSpeed() const { return GetDownloadAverageSpeed(); }

  // Empties both record lists; the averages stay.
  void Clear();

  // A copy of the download records, oldest first.
  std::vector<KOSQvsNetworkTransactionStats> GetDownloadRecords() const;

 private:
  static int _ClearAtExit(int);
  void _Recompute();

  std::atomic<std::int64_t> _downloadAverageSpeed{-1};
  std::atomic<std::int64_t> _uploadAverageSpeed{-1};  // never measured
  std::deque<KOSQvsNetworkTransactionStats> _downloadRecords;
  std::deque<KOSQvsNetworkTransactionStats> _uploadRecords;  // always empty
};
