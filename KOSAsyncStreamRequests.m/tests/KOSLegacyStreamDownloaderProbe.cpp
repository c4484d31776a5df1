// A child of the legacy downloader's tests, with its own cache and vaults
// under "KOS_LEGACY_SITES" (the site "wpt" read from the HTTP server
// "KOS_LEGACY_WPT_SERVER" names, when set) and the "VVS" trace in
// "KOS_TRACE_FILE":
//   packets N S TOKEN   FastOpenConnectionWithControl over N streams of S
//                       stores: "= code", the packet sizes, their stores, and
//                       whether the trace holds TOKEN
//   hook N M            OpenConnectionsZOLTASide of N streams, the last M
//                       cancelled by the test hook
//   perfo               two openings of the same streams: their "Perfo" records
//   empty               the three operations on an empty list
//   order, broda, nested, canceled N, twostores
//                       the legacy path of the stream access
//   share FIRST LAST MODE
//                       the legacy path over streams FIRST..LAST of set 9,
//                       written by the test; MODE "victim" stops in the first
//                       packet's completion (after "mid") until killed,
//                       "fresh" first tells how many are cached and then how
//                       many transfers the opening made
// Prints its answers and exits 0 (2 for a bad command).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "KOSIQvxCioNotifier.h"
#include "KOSLegacyDownloadTestSupport.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSPlxEventController.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCioAccess.h"
#include "KOSQvxCioAccessInternal.h"
#include "KOSQvxSessionRecordServices.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSStreamsLoaderTestSupport.h"
#include "KOSVVSFaultInjection.h"

namespace {

using legacytest::List;
using legacytest::Streams;

// The variable is required: a std::string cannot be built from a null pointer, and main calls this
// before it looks at the command.
std::string Sites() { return std::getenv("KOS_LEGACY_SITES"); }

// The file is read again at each call, so a caller sees the lines written up to that moment. With
// no trace file named the text is empty and every search in it finds nothing.
std::string Trace()
{
  const char* file = std::getenv("KOS_TRACE_FILE");
  return file ? loadertest::ReadText(file) : std::string();
}

// The trace's line holding iWhat, from iWhat to the end of the line.
std::string LineFrom(const std::string& iTrace, const std::string& iWhat)
{
  // Only the first occurrence counts. On a last line without a newline the inner find gives npos,
  // and substr then cuts the oversized length down to the end of the text.
  const std::size_t at = iTrace.find(iWhat);
  if (at == std::string::npos) return "<none>";
  return iTrace.substr(at, iTrace.find('\n', at) - at);
}

int Readable(const kostest::Contexts& iContexts)
{
  // Each true adds 1, so the sum is the number of contexts that read back their own vault bytes.
  int n = 0;
  for (const auto& context : iContexts) n += legacytest::ReadsItsStream(*context);
  return n;
}

// The test hook is a function of fixed signature, so the number to return reaches it through this
// variable, which Hook and Canceled set before they install it.
int sMissing = 0;
int Missing(int) { return sMissing; }

void PrintCanceled(const kostest::Contexts& iContexts, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iCanceled)
{
  // Contexts are matched by address and printed by their place in iContexts, counted from 1, in
  // the order of the cancelled list. KOSPlxList is indexed from 1 and the vector from 0, hence the
  // j + 1. If the third and fourth of four contexts were cancelled, the line is "canceled 3 4".
  std::string line = "canceled";
  for (int i = 1; i <= iCanceled.Size(); ++i)
    for (std::size_t j = 0; j < iContexts.size(); ++j)
      if (iContexts[j].get() == iCanceled.Get(i)) line += " " + std::to_string(j + 1);
  std::printf("%s\n", line.c_str());
}

int Packets(int iCount, int iStores, const std::string& iToken)
{
  // Store A takes the rounded-up share and B the rounded-down one: 25 streams over 2 stores give A
  // the indexes 0 to 12 and B 0 to 11, 13 + 12 in all. iStores is a divisor and must be at least
  // 1; since only A and B are filled, the total equals iCount for one or two stores.
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 1, 0, (iCount + iStores - 1) / iStores - 1);
  if (iStores > 1)
    for (const auto& url : Streams(Sites(), "wpt", "B", 1, 0, iCount / iStores - 1)) urls.push_back(url);
  auto record = std::make_shared<legacytest::Record>();
  // The temporary callback lasts until the end of this statement, while record is shared and can
  // still be read below. The results are taken as soon as the call returns, without any further
  // wait.
  const HRESULT hr = KOSLegacyStreamDownloader().FastOpenConnectionWithControl(List(urls), legacytest::NewCallBack(record).get());
  std::printf("= %x\n", static_cast<unsigned>(hr));
  std::vector<int> sizes = record->packetSizes;
  // Sorting makes the line independent of the order in which packets complete.
  std::sort(sizes.begin(), sizes.end());
  std::string line = "packets";
  for (int size : sizes) line += " " + std::to_string(size);
  std::vector<std::string> stores = record->stores;
  // unique drops only neighbouring duplicates, so the sort must come first. Two packets of A and
  // one of B print "stores A B", while a packet that mixed the stores would show as "A+B".
  std::sort(stores.begin(), stores.end());
  stores.erase(std::unique(stores.begin(), stores.end()), stores.end());
  line += "\nstores";
  for (const std::string& store : stores) line += " " + store;
  std::printf("%s\ntrace %s\n", line.c_str(), Trace().find(iToken) != std::string::npos ? iToken.c_str() : "missing");
  return 0;
}

int Hook(int iCount, int iMissing)
{
  // The count is set before the hook is installed. Neither is put back afterwards, as a process
  // runs one command and exits.
  sMissing = iMissing;
  KOSQvxTestHooksStruct::Get().ForceMissingFilesForCheckout2 = Missing;
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 2, 1, iCount);
  const HRESULT hr = KOSLegacyStreamDownloader().OpenConnectionsZOLTASide(nullptr, List(urls));
  std::printf("= %x\n", static_cast<unsigned>(hr));
  std::string line = "connected";
  // One digit per stream in list order, 1 when it reads its vault bytes: three streams of which
  // only the last failed give "connected 1 1 0".
  for (const auto& url : urls) line += legacytest::ReadsItsStream(*url) ? " 1" : " 0";
  std::printf("%s\n", line.c_str());
  KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
  // This way of opening has no output list for cancelled streams, so they are asked from the
  // transactions manager afterwards; the overload used in Canceled fills such a list itself.
  KOSQvxCuteIOTransactionsManager::GetInstance().GetCanceledStreams(List(urls), canceled, true);
  PrintCanceled(urls, canceled);
  return 0;
}

int Perfo()
{
  // Recording must be on before the first opening, or its records would not be among those
  // printed.
  KOSQvxSessionRecordServices::SetTestRecorder(true);
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 3, 0, 2);
  KOSLegacyStreamDownloader().OpenConnectionsZOLTASide(nullptr, List(urls));
  // New contexts on the same three streams: the second opening starts from unopened contexts but
  // finds what the first one left in the cache.
  kostest::Contexts again = Streams(Sites(), "wpt", "A", 3, 0, 2);
  KOSLegacyStreamDownloader().OpenConnectionsZOLTASide(nullptr, List(again));
  for (const KOSQvxSessionLogRecord& record : KOSQvxSessionRecordServices::GetTestRecords()) {
    if (record.category.ConvertToUTF8() != "Perfo") continue;
    std::vector<std::string> values;
    for (const KOSUnicodeString& value : record.values) values.push_back(value.ConvertToUTF8());
    std::string line = "record " + record.kind.ConvertToUTF8() + " " + (values.size() > 1 ? values[1] : "?");
    // After "Method", key, "elaps", ms, "cpu", ms: the values of the opening.
    for (std::size_t i = 6; i < values.size(); ++i)
      line += " " + (i > 0 && values[i - 1] == "CacheSizeInKBytes" && std::atol(values[i].c_str()) > 0 ? "*" : values[i]);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

struct EndCounter : KOSPlxEventListener {
  int ends = 0;
  void Receive(KOSPlxEventContext& iContext) override
  {
    // Other events of the notifier are ignored, so ends stays 0 unless a request reports its end.
    if (iContext.event.value == KOSQvxAsyncRequestNotifier::Event_End) ++ends;
  }
};

int Empty()
{
  EndCounter ends;
  KOSQvxAsyncRequestNotifier::get().AddListener(ends);
  const KOSPlxList<KOSQvxCioUrlUsageCtx> empty;
  KOSUuid id = KOSUuid::Null();
  KOSLegacyStreamDownloader downloader;
  // The chain stops at the first result that is not S_OK. FastOpenConnection is called both with
  // an id to fill and with none.
  const bool ok = downloader.OpenConnectionsZOLTASide(nullptr, empty) == S_OK &&
                  downloader.FastOpenConnectionWithControl(empty, nullptr) == S_OK &&
                  downloader.FastOpenConnection(empty, &id, nullptr) == S_OK &&
                  downloader.FastOpenConnection(empty, nullptr, nullptr) == S_OK;
  // The listener is a local object, so it is taken off the notifier before it goes out of scope.
  KOSQvxAsyncRequestNotifier::get().RemoveListener(ends);
  const std::string trace = Trace();
  const bool quiet = trace.find("OpenConnection") == std::string::npos && trace.find("CREATED") == std::string::npos;
  // The answer is 0 only if all the calls gave S_OK, the trace names no opening and no created
  // task, the id is still null and no end event came. The exit code is 0 in either case, so the
  // verdict is in the printed line.
  std::printf("= %d\n", ok && quiet && id.IsNull() && ends.ends == 0 ? 0 : 1);
  if (!quiet) std::printf("%s", trace.c_str());
  return 0;
}

// The legacy path ------------------------------------------------------------------

void PrintSplitLine() { std::printf("line %s\n", LineFrom(Trace(), "_IsParallelDownloadSupported:").c_str()); }

int Order()
{
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 4, 0, 4);
  // Two of them are in the cache already (loaded without a trace line).
  if (FAILED(kostest::LoadInOrder({urls[1], urls[3]}))) return 3;
  // Fresh contexts are needed because two of the first ones were opened by the loading. Now only
  // the cache tells the streams apart: indexes 1 and 3 are in it, while 0, 2 and 4 must be
  // fetched.
  kostest::Contexts fresh = Streams(Sites(), "wpt", "A", 4, 0, 4);
  const HRESULT hr = KOSQvxCioAccess().OpenConnections(nullptr, List(fresh));
  std::printf("= %x\nread %d\n", static_cast<unsigned>(hr), Readable(fresh));
  PrintSplitLine();
  const std::string trace = Trace();
  // The count is part of the searched text, so a split that did not find exactly the two cached
  // streams ends in "order missing". Otherwise the two positions in the trace tell which step
  // started first.
  const std::size_t cached = trace.find("OpenConnectionsZOLTASide with 2 urls");
  const std::size_t download = trace.find("FastOpenConnectionWithControl : ");
  if (cached == std::string::npos || download == std::string::npos)
    std::printf("order missing\n");
  else
    std::printf("order %s\n", cached < download ? "cached download" : "download cached");
  return 0;
}

int Broda()
{
  // The "broda" stream is put between two "wpt" streams, so the list neither starts nor ends with
  // the other site.
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 5, 0, 0);
  for (const auto& url : Streams(Sites(), "broda", "A", 5, 0, 0)) urls.push_back(url);
  for (const auto& url : Streams(Sites(), "wpt", "A", 5, 1, 1)) urls.push_back(url);
  const HRESULT hr = KOSQvxCioAccess().OpenConnections(nullptr, List(urls));
  std::printf("= %x\nread %d\n", static_cast<unsigned>(hr), Readable(urls));
  PrintSplitLine();
  const std::string trace = Trace();
  // Both conditions are needed: all three streams must appear in one in-process opening, and the
  // trace must show no parallel download beside it.
  const bool whole = trace.find("OpenConnectionsZOLTASide with 3 urls") != std::string::npos &&
                     trace.find("FastOpenConnectionWithControl") == std::string::npos;
  std::printf("in-process %s\n", whole ? "3" : "no");
  return 0;
}

int Nested()
{
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 6, 0, 2);
  kostest::Contexts inner = Streams(Sites(), "wpt", "A", 6, 3, 4);
  auto record = std::make_shared<legacytest::Record>();
  // 1 marks that the nested opening has not run. The first completion replaces it with the real
  // result, and once it is no longer 1 later completions skip the opening. The callback refers to
  // locals of this function, which outlive the call below.
  HRESULT nested = 1;
  record->onCompleted = [&](KOSAsyncTaskContextBase_NG&) {
    if (nested == 1) nested = KOSQvxCioAccess().OpenConnections(nullptr, List(inner));
  };
  const HRESULT hr = KOSQvxCioAccess().OpenConnections(nullptr, List(urls), legacytest::NewCallBack(record).get());
  std::printf("= %x\nnested = %x\nread %d\n", static_cast<unsigned>(hr), static_cast<unsigned>(nested),
              Readable(urls) + Readable(inner));
  // Counted over both openings, so it tells whether the nested one went through the split as well.
  std::printf("splits %d\n", loadertest::Count(Trace(), "_IsParallelDownloadSupported:"));
  return 0;
}

int TwoStores()
{
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 8, 0, 0);
  for (const auto& url : Streams(Sites(), "wpt", "B", 8, 0, 0)) urls.push_back(url);
  KOSPlxList<KOSQvxCioUrlUsageCtx> cached, notCached;
  // Only the split is asked for and nothing is opened here. The two output lists go unused, since
  // the answer is the line the split leaves in the trace.
  KOSQvxCioAccessInternal::_IsParallelDownloadSupported(List(urls), cached, notCached);
  PrintSplitLine();
  return 0;
}

int Canceled(int iCount)
{
  sMissing = 1;
  KOSQvxTestHooksStruct::Get().ForceMissingFilesForCheckout2 = Missing;
  // The set depends on the count, so runs with different counts on the same cache do not meet each
  // other's streams: a count of 2 uses set 9 and a count of 5 uses set 12.
  kostest::Contexts urls = Streams(Sites(), "wpt", "A", 7 + iCount, 1, iCount);
  KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
  const HRESULT hr = KOSQvxCioAccess().OpenConnections(nullptr, List(urls), canceled);
  std::printf("= %x\n", static_cast<unsigned>(hr));
  PrintCanceled(urls, canceled);
  return 0;
}

int Share(int iFirst, int iLast, const std::string& iMode)
{
  // The contexts are made without writing the streams, because several processes run this at once
  // over overlapping ranges and "wpt" may be an HTTP server.
  kostest::Contexts urls = legacytest::Contexts("wpt", "A", 9, iFirst, iLast);
  if (iMode == "fresh") {
    KOSPlxList<KOSQvxCioUrlUsageCtx> cached, notCached;
    // Asked before the opening, which would itself fill the cache and make this count meaningless.
    KOSQvxCioAccessInternal::_IsParallelDownloadSupported(List(urls), cached, notCached);
    std::printf("cached %d\n", cached.Size());
  }
  // The counter is read before the opening so that the difference at the end covers this opening
  // alone; it is 0 when every stream came from the cache.
  const std::uint64_t transfers = KOSVVSFaultInjection::GetTransferCount();
  auto record = std::make_shared<legacytest::Record>();
  if (iMode == "victim")
    record->onCompleted = [](KOSAsyncTaskContextBase_NG&) {
      std::printf("mid\n");
      // Output to a pipe is held in a buffer, so without the flush the test would wait for "mid"
      // while this process blocks on its input.
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);  // the test kills it here
    };
  const HRESULT hr = KOSQvxCioAccess().OpenConnections(nullptr, List(urls), legacytest::NewCallBack(record).get());
  std::printf("= %x\nread %d\n", static_cast<unsigned>(hr), Readable(urls));
  if (iMode == "fresh")
    std::printf("transfers %llu\n", static_cast<unsigned long long>(KOSVVSFaultInjection::GetTransferCount() - transfers));
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  KOSQvxAssertsFlipFlop::SetNoAsserts();
  const char* server = std::getenv("KOS_LEGACY_WPT_SERVER");
  // The sites and the cache path must be in place before any command opens a stream. A failed
  // registration exits with 3, which keeps it apart from a bad command.
  if (!legacytest::RegisterSites(Sites(), server ? server : "")) return 3;
  KOSUnicodeString cache(Sites() + "/cache");
  KOSQvxCacheServices::ForceCachePath(cache);
  const std::string command = argv[1];
  // A missing or non-numeric argument counts as 0, so "hook 5" runs with no stream cancelled.
  auto arg = [&](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
  // The exact count is checked because argv[4] is used directly here, as it is for "share"; with
  // another count the command falls through to the final 2.
  if (command == "packets" && argc == 5) return Packets(arg(2), arg(3), argv[4]);
  if (command == "hook") return Hook(arg(2), arg(3));
  if (command == "perfo") return Perfo();
  if (command == "empty") return Empty();
  if (command == "order") return Order();
  if (command == "broda") return Broda();
  if (command == "nested") return Nested();
  if (command == "canceled") return Canceled(arg(2));
  if (command == "twostores") return TwoStores();
  if (command == "share" && argc == 5) return Share(arg(2), arg(3), argv[4]);
  return 2;
}
