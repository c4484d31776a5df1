// The cancelled-checkout record: its answers, threads registering while
// another reads and forgets, and the vault's transfers reporting into it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

using Reg = KOSQvxPowerIOCanceledOperations;
using Urls = KOSPlxArray<KOSVVSUrl>;

// Equal names give equal URLs, which is what the expectations below compare. In the download test
// the bytes of Url("plain") lie in the file "@k/plain" under the vault root.
KOSVVSUrl Url(const std::string& iPath) { return KOSVVSUrl("vault", "k", KOSUnicodeString("/" + iPath)); }

TEST(KOSQvxPowerIOCanceledOperations, AnswersOfEachOperation)
{
  // The test relies on each default-constructed KOSUuid being a value of its own: these four stand
  // for unrelated transactions.
  const KOSUuid both, fallbackOnly, fullOnly, unknown;
  // No registration uses this URL, so an output that still equals it was left alone, neither
  // emptied nor filled.
  const Urls marker{Url("untouched")};

  // Two registrations append, in order, duplicates kept; empty arrays add nothing.
  EXPECT_EQ(Reg::RegisterCanceledCheckout(both, {Url("a"), Url("b")}, {Url("f1")}), S_OK);
  EXPECT_EQ(Reg::RegisterCanceledCheckout(both, {Url("c"), Url("a")}, {}), S_OK);
  EXPECT_EQ(Reg::RegisterCanceledCheckout(both, {}, {Url("f2")}), S_OK);
  // Both outputs start with the marker, and the lists expected below lack it: a kind that is found
  // replaces the content of its output instead of being appended to it.
  Urls full = marker, fallback = marker;
  EXPECT_EQ(Reg::GetCanceledCheckout(both, full, fallback), S_OK);
  EXPECT_EQ(full, (Urls{Url("a"), Url("b"), Url("c"), Url("a")}));
  EXPECT_EQ(fallback, (Urls{Url("f1"), Url("f2")}));
  // Reading leaves the entries.
  EXPECT_EQ(Reg::GetCanceledCheckout(both, full, fallback), S_OK);
  // The array already held these four URLs before the second read, so 4 and not 8 shows again that
  // reading replaces.
  EXPECT_EQ(full.Size(), 4);

  // Only one kind: the other output keeps what it had.
  EXPECT_EQ(Reg::RegisterCanceledCheckout(fallbackOnly, {}, {Url("g")}), S_OK);
  full = marker, fallback = marker;
  EXPECT_EQ(Reg::GetCanceledCheckout(fallbackOnly, full, fallback), S_OK);
  EXPECT_EQ(full, marker);
  EXPECT_EQ(fallback, (Urls{Url("g")}));

  EXPECT_EQ(Reg::RegisterCanceledCheckout(fullOnly, {Url("h")}, {}), S_OK);
  EXPECT_EQ(Reg::RegisterCanceledCheckout(unknown, {}, {}), S_OK);  // makes no entry

  // The first removal answers S_OK only for the transaction that had both kinds. With one kind the
  // answer is S_FALSE although the entry does go away, as the reads after the removal show, so
  // S_FALSE does not mean that nothing was removed.
  struct Removal {
    const KOSUuid* id;
    HRESULT removed;
  } removals[] = {{&both, S_OK}, {&fallbackOnly, S_FALSE}, {&fullOnly, S_FALSE}, {&unknown, S_FALSE}};
  for (const Removal& r : removals) {
    EXPECT_EQ(Reg::RemoveTransactionData(*r.id), r.removed) << r.id->ToString();
    full = marker, fallback = marker;
    // Once removed, a transaction reads like one that was never registered: S_FALSE, with both
    // outputs left as they were.
    EXPECT_EQ(Reg::GetCanceledCheckout(*r.id, full, fallback), S_FALSE) << r.id->ToString();
    EXPECT_EQ(full, marker);
    EXPECT_EQ(fallback, marker);
    EXPECT_EQ(Reg::RemoveTransactionData(*r.id), S_FALSE);
  }
}

// Eight threads register batches (each in two appends) and hand each
// transaction over once it is complete; the main thread reads and forgets
// them meanwhile. Every URL comes back exactly once.
TEST(KOSQvxPowerIOCanceledOperations, ThreadsRegisterWhileAnotherReadsAndRemoves)
{
  constexpr int kThreads = 8, kBatches = 300;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex. The number packs two values: thread 3 with batch 17 gives 3 * 300 + 17 =
  // 917, and the reader gets them back as 917 / 300 = 3 and 917 % 300 = 17.
  std::deque<std::pair<KOSUuid, int>> ready;  // transaction, thread * kBatches + batch
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        const KOSUuid id;
        const std::string tag = std::to_string(t) + "-" + std::to_string(b);
        // Both appends run outside the mutex, so that they really overlap with those of other
        // threads and with the reader. Their results are not checked here; a lost append shows up
        // as a wrong list in the reader.
        Reg::RegisterCanceledCheckout(id, {Url(tag + "-1")}, {Url(tag + "-f")});
        Reg::RegisterCanceledCheckout(id, {Url(tag + "-2")}, {});
        // Taken only after the second append: an id in the queue stands for a complete
        // transaction, so the reader may expect all three URLs.
        std::lock_guard<std::mutex> guard(mutex);
        ready.emplace_back(id, t * kBatches + b);
        cv.notify_one();
      }
    });
  // Only the main thread touches the set and the counter, so they need no lock.
  std::set<std::string> seen;
  int failures = 0;
  // Each batch is handed over whatever its registrations answered, so exactly 2400 entries arrive
  // and the loop ends even when something went wrong.
  for (int done = 0; done < kThreads * kBatches; ++done) {
    std::pair<KOSUuid, int> next;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition also covers spurious wakeups and entries that were queued before this wait
      // began.
      cv.wait(lock, [&] { return !ready.empty(); });
      next = ready.front();
      ready.pop_front();
    }
    const std::string tag = std::to_string(next.second / kBatches) + "-" + std::to_string(next.second % kBatches);
    Urls full, fallback;
    // Runs after the lock is released, so the threads go on registering meanwhile. The conditions
    // stop at the first mismatch, which then skips the removal and counts as one failure.
    if (Reg::GetCanceledCheckout(next.first, full, fallback) != S_OK ||
        full != Urls{Url(tag + "-1"), Url(tag + "-2")} || fallback != Urls{Url(tag + "-f")} ||
        Reg::RemoveTransactionData(next.first) != S_OK)
      ++failures;
    // The set spans all transactions, so a URL that turns up twice, even under another id, counts
    // as a failure.
    for (const Urls* list : {&full, &fallback})
      for (const KOSVVSUrl& url : *list)
        if (!seen.insert(url.GetPath().ConvertToUTF8()).second) ++failures;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 300 batches of 3 URLs make 7200.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kBatches * 3));
}

// A download registers the cancels planted under a transaction, per
// transaction and kind, and they do not fail it; a cancel under no
// transaction still does.
TEST(KOSQvxPowerIOCanceledOperations, DownloadsRegisterTheirCancelledCheckouts)
{
  kostest::TempDir dir;
  const std::string vaultRoot = dir.File("vault"), cacheRoot = dir.File("cache");
  ASSERT_EQ(::mkdir(vaultRoot.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((vaultRoot + "/@k").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cacheRoot.c_str(), 0700), 0);
  // Registers a site with the given properties and returns its index, which is needed to build the
  // cache targets and to unregister the site at the end.
  auto site = [](const char* iName, std::vector<std::pair<const char*, std::string>> iProperties) {
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    for (const auto& [k, v] : iProperties) def->DeclareProperty(KOSUnicodeString(k), KOSUnicodeString(v));
    int index = -1;
    EXPECT_EQ(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index), S_OK);
    return index;
  };
  const int vaultSite = site("vault", {{"FVS.VaultRoot", vaultRoot}});
  const int cacheSite = site("CancelCache", {{"FVS.SessionCacheHead", cacheRoot}, {"FVS.Schema", "AW"}});

  using K = KOSVVSFaultInjection::Kind;
  const KOSUuid first, second;
  // The status is the one expected in the transfer afterwards: 1 for the stream without a fault, 2
  // for a cancel with fallback, 3 for a plain cancel. A stream of the second transaction stands
  // between two of the first, so the lists read back must be split by transaction and still keep
  // their order.
  struct Stream {
    const char* name;
    KOSVVSFaultInjection::Fault fault;
    int status;
  } streams[] = {
      {"plain", {}, 1},
      {"full1", {K::Cancel, 0, first}, 3},
      {"fallback1", {K::CancelWithFallback, 0, first}, 2},
      {"full2", {K::Cancel, 0, second}, 3},
      {"full1bis", {K::Cancel, 0, first}, 3},
  };
  std::vector<KOSVVSTransfer> transfers;
  for (const Stream& s : streams) {
    ASSERT_TRUE(kostest::WriteFile(vaultRoot + "/@k/" + s.name, s.name));
    // Faults are planted per source URL and have to be in place before the download starts.
    if (s.fault.kind != K::None) KOSVVSFaultInjection::Set(Url(s.name), s.fault);
    KOSVVSUrl target;
    ASSERT_EQ(KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(cacheSite, KOSVVSUrl("vault", "k", KOSUnicodeString(s.name)), target), S_OK);
    transfers.push_back({Url(s.name), target});
  }
  EXPECT_EQ(KOSVVSUrlAndStreamManager::DownloadUrls(transfers), S_OK);
  for (std::size_t i = 0; i < transfers.size(); ++i) EXPECT_EQ(transfers[i].status, streams[i].status) << i;

  Urls full, fallback;
  EXPECT_EQ(Reg::GetCanceledCheckout(first, full, fallback), S_OK);
  EXPECT_EQ(full, (Urls{Url("full1"), Url("full1bis")}));
  EXPECT_EQ(fallback, (Urls{Url("fallback1")}));
  // Emptied because the second transaction has no fallback URLs, and a missing kind leaves its
  // output as it was: without this, "fallback1" would still be in the array and the emptiness
  // check would fail.
  full = {}, fallback = {};
  EXPECT_EQ(Reg::GetCanceledCheckout(second, full, fallback), S_OK);
  EXPECT_EQ(full, (Urls{Url("full2")}));
  EXPECT_TRUE(fallback.IsEmpty());
  // The first transaction had both kinds and answers S_OK; the second had only full cancels and
  // answers S_FALSE, although it is removed too.
  EXPECT_EQ(Reg::RemoveTransactionData(first), S_OK);
  EXPECT_EQ(Reg::RemoveTransactionData(second), S_FALSE);

  // Under no transaction nothing is registered and the download fails.
  KOSVVSFaultInjection::Set(Url("plain"), {K::Cancel, 0});
  // The copy carries status 1 from the first download, so the 3 expected below has to come from
  // this one.
  std::vector<KOSVVSTransfer> unregistered{transfers[0]};
  EXPECT_EQ(KOSVVSUrlAndStreamManager::DownloadUrls(unregistered), E_ABORT);
  EXPECT_EQ(unregistered[0].status, 3);

  // The faults and sites are not tied to this test's objects and would stay in force for tests
  // that run later in the same process.
  KOSVVSFaultInjection::Clear();
  KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(vaultSite);
  KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(cacheSite);
}

}  // namespace
