// Where the packets' handlers run: on the downloader's threads, several at
// once; with "QVS_STREAMS_DOWNLOAD_DEACTIVATE_FULL_MT" (in a child) on the
// thread of Load.
#include <gtest/gtest.h>

#include "KOSStreamsLoaderTestSupport.h"
#include "KOSStreamsPacketTestSupport.h"
#include "KOSTestProbe.h"

namespace {

// Checks which threads run the streams' continuations when packets are copied in parallel. The
// first test cuts 100 streams into four packets, each copied on its own thread, and makes the
// continuations wait for each other; the second starts a probe program with the switch set and
// reads its printed summary.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { loadertest::SetUpCacheAndVault(); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(PacketDownloadThreads, HandlersRunOnTheDownloadersThreadsTogether)
{
  const int depth = loadertest::Depth();
  constexpr int kPackets = 4, kPerPacket = 25;
  // Writes streams 0 to 99, as the last index is inclusive.
  ASSERT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), 210, 0, kPackets * kPerPacket - 1));
  std::vector<KOSQvxResourceReference> refs;
  for (int i = 0; i < kPackets * kPerPacket; ++i) refs.push_back(kostest::VaultRef(210, i));
  kostest::Contexts urls = kostest::NewContexts(refs);

  packettest::ScriptedDownloader::Script script;
  script.onThread = true;
  KOSPlxSR<packettest::ScriptedDownloader> downloader(new packettest::ScriptedDownloader(script));
  // Each packet's first settled stream waits for the others' first: only
  // handlers running at the same time get there.
  packettest::Gathering gathering(kPackets);
  packettest::InstallCutter(downloader.get(), kPerPacket, [&gathering] { gathering.Arrive(); });
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
  // The installed stage refers to the local gathering, so the defaults go back before this test
  // ends.
  KOSStreamsLoader::SetStages(KOSStreamsLoaderStages());
  downloader->Join();

  EXPECT_EQ(0, result.status);
  EXPECT_EQ(kPackets * kPerPacket, result.loaded.Size());
  EXPECT_FALSE(gathering.TimedOut());
  const std::set<std::thread::id> threads = gathering.Threads();
  // Four distinct ids are certain only because the threads wait inside the gathering together:
  // none can end and pass its id to another.
  EXPECT_EQ(static_cast<std::size_t>(kPackets), threads.size());
  EXPECT_EQ(0u, threads.count(std::this_thread::get_id())) << "none on Load's thread";
  for (int i = 1; i <= result.loaded.Size(); ++i) EXPECT_NE(nullptr, result.loaded.Get(i)->GetConnection()) << i;
  EXPECT_EQ(depth, loadertest::Depth());
}

TEST(PacketDownloadThreads, SwitchRunsHandlersOnLoadsThread)
{
  // The switch is set in the child's environment alone, so the test above keeps its parallel
  // handlers whatever the order of the tests.
  const kostest::ProbeResult probe = kostest::RunProbe(kostest::ProgramBeside("kos_streams_loader_probe"),
                                                       {"packet-threads"},
                                                       {{"QVS_STREAMS_DOWNLOAD_DEACTIVATE_FULL_MT", "1"}});
  ASSERT_TRUE(probe.Exited(0)) << probe.Describe();
  EXPECT_EQ("= 0 loaded 12 threads 1 load's\n", probe.out);
}

}  // namespace
