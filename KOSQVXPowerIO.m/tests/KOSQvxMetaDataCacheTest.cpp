// The metadata front: keeping the manager, trimming to the element limit (in
// children whose environment sets the limit) and one directory per process.
#include <gtest/gtest.h>

#include <string>

#include "KOSPlxSR.h"
#include "KOSTestLiveChild.h"
#include "KOSTestMetaDataManager.h"
#include "KOSTestProbe.h"

namespace {

const std::string kProbe = "kosqvx_metadata_probe";

using kostest::FakeMetaDataManager;

// Leaves the front without a manager, whatever an earlier test registered.
void DropManager()
{
  // A failing Init does two things at once: the front releases the manager it held and does not
  // take the new one. Registering a fake that answers E_FAIL therefore empties it, which matters
  // because the registration is static and outlives each test.
  KOSPlxSR<FakeMetaDataManager> failing(new FakeMetaDataManager);
  failing->initResult = E_FAIL;
  KOSQvxMetaDataCacheServices::SetMetaDataCacheLifecyleManager(*failing);
}

}  // namespace

TEST(KOSQvxMetaDataCacheServices, WithoutAManagerOnlyTheTrimFails)
{
  DropManager();
  // The 42 is a marker: it must still be there afterwards, which shows that S_FALSE leaves the
  // caller's count unwritten.
  unsigned int count = 42;
  EXPECT_EQ(S_FALSE, KOSQvxMetaDataCacheServices::GetCurrentCacheMetaDataElements(count));
  EXPECT_EQ(42u, count);
  EXPECT_EQ(S_FALSE, KOSQvxMetaDataCacheServicesAccess::CleanAll());
  EXPECT_EQ(E_FAIL, KOSQvxMetaDataCacheServicesAccess::CleanPartial());
}

TEST(KOSQvxMetaDataCacheServices, AManagerWhoseInitFailsIsNotKept)
{
  KOSPlxSR<FakeMetaDataManager> good(new FakeMetaDataManager);
  ASSERT_EQ(S_OK, KOSQvxMetaDataCacheServices::SetMetaDataCacheLifecyleManager(*good));
  // One reference belongs to the local smart pointer and the other to the front, so a count of 1
  // further down means that the front has let go.
  EXPECT_EQ(2u, good->GetRefCount()) << "the front holds one reference";
  EXPECT_EQ(S_OK, KOSQvxMetaDataCacheServicesAccess::CleanAll());
  EXPECT_EQ(1, good->cleanAlls);
  EXPECT_NE(std::string::npos, good->directory.find("MetaData")) << good->directory;

  KOSPlxSR<FakeMetaDataManager> bad(new FakeMetaDataManager);
  bad->initResult = E_INVALIDARG;
  EXPECT_EQ(E_INVALIDARG, KOSQvxMetaDataCacheServices::SetMetaDataCacheLifecyleManager(*bad));
  EXPECT_EQ(1u, good->GetRefCount()) << "the former manager was released";
  EXPECT_EQ(1u, bad->GetRefCount()) << "the failed one is not kept";
  // The front falls back to having no manager, not to the former one: good still counts a single
  // CleanAll.
  EXPECT_EQ(S_FALSE, KOSQvxMetaDataCacheServicesAccess::CleanAll());
  EXPECT_EQ(1, good->cleanAlls);
}

TEST(KOSQvxMetaDataCacheServices, CountsComeFromTheManager)
{
  KOSPlxSR<FakeMetaDataManager> manager(new FakeMetaDataManager);
  manager->count = 7;
  ASSERT_EQ(S_OK, KOSQvxMetaDataCacheServices::SetMetaDataCacheLifecyleManager(*manager));
  unsigned int count = 0;
  EXPECT_EQ(S_OK, KOSQvxMetaDataCacheServices::GetCurrentCacheMetaDataElements(count));
  EXPECT_EQ(7u, count);
  // The same failure is answered in two ways: the getter passes the manager's code on unchanged,
  // while the trim turns it into S_FALSE and removes nothing.
  manager->countResult = E_UNEXPECTED;
  EXPECT_EQ(E_UNEXPECTED, KOSQvxMetaDataCacheServices::GetCurrentCacheMetaDataElements(count));
  EXPECT_EQ(S_FALSE, KOSQvxMetaDataCacheServicesAccess::CleanPartial()) << "a failed count trims nothing";
  EXPECT_TRUE(manager->removed.empty());
  // Takes the front's reference off this manager, so that a later test does not meet its count of
  // 7 or its failing result.
  DropManager();
}

TEST(KOSQvxMetaDataCacheServices, TrimsOnlyBeyondTenPercentOverTheLimit)
{
  // With a limit of 1000 the trim starts above 1100, but it then goes back to the limit itself and
  // not to the threshold: 1101 removes 101 and 3000 removes 2000, while 1100 removes nothing.
  const auto r = kostest::RunProbe(kostest::ProgramBeside(kProbe), {"table", "0", "999", "1000", "1100", "1101", "3000"},
                                   {{"QVX_METADATA_MAX_ELEMENTS", "1000"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out,
            "limit 1000\n"
            "0: 00000000\n"
            "999: 00000000\n"
            "1000: 00000000\n"
            "1100: 00000000\n"
            "1101: 00000000 removes 101\n"
            "3000: 00000000 removes 2000\n");
}

TEST(KOSQvxMetaDataCacheServices, TwoProcessesGetTwoDirectories)
{
  kostest::LiveChild first(kostest::ProgramBeside(kProbe), {"hold"});
  std::string a;
  ASSERT_TRUE(first.ReadLine(a, 120));
  // The first child is still waiting on its input here, so the two directories belong to processes
  // that are alive at the same time.
  kostest::LiveChild second(kostest::ProgramBeside(kProbe), {"hold"});
  std::string b;
  ASSERT_TRUE(second.ReadLine(b, 120));
  ASSERT_EQ(0u, a.rfind("dir /", 0)) << a;
  ASSERT_EQ(0u, b.rfind("dir /", 0)) << b;
  EXPECT_NE(std::string::npos, a.find("/MetaData")) << a;
  EXPECT_NE(a, b);
  // The probes read until their input ends, so both inputs must be closed before the waits below
  // can return.
  first.CloseInput();
  second.CloseInput();
  EXPECT_EQ(0, first.Wait());
  EXPECT_EQ(0, second.Wait());
}
