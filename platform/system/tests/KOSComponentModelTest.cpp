/*
 * Tests the component model: interface queries, reference counts, handles, weak references,
 * creation by class name, class metadata, extensions, ties and the main application. The tests
 * create the KOSTest components and check the counts that AddRef and Release return, together with
 * the KOSTestCounters totals, to show when objects live and die. The counters and the registry are
 * shared by the whole process, so tests compare counters with a value taken at their start. Data
 * extensions and ties share their object's reference count, which several tests trace step by
 * step.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "KOSApplication.h"
#include "KOSTestComponents.h"

namespace {

// The new object carries one reference, which the caller must release or hand to a handle.
KOSTestDog* NewDog() { return new KOSTestDog; }

TEST(KOSBaseUnknown, QueryInterfaceTable)
{
  struct Row {
    const char* what;
    const KOSIID* iid;
    HRESULT hr;
  };
  const Row rows[] = {
      {"own interface", &IID_KOSITestDog, S_OK},
      {"parent interface", &IID_KOSITestAnimal, S_OK},
      {"root", &IID_KOSBaseUnknown, S_OK},
      {"data extension", &IID_KOSITestTag, S_OK},
      {"unknown identifier", &IID_KOSITestNowhere, E_NOINTERFACE},
  };
  KOSTestDog* dog = NewDog();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts as a non-null value, so the test can see that a failed query sets it to null.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(dog->QueryInterface(*row.iid, &p), row.hr);
    if (row.hr == S_OK) {
      ASSERT_NE(p, nullptr);
      // Each successful row adds two references and gives both back, so the next row starts from
      // one again.
      EXPECT_EQ(dog->AddRef(), 3u);  // ours, the query's, this one
      dog->Release();
      static_cast<KOSBaseUnknown*>(p)->Release();
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(dog->QueryInterface(IID_KOSITestDog, nullptr), E_INVALIDARG);
  // Reaching 0 shows that no row left a reference behind.
  EXPECT_EQ(dog->Release(), 0u);
}

TEST(KOSBaseUnknown, QueriedInterfaceWorksThroughItsOwnType)
{
  KOSBaseUnknown_var root(NewDog());
  KOSITestAnimal_var animal = KOSITestAnimal_var::Query(root.get());
  ASSERT_TRUE(animal);
  EXPECT_EQ(animal->Legs(), 4);
  // Starts from the animal interface, so a query must also lead from a parent interface to a
  // derived one.
  KOSITestDog_var dog = KOSITestDog_var::Query(animal.get());
  ASSERT_TRUE(dog);
  EXPECT_STREQ(dog->Bark(), "woof");
  EXPECT_FALSE(KOSITestTag_var::Query(nullptr));
}

TEST(KOSVar, ReleasesAtScopeExitAndOnReassignment)
{
  // Dogs destroyed by earlier tests are in the counter too, so the checks use differences.
  const int destroyedBefore = KOSTestCounters::dogsDestroyed;
  {
    KOSITestDog_var first(NewDog());
    KOSITestDog_var copy = first;  // adds a reference
    first = KOSITestDog_var(NewDog());
    EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore);  // copy still holds the first
    copy.Reset();
    // The first dog had two holders; first let go on reassignment and copy was the last.
    EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore + 1);
    first = KOSITestDog_var(NewDog());  // reassignment releases the second
    EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore + 2);
  }
  // Leaving the scope releases the third dog, still held by first.
  EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore + 3);

  KOSTestDog* raw = NewDog();
  {
    KOSITestDog_var out;
    EXPECT_EQ(raw->QueryInterface(IID_KOSITestDog, out.ReceiveVoid()), S_OK);
    // The handle takes over the reference that QueryInterface added and gives it back at the end
    // of this block, which leaves only the one from NewDog.
    EXPECT_EQ(out.get(), static_cast<KOSITestDog*>(raw));
  }
  EXPECT_EQ(raw->Release(), 0u);
}

TEST(KOSVarDeathTest, UsingAnEmptyHandleIsFatal)
{
  KOSITestDog_var empty;
  // The pattern matches the text of the failed check, so a change to that message or its file name
  // must be made here too.
  EXPECT_DEATH(empty->Legs(), "Fatal check failed: \"NULL != _p \\(interface handle\\)\" at .*KOSVar.h");
}

TEST(KOSBaseUnknown_WR, GivesTheComponentWhileItLivesThenNull)
{
  KOSTestDog* dog = NewDog();
  KOSBaseUnknown_WR weak(dog);
  KOSSysWeakRef copy = weak;
  KOSBaseUnknown* got = copy.GetComponent();
  ASSERT_EQ(got, dog);
  // GetComponent added a reference, taking the count from 1 to 2, and this release brings it back
  // to 1.
  EXPECT_EQ(got->Release(), 1u);  // the weak references hold no count
  EXPECT_EQ(dog->Release(), 0u);
  // Both weak references, the original and the copy, must notice that the dog is gone.
  EXPECT_EQ(weak.GetComponent(), nullptr);
  EXPECT_EQ(copy.GetComponent(), nullptr);
  EXPECT_EQ(KOSBaseUnknown_WR().GetComponent(), nullptr);
}

TEST(KOSInstantiateComponent, ByClassNameForAnInterface)
{
  struct Row {
    const char* className;
    const KOSIID* iid;
    HRESULT hr;
  };
  const Row rows[] = {
      {"KOSTestDog", &IID_KOSITestDog, S_OK},            // adapter with a creation function
      {"KOSTestPuppy", &IID_KOSITestAnimal, S_OK},       // creation function, inherited interface
      {"KOSTestNoSuchClass", &IID_KOSITestDog, E_FAIL},  // unknown class
      {"KOSTestNotCreatable", &IID_KOSITestDog, E_FAIL}, // adapter without creation function
      {"KOSTestDog", &IID_KOSITestNowhere, E_NOINTERFACE},
      {nullptr, &IID_KOSITestDog, E_FAIL},
      {"KOSTestKennel", &IID_KOSITestAnimal, S_OK},              // through the class's factory
      {"KOSTestKennel", &IID_KOSITestNowhere, E_NOINTERFACE},   // the made object is freed
      {"KOSTestEmptyKennel", &IID_KOSITestDog, E_FAIL},          // a factory that makes nothing
  };
  const int liveBefore = KOSTestCounters::dogs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.className ? row.className : "null");
    // As in the query test, a failure must overwrite this with null.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(KOSInstantiateComponent(row.className, *row.iid, &p), row.hr);
    if (row.hr == S_OK) {
      ASSERT_NE(p, nullptr);
      // The caller holds the only reference to a new object, so one release frees it.
      EXPECT_EQ(static_cast<KOSBaseUnknown*>(p)->Release(), 0u);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(KOSTestCounters::dogs, liveBefore);  // the failed query freed its object
}

TEST(KOSMetaClass, OneObjectPerNameAndKindOfFollowsBases)
{
  KOSMetaClass* a = KOSMetaClass::Get("KOSTestMetaA");
  EXPECT_EQ(KOSMetaClass::Get("KOSTestMetaA"), a);
  EXPECT_EQ(KOSMetaClass::Find("KOSTestMetaA"), a);
  EXPECT_EQ(KOSMetaClass::Find("KOSTestMetaNeverMade"), nullptr);
  EXPECT_EQ(KOSMetaClass::Find("KOSTestMetaNeverMade"), nullptr);  // Find does not create

  KOSMetaClass* b = KOSMetaClass::Get("KOSTestMetaB");
  EXPECT_TRUE(b->SetBase(a));
  // a is already the base of b, so the call is refused and a keeps its null base, as the next
  // check shows.
  EXPECT_FALSE(a->SetBase(b));  // would make a cycle
  EXPECT_EQ(a->GetBase(), nullptr);

  KOSTestPuppy* puppy = new KOSTestPuppy;
  struct Row {
    const char* name;
    int expected;
  };
  // The chain runs from KOSTestPuppy through KOSTestDog to KOSBaseUnknown. Interface names are not
  // part of it, nor is the extension's class.
  const Row rows[] = {{"KOSTestPuppy", 1}, {"KOSTestDog", 1}, {"KOSBaseUnknown", 1},
                      {"KOSITestDog", 0},  {"KOSTestTag", 0}, {"", 0},
                      {nullptr, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name ? row.name : "null");
    EXPECT_EQ(puppy->IsAKindOf(row.name), row.expected);
  }
  EXPECT_STREQ(puppy->IsA(), "KOSTestPuppy");
  EXPECT_STREQ(KOSTestDog::MetaObject()->GetLateType(), "TestLate");
  EXPECT_STREQ(KOSTestDog::MetaObject()->GetFramework(), "TestFramework");
  EXPECT_STREQ(KOSTestPuppy::MetaObject()->GetLateType(), "");
  EXPECT_EQ(puppy->GetImpl(0), puppy);
  puppy->Release();
}

TEST(KOSDataExtension, MadeAtFirstQueryOnePerObjectDiesWithIt)
{
  const int tagsBefore = KOSTestCounters::tags;
  KOSTestDog* dog = NewDog();
  // Making the dog does not make its tag; the first query for the interface does.
  EXPECT_EQ(KOSTestCounters::tags, tagsBefore);
  KOSITestTag_var tag = KOSITestTag_var::Query(dog);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->Number(), 7);
  EXPECT_EQ(tag->GetExtendedObject(), dog);
  EXPECT_EQ(tag->GetImpl(0), dog);
  // A second query returns the same tag, and its temporary handle gives its reference back at
  // once.
  EXPECT_EQ(KOSITestTag_var::Query(dog).get(), tag.get());
  // The extension answers its object's interfaces too.
  KOSITestDog_var back = KOSITestDog_var::Query(tag.get());
  EXPECT_EQ(back.get(), static_cast<KOSITestDog*>(dog));
  back.Reset();
  // Its references are its object's: the dog outlives our own release.
  EXPECT_EQ(dog->Release(), 1u);
  EXPECT_EQ(KOSTestCounters::tags, tagsBefore + 1);
  tag.Reset();
  // Dropping the last reference frees the dog, and the tag goes with it.
  EXPECT_EQ(KOSTestCounters::tags, tagsBefore);
}

TEST(KOSTie, ForwardsToItsObjectOnePerObjectAndInterface)
{
  const int destroyedBefore = KOSTestCounters::dogsDestroyed;
  KOSTestPuppy* puppy = new KOSTestPuppy;  // the tie is registered on its base class
  KOSITestSpeaker_var speaker = KOSITestSpeaker_var::Query(puppy);
  ASSERT_TRUE(speaker);
  EXPECT_STREQ(speaker->Speak(), "woof");
  EXPECT_EQ(speaker->GetImpl(0), puppy);
  // The tie reports the class of the object behind it, not one of its own.
  EXPECT_STREQ(speaker->IsA(), "KOSTestPuppy");
  EXPECT_EQ(speaker->IsAKindOf("KOSTestDog"), 1);
  // Asking again gives the same tie, not a second one.
  EXPECT_EQ(KOSITestSpeaker_var::Query(puppy).get(), speaker.get());
  // The tie answers its object's other interfaces.
  KOSITestDog_var dog = KOSITestDog_var::Query(speaker.get());
  EXPECT_EQ(dog.get(), static_cast<KOSITestDog*>(puppy));
  dog.Reset();
  // Its references are its object's.
  EXPECT_EQ(puppy->Release(), 1u);
  EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore);
  speaker.Reset();
  EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore + 1);
  // A class that neither has it nor derives from one that has.
  KOSTestTag* tag = new KOSTestTag;
  EXPECT_FALSE(KOSITestSpeaker_var::Query(tag));
  tag->Release();
}

class KOSTestInteractiveApp : public KOSApplication {
  KOS_DECLARE_CLASS
};
// Names KOSApplication as the base in the metadata, which is what IsAKindOf follows below.
KOS_DEFINE_CLASS(KOSTestInteractiveApp, KOSApplication, nullptr, nullptr)

TEST(KOSApplication, NullUntilInstalled)
{
  // Needs a process in which no main application is installed yet; the test clears it again at its
  // end.
  EXPECT_EQ(KOSApplication::MainApplication(), nullptr);
  auto* app = new KOSTestInteractiveApp;
  KOSApplication::SetMainApplication(app);
  app->Release();  // the installed reference keeps it
  ASSERT_EQ(KOSApplication::MainApplication(), app);
  EXPECT_EQ(KOSApplication::MainApplication()->IsAKindOf("KOSApplication"), 1);
  EXPECT_EQ(KOSApplication::MainApplication()->IsAKindOf("KOSEventSubscriber"), 1);
  // A name outside the base chain gives 0, even though the class name here sounds similar.
  EXPECT_EQ(KOSApplication::MainApplication()->IsAKindOf("KOSInteractiveApplication"), 0);
  KOSApplication::SetMainApplication(nullptr);
  EXPECT_EQ(KOSApplication::MainApplication(), nullptr);
}

}  // namespace

namespace {

// Registered late, after its answers were cached (no "Test" in its name:
// the registry-order test compares those lines).
class KOSLateRegisteredDog : public KOSTestDog {
  KOS_DECLARE_CLASS
};
// The metadata names KOSBaseUnknown as base although the C++ base is KOSTestDog. Adapters are
// looked up through the metadata, so the first queries fail.
KOS_DEFINE_CLASS(KOSLateRegisteredDog, KOSBaseUnknown, nullptr, nullptr)

TEST(KOSComponentRegistry, LaterRegistrationsAndBasesChangeCachedAnswers)
{
  KOSLateRegisteredDog* dog = new KOSLateRegisteredDog;
  void* p = nullptr;
  EXPECT_EQ(dog->QueryInterface(IID_KOSITestDog, &p), E_NOINTERFACE);
  EXPECT_EQ(dog->QueryInterface(IID_KOSITestDog, &p), E_NOINTERFACE);  // answered from the cache

  // Made a kind of KOSTestDog, it inherits that class's adapter.
  ASSERT_TRUE(KOSLateRegisteredDog::MetaObject()->SetBase(KOSTestDog::MetaObject()));
  // The earlier refusals must not be reused now that the base has changed.
  ASSERT_EQ(dog->QueryInterface(IID_KOSITestAnimal, &p), S_OK);
  static_cast<KOSBaseUnknown*>(p)->Release();

  ASSERT_TRUE(KOSLateRegisteredDog::MetaObject()->SetBase(KOSBaseUnknown::MetaObject()));
  // The reverse case: an interface found through the old base must be refused once that base is
  // gone.
  EXPECT_EQ(dog->QueryInterface(IID_KOSITestAnimal, &p), E_NOINTERFACE);
  // Registers the adapter on the class itself, so the query succeeds again without KOSTestDog in
  // the chain.
  KOSComponentRegistry::Get().AddAdapter("KOSLateRegisteredDog", IID_KOSITestAnimal, nullptr);
  ASSERT_EQ(dog->QueryInterface(IID_KOSITestAnimal, &p), S_OK);
  static_cast<KOSBaseUnknown*>(p)->Release();
  EXPECT_EQ(dog->Release(), 0u);
}

}  // namespace

namespace {

// Checks the printed text as well as the round trip, since a byte order swapped in both directions
// would pass the round trip alone.
TEST(KOSIID, ConvertsToAndFromKOSUuidByteForByte)
{
  const KOSUuid uuid = IID_KOSITestDog;
  EXPECT_EQ(uuid.ToString(), "0a1b2c3d-0000-4000-8000-000000000002");
  EXPECT_EQ(KOSIID::FromUuid(uuid), IID_KOSITestDog);
  EXPECT_FALSE(KOSIID::FromUuid(KOSUuid::Null()) == IID_KOSITestDog);
}

}  // namespace
