/*
 * Checks KOSHashObject through its return codes, its lookups by key address and its iteration. The
 * first test runs a fixed series of inserts and puts, then looks up and removes the results; the
 * second fills a table with 600 pairs, walks it twice and reuses it after RemoveAll.
 */
#include "KOSHashObject.h"

#include <gtest/gtest.h>

#include <map>
#include <type_traits>

namespace {

static_assert(!std::is_copy_constructible_v<KOSHashObject> && !std::is_copy_assignable_v<KOSHashObject>,
              "a copy would free the pairs twice");

// Only the addresses of these elements serve as keys and values; their contents are never read.
int gKeys[600];
int gValues[600];

TEST(KOSHashObject, InsertPutGetAndRemoveAnswerByKeyAddress)
{
  KOSHashObject table;
  struct Case {
    const char* what;
    int answer;
    int expected;
  };
  // A braced list is evaluated from first to last, so each row depends on those before it. Put
  // answers 0 for a null key, 1 for a new one and 2 for a replacement, whereas Insert answers 1
  // for a null key as well.
  const Case cases[] = {
      {"Insert null key", table.Insert(nullptr, &gValues[0]), 1},
      {"Insert new key", table.Insert(&gKeys[0], &gValues[0]), 1},
      {"Insert known key", table.Insert(&gKeys[0], &gValues[1]), 0},
      {"Put null key", table.Put(nullptr, &gValues[1]), 0},
      {"Put known key", table.Put(&gKeys[0], &gValues[2]), 2},
      {"Put new key", table.Put(&gKeys[1], &gValues[3]), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;

  EXPECT_EQ(table.Size(), 2) << "null keys insert nothing";
  EXPECT_EQ(table.Get(&gKeys[0]), &gValues[2]);
  EXPECT_EQ(table.Get(&gKeys[1]), &gValues[3]);
  EXPECT_EQ(table.Get(&gKeys[2]), nullptr);
  EXPECT_EQ(table.Get(nullptr), nullptr);

  EXPECT_EQ(table.RemoveValue(&gKeys[0]), &gValues[2]);
  EXPECT_EQ(table.RemoveValue(&gKeys[0]), nullptr);
  EXPECT_EQ(table.RemoveValue(nullptr), nullptr);
  EXPECT_EQ(table.Get(&gKeys[0]), nullptr);
  EXPECT_EQ(table.Size(), 1);
}

TEST(KOSHashObject, IterationVisitsEachPairOnceAfterBegin)
{
  KOSHashObject table(7);
  void* key = &gKeys[0];
  void* value = &gValues[0];
  EXPECT_EQ(table.Next(key, value), 0) << "Next before Begin";
  // The failed call must leave the caller's variables untouched.
  EXPECT_EQ(key, &gKeys[0]);

  for (int i = 0; i < 600; ++i) ASSERT_EQ(table.Insert(&gKeys[i], &gValues[i]), 1);
  // The second round proves that Begin rewinds a table already walked to its end.
  for (int round = 0; round < 2; ++round) {
    std::map<void*, void*> seen;
    table.Begin();
    while (table.Next(key, value)) EXPECT_TRUE(seen.emplace(key, value).second) << "visited twice";
    ASSERT_EQ(seen.size(), 600u);
    for (int i = 0; i < 600; ++i) EXPECT_EQ(seen[&gKeys[i]], &gValues[i]);
    EXPECT_EQ(table.Next(key, value), 0);
  }

  // The pairs are the table's own: ASan reports any that RemoveAll or the
  // destructor leaves behind.
  table.RemoveAll();
  EXPECT_EQ(table.Size(), 0);
  table.Begin();
  EXPECT_EQ(table.Next(key, value), 0);
  // An emptied table must accept new pairs again.
  EXPECT_EQ(table.Insert(&gKeys[5], &gValues[5]), 1);
}

}  // namespace
