// Several threads download from one server vault at once, as the downloader's
// pool does: each call runs on its own multi handle, the idle ones pooled.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "KOSTestNginx.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// Declares one or two properties; an empty second key means there is no second one. The definition
// is not deleted after a successful registration, since the manager then keeps it.
int Register(const std::string& iName, const std::string& iKey, const std::string& iValue,
             const std::string& iKey2 = "", const std::string& iValue2 = "")
{
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  def->DeclareProperty(KOSUnicodeString(iKey), KOSUnicodeString(iValue));
  if (!iKey2.empty()) def->DeclareProperty(KOSUnicodeString(iKey2), KOSUnicodeString(iValue2));
  int index = 0;
  EXPECT_EQ(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index), S_OK);
  return index;
}

// Six threads each run a batch of 40 downloads into one shared cache, while every thread works on
// its own list of transfers. The main thread prepares all sources and targets first and checks the
// copies once the threads are joined.
TEST(KOSVVSHttpStoreThreads, ConcurrentDownloadsEachGetTheirOwnStreams)
{
  kostest::TempDir dir;
  const std::string cacheRoot = dir.File("cache");
  ::mkdir(cacheRoot.c_str(), 0700);
  const int cache = Register("PowerIOCache", "FVS.SessionCacheHead", cacheRoot, "FVS.Schema", "AW");
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const int vault = Register("web", "FVS.VaultURL", nginx.Url(""));
  constexpr int kThreads = 6, kEach = 40;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(nginx.Serve("@k/t" + std::to_string(t) + "/s" + std::to_string(i),
                              std::string(1000 + i * 50, static_cast<char>('a' + t))));

  // Sized before the threads start and never resized while they run. Each thread touches only the
  // element with its own number, here and in the results, so no lock is needed.
  std::vector<std::vector<KOSVVSTransfer>> transfers(kThreads);
  // Starts as a failure, so a slot that no thread wrote would not pass for success.
  std::vector<HRESULT> results(kThreads, E_FAIL);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      KOSVVSTransfer transfer;
      transfer.source = KOSVVSUrl("web", "k", KOSUnicodeString("/t" + std::to_string(t) + "/s" + std::to_string(i)));
      // Targets are made once, so the second round downloads over the copies of the first.
      EXPECT_EQ(KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(cache, KOSVVSUrl("web", "k", KOSUnicodeString("s")), transfer.target), S_OK);
      transfers[t].push_back(transfer);
    }
  }
  std::vector<std::thread> threads;
  // Two rounds, so that the second takes handles the first gave back.
  for (int round = 0; round < 2; ++round) {
    // The thread number is captured by value because the loop changes it while earlier threads are
    // still running.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { results[t] = KOSVVSUrlAndStreamManager::DownloadUrls(transfers[t]); });
    // Results and transfers may be read only after every thread has ended.
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(results[t], S_OK) << transfers[t][0].error;
      for (int i = 0; i < kEach; ++i) {
        KOSVVSURLConnection connection;
        ASSERT_EQ(KOSVVSUrlAndStreamManager::OpenConnection(transfers[t][i].target, connection), S_OK);
        std::uint64_t size = 0;
        KOSILockBytes2* bytes = connection.GetILockBytes2();
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(bytes->Stat(size), S_OK);
        // The caller holds a reference to the returned object and must give it back.
        bytes->Release();
        // The served size grows by 50 bytes per stream, from 1000 for stream 0 to 2950 for stream
        // 39.
        EXPECT_EQ(size, 1000u + i * 50u);
      }
    }
  }
  KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(vault);
  KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(cache);
}

}  // namespace
