// The downloader library reading a vault kept by a real nginx, in programs
// linked as a host is: a load over a server store and a directory store,
// server failures that fail only their streams, and four processes on one
// cache, one killed in the middle of its load.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KOSAsyncStreamFoundationTestSupport.h"
#include "KOSTestLiveChild.h"
#include "KOSTestNginx.h"
#include "KOSTestSocketServer.h"
#include "KOSTestTempDir.h"
#include "KOSVVSFaultInjection.h"

namespace {

using asftest::ErrorOf;
using asftest::InCache;
using asftest::Root;

// The cache path is forced once, before any test runs, so the tests of this program that load
// in-process share one cache root. Stream names therefore have to differ between tests: a name
// already cached by one test could be answered without reaching the next test's server.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { asftest::UseCache(Root() + "/cache"); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Registers vault sites for one test and takes them away after it.
class ServerVaults : public ::testing::Test {
 protected:
  // RegisterVault reports only success or failure, so the index that TearDown needs is looked up
  // by name afterwards. An ASSERT in here returns from this helper only; the calling test goes on.
  void Register(const std::string& iSite, const std::string& iProperty, const std::string& iValue)
  {
    ASSERT_TRUE(asftest::RegisterVault(iSite, iProperty, iValue));
    int index = -1;
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName(KOSUnicodeString(iSite), index));
    _sites.push_back(index);
  }
  // Runs even when the test body stopped at a failed ASSERT. Both tests register "wpt" and "broda"
  // with different locations, so the sites of one must be gone before the next registers its own.
  void TearDown() override
  {
    KOSVVSFaultInjection::Clear();
    for (int index : _sites) KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(index);
  }
  // Returns a new object that the caller has to own at once; the tests put it straight into the
  // smart pointers of a Contexts vector.
  static KOSQvxCioUrlUsageLoadingCtx* Context(const std::string& iSite, const std::string& iName)
  {
    return new KOSQvxCioUrlUsageLoadingCtx(asftest::StreamUrl(iSite, iName), 1, "LT");
  }
  std::vector<int> _sites;
};

// One load over 200 streams: 0 to 99 on the server, 100 to 199 in the directory. Each half has one
// planted cancel, and the server half also has three missing streams, so each outcome is checked
// beside successful neighbours from both stores.
TEST_F(ServerVaults, ServerStoreBesideADirectoryStore)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  Register("wpt", "FVS.VaultURL", nginx.Url(""));
  const std::string directory = Root() + "/directory";
  // Must come before the mkdir below: RegisterVault makes the vault's root directory, and mkdir
  // makes one level only.
  Register("broda", "FVS.VaultRoot", directory);
  ::mkdir((directory + "/@Store").c_str(), 0700);

  const std::set<int> missing = {5, 50, 95};  // on the server
  asftest::Contexts urls;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "both" + std::to_string(i);
    names.push_back(name);
    if (i < 100) {
      if (!missing.count(i)) {
        // The served path mirrors the URL: store "Store" is the directory "@Store", and the URL
        // path "/both0" is the file "both0" in it.
        ASSERT_TRUE(nginx.Serve("@Store/" + name, asftest::Bytes(name)));
      }
      urls.emplace_back(Context("wpt", name));
    } else {
      // The temporary stream is destroyed at the end of the statement, so the file is flushed and
      // closed before the load reads it.
      std::ofstream(directory + "/@Store/" + name, std::ios::binary) << asftest::Bytes(name);
      urls.emplace_back(Context("broda", name));
    }
  }
  KOSVVSFaultInjection::Set(urls[30]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::Cancel});
  KOSVVSFaultInjection::Set(urls[130]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::CancelWithFallback});

  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(asftest::List(urls));
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(3, result.errors.Size());
  int committed = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const KOSQvxCioUrlUsageCtx& url = *urls[static_cast<std::size_t>(i)];
    if (missing.count(i)) {
      // ErrorOf gives an empty string when the context has no error entry, so a stream that
      // wrongly succeeded fails the next check too.
      const std::string text = ErrorOf(result, &url);
      EXPECT_NE(std::string::npos, text.find("HTTP 404")) << text;
      EXPECT_FALSE(InCache(url));
    } else if (i == 30 || i == 130) {
      EXPECT_EQ(i == 30 ? KOSQvxCioUrlUsageCtx::Canceled : KOSQvxCioUrlUsageCtx::CanceledWithFallback,
                url.GetTransactionStatus());
      EXPECT_EQ(nullptr, url.GetConnection());
      EXPECT_FALSE(InCache(url));
    } else {
      EXPECT_EQ(KOSQvxCioUrlUsageCtx::Transferred, url.GetTransactionStatus());
      EXPECT_TRUE(asftest::SameAsServed(url, names[static_cast<std::size_t>(i)]));
      committed += InCache(url);
    }
  }
  // 200 streams less 3 missing and 2 cancelled leave 195 that must be in the cache.
  EXPECT_EQ(195, committed);
}

// Four ways a server can answer, in one load: a good stream, a 404, a 500 and a body cut short.
// Each failure must carry its own text and leave the good stream readable.
TEST_F(ServerVaults, ServerFailuresFailOnlyTheirStreams)
{
  kostest::Nginx::Options options;
  // An exact-match location, so nginx answers 500 for this path without looking for a file;
  // "broken" is never put on the server.
  options.serverExtra = "location = /@Store/broken { return 500; }";
  kostest::Nginx nginx(options);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("@Store/good", asftest::Bytes("good")));
  Register("wpt", "FVS.VaultURL", nginx.Url(""));
  // This server announces 1000 bytes and closes after 10.
  kostest::SocketServer cut([](kostest::SocketServer& iServer, int iFd) {
    // Nothing was read from this connection, so there is no request to answer.
    if (iServer.ReadRequest(iFd).empty()) return;
    // The body is the ten digits after the blank line, which gives the "10 of 1000 bytes" expected
    // below.
    kostest::SocketServer::SendAll(iFd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  });
  ASSERT_TRUE(cut.IsListening());
  Register("broda", "FVS.VaultURL", cut.Url(""));

  asftest::Contexts urls{Context("wpt", "good"), Context("wpt", "absent"), Context("wpt", "broken"),
                         Context("broda", "short")};
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(asftest::List(urls));
  EXPECT_EQ(3, result.errors.Size());
  EXPECT_TRUE(asftest::SameAsServed(*urls[0], "good"));
  // Indexed like urls. Entry 0 belongs to the good stream and is null, which is why the loop
  // starts at 1: find must not be given a null pointer.
  const char* texts[] = {nullptr, "HTTP 404", "HTTP 500", "connection closed after 10 of 1000 bytes"};
  for (std::size_t i = 1; i < urls.size(); ++i) {
    const std::string text = ErrorOf(result, urls[i].get());
    EXPECT_NE(std::string::npos, text.find(texts[i])) << i << ": " << text;
    EXPECT_FALSE(InCache(*urls[i])) << i;
  }
}

// A process of the probe loading streams s<first>.. into the shared cache.
class LoadingProcess {
 public:
  // The child gets its arguments in the order the probe's main reads them: command, cache root,
  // server URL, first index, count.
  LoadingProcess(const std::string& iCache, const std::string& iServer, int iFirst, int iCount,
                 const kostest::EnvChanges& iEnv)
      : _child(kostest::ProgramBeside("kos_async_stream_foundation_probe"),
               {"load", iCache, iServer, std::to_string(iFirst), std::to_string(iCount)}, iEnv)
  {
  }
  // Consumes the probe's first output line, so it has to be called before Result, which takes the
  // next one.
  bool Loading()
  {
    std::string line;
    return _child.ReadLine(line, 120) && line == "loading";
  }
  // The placeholder returned when no line comes makes the caller's comparison fail with a readable
  // message.
  std::string Result()
  {
    std::string line;
    return _child.ReadLine(line, 600) ? line : "<no line>";
  }
  void Kill() { _child.Kill(SIGKILL); }
  int Wait() { return _child.Wait(); }

 private:
  kostest::LiveChild _child;
};

// The ranges are 0-299, 100-399, 200-499 and 300-599. The victim's streams 100-399 are all in a
// survivor's range too, so the three survivors together still cover 0-599, which the fifth process
// then loads.
TEST(SharedCacheOverServer, FourProcessesOneKilledThenAFifthLoadsFromTheCache)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(nginx.Serve("@Store/s" + std::to_string(i), asftest::Bytes("s" + std::to_string(i))));
  kostest::TempDir dir;
  const std::string cache = dir.File("cache");
  const kostest::EnvChanges shared{{"QVX_POWER_IO_CONCURRENT", "2"}};
  // The victim's copy of one stream waits: it is surely in the middle of its
  // load when killed.
  const std::string faults = dir.File("faults");
  // Stream 150 is in the ranges of processes 0 and 1, but only process 1 is given this file, so
  // process 0 copies the stream without the delay.
  std::ofstream(faults) << "wpt://Store/s150\tdelay\t120000\n";
  kostest::EnvChanges slow = shared;
  slow.emplace_back("KOS_VVS_FAULT_FILE", faults);

  const int firsts[] = {0, 100, 200, 300};
  std::vector<std::unique_ptr<LoadingProcess>> processes;
  for (int p = 0; p < 4; ++p)
    processes.push_back(std::make_unique<LoadingProcess>(cache, nginx.Url(""), firsts[p], 300, p == 1 ? slow : shared));
  // The probe prints this line just before it calls Load, so all four have finished their set-up
  // before the kill.
  for (auto& process : processes) ASSERT_TRUE(process->Loading());
  processes[1]->Kill();
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, processes[1]->Wait());
  for (int p : {0, 2, 3}) {
    // 300 loaded, none failed, none with wrong bytes, one end event: the victim's death costs the
    // others no stream.
    EXPECT_EQ("= 300 0 0 1", processes[static_cast<std::size_t>(p)]->Result()) << "process " << p;
    EXPECT_EQ(0, processes[static_cast<std::size_t>(p)]->Wait());
  }

  // Everything the survivors loaded is in the cache: no request reaches the
  // server (streams 0 to 599).
  const int requests = nginx.RequestCount();
  LoadingProcess fifth(cache, nginx.Url(""), 0, 600, shared);
  ASSERT_TRUE(fifth.Loading());
  EXPECT_EQ("= 600 0 0 1", fifth.Result());
  EXPECT_EQ(0, fifth.Wait());
  // The count was taken after the survivors had exited, so an unchanged value means that the fifth
  // process read all 600 streams from the cache.
  EXPECT_EQ(requests, nginx.RequestCount());
}

}  // namespace
