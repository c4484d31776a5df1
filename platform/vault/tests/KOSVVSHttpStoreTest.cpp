// Vaults kept by a server: streams read over HTTP into the cache, each failed
// transfer with its cause, sizes by HEAD, paths kept under the base, TLS
// verified, faults as on directory vaults.
#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <future>
#include <mutex>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "HLMSysHTTPCommunication.h"
#include "HLMSysHTTPErrors.h"
#include "KOSTestNginx.h"
#include "KOSTestSocketServer.h"
#include "KOSTestTempDir.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"
#include "KOSVVSTestSites.h"

namespace {

using Mgr = KOSVVSUrlAndStreamManager;

using vvstest::Register;
using vvstest::Contents;

// Hashes the bytes held in memory, to be compared with the digest GetStreamMD5 reports for the
// cached copy. MD5 gives 16 bytes, which EVP_Digest writes straight into the bytes of the result.
KOSMD5 MD5Of(const std::string& iBytes)
{
  KOSMD5 md5;
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), md5.bytes, &length, EVP_md5(), nullptr);
  return md5;
}

// The result expected for a stream the server does not have, from downloads and size queries
// alike: Win32 error 2, file not found, as an HRESULT. A 404 is reported this way, while the 500
// further down keeps its HTTP number.
HRESULT Missing() { return KOSMakeHR(0x80070002u); }

// Sets only the two ends; result, status and error are left for the call that runs the transfer to
// fill in.
KOSVVSTransfer Move(const KOSVVSUrl& iSource, const KOSVVSUrl& iTarget)
{
  KOSVVSTransfer transfer;
  transfer.source = iSource;
  transfer.target = iTarget;
  return transfer;
}

// Names in a directory (recursively), to find leftovers.
void ListFiles(const std::string& iDir, std::vector<std::string>& oNames)
{
  DIR* dir = ::opendir(iDir.c_str());
  // A directory that cannot be opened adds no names and is not reported.
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Without this skip the recursion would enter "." again and again and never end.
    if (name == "." || name == "..") continue;
    // Only the bare file name is kept, without its directory, which is enough to look for a
    // suffix.
    if (e->d_type == DT_DIR) ListFiles(iDir + "/" + name, oNames);
    else oNames.push_back(name);
  }
  ::closedir(dir);
}

// Gives each test a fresh cache directory with a cache site on it. A test starts a server, names
// it with AddServerVault, pairs source URLs with targets from NewCacheUrl, runs the transfers and
// then reads the copies from disk through CachePath.
class KOSVVSHttpStore : public ::testing::Test {
 protected:
  void SetUp() override
  {
    _cacheRoot = _dir.File("cache");
    ::mkdir(_cacheRoot.c_str(), 0700);
    _cacheSite = Register("PowerIOCache", {{"FVS.SessionCacheHead", _cacheRoot}, {"FVS.Schema", "AW"}});
  }
  // Planted faults, registered sites and the poster belong to the process, not to the fixture, so
  // they must be undone here. Nearly every test names its vault "web"; a site left behind would
  // keep that name and the next test would read from the wrong server.
  void TearDown() override
  {
    KOSVVSFaultInjection::Clear();
    for (int site : _sites) KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(site);
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_cacheSite);
    KOSVVSUrlAndStreamManager::SetPoster(nullptr);
  }
  // A vault site named iName read from iBase.
  void AddServerVault(const std::string& iName, const std::string& iBase)
  {
    // The index is kept so that TearDown can unregister the site, also when the test stops early
    // at a failed ASSERT.
    _sites.push_back(Register(iName, {{"FVS.VaultURL", iBase}}));
  }
  // Asks the cache site for a new target. The pattern is the same at each call, whatever the
  // source, so tests rely on the manager to return a different URL each time. EXPECT is used
  // because ASSERT cannot leave a function that returns a value.
  KOSVVSUrl NewCacheUrl()
  {
    KOSVVSUrl url;
    EXPECT_EQ(Mgr::CreateUrlFromUrlPattern(_cacheSite, KOSVVSUrl("web", "k", KOSUnicodeString("s")), url), S_OK);
    return url;
  }
  // Splits the cache URL into directory and archive name and joins them into a file path, so that
  // a test can compare the bytes on disk without going through the stream layer again. The entry
  // id is required by the call but not used.
  std::string CachePath(const KOSVVSUrl& iUrl)
  {
    KOSUnicodeString dir, name, path;
    KOSFVSArchiveEntryId entry;
    EXPECT_EQ(KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, entry), S_OK);
    EXPECT_EQ(KOSVvsCacheUtil::GetArchivePath(dir, name, path), S_OK);
    return path.ConvertToUTF8();
  }
  // Looks for ".tmp" anywhere in a file name, at any depth under the cache root, to show that
  // neither finished nor failed transfers leave partial files.
  bool CacheHasNoTemporaryFile()
  {
    std::vector<std::string> names;
    ListFiles(_cacheRoot, names);
    for (const std::string& n : names)
      if (n.find(".tmp") != std::string::npos) return false;
    return true;
  }

  kostest::TempDir _dir;
  std::string _cacheRoot;
  int _cacheSite = 0;
  std::vector<int> _sites;
};

// Time-outs of the process for one test.
class TimeOutsGuard {
 public:
  // Saves the current settings before changing them and replaces only the total time; the other
  // time-outs stay as they were.
  explicit TimeOutsGuard(std::uint32_t iTotalMs) : _saved(HLMSysHTTPCommunication::GetTimeOuts())
  {
    HLMSysHTTPTimeOuts t = _saved;
    t.totalMs = iTotalMs;
    HLMSysHTTPCommunication::SetTimeOuts(t);
  }
  // Runs on every way out of the test, so the short limit does not reach later tests in the same
  // process.
  ~TimeOutsGuard() { HLMSysHTTPCommunication::SetTimeOuts(_saved); }

 private:
  HLMSysHTTPTimeOuts _saved;
};

TEST_F(KOSVVSHttpStore, ManyStreamsArriveEqualToTheServedFiles)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  AddServerVault("web", nginx.Url("/"));
  // Sizes around the copy buffer, the empty stream and a name that needs
  // encoding.
  std::vector<std::string> bodies;
  std::vector<KOSVVSTransfer> transfers;
  for (int i = 0; i < 300; ++i) {
    // In a URL, '?' and '#' would end the path and '%' would start an escape, so this file is
    // found only if the name is encoded before it is sent.
    const std::string name = i == 7 ? "a b?c#d%e" : "f" + std::to_string(i);
    // The sizes climb by 977 and wrap at 200000: stream 7 has 6839 bytes, stream 204 has 199308
    // and stream 205 starts again at 285. Stream 0 is the empty one.
    bodies.push_back(Contents(i, i == 0 ? 0 : static_cast<std::size_t>((i * 977) % 200000)));
    // The key "k" of a URL appears on the server as the directory "@k", so the URL path "/d/f1" is
    // served from "@k/d/f1".
    ASSERT_TRUE(nginx.Serve("@k/d/" + name, bodies.back()));
    transfers.push_back(Move(KOSVVSUrl("web", "k", KOSUnicodeString("/d/" + name)), NewCacheUrl()));
  }
  ASSERT_EQ(Mgr::DownloadUrls(transfers), S_OK);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    ASSERT_EQ(transfers[i].result, S_OK) << transfers[i].error;
    // Status 1 marks a copy that went through; the planted faults below show 0 for a failure, 3
    // for a cancel and 2 for a cancel with fallback.
    EXPECT_EQ(transfers[i].status, 1);
    KOSMD5 md5;
    ASSERT_EQ(Mgr::GetStreamMD5(transfers[i].target, md5), S_OK);
    EXPECT_EQ(md5, MD5Of(bodies[i])) << i;
  }
  EXPECT_TRUE(CacheHasNoTemporaryFile());

  // The asynchronous form goes the same way (its end reported inline).
  KOSVVSUrlAndStreamManager::SetPoster([](std::function<void()> iWork) { iWork(); });
  std::vector<KOSVVSTransfer> more{Move(transfers[5].source, NewCacheUrl()), Move(transfers[6].source, NewCacheUrl())};
  std::promise<std::pair<HRESULT, std::vector<KOSVVSTransfer>>> done;
  // The callback copies the settled transfers into the promise, because it only receives a
  // reference to them.
  ASSERT_EQ(Mgr::DownloadUrlsAsync(more, [&done](std::vector<KOSVVSTransfer>& ioTransfers, HRESULT iResult) {
              done.set_value({iResult, ioTransfers});
            }),
            S_OK);
  // Waits for the callback to deliver, so the promise it holds by reference is still alive when it
  // is used.
  const auto [result, settled] = done.get_future().get();
  EXPECT_EQ(result, S_OK);
  ASSERT_EQ(settled.size(), 2u);
  // The second transfer of this batch was built from source 6, hence body 6.
  EXPECT_EQ(kostest::ReadFile(CachePath(settled[1].target)), bodies[6]);
}

TEST_F(KOSVVSHttpStore, TransfersRunSeveralAtOnce)
{
  // Each answer waits until eight requests are in at once: a layer that ran
  // them one by one would never get there.
  constexpr int kTogether = 8;
  std::mutex lock;
  std::condition_variable arrived;
  int inside = 0;
  bool reached = false, gaveUp = false;
  kostest::SocketServer server([&](kostest::SocketServer& iServer, int iFd) {
    // A connection that brings no request is not counted, so it cannot help to reach eight.
    if (iServer.ReadRequest(iFd).empty()) return;
    {
      std::unique_lock<std::mutex> guard(lock);
      // The count never goes down: it tells how many requests have arrived. Once it reaches eight,
      // the waiting ones are released and the remaining twelve of the twenty are answered without
      // waiting.
      if (++inside >= kTogether) reached = true;
      arrived.notify_all();
      // If the requests do come one by one, the first wait runs out after a minute and sets
      // gaveUp. Later requests then pass at once, and the test ends with reached still false
      // instead of waiting a minute for each.
      if (!arrived.wait_for(guard, std::chrono::seconds(60), [&] { return reached || gaveUp; })) gaveUp = true;
    }
    // Sent after the lock is released, so a slow send does not hold up the other handlers.
    kostest::SocketServer::SendAll(iFd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  ASSERT_TRUE(server.IsListening());
  AddServerVault("web", server.Url(""));
  std::vector<KOSVVSTransfer> transfers;
  for (int i = 0; i < 20; ++i)
    transfers.push_back(Move(KOSVVSUrl("web", "k", KOSUnicodeString("/s" + std::to_string(i))), NewCacheUrl()));
  EXPECT_EQ(Mgr::DownloadUrls(transfers), S_OK);
  EXPECT_TRUE(reached);
  for (const KOSVVSTransfer& t : transfers) EXPECT_EQ(kostest::ReadFile(CachePath(t.target)), "ok");
}

TEST_F(KOSVVSHttpStore, EachFailedTransferFailsAloneWithItsCause)
{
  kostest::Nginx::Options options;
  options.serverExtra = "location = /@k/broken { return 500; }";
  kostest::Nginx nginx(options);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("@k/good", "good bytes"));
  AddServerVault("web", nginx.Url(""));
  // A second server announces 1000 bytes and closes after 10.
  kostest::SocketServer shortBody([](kostest::SocketServer& iServer, int iFd) {
    if (iServer.ReadRequest(iFd).empty()) return;
    kostest::SocketServer::SendAll(iFd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  });
  ASSERT_TRUE(shortBody.IsListening());
  // This base has a path and a trailing slash, while "web" has neither. The expected URL below
  // shows that they are joined with a single slash.
  AddServerVault("cut", shortBody.Url("/base/"));

  struct Case {
    KOSVVSUrl source;
    HRESULT result;
    std::vector<std::string> texts;  // the error holds each
  };
  // The '@' before the key is sent as %40, and the error text quotes the URL in that encoded form.
  const std::string missingUrl = nginx.Url("/%40k/missing");
  // In 0x801901F4 the low word 0x01F4 is 500, the HTTP status. The good stream stands both first
  // and last, so the three failures between them are shown to stop neither an earlier nor a later
  // transfer.
  const std::vector<Case> cases = {
      {KOSVVSUrl("web", "k", KOSUnicodeString("/good")), S_OK, {}},
      {KOSVVSUrl("web", "k", KOSUnicodeString("/missing")), Missing(), {"HTTP 404", missingUrl}},
      {KOSVVSUrl("web", "k", KOSUnicodeString("/broken")), KOSMakeHR(0x801901F4u), {"HTTP 500", "/%40k/broken"}},
      {KOSVVSUrl("cut", "k", KOSUnicodeString("/s")),
       HLMSysHTTPErrors::ToHResult(HLMSysHTTPErrors::kConnectionAborted),
       {"connection closed after 10 of 1000 bytes", shortBody.Url("/base/%40k/s")}},
      {KOSVVSUrl("web", "k", KOSUnicodeString("/good")), S_OK, {}},
  };
  std::vector<KOSVVSTransfer> transfers;
  for (const Case& c : cases) transfers.push_back(Move(c.source, NewCacheUrl()));
  // Three transfers fail with different causes; the call as a whole returns the result of the
  // first one in the list, the 404.
  EXPECT_EQ(Mgr::DownloadUrls(transfers), Missing());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(transfers[i].result, cases[i].result);
    for (const std::string& text : cases[i].texts) EXPECT_NE(transfers[i].error.find(text), std::string::npos) << transfers[i].error;
    if (SUCCEEDED(cases[i].result)) {
      EXPECT_TRUE(transfers[i].error.empty());
      EXPECT_EQ(kostest::ReadFile(CachePath(transfers[i].target)), "good bytes");
    } else {
      EXPECT_EQ(Mgr::QueryUrl(transfers[i].target), S_FALSE);  // nothing left under the target's name
    }
  }
  EXPECT_TRUE(CacheHasNoTemporaryFile());
  // A query on a server URL tells present from absent by S_OK and S_FALSE. Both pass SUCCEEDED, so
  // the exact value has to be compared.
  EXPECT_EQ(Mgr::QueryUrl(cases[0].source), S_OK);
  EXPECT_EQ(Mgr::QueryUrl(cases[1].source), S_FALSE);
  EXPECT_EQ(Mgr::CopyUrlToUrl(cases[1].source, NewCacheUrl()), Missing());
}

TEST_F(KOSVVSHttpStore, ASilentServerEndsInATimeOut)
{
  // Takes the request and then holds the connection open without a byte of answer, so only the
  // client's own limit can end the transfer.
  kostest::SocketServer silent([](kostest::SocketServer& iServer, int iFd) {
    if (!iServer.ReadRequest(iFd).empty()) iServer.WaitForClose(iFd);
  });
  ASSERT_TRUE(silent.IsListening());
  AddServerVault("web", silent.Url(""));
  // Half a second for the whole transfer. The guard must exist before the download starts and puts
  // the old limits back when the test ends.
  const TimeOutsGuard shortTotal(500);
  std::vector<KOSVVSTransfer> transfers{Move(KOSVVSUrl("web", "k", KOSUnicodeString("/s")), NewCacheUrl())};
  EXPECT_EQ(Mgr::DownloadUrls(transfers), HLMSysHTTPErrors::ToHResult(HLMSysHTTPErrors::kTimeout));
  EXPECT_NE(transfers[0].error.find("time-out"), std::string::npos) << transfers[0].error;
}

TEST_F(KOSVVSHttpStore, SizesComeFromHeadRequests)
{
  // GET is refused where the sizes are asked: only HEAD answers there.
  kostest::Nginx::Options options;
  // In nginx, allowing HEAD does not allow GET, so a GET under this location is answered with 403.
  // A size query that fell back to GET would fail here.
  options.serverExtra = "location /@k/ { limit_except HEAD { deny all; } }";
  kostest::Nginx nginx(options);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("@k/a", Contents(1, 12345)));
  ASSERT_TRUE(nginx.Serve("@k/empty", ""));
  AddServerVault("web", nginx.Url(""));
  const KOSVVSUrl a("web", "k", KOSUnicodeString("/a"));
  const KOSVVSUrl empty("web", "k", KOSUnicodeString("/empty"));
  const KOSVVSUrl missing("web", "k", KOSUnicodeString("/missing"));

  std::vector<KOSVVSStreamSizes> sizes;
  // The missing stream decides the result of the call, yet all three entries are filled, in the
  // order asked. The empty stream shows that size 0 with S_OK differs from a stream that is not
  // there.
  EXPECT_EQ(Mgr::GetSizeOfStreams({a, missing, empty}, sizes), Missing());
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0].GetResult(), S_OK);
  EXPECT_EQ(sizes[0].GetStreamSizeByte(), 12345u);
  EXPECT_EQ(sizes[1].GetResult(), Missing());
  EXPECT_EQ(sizes[2].GetResult(), S_OK);
  EXPECT_EQ(sizes[2].GetStreamSizeByte(), 0u);

  KOSPlxArray<KOSVVSUrl> urls;
  urls.Append(a), urls.Append(missing);
  KOSVVSStreamSizes table;
  // Unlike the vector form above, the table form returns S_OK although one stream is missing, and
  // simply leaves that stream out: two URLs asked, one row.
  EXPECT_EQ(Mgr::GetSizeOfStreams(urls, table, nullptr), S_OK);
  EXPECT_EQ(table.GetTableSize(), 1);
  long long bytes = 0;
  bool exact = false;
  EXPECT_EQ(table.GetStreamSizeByte(a, bytes, exact), S_OK);
  EXPECT_EQ(bytes, 12345);

  // The same place refuses the download itself.
  std::vector<KOSVVSTransfer> transfers{Move(a, NewCacheUrl())};
  EXPECT_EQ(Mgr::DownloadUrls(transfers), E_ACCESSDENIED);
  EXPECT_NE(transfers[0].error.find("HTTP 403"), std::string::npos) << transfers[0].error;
}

TEST_F(KOSVVSHttpStore, PathsStayUnderTheBase)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  // Served one level above the vault's base. With the path "/../../secret" a plain join gives
  // /vault/@k/../../secret, which resolves to this file.
  ASSERT_TRUE(nginx.Serve("secret", "outside the vault"));
  ASSERT_TRUE(nginx.Serve("vault/@k/ok", "inside"));
  AddServerVault("web", nginx.Url("/vault/"));
  // Key and path are varied separately, since dot segments may come in through either.
  struct Case {
    const char* key;
    const char* path;
    HRESULT result;
  };
  // Dot segments and separators are refused before any request; an encoded
  // one is only a strange name, looked up literally under the base.
  const Case cases[] = {
      {"k", "/ok", S_OK},
      {"k", "/../../secret", E_ACCESSDENIED},
      {"k", "/./ok", E_ACCESSDENIED},
      {"k", "//ok", E_ACCESSDENIED},
      {"../..", "/secret", E_ACCESSDENIED},
      {"k/..", "/../secret", E_ACCESSDENIED},
      {"k", "/%2e%2e/%2e%2e/secret", Missing()},
      {"k", "/..%2f..%2fsecret", Missing()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + c.path);
    // A 403 from the server would also give E_ACCESSDENIED. Comparing the request count before and
    // after proves that the refusal was made locally, with nothing sent.
    const int before = nginx.RequestCount();
    std::vector<KOSVVSTransfer> transfers{Move(KOSVVSUrl("web", c.key, KOSUnicodeString(c.path)), NewCacheUrl())};
    EXPECT_EQ(Mgr::DownloadUrls(transfers), c.result);
    if (c.result == E_ACCESSDENIED) {
      EXPECT_EQ(nginx.RequestCount(), before);
    }
    if (c.result == S_OK) {
      EXPECT_EQ(kostest::ReadFile(CachePath(transfers[0].target)), "inside");
    } else {
      EXPECT_EQ(Mgr::QueryUrl(transfers[0].target), S_FALSE);
    }
  }
  // A base with a query or not http(s) names no store.
  for (const char* base : {"ftp://127.0.0.1/x", "http://127.0.0.1/x?y=1", "http://127.0.0.1/a b"}) {
    SCOPED_TRACE(base);
    const int site = Register("bad", {{"FVS.VaultURL", base}});
    std::vector<KOSVVSTransfer> transfers{Move(KOSVVSUrl("bad", "k", KOSUnicodeString("/ok")), NewCacheUrl())};
    // Only failure as such is required, not one particular code.
    EXPECT_TRUE(FAILED(Mgr::DownloadUrls(transfers)));
    // Removed inside the loop because the next base registers under the same name.
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(site);
  }
}

TEST_F(KOSVVSHttpStore, SelfSignedCertificateIsRefused)
{
  kostest::Nginx::Options options;
  options.tls = true;
  kostest::Nginx nginx(options);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("@k/s", "bytes"));
  AddServerVault("web", nginx.Url(""));
  const KOSVVSUrl source("web", "k", KOSUnicodeString("/s"));
  std::vector<KOSVVSTransfer> transfers{Move(source, NewCacheUrl())};
  // Download and size query must both fail with this cause, which shows that the certificate is
  // checked for HEAD as well as for GET.
  const HRESULT secure = HLMSysHTTPErrors::ToHResult(HLMSysHTTPErrors::kSecureFailure);
  EXPECT_EQ(Mgr::DownloadUrls(transfers), secure);
  EXPECT_NE(transfers[0].error.find("TLS failure"), std::string::npos) << transfers[0].error;
  // The refused transfer leaves no cache entry under its target.
  EXPECT_EQ(Mgr::QueryUrl(transfers[0].target), S_FALSE);
  std::uint64_t bytes = 0;
  EXPECT_EQ(Mgr::GetSizeOfAWStream(source, bytes), secure);
}

TEST_F(KOSVVSHttpStore, PlantedFaultsApplyToServerSources)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  AddServerVault("web", nginx.Url(""));
  using K = KOSVVSFaultInjection::Kind;
  // The second member of a fault depends on its kind: for Fail it is the error to report, for
  // Truncate the number of bytes to keep.
  struct Case {
    KOSVVSFaultInjection::Fault fault;
    HRESULT result;
    int status;
    std::string kept;  // the copy, when it went through
  };
  const std::string body = Contents(3, 100000);
  // Truncate is the silent fault: 1000 of 100000 bytes arrive, yet result and status are those of
  // a full copy. Only a comparison of the content reveals it.
  const Case cases[] = {
      {{K::Fail, 0x80070070}, KOSMakeHR(0x80070070u), 0, ""},
      {{K::Truncate, 1000}, S_OK, 1, body.substr(0, 1000)},
      {{K::Cancel, 0}, E_ABORT, 3, ""},
      {{K::CancelWithFallback, 0}, E_ABORT, 2, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // The counter moves on here, so the next line uses n - 1 to serve the same name: the first
    // case uses s0 in both places. Each case has its own source because a fault is planted on a
    // URL.
    const KOSVVSUrl source("web", "k", KOSUnicodeString("/s" + std::to_string(n++)));
    ASSERT_TRUE(nginx.Serve("@k/s" + std::to_string(n - 1), body));
    KOSVVSFaultInjection::Set(source, c.fault);
    std::vector<KOSVVSTransfer> transfers{Move(source, NewCacheUrl())};
    EXPECT_EQ(Mgr::DownloadUrls(transfers), c.result);
    EXPECT_EQ(transfers[0].status, c.status);
    if (SUCCEEDED(c.result)) EXPECT_EQ(kostest::ReadFile(CachePath(transfers[0].target)), c.kept);
    else EXPECT_FALSE(transfers[0].error.empty());
  }
}

TEST_F(KOSVVSHttpStore, ServerVaultTakesNoUploads)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("@k/s", "bytes"));
  AddServerVault("web", nginx.Url(""));
  // The upload needs a source that really exists in the cache; fetching one first makes sure that
  // the refusal comes from the target vault.
  std::vector<KOSVVSTransfer> down{Move(KOSVVSUrl("web", "k", KOSUnicodeString("/s")), NewCacheUrl())};
  ASSERT_EQ(Mgr::DownloadUrls(down), S_OK);
  std::vector<KOSVVSTransfer> up{Move(down[0].target, KOSVVSUrl("web", "k", KOSUnicodeString("/t")))};
  EXPECT_EQ(Mgr::UploadUrls(up), E_NOTIMPL);
  EXPECT_NE(up[0].error.find("takes no copies"), std::string::npos) << up[0].error;
}

}  // namespace
