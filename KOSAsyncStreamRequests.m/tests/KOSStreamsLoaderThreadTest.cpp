// Loads whose streams are settled on 8 other threads: each loading context
// releases on its thread the level it took on the caller's.
#include <gtest/gtest.h>

#include "KOSStreamsLoaderTestSupport.h"

namespace {

using loadertest::Depth;
using loadertest::Outcome;
using loadertest::Stages;

// Loads 200 streams in each of three rounds while a stage settles them on eight threads, and fails
// every seventh. Both result lists must keep the input order whatever order the threads finish in,
// and the transaction depth must be back at its starting value after each round.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { loadertest::SetUpCacheAndVault(); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(StreamsLoaderThreads, ContextsResolvedOnEightThreads)
{
  const int depth = Depth();
  Stages::Get().Install(8);
  for (int round = 0; round < 3; ++round) {
    std::vector<KOSQvxResourceReference> refs;
    for (int i = 0; i < 200; ++i) refs.push_back(kostest::VaultRef(80 + round, i));
    kostest::Contexts urls = kostest::NewContexts(refs);
    // Fails i = 0, 7, ..., 196, which is 29 streams, and leaves 171 to load.
    for (int i = 0; i < 200; i += 7) Stages::Get().SetPlan(urls[i]->GetUrlOfSDToOpen(), {Outcome::Fail, "seventh"});
    const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
    EXPECT_EQ(1, result.status);
    ASSERT_EQ(29, result.errors.Size());
    ASSERT_EQ(171, result.loaded.Size());
    // The result arrays count from 1, the usage contexts from 0.
    int loaded = 1, failed = 1;
    for (int i = 0; i < 200; ++i) {
      if (i % 7 == 0)
        EXPECT_EQ(urls[i].get(), result.errors[failed++].urlCtx.get()) << "errors in input order";
      else
        EXPECT_EQ(urls[i].get(), result.loaded.Get(loaded++)) << "loaded in input order";
    }
    // Depth is compared only after the join, when no stage thread can still be releasing a level.
    Stages::Get().JoinThreads();
    EXPECT_EQ(depth, Depth());
  }
  Stages::Get().Uninstall();
}

}  // namespace
