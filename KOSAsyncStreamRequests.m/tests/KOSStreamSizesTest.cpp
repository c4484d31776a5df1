// Stream sizes through the stream access: streams an earlier process
// committed to the concurrent cache answer from the cache, the others from
// one vault call. A program of its own: the earlier process must have the
// cache root to itself, so this process touches the cache only after it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KOSQvxCioAccess.h"
#include "KOSStreamsLoaderTestSupport.h"
#include "KOSTestProbe.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

using kostest::VaultRef;

TEST(StreamSizes, FromTheCacheAnEarlierProcessFilledThenFromOneVaultCall)
{
  ::mkdir(loadertest::VaultRoot().c_str(), 0700);
  ASSERT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), 40, 0, 4));
  // Streams 0 to 2 are committed by an earlier process on the same root.
  const kostest::ProbeResult earlier =
      kostest::RunProbe(kostest::ProgramBeside("kos_streams_loader_probe"), {"commit", "40", "0", "2"});
  ASSERT_TRUE(earlier.Exited(0)) << earlier.Describe();
  ASSERT_EQ(earlier.out, "= 00000000\n");

  loadertest::SetUpCacheAndVault();
  std::vector<KOSQvxResourceReference> refs;
  for (int i = 0; i < 6; ++i) refs.push_back(VaultRef(40, i));  // 5 is in neither
  kostest::Contexts urls = kostest::NewContexts(refs);

  KOSQvxCioAccess access;
  KOSQvxStreamSizes sizes;
  sizes.AddStreamSizeInByte(VaultRef(40, 0), 1, KOSQvxCioTypeOfCache_PersistentCache, false);
  const int asked = KOSVVSUrlAndStreamManager::GetSizeOfStreamsCallsForTest();
  EXPECT_EQ(E_INVALIDARG, access.GetSizeOfStreams(loadertest::List(urls), sizes));
  EXPECT_EQ(1, sizes.Size());
  EXPECT_EQ(asked, KOSVVSUrlAndStreamManager::GetSizeOfStreamsCallsForTest()) << "refused before the vault";
  sizes.Clear();

  ASSERT_EQ(S_OK, access.GetSizeOfStreams(loadertest::List(urls), sizes));
  EXPECT_EQ(asked + 1, KOSVVSUrlAndStreamManager::GetSizeOfStreamsCallsForTest()) << "one vault call for 3 to 5";
  EXPECT_EQ(5, sizes.Size());
  for (int i = 0; i < 6; ++i) {
    long long bytes = -1;
    KOSQvxCioTypeOfCache kind = KOSQvxCioTypeOfCache_None;
    const HRESULT hr = sizes.GetStreamSizeInByte(VaultRef(40, i), bytes, &kind, nullptr);
    if (i == 5) {
      EXPECT_EQ(E_FAIL, hr);
      continue;
    }
    ASSERT_EQ(S_OK, hr) << i;
    EXPECT_EQ(static_cast<long long>(kostest::VaultBytes(40, i).size()), bytes) << i;
    EXPECT_EQ(i < 3 ? KOSQvxCioTypeOfCache_PersistentCache : KOSQvxCioTypeOfCache_VaultCache, kind) << i;
  }

  // The pointer-list form, and a vault call that fails: the cached sizes stay.
  KOSListPtrKOSQvxCioUrlUsageCtx pointers;
  pointers.Append(urls[0].get());
  kostest::Contexts foreign = kostest::NewContexts({VaultRef(41, 9, "NOSUCHSITE")});
  pointers.Append(foreign[0].get());
  KOSQvxStreamSizes partial;
  EXPECT_EQ(E_FAIL, access.GetSizeOfStreams(pointers, partial));
  EXPECT_EQ(1, partial.Size());
}

}  // namespace
