/*
 * Tests two hash tables that store pointers to the caller's elements and learn about keys only
 * through a hash and a compare callback. The first is checked for growth, lookup, removal and
 * iteration, the second for access by slot number. The elements must stay at their addresses while
 * a table refers to them.
 */
#include "KOSHashTable.h"
#include "KOSSysSimpleHashTable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

struct Item {
  int key;
  int value;
};

unsigned int HashItem(void* iElement) { return static_cast<unsigned int>(static_cast<Item*>(iElement)->key); }
// Zero means equal, as with strcmp, so the result is the inverse of a match.
int CompareItems(void* a, void* b) { return static_cast<Item*>(a)->key != static_cast<Item*>(b)->key; }

TEST(KOSHashTable, KeysComeFromTheCallbacksAndGrowthKeepsEveryElement)
{
  KOSHashTable table(3, HashItem, CompareItems);
  std::vector<Item> items;
  // The vector is filled completely before any address goes into the table, because push_back may
  // move the elements.
  for (int i = 0; i < 1000; ++i) items.push_back({i * 16, i});
  for (Item& item : items) ASSERT_EQ(table.Insert(&item), 1);
  EXPECT_EQ(table.Size(), 1000);

  // Key 32 is already held by items[2], as 2 * 16 = 32, so this insert returns 0 and leaves the
  // stored element.
  Item duplicate{32, 99};
  EXPECT_EQ(table.Insert(&duplicate), 0);
  EXPECT_EQ(table.Insert(nullptr), 0);
  EXPECT_EQ(table.Size(), 1000);

  // Only the key counts in a lookup: the probe is another object with another value, and the
  // stored element comes back.
  Item probe{32, -1};
  EXPECT_EQ(table.Locate(&probe), &items[2]);
  EXPECT_EQ(table.Remove(&probe), &items[2]);
  EXPECT_EQ(table.Locate(&probe), nullptr);
  EXPECT_EQ(table.Remove(&probe), nullptr);
  EXPECT_EQ(table.Size(), 999);

  // Each insert into the set must succeed, so the iterator may not deliver an element twice, and
  // the size shows that none is skipped.
  std::set<int> seen;
  KOSHashTableIterator it(table);
  while (void* e = it.Next()) EXPECT_TRUE(seen.insert(static_cast<Item*>(e)->key).second);
  EXPECT_EQ(seen.size(), 999u);
  EXPECT_EQ(it.Next(), nullptr);
  it.Reset();
  EXPECT_NE(it.Next(), nullptr);

  table.RemoveAll();
  EXPECT_EQ(table.Size(), 0);
  it.Reset();
  EXPECT_EQ(it.Next(), nullptr);
}

}  // namespace

namespace {

unsigned int IntHash(void* iElement) { return static_cast<unsigned int>(*static_cast<int*>(iElement) % 3); }
int IntCompare(void* a, void* b) { return *static_cast<int*>(a) == *static_cast<int*>(b) ? 0 : 1; }

TEST(KOSSysSimpleHashTable, SlotsFollowInsertion)
{
  // With the hash modulo 3, the keys 1 and 4 both give 1, so they collide.
  int values[] = {5, 1, 9, 4, 1};
  KOSSysSimpleHashTable table(1, &IntHash, &IntCompare);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table.Insert(&values[i]), 1);
  EXPECT_EQ(table.Insert(&values[4]), 0);  // the key 1 is there
  EXPECT_EQ(table.Locate(&values[4]), &values[1]);
  EXPECT_EQ(table.Remove(&values[2]), &values[2]);
  std::vector<int> slots;
  for (int i = 0; i < table.Size(); ++i) slots.push_back(*static_cast<int*>(table.Get(i)));
  // Removing 9 closes its gap, and 4 moves from slot 3 to slot 2. The order is that of insertion,
  // not of the hashes 2, 1 and 1.
  EXPECT_EQ(slots, (std::vector<int>{5, 1, 4}));
  EXPECT_EQ(table.Get(3), nullptr);
  EXPECT_EQ(table.Get(-1), nullptr);
}

}  // namespace
