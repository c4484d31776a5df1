/*
 * Tests the containers through small sequences of calls whose results are worked out by hand.
 * Positions start at 1 throughout, which leaves 0 free to mean "not found". Node counts
 * destructions, so the vector test can follow references as they pass between a list, a copy and
 * an iterator. Broken preconditions end the process, and the death tests check this in a child
 * process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSPlxArray.h"
#include "KOSPlxIter.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxList.h"
#include "KOSPlxOMap.h"
#include "KOSPlxOSet.h"
#include "KOSPlxOrderedOSet.h"
#include "KOSPlxSharable.h"
#include "KOSPlxVector.h"

TEST(KOSPlxArray, PositionsAreOneBased)
{
  KOSPlxArray<std::string> a{"b", "c"};
  a.InsertAt(1, "a");
  // The array has three elements here, so position 4 is one past the end and appends.
  a.InsertAt(4, "d");
  ASSERT_EQ(a.Size(), 4);
  EXPECT_EQ(a[1], "a");
  EXPECT_EQ(a[a.Size()], "d");  // the top of a stack is at Size()
  EXPECT_EQ(a.Locate("c"), 3);
  EXPECT_EQ(a.Locate("z"), 0);
  a.Append("c");
  // Both 3 and 5 hold "c". The return value is the position the removed element had, and the later
  // "c" moves up to 4.
  EXPECT_EQ(a.RemoveValue("c"), 3);  // the first one
  EXPECT_EQ(a, (KOSPlxArray<std::string>{"a", "b", "d", "c"}));
  a.RemovePosition(1);
  a.Sort();
  EXPECT_EQ(a, (KOSPlxArray<std::string>{"b", "c", "d"}));
  EXPECT_EQ(a.RemoveValue("z"), 0);
}

TEST(KOSPlxArrayDeathTest, PositionOutsideTheArrayIsFatal)
{
  KOSPlxArray<int> a{1};
  EXPECT_DEATH(a[0], "Fatal check failed");
  EXPECT_DEATH(a[2], "Fatal check failed");
  // With one element, position 2 would append; 3 would leave a gap.
  EXPECT_DEATH(a.InsertAt(3, 1), "Fatal check failed");
}

namespace {

struct Node : KOSPlxSharable {
  explicit Node(int* iDeaths) : deaths(iDeaths) {}
  ~Node() override { ++*deaths; }
  int* deaths;
};

}  // namespace

TEST(KOSPlxVector, ElementsHoldReferences)
{
  int deaths = 0;
  // The raw pointers own nothing. The first Append takes the only reference, so the nodes live
  // exactly as long as some container or iterator holds them.
  Node* a = new Node(&deaths);
  Node* b = new Node(&deaths);
  {
    KOSPlxList<Node> list;
    list.Append(a);
    list.Append(b);
    EXPECT_EQ(a->GetRefCount(), 1u);
    // Copying the container copies references, not nodes, so the count of a rises to 2.
    KOSPlxVector<Node> copy = list;
    EXPECT_EQ(a->GetRefCount(), 2u);
    EXPECT_EQ(copy.Get(2), b);
    EXPECT_EQ(copy.Locate(b), 2);
    copy.RemovePosition(1);
    EXPECT_EQ(a->GetRefCount(), 1u);

    KOSPlxIter<Node> it({KOSPlxSR<Node>(a), KOSPlxSR<Node>(b)});
    // Now a is held by the iterator alone, and b by the iterator and the copy.
    list.RemoveAll();
    EXPECT_EQ(deaths, 0);  // the iterator and the copy still hold them
    EXPECT_EQ(it.Next(), a);
    EXPECT_EQ(it.Next(), b);
    EXPECT_EQ(it.Next(), nullptr);
  }
  // The end of the block released the last references, so a and b are dangling here and only the
  // counter may be read.
  EXPECT_EQ(deaths, 2);
}

TEST(KOSPlxSets, InsertionOrderAndSortedOrder)
{
  KOSPlxOSet<std::string> seen;
  for (const char* s : {"b", "a", "b", "c", "a"}) seen.Add(s);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(seen.Remove("b"));
  // Removing "b" moves the later elements up one position.
  EXPECT_EQ(seen[1], "a");
  EXPECT_TRUE(seen.Contains("c"));
  EXPECT_FALSE(seen.Add("c"));
  KOSPlxOSet<KOSUnicodeString> texts;
  texts.Add(KOSUnicodeString("x"));
  EXPECT_FALSE(texts.Add(KOSUnicodeString("x")));

  // Key strings sort by text, whatever the order they were interned in.
  KOSPlxOrderedOSet<KOSPlxKeyString> keys;
  for (const char* s : {"zeta-sort", "alpha-sort", "mid-sort", "alpha-sort"}) keys.Add(KOSPlxKeyString(s));
  std::vector<std::string> sorted;
  for (const KOSPlxKeyString& k : keys) sorted.push_back(k.GetUTF8());
  EXPECT_EQ(sorted, (std::vector<std::string>{"alpha-sort", "mid-sort", "zeta-sort"}));

  KOSPlxOMap<int, KOSPlxKeyString> byValue;
  EXPECT_TRUE(byValue.Put(3, "three"));
  EXPECT_TRUE(byValue.Put(1, "one"));
  // False means that the key already existed, but the value is still replaced.
  EXPECT_FALSE(byValue.Put(3, "THREE"));
  ASSERT_NE(byValue.Get(3), nullptr);
  EXPECT_EQ(*byValue.Get(3), KOSPlxKeyString("THREE"));
  EXPECT_EQ(byValue.Get(2), nullptr);
  EXPECT_EQ(byValue.begin()->first, 1);
}

TEST(KOSPlxSharableDeathTest, ReleaseWithoutAReferenceIsFatal)
{
  EXPECT_DEATH(
      {
        auto* object = new KOSPlxSharable;
        object->Release();
      },
      "Fatal check failed: \"before > 0\"");
}
