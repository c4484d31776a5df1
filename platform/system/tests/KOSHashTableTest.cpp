#include "KOSHashTable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

struct Item {
  int key;
  int value;
};

unsigned int HashItem(void* iElement) { return static_cast<unsigned int>(static_cast<Item*>(iElement)->key); }
int CompareItems(void* a, void* b) { return static_cast<Item*>(a)->key != static_cast<Item*>(b)->key; }

TEST(KOSHashTable, KeysComeFromTheCallbacksAndGrowthKeepsEveryElement)
{
  KOSHashTable table(3, HashItem, CompareItems);
  std::vector<Item> items;
  for (int i = 0; i < 1000; ++i) items.push_back({i * 16, i});
  for (Item& item : items) ASSERT_EQ(table.Insert(&item), 1);
  EXPECT_EQ(table.Size(), 1000);

  Item duplicate{32, 99};
  EXPECT_EQ(table.Insert(&duplicate), 0);
  EXPECT_EQ(table.Insert(nullptr), 0);
  EXPECT_EQ(table.Size(), 1000);

  Item probe{32, -1};
  EXPECT_EQ(table.Locate(&probe), &items[2]);
  EXPECT_EQ(table.Remove(&probe), &items[2]);
  EXPECT_EQ(table.Locate(&probe), nullptr);
  EXPECT_EQ(table.Remove(&probe), nullptr);
  EXPECT_EQ(table.Size(), 999);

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
