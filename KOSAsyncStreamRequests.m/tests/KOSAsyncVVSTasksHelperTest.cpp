// The vault tasks factories' other road: a list that may not download
// in-process becomes a physical task of a vault request, which a real helper
// process transfers into the cache; tasks builders of vault requests make
// such tasks for every sub-request. On the concurrent cache shared with the
// helper and directory vaults that the helper learns from its connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "AsyncTasksBuilderSettings.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncVVSTasksFactory.h"
#include "KOSBinary.h"
#include "KOSEnv.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxSessionMngtToolbox.h"
#include "KOSQvxVariables.h"
#include "KOSTestLoading.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

using kostest::Contexts;
using kostest::NewContexts;

// KOS_TEST_ROOT must be set before any test runs, since a std::string cannot be built from the
// null that getenv gives for an unset variable.
std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string VaultRoot() { return Root() + "/vault"; }
std::string WptRoot() { return Root() + "/wpt"; }

// The host's vault sites as the stand-in repository's connection bytes.
KOSBinary SiteLines()
{
  // One tab-separated line per site: the word VVSSITE, the name, the component, then a key=value
  // field for each declared property. A site "wpt" with component "C" and one property K of value
  // V gives "VVSSITE, wpt, C, K=V" with tabs between the fields and a newline at the end.
  std::string lines;
  for (int index : KOSVVSPLMAndVaultSiteManager::GetVaultSiteIndexes()) {
    KOSUnicodeString name, component;
    KOSVVSUnicodeStringHashtable properties;
    // Name and properties are both fetched before anything is appended, so a site that fails
    // either call is left out whole and no half line reaches the bytes.
    if (FAILED(KOSVVSPLMAndVaultSiteManager::GetVaultSiteName(index, name, component)) ||
        FAILED(KOSVVSPLMAndVaultSiteManager::GetVaultSiteDeclaredProperties(index, properties)))
      continue;
    lines += "VVSSITE\t" + name.ConvertToUTF8() + "\t" + component.ConvertToUTF8();
    for (const KOSUnicodeString& key : properties.Keys()) {
      KOSUnicodeString value;
      properties.Get(key, value);
      lines += "\t" + key.ConvertToUTF8() + "=" + value.ConvertToUTF8();
    }
    lines += "\n";
  }
  return KOSBinary(lines.data(), lines.size());
}

class KOSAsyncVVSTasksHelper : public ::testing::Test {
 protected:
  // Runs once for both tests, which therefore share one cache and one connection. The order
  // matters: the environment and the cache path come before the first transaction, and the vaults
  // before the site list is built.
  static void SetUpTestSuite()
  {
    // This program is the interactive host that may start helpers.
    KOSQvxSessionMngtToolbox::RegisterExecutableForTest(QvxWorkspaceCapability_Navigation,
                                                        KOSUnicodeString("kosqvx_vvs_tasks_helper_tests"));
    KOSPutEnv("QVX_POWER_IO_CONCURRENT=2");
    KOSPutEnv("QVX_TIME_OUT=1000");
    KOSPutEnv("QVX_NB_PROCESS_TO_START=1");
    KOSQvxAssertsFlipFlop::SetNoAsserts();
    KOSUnicodeString cache((Root() + "/cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    // A negative index means the registration failed. This vault takes the default site name and
    // serves the first test; the builder test reads from "wpt".
    ASSERT_GE(kostest::RegisterDirectoryVault(VaultRoot()), 0);
    ASSERT_GE(kostest::RegisterDirectoryVault(WptRoot(), "wpt"), 0);
    // The cache's own site is among those the helper learns: start it first.
    KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
    ASSERT_TRUE(SUCCEEDED(logic.StartTransaction()));
    ASSERT_TRUE(SUCCEEDED(logic.EndTransaction()));
    KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
    // SiteLines reads the site manager at the moment of the call, so a vault registered after this
    // point would be absent from what the connection passes on.
    KOSBinary sites = SiteLines();
    // Helpers start with the first transfer.
    ASSERT_TRUE(SUCCEEDED(KOSQvxAsyncServices().ConnectAuxilliaryProcess(&sites, "PLM1", "", "")));
  }
  static void TearDownTestSuite()
  {
    // Without a platform object there are no helpers to end, but the release and the draining of
    // messages below still run.
    if (KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants()) {
      std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
      platform->RetrieveAllProcess(all);
      // The helpers were copied into a local vector first, so this loop does not walk the
      // platform's own collection while End runs.
      for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->End();
    }
    KOSQvxAsyncSingletonManager::ReleaseAllPointers(0);
    // The call in the condition does all the work: it is repeated as long as it returns 0, and any
    // other result ends the draining.
    while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == 0) {
    }
  }
  // The helpers' pids (none is this process).
  static std::vector<int> Helpers()
  {
    // The platform object is dereferenced unchecked below, so this may be called only after the
    // suite's setup has made the connection.
    std::vector<int> pids;
    std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
    KOSQvxAsyncMPConstants::GetAsyncMPConstants()->RetrieveAllProcess(all);
    for (KOSQvxAsyncProcessImplZOLTA* helper : all) pids.push_back(helper->GetPID());
    return pids;
  }
};

// The execution flag of each task that ended (a builder's own end aside).
class Caller : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    // Leaving the builder out keeps one entry per ended task, which lets the tests read the number
    // of sub-requests from the size of flags.
    if (iContext._IsTasksBuilder) return S_OK;
    // The cast gives null both for an absent extension and for one of another type. Such a task is
    // recorded as -1 instead of being dropped, so it still shows up in the comparison with the
    // expected flags.
    const auto* vault = dynamic_cast<KOSAsyncVVSContextExtension*>(iContext._CtxExtension);
    flags.push_back(vault ? static_cast<int>(vault->_ExecutionFlag) : -1);
    return S_OK;
  }
  std::vector<int> flags;
};

void ExpectConnected(const Contexts& iContexts, int iSet, int iFirst)
{
  // Position i must hold stream iFirst + i of the set: with iSet 2 and iFirst 1, the context at
  // index 4 is compared with the bytes of stream 5.
  for (std::size_t i = 0; i < iContexts.size(); ++i)
    EXPECT_EQ(kostest::ReadThroughConnection(*iContexts[i]), kostest::VaultBytes(iSet, iFirst + static_cast<int>(i)))
        << i;
}

KOSPlxList<KOSQvxCioUrlUsageCtx> List(const Contexts& iContexts)
{
  // The list receives raw pointers, so the contexts passed in must stay alive for as long as the
  // list is used.
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (const auto& context : iContexts) list.Append(context.get());
  return list;
}

TEST_F(KOSAsyncVVSTasksHelper, ARefusedProtocolRunsInAHelperProcessWithNoReservedIdLeft)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 1, 1, 3));
  std::vector<KOSQvxResourceReference> refs;
  for (int i = 1; i <= 3; ++i) refs.push_back(kostest::VaultRef(1, i));
  const Contexts contexts = NewContexts(refs);
  KOSListPtrKOSQvxCioUrlUsageCtx pointers;
  for (const auto& context : contexts) pointers.Append(context.get());
  // Read before the task is even created, so the comparison at the end covers its creation as well
  // as its run.
  const std::uint64_t downloads = KOSVVSFaultInjection::GetTransferCount();
  KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
  // A reserved id of the caller's own is used for the task, not deleted.
  KOSUuid id = KOSUuid::Null();
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncTask(id), S_OK);
  // The factory takes id by reference and could replace it; this copy is what shows that the
  // reserved id was kept.
  const KOSUuid reserved = id;
  ASSERT_EQ(KOSAsyncVVSTasksFactory().CreateAsyncVVSTask(id, pointers, true, *caller, KOSUuid::Null()), S_OK);
  KOSAsyncTasksServices_NG services;
  EXPECT_EQ(id, reserved);
  KOSAsyncTask_Type type = AsyncTaskType_None;
  EXPECT_EQ(services.IsAsyncTaskExisting(id, type), S_OK);
  EXPECT_EQ(type, AsyncTaskType_Physical);
  ASSERT_EQ(services.StartAsyncTaskAndWait(id), S_OK);
  // A single entry for three streams: the whole list travels as one task, where the builder of the
  // next test would split it.
  EXPECT_EQ(caller->flags, std::vector<int>{KOSAsyncVVSContextExtension::ExecOk});
  ExpectConnected(contexts, 1, 1);
  EXPECT_EQ(KOSVVSFaultInjection::GetTransferCount(), downloads) << "nothing copied in this process";
  const std::vector<int> helpers = Helpers();
  // An empty list would let the loop below pass without comparing a single pid.
  ASSERT_FALSE(helpers.empty());
  for (int pid : helpers) EXPECT_NE(pid, ::getpid());
}

TEST_F(KOSAsyncVVSTasksHelper, ABuilderMakesOneHelperTaskPerSubRequestEvenForAnInProcessList)
{
  // Another set on another site, because the suite's cache still holds what the first test
  // transferred.
  ASSERT_TRUE(kostest::WriteVaultStreams(WptRoot(), 2, 1, 5));
  std::vector<KOSQvxResourceReference> refs;
  for (int i = 1; i <= 5; ++i) refs.push_back(kostest::VaultRef(2, i, "wpt"));
  const Contexts contexts = NewContexts(refs);
  const std::uint64_t downloads = KOSVVSFaultInjection::GetTransferCount();
  KOSPlxSR<Caller> caller = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSPlxSR<Caller> logicalEnd = KOSPlxSR<Caller>::Adopt(new Caller);
  KOSUuid logical = KOSUuid::Null(), builder = KOSUuid::Null();
  // The logical task comes first because its id is handed to the builder as the parent of the
  // tasks it makes.
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncParallelLogicalTask(logical, *logicalEnd), S_OK);
  ASSERT_EQ(KOSAsyncVVSTasksFactory().CreateAsyncVVSTasksBuilder(builder, AsyncTasksBuilderSettings(), *caller,
                                                                 logical, 2),
            S_OK);
  // One stream goes in alone and four as a list, so both ways of feeding the builder are used
  // before it is completed.
  EXPECT_EQ(KOSAsyncVVSTasksBuilderServices::AddVVSUrlCtx(builder, contexts[0].get()), S_OK);
  const Contexts rest(contexts.begin() + 1, contexts.end());
  EXPECT_EQ(KOSAsyncVVSTasksBuilderServices::AddListOfVVSUrlCtx(builder, List(rest)), S_OK);
  ASSERT_EQ(KOSAsyncTasksBuilderServices::CompleteAsyncTasksBuilder(builder), S_OK);
  // The wait is on the logical parent, not on the builder, as the flags of the sub-requests are
  // read straight afterwards.
  ASSERT_EQ(KOSAsyncTasksServices_NG().StartAsyncTaskAndWait(logical), S_OK);
  // Buckets of two: 2 + 2 + 1.
  EXPECT_EQ(caller->flags, (std::vector<int>{0, 0, 0}));
  ExpectConnected(contexts, 2, 1);
  EXPECT_EQ(KOSVVSFaultInjection::GetTransferCount(), downloads) << "every sub-request ran in the helper";
}

}  // namespace
