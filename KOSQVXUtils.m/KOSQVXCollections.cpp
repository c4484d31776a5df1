/*
 * Supplies the managers through which collections handle their elements, including an order and a
 * hash for whole arrays of variants. Each accessor returns a function-local static, built on the
 * first call and shared by later callers.
 */
#include "KOSQVXCollections.h"

#include <algorithm>

#include "KOSQVXCollectionsPrivate.h"

namespace {

class AnyArrayManager final : public KOSPlxValueManager<KOSQVXCollections::AnyArray> {
 public:
  bool IsOrdered() const override { return true; }
  int Compare(const void* iA, const void* iB) const override
  {
    const auto& a = *static_cast<const KOSQVXCollections::AnyArray*>(iA);
    const auto& b = *static_cast<const KOSQVXCollections::AnyArray*>(iB);
    const int common = std::min(a.Size(), b.Size());
    // Elements are numbered from 1; the first unequal pair decides.
    for (int i = 1; i <= common; ++i)
      if (const int c = KOSPlxAny::Compare(a[i], b[i]); c != 0) return c;
    // With equal common parts the shorter array comes first: {1, 2} before {1, 2, 3}.
    return a.Size() < b.Size() ? -1 : (a.Size() > b.Size() ? 1 : 0);
  }
  std::uint32_t Hash(const void* iElement) const override
  {
    // The running value is multiplied after each element, so order matters; an empty array yields
    // this seed.
    std::uint32_t hash = 2166136261u;
    for (const KOSPlxAny& v : *static_cast<const KOSQVXCollections::AnyArray*>(iElement))
      hash = (hash ^ v.Hash()) * 16777619u;
    return hash;
  }
};

}  // namespace

const KOSPlxCollectionManager& KOSQVXCollections::mngrAnyArray()
{
  static const AnyArrayManager sManager;
  return sManager;
}

const KOSPlxCollectionManager& KOSQVXCollections::mngrAnyToBool()
{
  static const KOSPlxValueManager<AnyToBool> sManager;
  return sManager;
}

const KOSPlxCollectionManager& KOSQVXCollectionsPrivate::mngrKOSQVXPairCharSizeT()
{
  static const KOSPlxValueManager<KOSQVXPairCharSizeT> sManager;
  return sManager;
}
