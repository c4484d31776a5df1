// The worker over the directory vault, through a counting stand-in of the
// vault's list copy: refused lists, empty lists, pairs copied byte for byte
// and the URL copies freed (the sanitizer sees a leak), copies of workers.
#include <gtest/gtest.h>

#include <vector>

#include "KOSQvxCioUrlIterationWorker.h"
#include "KOSTestLoading.h"
#include "KOSTestSaving.h"
#include "KOSVVSTransaction.h"

namespace {

std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string VaultRoot() { return Root() + "/vault"; }

class WorkerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_GE(kostest::RegisterDirectoryVault(VaultRoot()), 0); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

// What the vault was asked; a planted answer replaces its own.
struct VaultCalls {
  int count = 0;
  std::vector<KOSVVSUrl> sources, targets;
  KOSVVSTransaction* transaction = nullptr;
  // Only a failure code replaces the vault's answer; any success value lets the real copy run.
  HRESULT planted = S_OK;  // S_OK: the vault's own answer
};
// Global, because the copier is a plain function pointer and cannot carry the counters itself.
VaultCalls sCalls;

// Keeps copies of the URLs, not the pointers, since the worker frees its URLs as soon as Run
// returns. Only the last call's lists are kept, while the count goes on. Null entries are not
// allowed here, as each one is dereferenced.
HRESULT CountingCopy(const KOSListPtrKOSVVSUrl& iSources, const KOSListPtrKOSVVSUrl& iTargets,
                     KOSVVSTransaction* iTransaction)
{
  ++sCalls.count;
  sCalls.sources.clear();
  sCalls.targets.clear();
  for (const KOSVVSUrl* url : iSources) sCalls.sources.push_back(*url);
  for (const KOSVVSUrl* url : iTargets) sCalls.targets.push_back(*url);
  sCalls.transaction = iTransaction;
  if (FAILED(sCalls.planted)) return sCalls.planted;
  return KOSVVSUrlAndStreamManager::CopyUrlToUrl(iSources, iTargets, iTransaction);
}

// Iterations over vault streams (iSet, i), released with the object.
struct Iterations {
  // Both ends are included, so (1, 1, 3) makes three iterations, and a last number below the
  // first, as in (1, 1, 0), makes none.
  Iterations(int iSet, int iFirst, int iLast)
  {
    for (int i = iFirst; i <= iLast; ++i)
      list.Append(new KOSQvxCioUrlIteration(kostest::VaultUrl(iSet, i), KOSUnicodeString("LT"), i));
  }
  ~Iterations()
  {
    // Gives back the reference that came with new; the object must therefore outlive the workers
    // built on its list.
    for (KOSQvxCioUrlIteration* iteration : list) iteration->Release();
  }
  KOSListPtrKOSQvxCioUrlIteration list;
};

class WorkerTest : public ::testing::Test {
 protected:
  // Starts each test with a zero count and no planted answer.
  void SetUp() override
  {
    sCalls = VaultCalls();
    KOSQvxCioUrlIterationWorker::SetCopierForTest(&CountingCopy);
  }
  // Null restores the real copy, which keeps the counting one from leaking into tests outside this
  // fixture.
  void TearDown() override { KOSQvxCioUrlIterationWorker::SetCopierForTest(nullptr); }
};

TEST_F(WorkerTest, ListsOfDifferentSizesAreRefusedWithoutAVaultCall)
{
  Iterations three(1, 1, 3), four(2, 1, 4);
  KOSQvxCioUrlIterationWorker worker(three.list, four.list, nullptr);
  // Three against four: the sizes are compared before a URL is copied, so the count stays at zero.
  EXPECT_EQ(worker.Run(nullptr), E_FAIL);
  EXPECT_EQ(sCalls.count, 0);
}

TEST_F(WorkerTest, EmptyListsAreOneVaultCallWhoseCodeIsReturned)
{
  Iterations none(1, 1, 0);
  KOSVVSTransaction transaction;
  KOSQvxCioUrlIterationWorker worker(none.list, none.list, &transaction);
  // Two empty lists have equal sizes and are not treated specially, so the vault is still asked.
  EXPECT_EQ(worker.Run(nullptr), S_OK);
  EXPECT_EQ(sCalls.count, 1);
  EXPECT_TRUE(sCalls.sources.empty() && sCalls.targets.empty());
  // The transaction reaches the vault as the same pointer.
  EXPECT_EQ(sCalls.transaction, &transaction);
  sCalls.planted = static_cast<HRESULT>(0x80070005);
  EXPECT_EQ(worker.Run(nullptr), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(sCalls.count, 2);
}

TEST_F(WorkerTest, ThreePairsAreCopiedByteForByteInOneCall)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 10, 1, 3));
  Iterations sources(10, 1, 3), targets(11, 1, 3);
  KOSQvxCioUrlIterationWorker original(sources.list, targets.list, nullptr);
  // A copy and an assigned worker run the same lists.
  KOSQvxCioUrlIterationWorker copy(original);
  Iterations other(12, 1, 1);
  KOSQvxCioUrlIterationWorker assigned(other.list, other.list, nullptr);
  // The assigned worker was built on set 12 with one pair. Three targets from set 11 in the call
  // prove that the assignment replaced its lists.
  assigned = copy;
  ASSERT_EQ(assigned.Run(nullptr), S_OK);
  // Three pairs, but one call: the lists go to the vault whole.
  EXPECT_EQ(sCalls.count, 1);
  ASSERT_EQ(sCalls.targets.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(sCalls.sources[static_cast<std::size_t>(i - 1)] == kostest::VaultUrl(10, i));
    EXPECT_TRUE(sCalls.targets[static_cast<std::size_t>(i - 1)] == kostest::VaultUrl(11, i));
    EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), 11, i), kostest::VaultBytes(10, i)) << "pair " << i;
  }
}

TEST_F(WorkerTest, AMissingSourceIsTheVaultsFailure)
{
  Iterations sources(20, 1, 2), targets(21, 1, 2);
  KOSQvxCioUrlIterationWorker worker(sources.list, targets.list, nullptr);
  EXPECT_TRUE(FAILED(worker.Run(nullptr)));
  // The count shows that the failure came out of the copy call and not from the size check.
  EXPECT_EQ(sCalls.count, 1);
}

// The vault's list copy itself: ranks that do not pair copy nothing.
TEST(VaultListCopyTest, ListsThatDoNotPairCopyNothing)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 30, 1, 2));
  KOSVVSUrl source1 = kostest::VaultUrl(30, 1), source2 = kostest::VaultUrl(30, 2), target = kostest::VaultUrl(31, 1);
  KOSListPtrKOSVVSUrl sources, targets, withNull;
  sources.Append(&source1);
  sources.Append(&source2);
  targets.Append(&target);
  // Two sources against one target.
  EXPECT_EQ(KOSVVSUrlAndStreamManager::CopyUrlToUrl(sources, targets, nullptr), E_INVALIDARG);
  withNull.Append(&target);
  withNull.Append(nullptr);
  // The sizes agree this time and the first pair is complete, but the null at the second rank
  // turns down the whole list.
  EXPECT_EQ(KOSVVSUrlAndStreamManager::CopyUrlToUrl(sources, withNull, nullptr), E_INVALIDARG);
  // Checked after both calls: not even the valid first pair was copied.
  EXPECT_EQ(kostest::ReadVaultStream(VaultRoot(), 31, 1), "");
}

}  // namespace
