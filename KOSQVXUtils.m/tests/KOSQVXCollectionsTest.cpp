// The collection managers: element life cycle in raw memory, and the order
// and hash of variant arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "KOSQVXCollections.h"
#include "KOSQVXCollectionsPrivate.h"

namespace {

using KOSQVXCollections::AnyArray;
using KOSQVXCollections::AnyToBool;
using KOSQVXCollectionsPrivate::KOSQVXPairCharSizeT;

TEST(KOSQVXCollections, ManagersRunTheElementLifeCycle)
{
  const KOSPlxCollectionManager& pairs = KOSQVXCollections::mngrAnyToBool();
  EXPECT_EQ(&pairs, &KOSQVXCollections::mngrAnyToBool());
  EXPECT_FALSE(pairs.IsOrdered());
  ASSERT_EQ(pairs.ElementSize(), sizeof(AnyToBool));
  // Raw storage holds no object yet, so Construct, Copy or Move must begin each lifetime before a
  // cast pointer is used; alignas makes the bytes fit for that.
  alignas(AnyToBool) unsigned char a[sizeof(AnyToBool)], b[sizeof(AnyToBool)], c[sizeof(AnyToBool)];
  pairs.Construct(a);
  EXPECT_TRUE(reinterpret_cast<AnyToBool*>(a)->first.IsUnset());
  *reinterpret_cast<AnyToBool*>(a) = {KOSPlxAny("shared text"), true};
  // The destination comes first in both calls. Copy must run before Move, because the value left
  // in a after the move is not relied on.
  pairs.Copy(b, a);
  pairs.Move(c, a);
  EXPECT_EQ(reinterpret_cast<AnyToBool*>(b)->first, KOSPlxAny("shared text"));
  EXPECT_EQ(reinterpret_cast<AnyToBool*>(c)->first, KOSPlxAny("shared text"));
  EXPECT_TRUE(reinterpret_cast<AnyToBool*>(c)->second);
  // The moved-from a still holds a constructed element, so it is destroyed along with b and c.
  for (void* p : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(c)}) pairs.Destroy(p);

  const KOSPlxCollectionManager& chars = KOSQVXCollectionsPrivate::mngrKOSQVXPairCharSizeT();
  EXPECT_FALSE(chars.IsOrdered());
  KOSQVXPairCharSizeT source{"abc", 3}, copy;
  chars.Copy(&copy, &source);
  EXPECT_EQ(copy.first, source.first);
  EXPECT_EQ(copy.second, 3u);
}

TEST(KOSQVXCollections, VariantArraysCompareAndHashByValue)
{
  const KOSPlxCollectionManager& arrays = KOSQVXCollections::mngrAnyArray();
  ASSERT_TRUE(arrays.IsOrdered());
  const AnyArray a{KOSPlxAny(1), KOSPlxAny("x")};
  // The integer 1 and the double 1.0 count as equal here, and equal arrays must give equal hashes
  // or hashed lookups would miss them.
  const AnyArray sameValue{KOSPlxAny(1.0), KOSPlxAny("x")};
  const AnyArray longer{KOSPlxAny(1), KOSPlxAny("x"), KOSPlxAny(0)};
  const AnyArray larger{KOSPlxAny(2)};
  EXPECT_EQ(arrays.Compare(&a, &sameValue), 0);
  EXPECT_EQ(arrays.Hash(&a), arrays.Hash(&sameValue));
  EXPECT_LT(arrays.Compare(&a, &longer), 0);
  // The first differing element decides before length does: 2 against 1 makes the one-element
  // array greater than the three-element one.
  EXPECT_GT(arrays.Compare(&larger, &longer), 0);
  EXPECT_LT(arrays.Compare(&longer, &larger), 0);

  alignas(AnyArray) unsigned char raw[sizeof(AnyArray)];
  arrays.Copy(raw, &a);
  EXPECT_EQ(arrays.Compare(raw, &a), 0);
  arrays.Destroy(raw);
}

TEST(KOSQVXCollectionsDeathTest, UnorderedManagersDoNotCompare)
{
  KOSQVXPairCharSizeT x, y;
  // The call dies in a child process, and its error output must contain the text IsOrdered.
  EXPECT_DEATH(KOSQVXCollectionsPrivate::mngrKOSQVXPairCharSizeT().Compare(&x, &y), "IsOrdered");
}

}  // namespace
