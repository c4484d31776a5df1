/*
 * Pins down what a class gets from KOSImplementationAdapter when it overrides none of its
 * defaults: the metaobject, the empty answers, and the release of links passed in. A bare subclass
 * plays that class and can report its own end through a flag. Reference-counted handles own the
 * objects.
 */
#include "KOSImplementationAdapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

class Adapter : public KOSImplementationAdapter {
 public:
  explicit Adapter(bool* oDestroyed = nullptr) : _destroyed(oDestroyed) {}

 protected:
  // Protected, so a test can neither delete an Adapter nor put one on the stack; it goes with its
  // last reference.
  ~Adapter() override
  {
    if (_destroyed) *_destroyed = true;
  }

 private:
  bool* _destroyed;
};

TEST(KOSImplementationAdapter, MetaobjectNamesTheClassUnderTheEventSubscriber)
{
  KOSBaseUnknown_var adapter(new Adapter);
  KOSMetaClass* meta = KOSImplementationAdapter::MetaObject();
  EXPECT_STREQ(meta->GetClassName(), "KOSImplementationAdapter");
  EXPECT_EQ(meta->GetBase(), KOSEventSubscriber::MetaObject());
  EXPECT_STREQ(meta->GetLateType(), "KOSNull");
  EXPECT_STREQ(meta->GetFramework(), "Quorvex");
  // Adapter declares no metaclass of its own, so the name reported is that of the class above it.
  EXPECT_STREQ(adapter->IsA(), "KOSImplementationAdapter");
  EXPECT_EQ(adapter->IsAKindOf("KOSEventSubscriber"), 1);
  EXPECT_EQ(adapter->IsAKindOf("KOSObject"), 0);
}

TEST(KOSImplementationAdapter, EveryDefaultGivesItsEmptyAnswer)
{
  KOSVar<Adapter, IID_KOSBaseUnknown> holder(new Adapter);
  Adapter& a = *holder;
  const KOSUnicodeString name("area");
  // Position, and whether the default answered as it should.
  const std::pair<int, std::function<bool()>> defaults[] = {
      {1, [&] { a.AddInverseLink({}); return true; }},
      {2, [&] { a.RemoveInverseLink({}); return true; }},
      {3, [&] { return a.GetInverseLinks().IsEmpty(); }},
      {4, [&] { return a.GetName(KOSNameKind_Default).IsEmpty(); }},
      {5, [&] { return a.GetLocatorType().empty(); }},
      {6, [&] { return a.GetLocatorVersion() == 0; }},
      {7, [&] { a.SetLocator({1, 2}); return a.GetLocator().empty(); }},
      {8, [&] { return a.IsLocatorResolved() == 0; }},
      {9, [&] { return a.GetLocator().empty(); }},
      {10, [&] { return a.GetPersistentIdentifier().empty(); }},
      {11, [&] { a.ResetAreas(); return true; }},
      {12, [&] { return !a.HasArea(name); }},
      {13, [&] { a.FillArea(name, {1, 2, 3}, 1); return !a.HasArea(name) && a.ReadArea(name).empty(); }},
      {14, [&] { return a.ReadArea(name).empty(); }},
      {15, [&] { return a.GetLinkedObjects().IsEmpty(); }},
  };
  // Setters are checked by reading back: after SetLocator({1, 2}) the locator is still empty.
  // Positions 1, 2 and 11 check just that the call returns.
  for (const auto& [position, answers] : defaults) EXPECT_TRUE(answers()) << "default " << position;
}

TEST(KOSImplementationAdapter, InverseLinkDefaultsReleaseTheLinkAndKeepNothing)
{
  KOSVar<Adapter, IID_KOSBaseUnknown> holder(new Adapter);
  for (int position : {1, 2}) {
    bool destroyed = false;
    KOSBaseUnknown_var link(new Adapter(&destroyed));
    // The extra reference lets the Release below show the count while the handle stays valid: 2
    // before it, 1 after.
    link->AddRef();
    if (position == 1) holder->AddInverseLink(link);
    else holder->RemoveInverseLink(link);
    // Our handle and the extra reference are left: the adapter kept none.
    EXPECT_EQ(link->Release(), 1u) << position;
    // One reference is left and moves into the call, so a default that kept it would leave
    // destroyed false.
    if (position == 1) holder->AddInverseLink(std::move(link));
    else holder->RemoveInverseLink(std::move(link));
    EXPECT_TRUE(destroyed) << "the handed-over reference was released, position " << position;
    EXPECT_FALSE(link);
  }
}

}  // namespace
