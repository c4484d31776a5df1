#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"

namespace {

constexpr int kThreads = 8;

template <typename F>
void RunThreads(F iBody)
{
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(iBody, t);
  for (std::thread& th : threads) th.join();
}

}  // namespace

// 8 threads intern the same 100k texts in different orders: each text gets
// one key, the same in every thread, and distinct texts distinct keys.
TEST(KOSPlxThreads, InterningGivesOneEntryPerDistinctKey)
{
  constexpr int kKeys = 100000;
  std::vector<std::vector<KOSPlxKeyString>> got(kThreads, std::vector<KOSPlxKeyString>(kKeys));
  RunThreads([&](int t) {
    for (int n = 0; n < kKeys; ++n) {
      const int i = (n * 7919 + t * 12345) % kKeys;  // 7919 is prime to kKeys: a permutation
      got[t][i] = KOSPlxKeyString("interned-" + std::to_string(i));
    }
  });
  for (int i = 0; i < kKeys; ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]) << i;
    ASSERT_EQ(got[0][i].GetUTF8(), "interned-" + std::to_string(i));
  }
  std::vector<const char*> entries;
  for (int i = 0; i < kKeys; ++i) entries.push_back(got[0][i].c_str());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(std::adjacent_find(entries.begin(), entries.end()), entries.end());
  EXPECT_EQ(KOSPlxKeyString(KOSUnicodeString("interned-5")), got[3][5]);
}

namespace {

struct Tracked : KOSPlxSharable {
  explicit Tracked(std::atomic<int>* iDeaths) : deaths(iDeaths) {}
  ~Tracked() override { deaths->fetch_add(1); }
  std::atomic<int>* deaths;
};

}  // namespace

TEST(KOSPlxThreads, SharedReferencesCountFromThreads)
{
  std::atomic<int> deaths{0};
  KOSPlxSR<Tracked> shared(new Tracked(&deaths));
  EXPECT_EQ(shared->GetRefCount(), 1u);
  RunThreads([&](int) {
    for (int n = 0; n < 100000; ++n) {
      KOSPlxSR<Tracked> copy = shared;
      KOSPlxSR<KOSPlxSharable> base = copy;
      KOSPlxSR<Tracked> moved = std::move(copy);
      if (n % 2) moved.Reset();
    }
  });
  EXPECT_EQ(deaths.load(), 0);
  EXPECT_EQ(shared->GetRefCount(), 1u);

  // The last release happens on whichever thread drops it last.
  std::vector<KOSPlxSR<Tracked>> held(kThreads, shared);
  shared.Reset();
  RunThreads([&](int t) { held[t].Reset(); });
  EXPECT_EQ(deaths.load(), 1);
}

// References taken in one batch are given back one by one on several threads
// and the rest at once: the object dies once, with the last of them.
TEST(KOSPlxThreads, BatchedReferencesEndWithTheLastOne)
{
  constexpr std::uint32_t kEach = 1000;
  std::atomic<int> deaths{0};
  auto* shared = new Tracked(&deaths);
  shared->AddRef();
  shared->AddRefs(kThreads * kEach + 7);
  RunThreads([&](int) {
    for (std::uint32_t n = 0; n < kEach; ++n) shared->Release();
  });
  EXPECT_EQ(shared->GetRefCount(), 8u);
  shared->ReleaseRefs(7);
  EXPECT_EQ(deaths.load(), 0);
  shared->ReleaseRefs(0);
  EXPECT_EQ(shared->GetRefCount(), 1u);
  shared->ReleaseRefs(1);
  EXPECT_EQ(deaths.load(), 1);
}

// Copies of one variant that share storage are changed from several threads:
// each thread's copy-on-write leaves the others' values alone.
TEST(KOSPlxThreads, SharedVariantStorageCopiesOnWrite)
{
  KOSPlxAny base;
  for (int i = 0; i < 64; ++i) base.MapSetValue("k" + std::to_string(i), KOSPlxAny("v" + std::to_string(i)));
  KOSPlxAny list;
  list.Append(base);
  list.Append(base);
  std::atomic<int> failures{0};
  RunThreads([&](int t) {
    for (int n = 0; n < 200; ++n) {
      KOSPlxAny mine = list;
      KOSPlxAny first;
      mine.Get(1, first);
      first.MapSetValue("k0", t);
      mine.Set(1, first);
      mine.Append(n);
      KOSPlxAny check;
      if (mine.Size() != 3 || list.Size() != 2) failures.fetch_add(1);
      if (list.At(1)->MapFind("k0")->GetKind() != KOSPlxKind::String) failures.fetch_add(1);
      if (mine.At(1)->MapFind("k0")->CompareTo(KOSPlxAny(t)) != 0) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list.At(1)->MapSize(), 64);
}

// Variants built on one thread and freed on another, by short-lived threads
// too: their parts go back for reuse and every value reads as it was built.
TEST(KOSPlxThreads, VariantPartsFreedOnOtherThreads)
{
  constexpr int kRounds = 4, kLists = 2000;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<KOSPlxAny>> built(kThreads);
    RunThreads([&](int t) {
      for (int i = 0; i < kLists; ++i) {
        KOSPlxAny list;
        for (int e = 0; e < i % 9; ++e) list.Append(KOSPlxAny("element " + std::to_string(t * kLists + i)));
        KOSPlxAny map;
        map.MapSetValue(KOSPlxKeyString("list"), list);
        built[static_cast<std::size_t>(t)].push_back(map);
      }
    });
    // Each thread frees what the next one built, and checks it first.
    std::atomic<int> wrong{0};
    RunThreads([&](int t) {
      auto& mine = built[static_cast<std::size_t>((t + 1) % kThreads)];
      const int owner = (t + 1) % kThreads;
      for (int i = 0; i < kLists; ++i) {
        const KOSPlxAny* list = mine[static_cast<std::size_t>(i)].MapFind(KOSPlxKeyString("list"));
        const int size = list ? list->Size() : -1;
        if (size != i % 9 && !(size == 0 && i % 9 == 0)) ++wrong;
        if (size > 0 && *list->At(1)->AsString() != KOSUnicodeString("element " + std::to_string(owner * kLists + i)))
          ++wrong;
      }
      mine.clear();
    });
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
}
