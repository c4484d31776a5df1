// Cases of the stream requests that need an environment of their own, one
// per run: the command is the first argument; each prints one line.
//   bucket        the buckets of template requests built with 0 and 7,
//                 whether an empty one is a full bucket, and the "VVS"
//                 records written
//   balance N S   the packet sizes of N streams of S bytes (S < 0: unknown)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KOSAsyncVVSRequest.h"
#include "KOSOptimalPacketCutter.h"
#include "KOSPlxLogError.h"

namespace {

std::atomic<int> gRecords{0};
std::string gLastText;

void Record(int, const char*, int, const char* iKey, const std::string& iText)
{
  if (std::strcmp(iKey, "VVS") != 0) return;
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
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
