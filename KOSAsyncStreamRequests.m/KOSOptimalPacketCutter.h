#pragma once

#include <cstdint>
#include <vector>

#include "KOSAsyncStreamLoadingCtx.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSIVVSMassiveCopyAsync.h"
#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSPlxVector.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSStreamsDownloadPacket.h"

// Divides streams to download into packets that download in parallel, under
// four limits read once per process ("StreamCut_MaxNbThreads" 4,
// "StreamCut_MaxTaskSize" 100 MiB, "StreamCut_MinTaskSize" a tenth of it,
// "StreamCut_MaxNbStreams" 1000). A cutter belongs to one thread.
class KOSOptimalPacketCutter {
 public:
  // A packet as the balancing makes it: positions (0-based) in the list it
  // was given and the sum of their known sizes.
  struct Cut {
    std::vector<int> members;
    std::int64_t size = 0;
  };

  // iContexts are the streams of CutPackets (the loader passes none).
  explicit KOSOptimalPacketCutter(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts);
  virtual ~KOSOptimalPacketCutter();
  KOSOptimalPacketCutter(const KOSOptimalPacketCutter&) = delete;
  KOSOptimalPacketCutter& operator=(const KOSOptimalPacketCutter&) = delete;

  // Each replaces its limit only with a value above 0.
  void SetMaxNbStreams(std::int32_t iValue);
  void SetMaxNbThreads(std::int32_t iValue);
  void SetMaxTaskSize(std::int64_t iValue);
  void SetMinTaskSize(std::int64_t iValue);
  std::int32_t GetMaxNbStreams() const { return _maxNbStreams; }
  std::int32_t GetMaxNbThreads() const { return _maxNbThreads; }
  std::int64_t GetMaxTaskSize() const { return _maxTaskSize; }
  std::int64_t GetMinTaskSize() const { return _minTaskSize; }

  // The legacy buckets: the constructor's streams spread over the number of
  // threads, one final vault request per bucket, largest bucket first,
  // appended to oRequests. E_FAIL, nothing changed, when oRequests is not
  // empty; S_OK with no request when a stream's size is not known.
  HRESULT CutPackets(KOSPlxVector<KOSAsyncVVSRequest>& oRequests);

  // The packets of the streams loader: per store, the "wpt" packets then the
  // "broda" ones, each holding its protocol's downloader (the stores' order
  // is not fixed). A context of another protocol is logged and put in no
  // packet. No packet at all, with one "KOSOptimalPacketCutter" record, when
  // the downloader library, its function or a downloader is missing. A
  // context already resolved (no usage context) is a fatal check.
  KOSPlxArray<KOSStreamsDownloadPacket> CutPacketsV2(const KOSPlxList<KOSAsyncStreamLoadingCtx>& iContexts);

  // The balancing of one store and protocol, on stream sizes given in list
  // order (negative: not known): sorted by increasing size, a sized packet
  // takes streams while it stays within the task size and the stream count;
  // then the streams of unknown size, 100 per packet. Sized packets come
  // first.
  std::vector<Cut> Balance(const std::vector<long long>& iSizes) const;

  // Streams of unknown size per packet.
  static constexpr int UndeterminedPerPacket = 100;

 private:
  KOSPlxArray<KOSStreamsDownloadPacket> _BalanceIntoPackets(const KOSPlxList<KOSAsyncStreamLoadingCtx>& iContexts,
                                                            KOSIVVSMassiveCopyAsync* iDownloader) const;

  KOSPlxList<KOSQvxCioUrlUsageCtx> _contexts;
  std::int32_t _maxNbThreads;
  std::int64_t _minTaskSize;
  std::int64_t _maxTaskSize;
  std::int32_t _maxNbStreams;
};
