// The downloader library under the streams loader, in a program linked to
// the shared libraries as a host is (one platform, one system library, the
// downloader library loaded beside them): loads from two directory vaults,
// one per protocol, with missing streams, planted cancels, a packet failing
// whole and the packed traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "KOSEnv.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSStreamsLoader.h"
#include "KOSTestProbe.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVVSUtils.h"
#include "KOSAsyncStreamFoundationTestSupport.h"

namespace {

using asftest::ErrorOf;
using asftest::InCache;
using asftest::List;
using asftest::Root;
using Contexts = asftest::Contexts;

// The two sites stay registered for the whole program, and the tests share both directories and
// the cache. Each test therefore uses its own name prefixes ("two", "whole" and "other",
// "traced"), so that it does not find another test's streams already cached.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    asftest::UseCache(Root() + "/cache");
    ASSERT_TRUE(asftest::RegisterVault("wpt", "FVS.VaultRoot", Root() + "/wpt"));
    ASSERT_TRUE(asftest::RegisterVault("broda", "FVS.VaultRoot", Root() + "/broda"));
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Stream iName of iSite's store "Store": its URL, and its file when iWrite.
KOSVVSUrl Stream(const std::string& iSite, const std::string& iName, bool iWrite = true)
{
  // The site's root directory already exists, made by RegisterVault. The result of the mkdir below
  // is not looked at, because from the second stream of a site on the directory is already there.
  const std::string dir = Root() + "/" + iSite + "/@Store";
  ::mkdir(dir.c_str(), 0700);
  // The file is closed at the end of the statement, before a load can read it. When it is not
  // written, the URL is still returned and names a stream that the vault does not hold.
  if (iWrite) std::ofstream(dir + "/" + iName, std::ios::binary) << asftest::Bytes(iName);
  return asftest::StreamUrl(iSite, iName);
}

// Undoes what StreamUrl does to a name: the path "/two7" gives back "two7", from which the
// expected bytes are computed.
std::string NameOf(const KOSQvxCioUrlUsageCtx& iContext)
{
  return iContext.GetUrlOfSDToOpen().GetPath().ConvertToUTF8().substr(1);
}

bool SameAsServed(const KOSQvxCioUrlUsageCtx& iContext) { return asftest::SameAsServed(iContext, NameOf(iContext)); }

// Planted faults are held outside the fixture, so they are cleared after each test.
class Downloader : public ::testing::Test {
 protected:
  void TearDown() override { KOSVVSFaultInjection::Clear(); }
};

// Streams 0 to 99 go to "wpt" and 100 to 199 to "broda". Each site has missing streams (7 and 70,
// then 150) and one cancel (20, then 120), so both protocols meet each kind of outcome in a single
// load.
TEST_F(Downloader, TwoStoresWithMissingAndCancelledStreams)
{
  Contexts urls;
  std::vector<int> missing = {7, 70, 150}, cancelled = {20, 120};
  for (int i = 0; i < 200; ++i) {
    const std::string site = i < 100 ? "wpt" : "broda";
    const bool write = std::find(missing.begin(), missing.end(), i) == missing.end();
    urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(Stream(site, "two" + std::to_string(i), write), 1, "LT"));
  }
  KOSVVSFaultInjection::Set(urls[20]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::Cancel});
  KOSVVSFaultInjection::Set(urls[120]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::CancelWithFallback});

  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(List(urls));
  EXPECT_EQ(1, result.status);
  // 200 less the 3 missing. The 197 include the 2 cancelled streams, so only 195 of them can be
  // read.
  EXPECT_EQ(197, result.loaded.Size()) << "cancelled streams count as loaded";
  EXPECT_EQ(3, result.errors.Size());
  for (int i = 0; i < 200; ++i) {
    const KOSQvxCioUrlUsageCtx& url = *urls[static_cast<std::size_t>(i)];
    SCOPED_TRACE(i);
    if (std::find(missing.begin(), missing.end(), i) != missing.end()) {
      // The whole text is compared, not a part of it: a directory vault has no HTTP status to
      // report.
      EXPECT_EQ("stream not found in the vault", ErrorOf(result, &url));
      EXPECT_FALSE(InCache(url));
    } else if (i == 20 || i == 120) {
      EXPECT_EQ(i == 20 ? KOSQvxCioUrlUsageCtx::Canceled : KOSQvxCioUrlUsageCtx::CanceledWithFallback,
                url.GetTransactionStatus());
      // Although it counts as loaded, a cancelled stream has no connection to read from and leaves
      // nothing in the cache.
      EXPECT_EQ(nullptr, url.GetConnection());
      EXPECT_FALSE(InCache(url));
    } else {
      EXPECT_EQ(KOSQvxCioUrlUsageCtx::Transferred, url.GetTransactionStatus());
      EXPECT_TRUE(SameAsServed(url));
      EXPECT_TRUE(InCache(url));
    }
  }
}

// The fault names one URL, yet all three "wpt" streams must fail with the packet's own error,
// while the "broda" streams of the same load succeed.
TEST_F(Downloader, PacketFailingWholeFailsOnlyItsStreams)
{
  Contexts failing, fine;
  for (int i = 0; i < 3; ++i)
    failing.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(Stream("wpt", "whole" + std::to_string(i)), 1, "LT"));
  for (int i = 0; i < 2; ++i)
    fine.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(Stream("broda", "other" + std::to_string(i)), 1, "LT"));
  // Copies the smart pointers, not the contexts: what the load does to a context is seen through
  // failing and fine as well.
  Contexts all = failing;
  all.insert(all.end(), fine.begin(), fine.end());
  // The middle stream is named, so the failure has to reach the streams before and after it.
  const std::string failingUrl = failing[1]->GetUrlOfSDToOpen().ToUnicodeString().ConvertToUTF8();
  KOSPutEnv(("KOS_TEST_FAIL_PACKET_OF=" + failingUrl).c_str());
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(List(all));
  // Reset straight after the load: the variable is read at each call and would otherwise still
  // name this URL in later loads.
  KOSPutEnv("KOS_TEST_FAIL_PACKET_OF=");
  EXPECT_EQ(3, result.errors.Size());
  for (const auto& url : failing) {
    EXPECT_EQ(KOSStreamsLoader::kPacketInternalError, ErrorOf(result, url.get()));
    EXPECT_FALSE(InCache(*url));
  }
  for (const auto& url : fine) EXPECT_TRUE(SameAsServed(*url)) << "the other store's packet is not affected";
}

// A tool that fails is recorded as a test failure without stopping the test, and whatever it
// printed is still returned.
std::string RunTool(const std::string& iProgram, const std::vector<std::string>& iArgs)
{
  const kostest::ProbeResult r = kostest::RunProbe(iProgram, iArgs);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return r.out;
}

// The downloader's line per stream reaches the packed traces.
TEST_F(Downloader, TraceLinesPerStreamInThePackedTraces)
{
  const std::string traces = Root() + "/traces";
  ::mkdir(traces.c_str(), 0700);
  // Set before the load, so that the traces of this load go to a directory that holds nothing
  // else.
  ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(traces)));
  Contexts urls;
  // Stream 3 gets no file, so the traces must hold one failure line beside three copies.
  for (int i = 0; i < 4; ++i)
    urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(Stream("wpt", "traced" + std::to_string(i), i != 3), 1, "LT"));
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(List(urls));
  // Set back before the checks that can end the test early, so later loads do not write into this
  // directory.
  KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());
  EXPECT_EQ(1, result.errors.Size());

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(traces)) left.push_back(entry.path().filename());
  // Has to stop the test on failure, because left[0] is used next.
  ASSERT_EQ(1u, left.size());
  const std::string zip = traces + "/" + left[0];
  // Option -t makes unzip check each member against its stored CRC, so a damaged archive fails
  // here and not in the text search below.
  RunTool("/usr/bin/unzip", {"-t", zip});
  // Option -p writes just the member's content to standard output, with no headings mixed into the
  // lines.
  const std::string lines = RunTool("/usr/bin/unzip", {"-p", zip, "1_PacketDownload/Transfers.txt"});
  for (int i = 0; i < 4; ++i) {
    const std::string source = urls[static_cast<std::size_t>(i)]->GetUrlOfSDToOpen().ToUnicodeString().ConvertToUTF8();
    // The arrow ties the match to a line that has this URL as its source, and not to some other
    // mention of it.
    const std::size_t at = lines.find(source + " -> ");
    ASSERT_NE(std::string::npos, at) << lines;
    // Runs from the source up to the newline. If the last line had no newline, find would return
    // npos, and substr would simply stop at the end of the text.
    const std::string line = lines.substr(at, lines.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find(i == 3 ? " failed: stream not found in the vault" : " copied")) << line;
  }
}

}  // namespace
