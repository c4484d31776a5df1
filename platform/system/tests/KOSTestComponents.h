/*
 * Gives tests a small family of reference-counted classes to create, query and count. The puppy
 * inherits the dog's whole behaviour, the tag is a separate object attached to the dog as an
 * extension, and the tie answers the speaker interface by calling the dog. Constructors and
 * destructors update shared counters, so a test can tell whether a release really destroyed an
 * object.
 */
#pragma once

// Small components shared by the component-model tests.

#include <atomic>

#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSITestAnimal = KOSIID::FromText("{0A1B2C3D-0000-4000-8000-000000000001}");
inline constexpr KOSIID IID_KOSITestDog = KOSIID::FromText("{0A1B2C3D-0000-4000-8000-000000000002}");
inline constexpr KOSIID IID_KOSITestTag = KOSIID::FromText("{0A1B2C3D-0000-4000-8000-000000000003}");
inline constexpr KOSIID IID_KOSITestSpeaker = KOSIID::FromText("{0A1B2C3D-0000-4000-8000-000000000004}");
// Belongs to no interface declared or registered here, so a query for it has nothing to find.
inline constexpr KOSIID IID_KOSITestNowhere = KOSIID::FromText("{0A1B2C3D-0000-4000-8000-0000000000FF}");

class KOSITestAnimal : public KOSBaseUnknown {
 public:
  virtual int Legs() const = 0;
};
class KOSITestDog : public KOSITestAnimal {
 public:
  virtual const char* Bark() const = 0;
};
// Interface of the data extension of KOSTestDog.
class KOSITestTag : public KOSBaseUnknown {
 public:
  virtual int Number() const = 0;
};

// Interface that KOSTestDog implements through a tie.
class KOSITestSpeaker : public KOSBaseUnknown {
 public:
  virtual const char* Speak() = 0;
};

using KOSITestAnimal_var = KOSVar<KOSITestAnimal, IID_KOSITestAnimal>;
using KOSITestDog_var = KOSVar<KOSITestDog, IID_KOSITestDog>;
using KOSITestTag_var = KOSVar<KOSITestTag, IID_KOSITestTag>;
using KOSITestSpeaker_var = KOSVar<KOSITestSpeaker, IID_KOSITestSpeaker>;

// Counts live dogs and tags, so tests see destructions.
struct KOSTestCounters {
  // Inline statics give all translation units the same counters. The live counts go up and down,
  // while dogsDestroyed and tagsMade only grow, so a test should compare them with values read
  // beforehand.
  static inline std::atomic<int> dogs{0};
  static inline std::atomic<int> dogsDestroyed{0};
  static inline std::atomic<int> tags{0};
  static inline std::atomic<int> tagsMade{0};
};

class KOSTestDog : public KOSITestDog {
  KOS_DECLARE_CLASS
 public:
  KOSTestDog() { ++KOSTestCounters::dogs; }
  int Legs() const override { return 4; }
  const char* Bark() const override { return "woof"; }

 protected:
  // Protected, so outside code ends a dog through Release and not through delete. It also runs for
  // a puppy, which therefore counts as a dog.
  ~KOSTestDog() override
  {
    --KOSTestCounters::dogs;
    ++KOSTestCounters::dogsDestroyed;
  }
};

class KOSTestPuppy : public KOSTestDog {
  KOS_DECLARE_CLASS
};

class KOSTestTag : public KOSITestTag {
  KOS_DECLARE_CLASS
 public:
  KOSTestTag()
  {
    ++KOSTestCounters::tags;
    ++KOSTestCounters::tagsMade;
  }
  int Number() const override { return 7; }

 protected:
  ~KOSTestTag() override { --KOSTestCounters::tags; }
};

class KOSTestDogSpeakerTie : public KOSTie<KOSITestSpeaker, KOSTestDog> {
 public:
  const char* Speak() override { return TheImpl().Bark(); }
};

// Factories of the classes "KOSTestKennel" (a new dog) and
// "KOSTestEmptyKennel" (none), which have no creation function.
template <bool kMakesADog>
class KOSTestKennelFactory : public KOSICreateInstance {
 public:
  HRESULT CreateInstance(void** oPPV) override
  {
    *oPPV = nullptr;
    if (!kMakesADog) return E_FAIL;
    KOSTestDog* dog = new KOSTestDog;
    const HRESULT hr = dog->QueryInterface(IID_KOSITestDog, oPPV);
    // Drops the creation reference. After a successful query the caller's reference keeps the dog
    // alive; after a failed one the dog is destroyed here.
    dog->Release();
    return hr;
  }
};
