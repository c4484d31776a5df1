/*
 * Fixes the clock to check how seconds and microseconds become milliseconds, then restores real
 * time. Separately, it casts a weak reference and expects the object that GetImpl hands out, not
 * the referenced one.
 */
#include <gtest/gtest.h>

#include "KOSBaseUnknown.h"
#include "KOSPlmSafeStaticCastForWR.h"
#include "KOSPlxTime.h"
#include "KOSSysTime.h"

namespace {

TEST(KOSPlxTime, MillisecondsCutTheMicrosecondsAndPass2038)
{
  struct Case {
    HLMSysTimeOfDay time;
    std::int64_t millis;
  };
  const Case cases[] = {
      {{5, 999999}, 5999},
      {{0, 999}, 0},
      {{4102444800, 1000}, 4102444800001},  // 2100-01-01
  };
  for (const Case& c : cases) {
    KOSSysSetFixedTimeOfDay(&c.time);
    EXPECT_EQ(KOSPlxTime::CurrentTimeMillis(), c.millis);
  }
  // Null removes the fixed time, so the next line reads a running clock and later tests are not
  // left with a frozen one.
  KOSSysSetFixedTimeOfDay(nullptr);
  EXPECT_GT(KOSPlxTime::CurrentTimeMillis(), 1700000000000);
}

struct Impl : KOSBaseUnknown {};

// An interface pointer whose implementation is another object.
struct Facade : KOSBaseUnknown {
  KOSBaseUnknown* impl = nullptr;
  KOSBaseUnknown* GetImpl(int) override { return impl; }
};

TEST(KOSPlmSafeStaticCastForWR, LiveReferenceGivesTheImplementationAndKeepsTheCount)
{
  Impl impl;
  impl.AddRef();  // held by the test; never deleted through Release
  Facade* facade = new Facade;
  facade->impl = &impl;
  const KOSBaseUnknown_WR weak(facade);
  EXPECT_EQ(KOSPlmSafeStaticCastForWR(weak, __FILE__, __LINE__), &impl);
  // AddRef returns the new count: 1 from creation plus this one gives 2, so a reference kept by
  // the cast would show as 3.
  EXPECT_EQ(facade->AddRef(), 2u) << "the cast leaves the count as it was";
  facade->Release();
  EXPECT_EQ(facade->Release(), 0u);
}

}  // namespace
