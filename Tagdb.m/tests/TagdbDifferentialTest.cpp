// Random operations on a store and on a std::map side by side: through the
// engine and at iterators in mid-walk, with commits, aborts and reopens in a
// new process, and full ordered comparisons at random points.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "KOSTestTempDir.h"
#include "TagdbTestSupport.h"
#include "tagdbEngine.h"
#include "tagdbItr.h"
#include "tagdbStore.h"

using namespace Tagdb;
using Model = std::map<std::string, std::string>;

namespace {

// (order, node-cache size; 0 means a cache-size callback that always asks for eviction)
class TagdbDifferential : public ::testing::TestWithParam<std::tuple<int, int>> {};

// The letter depends on the number, so there are just 400 distinct keys and repeats are frequent:
// 10 gives 'a' + 3, the key "d10". Sets thus often overwrite, and removals often hit.
std::string RandomKey(std::mt19937& ioRng)
{
  const int n = static_cast<int>(ioRng() % 400);
  return std::string(1, static_cast<char>('a' + n % 7)) + std::to_string(n);
}

// Hands back the last status, so the caller can tell a complete walk from one that failed and
// returned only part of the entries.
Model Contents(tagdbEngineStrBlb& iDb, Status& oStatus)
{
  Model seen;
  tagdbItrStrBlb itr(iDb, "");
  int found = 0;
  std::string previous;
  while ((oStatus = itr.next(found)) == Ok && found) {
    const std::string k = itr.getKey()->getString();
    EXPECT_TRUE(previous.empty() || previous < k) << previous << " then " << k;
    EXPECT_EQ(0u, seen.count(k)) << k << " seen twice";
    previous = k;
    const char* text = nullptr;
    itr.get(text);
    seen[k] = text ? text : "";
  }
  return seen;
}

// A separate process shares no cache with the engine under test, so it shows what a commit really
// stored.
Model DumpInChild(const std::string& iPath)
{
  std::string out;
  const int status = tagdbtest::Run({tagdbtest::HelperPath("tagdb_store_writer"), "dump", iPath}, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  Model m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Splits at the first '='; the generated keys contain none.
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

}  // namespace

TEST_P(TagdbDifferential, MatchesAnOrderedMap)
{
  const auto [order, cache] = GetParam();
  kostest::TempDir dir;
  const std::string path = dir.File("S");
  // The seed depends only on the parameters, so a failing case repeats exactly: order 3 with cache
  // 2 gives 395.
  std::mt19937 rng(static_cast<unsigned>(order * 131 + cache));
  tagdbEngineStrBlb db(cache ? cache : 32, order);
  if (!cache) db.checkCacheSize([] { return 1; });
  db.open(path.c_str());
  // current follows every change at once, while committed moves only at a commit and is what an
  // abort returns to.
  Model committed, current;
  ASSERT_EQ(Ok, db.start(NoLock));
  // Gives every written value a new number, so a stale value cannot pass for the latest one.
  int serial = 0;
  for (int step = 0; step < 700; ++step) {
    // Out of 100 rolls, about 45 set, 20 remove, 15 walk, 8 commit, 4 abort, 6 compare everything
    // and 2 compare through a new process.
    const unsigned roll = rng() % 100;
    if (roll < 45) {
      const std::string k = RandomKey(rng), v = "v" + std::to_string(++serial);
      ASSERT_EQ(Ok, db.set(k.c_str(), v.c_str()));
      current[k] = v;
    } else if (roll < 65) {
      const std::string k = RandomKey(rng);
      tagdbStringKey key(k.c_str());
      // A null record removes the key; removing one that is absent must return Ok as well.
      ASSERT_EQ(Ok, db.tagdbEngineBase::set(key, nullptr));
      current.erase(k);
    } else if (roll < 80) {
      // A stretch of walk from a one-letter prefix, changing things on the way.
      const std::string prefix(1, static_cast<char>('a' + rng() % 7));
      tagdbItrStrBlb itr(db, prefix.c_str());
      int found = 0;
      std::string previous;
      for (int n = static_cast<int>(rng() % 30); n > 0; --n) {
        ASSERT_EQ(Ok, itr.next(found));
        if (!found) break;
        const std::string k = itr.getKey()->getString();
        ASSERT_EQ(0u, k.rfind(prefix, 0)) << k;
        ASSERT_TRUE(previous < k) << previous << " then " << k;
        // The model is changed along with the store during the walk, so a key removed on the way
        // must not turn up again.
        ASSERT_EQ(1u, current.count(k)) << k;
        const char* text = nullptr;
        ASSERT_EQ(Ok, itr.get(text));
        ASSERT_EQ(current[k], text ? text : "");
        previous = k;
        const unsigned what = rng() % 4;
        if (what == 0) {
          const std::string v = "i" + std::to_string(++serial);
          ASSERT_EQ(Ok, itr.set(v.c_str()));
          current[k] = v;
        } else if (what == 1) {
          ASSERT_EQ(Ok, itr.set(static_cast<const char*>(nullptr)));
          current.erase(k);
        } else if (what == 2) {
          // The new key may fall before, at or after the iterator's place, and the walk must still
          // go strictly upwards.
          const std::string beside = RandomKey(rng), v = "b" + std::to_string(++serial);
          ASSERT_EQ(Ok, db.set(beside.c_str(), v.c_str()));
          current[beside] = v;
        }
      }
    } else if (roll < 88) {
      ASSERT_EQ(Ok, db.commit());
      committed = current;
      ASSERT_EQ(Ok, db.start(NoLock));
    } else if (roll < 92) {
      // A successful abort reports Aborted, not Ok.
      ASSERT_EQ(Aborted, db.tagdbEngineBase::abort());
      current = committed;
      ASSERT_EQ(Ok, db.start(NoLock));
    } else if (roll < 98) {
      Status st;
      ASSERT_EQ(current, Contents(db, st)) << "step " << step;
      ASSERT_EQ(Ok, st);
    } else {
      // The child sees committed data only, so the commit must come before the dump.
      ASSERT_EQ(Ok, db.commit());
      committed = current;
      ASSERT_EQ(committed, DumpInChild(path)) << "step " << step;
      ASSERT_EQ(Ok, db.start(NoLock));
    }
    if (!cache) ASSERT_LE(db.currentStore()->cachedCount(), 10);
  }
  // Every branch that ends a transaction starts another, so one is still open here.
  ASSERT_EQ(Ok, db.commit());
  EXPECT_EQ(current, DumpInChild(path));
}

INSTANTIATE_TEST_SUITE_P(OrdersAndCaches, TagdbDifferential,
                         ::testing::Combine(::testing::Values(3, 4, 5, 512), ::testing::Values(1, 2, 32, 0)),
                         [](const auto& info) {
                           // Names each case by its parameters, such as order3_cache2, or
                           // order3_cacheCallback for a cache of 0.
                           return "order" + std::to_string(std::get<0>(info.param)) + "_cache" +
                                  (std::get<1>(info.param) ? std::to_string(std::get<1>(info.param)) : "Callback");
                         });
