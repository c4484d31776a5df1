/*
 * Cuts lists of stream contexts into download packets bounded by total size and number of streams.
 * CutPackets spreads streams of known size over a limited number of buckets and gives no packets
 * at all when a size is unknown, which leaves the cutting to its caller. CutPacketsV2 separates
 * the contexts by store and protocol, then has Balance group each part, with streams of unknown
 * size in packets of their own. The limits come from the environment and can be changed on each
 * cutter through the setters before it cuts.
 */
#include "KOSOptimalPacketCutter.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSFunctionAddress.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSQvxVariables.h"
#include "KOSStreamsLoaderUtils.h"

namespace {

struct Settings {
  std::int32_t maxNbThreads;
  std::int64_t minTaskSize;
  std::int64_t maxTaskSize;
  std::int32_t maxNbStreams;
};

const Settings& GetSettings()
{
  // Read once per process; later changes of the environment are not seen.
  static const Settings sSettings = [] {
    Settings s;
    s.maxNbThreads = KOSPlxGetIntEnvValue("StreamCut_MaxNbThreads", 4);
    s.maxTaskSize = KOSPlxGetIntEnvValue("StreamCut_MaxTaskSize", 104857600);
    // Must come after maxTaskSize, from which its default is derived: 104857600 gives 10485760,
    // and a maximum set to 50000000 gives 5000000.
    s.minTaskSize = KOSPlxGetIntEnvValue("StreamCut_MinTaskSize", static_cast<int>(s.maxTaskSize / 10));
    s.maxNbStreams = KOSPlxGetIntEnvValue("StreamCut_MaxNbStreams", 1000);
    return s;
  }();
  return sSettings;
}

}  // namespace

KOSOptimalPacketCutter::KOSOptimalPacketCutter(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts)
    : _contexts(iContexts),
      _maxNbThreads(GetSettings().maxNbThreads),
      _minTaskSize(GetSettings().minTaskSize),
      _maxTaskSize(GetSettings().maxTaskSize),
      _maxNbStreams(GetSettings().maxNbStreams)
{
  // A positive value from the test hooks wins over the environment, and a later SetMaxNbStreams
  // wins over both.
  if (const KOSQvxTestHooksStruct* hooks = KOSQvxTestHooksStruct::Find(); hooks && hooks->MaxStreamsPerPacket > 0)
    _maxNbStreams = hooks->MaxStreamsPerPacket;
}

KOSOptimalPacketCutter::~KOSOptimalPacketCutter() = default;

void KOSOptimalPacketCutter::SetMaxNbStreams(std::int32_t iValue)
{
  // Zero and negative values are ignored here and in the other setters, so a limit cannot be
  // switched off this way.
  if (iValue > 0) _maxNbStreams = iValue;
}

void KOSOptimalPacketCutter::SetMaxNbThreads(std::int32_t iValue)
{
  if (iValue > 0) _maxNbThreads = iValue;
}

void KOSOptimalPacketCutter::SetMaxTaskSize(std::int64_t iValue)
{
  // The minimum is not derived again: it keeps its value when only the maximum changes.
  if (iValue > 0) _maxTaskSize = iValue;
}

void KOSOptimalPacketCutter::SetMinTaskSize(std::int64_t iValue)
{
  if (iValue > 0) _minTaskSize = iValue;
}

// Returns groups of 0-based indexes into iSizes, sized groups first. Only the size and stream
// limits count here, not the minimum size or the number of threads. With a maximum of 100, the
// sizes 60, 30, -1, 50, 40 give 30+40, then 50, then 60, then the unknown one.
std::vector<KOSOptimalPacketCutter::Cut> KOSOptimalPacketCutter::Balance(const std::vector<long long>& iSizes) const
{
  std::vector<int> order(iSizes.size());
  std::iota(order.begin(), order.end(), 0);
  // Ascending order puts the negative, unknown sizes first; equal sizes keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return iSizes[a] < iSizes[b]; });

  std::vector<Cut> sized, undetermined;
  bool undeterminedOpen = false;
  for (const int member : order) {
    const long long s = iSizes[member];
    if (s < 0) {
      if (!undeterminedOpen) {
        undetermined.emplace_back();
        undeterminedOpen = true;
      }
      undetermined.back().members.push_back(member);
      // A full packet is closed, and the next unknown stream opens another.
      if (static_cast<int>(undetermined.back().members.size()) >= UndeterminedPerPacket) undeterminedOpen = false;
      continue;
    }
    // Looking at the last group is enough: a stream refused there for its size is followed only by
    // equal or larger ones, and a full group stays full. A stream above the maximum gets a group
    // of its own, which the next one cannot join.
    if (sized.empty() || sized.back().size + s > _maxTaskSize ||
        static_cast<std::int64_t>(sized.back().members.size()) >= _maxNbStreams) {
      sized.push_back(Cut{{member}, s});
      continue;
    }
    sized.back().members.push_back(member);
    sized.back().size += s;
  }
  sized.insert(sized.end(), std::make_move_iterator(undetermined.begin()),
               std::make_move_iterator(undetermined.end()));
  return sized;
}

HRESULT KOSOptimalPacketCutter::CutPackets(KOSPlxVector<KOSAsyncVVSRequest>& oRequests)
{
  KOSPlxPerfProbe probe("KOSOptimalPacketCutter::CutPackets");
  // The output must come in empty, as the caller reads an empty vector as a sign that nothing was
  // cut.
  if (!oRequests.IsEmpty()) return E_FAIL;

  std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> sorted(_contexts.begin(), _contexts.end());
  // A null context counts as unknown size, so it ends the cutting below before it is dereferenced.
  const auto sizeOf = [](const KOSPlxSR<KOSQvxCioUrlUsageCtx>& c) { return c ? c->GetStreamSize() : -1LL; };
  // Largest first, so the small streams come last and even out the buckets; unknown sizes end up
  // at the very end.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return sizeOf(a) > sizeOf(b); });

  struct Bucket {
    KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
    std::int64_t size = 0;
  };
  std::vector<Bucket> buckets;  // in creation order
  const bool sharedFiles = KOSQvxVariables::SharedFilePacketCutter();
  std::unordered_map<KOSVVSUrl, std::size_t> bucketOfUrl;  // with sharedFiles only

  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& context : sorted) {
    const long long s = sizeOf(context);
    // The buckets made so far are dropped and oRequests is still empty, since it is filled only
    // after the loop.
    if (s < 0) {
      // Nothing runs in parallel unless every size is known.
      return S_OK;
    }
    if (sharedFiles) {
      // A further context on a URL already placed joins the same bucket. Its size is not added
      // again, and neither limit is checked for it.
      if (auto known = bucketOfUrl.find(context->GetUrlOfSDToOpen()); known != bucketOfUrl.end()) {
        buckets[known->second].contexts.Append(context);
        continue;
      }
    }
    // While there are fewer buckets than threads, a stream joins the first one still below the
    // minimum, else opens another. Afterwards it joins the smallest one with room. With 4 threads,
    // minimum 10 and maximum 100, the sizes 60, 30, 8, 5, 4, 3 end as 60, 30, 13 and 7.
    const bool filling = static_cast<std::int64_t>(buckets.size()) < _maxNbThreads;
    std::size_t taken = buckets.size();
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      const Bucket& bucket = buckets[i];
      if (bucket.size + s > _maxTaskSize || bucket.contexts.Size() >= _maxNbStreams) continue;
      if (filling) {
        if (bucket.size < _minTaskSize) {
          taken = i;
          break;
        }
      } else if (taken == buckets.size() || bucket.size < buckets[taken].size) {
        taken = i;
      }
    }
    // No bucket was suitable. This also happens once all threads have a bucket, so their number
    // can exceed _maxNbThreads when the limits require it.
    if (taken == buckets.size()) buckets.emplace_back();
    buckets[taken].contexts.Append(context);
    buckets[taken].size += s;
    if (sharedFiles) bucketOfUrl.emplace(context->GetUrlOfSDToOpen(), taken);
  }

  // The largest packets go first in the result; equal ones keep their creation order.
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) { return a.size > b.size; });
  for (const Bucket& bucket : buckets) {
    KOSAsyncVVSRequest::Params params;
    params.ListOfUrlUsageCtx = bucket.contexts;
    oRequests.Append(new KOSAsyncVVSRequest(params, true));
  }
  return S_OK;
}

// The contexts and their URL contexts must not be null; CutPacketsV2 has checked this. An empty
// list gives no packets.
KOSPlxArray<KOSStreamsDownloadPacket> KOSOptimalPacketCutter::_BalanceIntoPackets(
    const KOSPlxList<KOSAsyncStreamLoadingCtx>& iContexts, KOSIVVSMassiveCopyAsync* iDownloader) const
{
  std::vector<long long> sizes;
  sizes.reserve(static_cast<std::size_t>(iContexts.Size()));
  for (int i = 1; i <= iContexts.Size(); ++i) sizes.push_back(iContexts.Get(i)->GetUrlCtx()->GetStreamSize());
  KOSPlxArray<KOSStreamsDownloadPacket> packets;
  for (const Cut& cut : Balance(sizes)) {
    KOSStreamsDownloadPacket packet;
    // Balance counts from 0 and the list from 1.
    for (const int member : cut.members) packet.contexts.Append(iContexts.Get(member + 1));
    packet.totalSize = cut.size;
    packet.downloader = iDownloader;
    packets.Append(std::move(packet));
  }
  return packets;
}

KOSPlxArray<KOSStreamsDownloadPacket> KOSOptimalPacketCutter::CutPacketsV2(
    const KOSPlxList<KOSAsyncStreamLoadingCtx>& iContexts)
{
  KOSPlxPerfProbe probe("KOSOptimalPacketCutter::CutPacketsV2(const KOSPlxList<KOSAsyncStreamLoadingCtx>&)");
  // Looked up once per process: when the function is not found, the null pointer stays and each
  // later call logs the error and returns nothing.
  static const auto sGetDownloader = reinterpret_cast<KOSGetAsyncStreamDownloaderImpl>(
      KOSGetFunctionAddress("KOSAsyncStreamFoundation", "GetAsyncStreamDownloaderImpl"));
  if (!sGetDownloader) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "KOSOptimalPacketCutter",
                     "Could not find function address to retrieve the stream downloader implementation. Can't "
                     "proceed with download...");
    return {};
  }
  const auto wptDownloader = KOSPlxSR<KOSIVVSMassiveCopyAsync>::Adopt(sGetDownloader("wpt"));
  const auto brodaDownloader = KOSPlxSR<KOSIVVSMassiveCopyAsync>::Adopt(sGetDownloader("broda"));
  // Both downloaders are required, even for a list that uses just one of the protocols.
  if (!wptDownloader || !brodaDownloader) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "KOSOptimalPacketCutter",
                     "Null value returned for wpt and/or broda stream downloader, can't proceed with download...");
    return {};
  }

  // The stores in the order they were met; nothing relies on it.
  std::vector<std::pair<KOSPlxKeyString, KOSPlxList<KOSAsyncStreamLoadingCtx>>> stores;
  std::unordered_map<KOSPlxKeyString, std::size_t> storeIndex;
  for (int i = 1; i <= iContexts.Size(); ++i) {
    KOSAsyncStreamLoadingCtx* loading = iContexts.Get(i);
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCxt = loading ? loading->GetUrlCtx() : nullptr;
    if (!urlCxt) KOSFatalCheckFailed("NULL != urlCxt", __FILE__, __LINE__);
    KOSVVSUrl url;
    int ws = 0;
    urlCxt->GetUrlToBeOpened(url, ws);
    // The index offered is the place the new store takes in the vector, so the emplace_back must
    // follow directly.
    const auto [at, added] = storeIndex.try_emplace(url.GetKey(), stores.size());
    if (added) stores.emplace_back(url.GetKey(), KOSPlxList<KOSAsyncStreamLoadingCtx>());
    stores[at->second].second.Append(loading);
  }

  static const KOSPlxKeyString wpt("wpt"), broda("broda");
  const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace();
  KOSPlxArray<KOSStreamsDownloadPacket> result;
  // Each store and protocol is balanced separately, so a packet never mixes stores or downloaders.
  for (const auto& [store, contexts] : stores) {
    KOSPlxList<KOSAsyncStreamLoadingCtx> wptList, brodaList;
    for (int i = 1; i <= contexts.Size(); ++i) {
      // A context with another protocol is logged and left out of the result, while the rest of
      // its store is still cut.
      const KOSPlxKeyString& protocol = contexts.Get(i)->GetUrlCtx()->GetUrlOfSDToOpen().GetProtocol();
      if (protocol == wpt)
        wptList.Append(contexts.Get(i));
      else if (protocol == broda)
        brodaList.Append(contexts.Get(i));
      else
        KOSPlx::LogError(1, __FILE__, __LINE__, "KOSOptimalPacketCutter", [&] {
          return "An URL with protocol=" + protocol.GetUTF8() + " is not supported in packet cutter";
        });
    }
    const struct {
      KOSPlxArray<KOSStreamsDownloadPacket> packets;
      const char* format;
    } cuts[] = {
        {_BalanceIntoPackets(wptList, wptDownloader.get()),
         "Packet cutter created packet for Store: %s, Protocol: WPT, NbStreams: %u, Total Size: %u KB"},
        {_BalanceIntoPackets(brodaList, brodaDownloader.get()),
         "Packet cutter created packet for Store: %s, Protocol: BRODA, NbStreams: %u, Total Size: %u KB"},
    };
    for (const auto& cut : cuts)
      for (const KOSStreamsDownloadPacket& packet : cut.packets) {
        // The trace may be null; the packet is added to the result either way.
        if (trace)
          trace->Info(__FILE__, __LINE__, cut.format, store.c_str(), static_cast<unsigned>(packet.contexts.Size()),
                      static_cast<unsigned>(VVS::Byte2Kbyte(static_cast<std::uint64_t>(packet.totalSize))));
        result.Append(packet);
      }
  }
  return result;
}
