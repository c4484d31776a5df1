// Cases of the stream requests that need an environment of their own, one
// per run: the command is the first argument; each prints one line.
//   bucket        the buckets of template requests built with 0 and 7,
//                 whether an empty one is a full bucket, and the "VVS"
//                 records written
//   balance N S   the packet sizes of N streams of S bytes (S < 0: unknown)
//   cutv2         the packets CutPacketsV2 makes of one "wpt" and one
//                 "broda" stream, and its "KOSOptimalPacketCutter" records
//   lock          the commit lock kind of a plain loading context
//   commit S A B  streams A..B of set S written to the vault and loaded into
//                 the cache, as an earlier process of the same cache
//   twice S       a second load of stream 0 of set S while the first is on
// The commands on the cache use the loader tests' cache and vault.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KOSAsyncVVSRequest.h"
#include "KOSOptimalPacketCutter.h"
#include "KOSPlxLogError.h"
#include "KOSStreamsRegistryTestSupport.h"

namespace {

std::atomic<int> gRecords{0};
std::string gLastText;

const char* gKey = "VVS";

void Record(int, const char*, int, const char* iKey, const std::string& iText)
{
  if (std::strcmp(iKey, gKey) != 0) return;
  ++gRecords;
  gLastText = iText;
}

}  // namespace

int main(int argc, char** argv)
{
  KOSPlxLogErrorInXmlTraces.store(Record);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "bucket") {
    KOSAsyncVVSRequest::Params params;
    KOSPlxSR<KOSAsyncVVSRequest> first(new KOSAsyncVVSRequest(params, false));
    params.Bucket = 7;
    KOSPlxSR<KOSAsyncVVSRequest> second(new KOSAsyncVVSRequest(params, false));
    std::printf("bucket %u %u enough %d records %d %s\n", first->GetBucket(), second->GetBucket(),
                first->IsEnoughElements() ? 1 : 0, gRecords.load(), gLastText.c_str());
    return 0;
  }
  if (command == "balance" && argc > 3) {
    const std::vector<long long> sizes(std::strtoul(argv[2], nullptr, 10), std::strtoll(argv[3], nullptr, 10));
    const auto cuts = KOSOptimalPacketCutter(KOSPlxList<KOSQvxCioUrlUsageCtx>()).Balance(sizes);
    std::string line;
    for (const auto& cut : cuts) line += (line.empty() ? "" : ",") + std::to_string(cut.members.size());
    std::printf("packets %s\n", line.c_str());
    return 0;
  }
  if (command == "cutv2") {
    gKey = "KOSOptimalPacketCutter";
    loadertest::SetUpCacheAndVault();
    kostest::Contexts urls{KOSPlxSR<KOSQvxCioUrlUsageCtx>(new KOSQvxCioUrlUsageLoadingCtx(
                               KOSVVSUrl("wpt", "Store", "/c/1"), 1, "LT")),
                           KOSPlxSR<KOSQvxCioUrlUsageCtx>(new KOSQvxCioUrlUsageLoadingCtx(
                               KOSVVSUrl("broda", "Store", "/c/2"), 1, "LT"))};
    KOSPlxList<KOSAsyncStreamLoadingCtx> loading;
    for (const auto& url : urls) loading.Append(new KOSAsyncStreamLoadingCtx(url.get(), "Stream Loading"));
    const auto packets = KOSOptimalPacketCutter(KOSPlxList<KOSQvxCioUrlUsageCtx>()).CutPacketsV2(loading);
    for (int i = 1; i <= loading.Size(); ++i) loading.Get(i)->ResolveToFailure("done");
    std::printf("packets %d records %d %s\n", packets.Size(), gRecords.load(), gLastText.c_str());
    return 0;
  }
  if (command == "lock") {
    KOSQvxCioUrlUsageLoadingCtx context(KOSVVSUrl("wpt", "Store", "/l/1"), 1, "LT");
    std::printf("= %d\n", static_cast<int>(KOSStreamsLoader::GetCommitLockType(context)));
    return 0;
  }
  if (command == "commit" && argc > 4) {
    loadertest::SetUpCacheAndVault();
    const int set = std::atoi(argv[2]), first = std::atoi(argv[3]), last = std::atoi(argv[4]);
    if (!kostest::WriteVaultStreams(loadertest::VaultRoot(), set, first, last)) return 3;
    std::vector<KOSQvxResourceReference> refs;
    for (int i = first; i <= last; ++i) refs.push_back(kostest::VaultRef(set, i));
    std::printf("= %08x\n", static_cast<unsigned>(kostest::LoadInOrder(kostest::NewContexts(refs))));
    return 0;
  }
  if (command == "twice" && argc > 2) {
    loadertest::SetUpCacheAndVault();
    const int set = std::atoi(argv[2]);
    if (!kostest::WriteVaultStreams(loadertest::VaultRoot(), set, 0, 0)) return 3;
    registrytest::TransferStage& stage = registrytest::TransferStage::Get();
    stage.Install();
    stage.Hold();
    kostest::Contexts first = kostest::NewContexts({kostest::VaultRef(set, 0)});
    kostest::Contexts second = kostest::NewContexts({kostest::VaultRef(set, 0)});
    auto firstFutures = KOSStreamsLoader::LoadAsync(loadertest::List(first));
    auto secondFutures = KOSStreamsLoader::LoadAsync(loadertest::List(second));
    const auto firstSlots = registrytest::Keep(firstFutures), secondSlots = registrytest::Keep(secondFutures);
    stage.Release();
    std::printf("= transfers %d first %d second %d\n", stage.TotalTransfers(), firstSlots[0]->success ? 1 : 0,
                secondSlots[0]->success ? 1 : 0);
    stage.Uninstall();
    return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
