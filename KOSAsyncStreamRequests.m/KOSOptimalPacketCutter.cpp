#include "KOSOptimalPacketCutter.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "KOSEnv.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxVariables.h"

namespace {

struct Settings {
  std::int32_t maxNbThreads;
  std::int64_t minTaskSize;
  std::int64_t maxTaskSize;
  std::int32_t maxNbStreams;
};

const Settings& GetSettings()
{
  static const Settings sSettings = [] {
    Settings s;
    s.maxNbThreads = KOSPlxGetIntEnvValue("StreamCut_MaxNbThreads", 4);
    s.maxTaskSize = KOSPlxGetIntEnvValue("StreamCut_MaxTaskSize", 104857600);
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
}

KOSOptimalPacketCutter::~KOSOptimalPacketCutter() = default;

void KOSOptimalPacketCutter::SetMaxNbStreams(std::int32_t iValue)
{
  if (iValue > 0) _maxNbStreams = iValue;
}

void KOSOptimalPacketCutter::SetMaxNbThreads(std::int32_t iValue)
{
  if (iValue > 0) _maxNbThreads = iValue;
}

void KOSOptimalPacketCutter::SetMaxTaskSize(std::int64_t iValue)
{
  if (iValue > 0) _maxTaskSize = iValue;
}

void KOSOptimalPacketCutter::SetMinTaskSize(std::int64_t iValue)
{
  if (iValue > 0) _minTaskSize = iValue;
}

std::vector<KOSOptimalPacketCutter::Cut> KOSOptimalPacketCutter::Balance(const std::vector<long long>& iSizes) const
{
  std::vector<int> order(iSizes.size());
  std::iota(order.begin(), order.end(), 0);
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
      if (static_cast<int>(undetermined.back().members.size()) >= UndeterminedPerPacket) undeterminedOpen = false;
      continue;
    }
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
  if (!oRequests.IsEmpty()) return E_FAIL;

  std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> sorted(_contexts.begin(), _contexts.end());
  const auto sizeOf = [](const KOSPlxSR<KOSQvxCioUrlUsageCtx>& c) { return c ? c->GetStreamSize() : -1LL; };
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
    if (s < 0) {
      // Nothing runs in parallel unless every size is known.
      return S_OK;
    }
    if (sharedFiles) {
      if (auto known = bucketOfUrl.find(context->GetUrlOfSDToOpen()); known != bucketOfUrl.end()) {
        buckets[known->second].contexts.Append(context);
        continue;
      }
    }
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
    if (taken == buckets.size()) buckets.emplace_back();
    buckets[taken].contexts.Append(context);
    buckets[taken].size += s;
    if (sharedFiles) bucketOfUrl.emplace(context->GetUrlOfSDToOpen(), taken);
  }

  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) { return a.size > b.size; });
  for (const Bucket& bucket : buckets) {
    KOSAsyncVVSRequest::Params params;
    params.ListOfUrlUsageCtx = bucket.contexts;
    oRequests.Append(new KOSAsyncVVSRequest(params, true));
  }
  return S_OK;
}
