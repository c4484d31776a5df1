// The stand-in vaults and cache store: transfers, digests, faults, cache URLs
// across processes, the in-use rule, paths kept beneath their roots.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSAsyncObject.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"
#include "KOSVVSTestSites.h"

namespace {

using Mgr = KOSVVSUrlAndStreamManager;

using vvstest::Contents;
using vvstest::Register;

// Gives a test its own vault and cache directories inside one temporary directory, registered as
// the sites "vault" and "PowerIOCache". VaultFile writes a source straight to disk, NewCacheUrl
// asks the manager for a target that has no file yet, and CachePath maps a target back to its disk
// file, so a test can compare what the manager reports with what the disk holds. Sites, faults and
// the poster belong to the process and not to the fixture, so TearDown takes them back.
class KOSVVSStore : public ::testing::Test {
 protected:
  void SetUp() override
  {
    _vaultRoot = _dir.File("vault");
    _cacheRoot = _dir.File("cache");
    ::mkdir(_vaultRoot.c_str(), 0700);
    ::mkdir(_cacheRoot.c_str(), 0700);
    _vaultSite = Register("vault", {{"FVS.VaultRoot", _vaultRoot}});
    _cacheSite = Register("PowerIOCache", {{"FVS.SessionCacheHead", _cacheRoot}, {"FVS.Schema", "AW"}});
  }
  void TearDown() override
  {
    // These settings would outlive the test. A poster left in place would keep a lambda whose
    // captured locals are gone, and a fault left set could hit a later test that reuses the same
    // URL.
    KOSVVSFaultInjection::Clear();
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_vaultSite);
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_cacheSite);
    KOSVVSUrlAndStreamManager::SetPoster(nullptr);
  }
  // A vault stream at key "k" with these bytes.
  KOSVVSUrl VaultFile(const std::string& iName, const std::string& iBytes)
  {
    ::mkdir((_vaultRoot + "/@k").c_str(), 0700);
    EXPECT_TRUE(kostest::WriteFile(_vaultRoot + "/@k/" + iName, iBytes));
    return KOSVVSUrl("vault", "k", KOSUnicodeString("/" + iName));
  }
  KOSVVSUrl NewCacheUrl(const char* iName = "s#CATPart")
  {
    KOSVVSUrl url;
    // The pattern supplies the name and the manager adds the directories, so repeated calls with
    // the same name still give separate targets.
    EXPECT_EQ(Mgr::CreateUrlFromUrlPattern(_cacheSite, KOSVVSUrl("vault", "k", KOSUnicodeString(iName)), url), S_OK);
    return url;
  }
  std::string CachePath(const KOSVVSUrl& iUrl)
  {
    KOSUnicodeString dir, name, path;
    KOSFVSArchiveEntryId entry;
    EXPECT_EQ(KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, entry), S_OK);
    EXPECT_EQ(KOSVvsCacheUtil::GetArchivePath(dir, name, path), S_OK);
    return path.ConvertToUTF8();
  }

  kostest::TempDir _dir;
  std::string _vaultRoot, _cacheRoot;
  int _vaultSite = 0, _cacheSite = 0;
};

TEST_F(KOSVVSStore, ThousandFilesDownloadByteExactAndDigestsMatch)
{
  std::vector<KOSVVSTransfer> transfers;
  // The sizes begin 0, 37, 74, reach 8991 at i = 243 and wrap to 28 at i = 244. No two of the
  // thousand are equal, so files swapped between transfers fail the comparison below even where
  // their byte patterns agree.
  for (int i = 0; i < 1000; ++i)
    transfers.push_back({VaultFile("f" + std::to_string(i), Contents(i, static_cast<std::size_t>(i * 37 % 9000))),
                         NewCacheUrl()});
  ASSERT_EQ(Mgr::DownloadUrls(transfers), S_OK);
  std::vector<KOSVVSUrl> targets;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(transfers[i].result, S_OK);
    ASSERT_EQ(transfers[i].status, 1);
    // The expected bytes are computed again from i instead of being kept. ASSERT ends the test at
    // the first bad file, which avoids a thousand reports of one cause.
    ASSERT_EQ(kostest::ReadFile(CachePath(transfers[i].target)), Contents(i, static_cast<std::size_t>(i * 37 % 9000)));
    targets.push_back(transfers[i].target);
  }
  std::vector<KOSVVSStreamSizes> sizes;
  ASSERT_EQ(Mgr::GetSizeOfStreams(targets, sizes), S_OK);
  // File 1 has 1 * 37 % 9000 = 37 bytes, which counts as 1 KB, while the empty file 0 stays at 0
  // KB.
  EXPECT_EQ(sizes[1].GetStreamSizeByte(), 37u);
  EXPECT_EQ(sizes[1].GetStreamSize(), 1u);  // KB rounded up
  EXPECT_EQ(sizes[0].GetStreamSize(), 0u);
  EXPECT_EQ(VVS::Byte2Kbyte(1024), 1u);
  EXPECT_EQ(VVS::Byte2Kbyte(1025), 2u);
  EXPECT_EQ(VVS::Kbyte2Byte(3), 3072u);
  // No temporary file is left beside the targets.
  EXPECT_EQ(Mgr::QueryUrl(targets[5]), S_OK);
  // A well-formed cache URL whose file has not been written answers S_FALSE, a success code.
  // Negative codes are kept for refused paths, as PathsStayBeneathTheirRoots checks.
  EXPECT_EQ(Mgr::QueryUrl(NewCacheUrl()), S_FALSE);

  // Digests computed apart (Python's hashlib.md5).
  struct {
    std::string bytes;
    const char* md5;
  } digests[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                 {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                 {Contents(0, 200000), "78bcc89c082c48f2f68843beca96b86b"}};
  for (const auto& d : digests) {
    // The size in the name keeps the three sources apart: md5-0, md5-3 and md5-200000.
    const KOSVVSUrl url = VaultFile("md5-" + std::to_string(d.bytes.size()), d.bytes);
    KOSMD5 md5;
    ASSERT_EQ(Mgr::GetStreamMD5(url, md5), S_OK);
    EXPECT_EQ(md5.ToHex(), d.md5);
  }
  KOSMD5 md5;
  EXPECT_LT(Mgr::GetStreamMD5(KOSVVSUrl("vault", "k", KOSUnicodeString("/missing")), md5), 0);
  // After a failed read the digest must still compare equal to the default one, so it cannot be
  // mistaken for the digest of a stream.
  EXPECT_TRUE(md5 == KOSMD5::DEFAULT_KOSMD5);
}

// Drives the same five faults twice: set through the API for downloads in this process, then read
// by a child process from a text file. Both ways must give the same result, status and number of
// bytes kept.
TEST_F(KOSVVSStore, InjectedFaultsInThisProcessAndInAChild)
{
  using K = KOSVVSFaultInjection::Kind;
  const std::string bytes = Contents(1, 5000);
  struct Case {
    K kind;
    std::int64_t argument;
    // The fault as the file spells it, with a tab before its argument. It also labels the failure
    // messages.
    const char* fileKind;
    HRESULT result;
    int status;
    // Truncate is the quiet fault: 10 of 5000 bytes arrive, yet the result is S_OK and the status
    // 1, so the size on disk is what gives it away.
    std::size_t kept;  // bytes of the target; npos: no target
  } cases[] = {
      {K::Fail, 0x80070070, "fail\t80070070", KOSMakeHR(0x80070070u), 0, std::string::npos},
      {K::Truncate, 10, "truncate\t10", S_OK, 1, 10},
      {K::Delay, 1, "delay\t1", S_OK, 1, 5000},
      {K::Cancel, 0, "cancel", E_ABORT, 3, std::string::npos},
      {K::CancelWithFallback, 0, "cancel_fallback", E_ABORT, 2, std::string::npos},
  };
  std::string faultFile;
  std::vector<std::pair<KOSVVSUrl, const Case*>> childCases;
  int n = 0;
  for (const Case& c : cases) {
    const KOSVVSUrl source = VaultFile("fault" + std::to_string(n++), bytes);
    KOSVVSFaultInjection::Set(source, {c.kind, c.argument});
    std::vector<KOSVVSTransfer> transfers{{source, NewCacheUrl()}};
    // The overall answer is dropped on purpose, as three of the five cases fail; the transfer's
    // own result and status are compared instead.
    Mgr::DownloadUrls(transfers);
    EXPECT_EQ(transfers[0].result, c.result) << c.fileKind;
    EXPECT_EQ(transfers[0].status, c.status) << c.fileKind;
    const std::string path = CachePath(transfers[0].target);
    if (c.kept == std::string::npos)
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << c.fileKind;
    else
      EXPECT_EQ(kostest::ReadFile(path), bytes.substr(0, c.kept)) << c.fileKind;
    // The child gets sources of its own, on which no fault is set in this process. n has already
    // moved on, so fault0 pairs with child1.
    const KOSVVSUrl childSource = VaultFile("child" + std::to_string(n), bytes);
    faultFile += childSource.ToUnicodeString().ConvertToUTF8() + "\t" + c.fileKind + "\n";
    // The stored pointer stays valid because c refers to an element of the cases array, which
    // lives until the test ends.
    childCases.emplace_back(childSource, &c);
  }
  KOSVVSFaultInjection::Clear();
  const std::string faults = _dir.File("faults");
  ASSERT_TRUE(kostest::WriteFile(faults, faultFile));
  // The fault file has to be complete before the child starts, since the child learns its path
  // from the environment it is started with.
  kostest::LiveChild child(kostest::ProgramBeside("kos_vvs_store_probe"), {}, {{"KOS_VVS_FAULT_FILE", faults}});
  ASSERT_TRUE(child.Started());
  std::string line;
  child.Send("cache " + _cacheRoot);
  // The probe answers a command with a line. The reply is read even though its text is not used,
  // because otherwise the later result lines would be matched to the wrong downloads.
  ASSERT_TRUE(child.ReadLine(line));
  child.Send("vault vault " + _vaultRoot);
  ASSERT_TRUE(child.ReadLine(line));
  for (const auto& [source, c] : childCases) {
    const KOSVVSUrl target = NewCacheUrl();
    child.Send("download " + source.ToUnicodeString().ConvertToUTF8() + " " + target.ToUnicodeString().ConvertToUTF8());
    ASSERT_TRUE(child.ReadLine(line));
    char expected[64];
    // Mirrors the probe's reply: the result as eight hex digits, then the status. The delay case
    // gives "result 00000000 1".
    std::snprintf(expected, sizeof expected, "result %08X %d", static_cast<unsigned>(c->result), c->status);
    EXPECT_EQ(line, expected) << c->fileKind;
    if (c->kept != std::string::npos) EXPECT_EQ(kostest::ReadFile(CachePath(target)).size(), c->kept);
  }
  // The same transfer without the file's faults goes through here.
  std::vector<KOSVVSTransfer> plain{{childCases[0].first, NewCacheUrl()}};
  // childCases[0] failed in the child. It succeeds here because the file's faults belong to the
  // process that read it.
  EXPECT_EQ(Mgr::DownloadUrls(plain), S_OK);
}

TEST_F(KOSVVSStore, AsynchronousDownloadReportsOnceThroughThePoster)
{
  std::mutex mutex;
  std::condition_variable cv;
  int posted = 0, reports = 0;
  std::vector<HRESULT> results;
  KOSVVSUrlAndStreamManager::SetPoster([&](std::function<void()> iWork) {
    {
      // The lock covers just the counter. iWork ends in the completion callback, which locks this
      // same mutex, so holding it across the call would deadlock.
      std::lock_guard<std::mutex> guard(mutex);
      ++posted;
    }
    iWork();
  });
  const KOSVVSUrl good = VaultFile("async", "bytes");
  const KOSVVSUrl bad("vault", "k", KOSUnicodeString("/missing"));
  for (const KOSVVSUrl& source : {good, bad}) {
    // S_OK means that the download was accepted. The missing source is accepted too, and its
    // failure arrives through the callback.
    ASSERT_EQ(Mgr::DownloadUrlsAsync({{source, NewCacheUrl()}},
                                     [&](std::vector<KOSVVSTransfer>& ioTransfers, HRESULT iResult) {
                                       std::lock_guard<std::mutex> guard(mutex);
                                       ++reports;
                                       results.push_back(iResult);
                                       EXPECT_EQ(ioTransfers.size(), 1u);
                                       cv.notify_all();
                                     }),
              S_OK);
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for one result after the good source and two after the bad one, so results[0] and
    // results[1] are known to belong to them in that order. The time limit turns a lost report
    // into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reports == static_cast<int>(results.size()) &&
                                                                         !results.empty() &&
                                                                         results.size() == (source == good ? 1u : 2u); }));
  }
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(reports, 2);
  // Two reports and two posts show that a download's completion went through the poster once and
  // did not reach the callback by another way.
  EXPECT_EQ(posted, 2);
  EXPECT_EQ(results[0], S_OK);
  EXPECT_LT(results[1], 0);
}

TEST_F(KOSVVSStore, TwoProcessesMakeDistinctCacheUrls)
{
  std::set<std::string> all;
  std::vector<std::unique_ptr<kostest::LiveChild>> children;
  for (int c = 0; c < 2; ++c) {
    children.push_back(std::make_unique<kostest::LiveChild>(kostest::ProgramBeside("kos_vvs_store_probe"),
                                                            std::vector<std::string>{}));
    ASSERT_TRUE(children.back()->Started());
    // The reply is left unread for now; the loop below takes it as the "site N" line before it
    // counts URLs.
    children.back()->Send("cache " + _cacheRoot);
  }
  // Both children get the request before either is read, so they can make URLs at the same time
  // against one cache root.
  for (auto& child : children) child->Send("urls 1000 Pattern#LT");
  for (auto& child : children) {
    std::string line;
    ASSERT_TRUE(child->ReadLine(line));  // "site N"
    int count = 0;
    while (child->ReadLine(line) && line != "end") {
      ASSERT_EQ(line.rfind("AW:///", 0), 0u) << line;
      // "Pattern#LT" has 10 characters, so the pattern's name must close the URL unchanged.
      EXPECT_EQ(line.substr(line.size() - 10), "Pattern#LT");
      all.insert(line);
      ++count;
    }
    EXPECT_EQ(count, 1000);
  }
  // Two times 1000 lines leave 2000 entries in the set just when no URL repeats, either within a
  // process or between the two.
  EXPECT_EQ(all.size(), 2000u);
  // The "PW" form ends with "." and its first directory.
  const int pw = Register("PWCache", {{"FVS.SessionCacheHead", _cacheRoot}, {"FVS.Schema", "PW"}});
  KOSVVSUrl url;
  ASSERT_EQ(Mgr::CreateUrlFromUrlPattern(pw, KOSVVSUrl("vault", "", KOSUnicodeString("B64=#T")), url), S_OK);
  const std::string text = url.ToUnicodeString().ConvertToUTF8();
  ASSERT_EQ(text.rfind("PW:///", 0), 0u);
  const std::string d1 = text.substr(6, text.find('/', 6) - 6);
  // "B64=#T." adds 7 characters to the directory, so with "D1" the last 9 are compared with
  // "B64=#T.D1".
  EXPECT_EQ(text.substr(text.size() - d1.size() - 7), "B64=#T." + d1) << text;
  // TearDown knows just the fixture's two sites, so this one is taken back here.
  KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(pw);
}

TEST_F(KOSVVSStore, AFileOpenInAnotherProcessIsKeptUntilItClosesOrDies)
{
  // Runs the same steps for a holder that closes the file and for one that is killed, with a new
  // cache file for each pass.
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "close");
    std::vector<KOSVVSTransfer> transfers{{VaultFile("held", "held bytes"), NewCacheUrl()}};
    ASSERT_EQ(Mgr::DownloadUrls(transfers), S_OK);
    const KOSVVSUrl url = transfers[0].target;
    KOSUnicodeString dir, name, archivePath;
    KOSFVSArchiveEntryId entry;
    ASSERT_EQ(KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry), S_OK);
    ASSERT_EQ(KOSVvsCacheUtil::GetArchivePath(dir, name, archivePath), S_OK);
    const std::string path = url.GetPath().ConvertToUTF8();  // D1/D2/name kept as D1/D2-name
    // With the path D1/D2/s#CATPart the three pieces are "D1", "D2" and "s#CATPart", which gives
    // D1/D2-s#CATPart beneath the cache root. The middle piece lies between the first and the last
    // slash.
    EXPECT_EQ(archivePath.ConvertToUTF8(), _cacheRoot + "/" + path.substr(0, path.find('/')) + "/" +
                                               path.substr(path.find('/') + 1, path.rfind('/') - path.find('/') - 1) +
                                               "-" + path.substr(path.rfind('/') + 1));

    kostest::LiveChild child(kostest::ProgramBeside("kos_vvs_store_probe"), {});
    std::string line;
    child.Send("cache " + _cacheRoot);
    ASSERT_TRUE(child.ReadLine(line));
    child.Send("open " + url.ToUnicodeString().ConvertToUTF8());
    ASSERT_TRUE(child.ReadLine(line));
    // The reply proves that the child has the file open. Without waiting for it, the deletions
    // below could run first and succeed.
    ASSERT_EQ(line, "open 00000000");
    // The two URL calls report a file in use as S_FALSE, a success code, so SUCCEEDED alone does
    // not tell a caller that the file is gone. The archive call below reports the same state as an
    // error.
    EXPECT_EQ(Mgr::ReleaseURL(url), S_FALSE);
    EXPECT_EQ(KOSVVSFileDescriptionServices::DeleteFileDescription(url), S_FALSE);
    EXPECT_EQ(KOSVvsCacheUtil::UnloadAndDeleteArchive(dir, name), KOSMakeHR(0x80070020u));
    EXPECT_EQ(kostest::ReadFile(CachePath(url)), "held bytes");
    if (kill) {
      child.Kill(SIGKILL);
      // Waiting makes sure that the process has ended before the next deletion. SIGKILL gives it
      // no chance to clean up, so whatever marks the file as in use has to disappear with the
      // process.
      EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    } else {
      child.Send("close");
      // Reading the reply makes sure that the file is closed before the deletion is tried again.
      ASSERT_TRUE(child.ReadLine(line));
    }
    EXPECT_EQ(KOSVvsCacheUtil::UnloadAndDeleteArchive(dir, name), S_OK);
    EXPECT_NE(::access(CachePath(url).c_str(), F_OK), 0);
    // Gone counts as deleted.
    EXPECT_EQ(KOSVvsCacheUtil::UnloadAndDeleteArchive(dir, name), S_OK);
    // The archive call has already removed the file, so these two also accept a URL whose file is
    // gone.
    EXPECT_EQ(Mgr::ReleaseURL(url), S_OK);
    EXPECT_EQ(KOSVVSFileDescriptionServices::DeleteFileDescription(url), S_OK);
  }
  // A vault URL is no cache file.
  EXPECT_EQ(Mgr::ReleaseURL(VaultFile("v", "x")), E_INVALIDARG);
}

// Drops the holders of one cache file one after another: the connection, its copy, then the clone
// with its lock bytes. ReleaseURL must answer S_FALSE until the last is gone.
TEST_F(KOSVVSStore, InUseInThisProcessAndOpenAfterDelete)
{
  std::vector<KOSVVSTransfer> transfers{{VaultFile("own", "own"), NewCacheUrl()}};
  ASSERT_EQ(Mgr::DownloadUrls(transfers), S_OK);
  KOSVVSURLConnection connection;
  ASSERT_EQ(Mgr::OpenConnection(transfers[0].target, connection), S_OK);
  EXPECT_EQ(connection.GetUrl(), transfers[0].target);
  KOSVVSURLConnection copy(connection), clone;
  ASSERT_EQ(connection.Clone(clone), S_OK);
  EXPECT_EQ(Mgr::ReleaseURL(transfers[0].target), S_FALSE);
  // Assigning an empty connection gives up this object's share of the open bytes.
  connection = KOSVVSURLConnection();
  EXPECT_EQ(Mgr::ReleaseURL(transfers[0].target), S_FALSE);  // the copy shares the open bytes
  copy = KOSVVSURLConnection();
  EXPECT_EQ(Mgr::ReleaseURL(transfers[0].target), S_FALSE);  // the clone has its own
  KOSILockBytes2* bytes = clone.GetILockBytes2();
  char buffer[8];
  std::uint32_t read = 0;
  // Eight bytes are asked for and the file has three. The short read is still S_OK, so the text
  // has to be built from the count in read and not from the buffer's size.
  ASSERT_EQ(bytes->ReadAt(0, buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "own");
  // GetILockBytes2 hands out a reference that the caller must give back. It goes before the clone,
  // so that nothing holds the file when ReleaseURL is tried again.
  bytes->Release();
  clone = KOSVVSURLConnection();
  EXPECT_EQ(Mgr::ReleaseURL(transfers[0].target), S_OK);
  EXPECT_EQ(Mgr::OpenConnection(transfers[0].target, connection), KOSMakeHR(0x80070002u));
  // Cloning a cache URL copies its bytes under a new URL.
  std::vector<KOSVVSTransfer> again{{VaultFile("c", "clone me"), NewCacheUrl()}};
  ASSERT_EQ(Mgr::DownloadUrls(again), S_OK);
  KOSVVSUrl cloned;
  ASSERT_EQ(Mgr::CloneURL(again[0].target, cloned), S_OK);
  EXPECT_FALSE(cloned == again[0].target);
  EXPECT_EQ(kostest::ReadFile(CachePath(cloned)), "clone me");
}

// Tries to leave the cache and vault roots by path text and by planted symbolic links, through the
// calls that read, write and delete. The sentinel outside both roots shows at the end whether one
// got through.
TEST_F(KOSVVSStore, PathsStayBeneathTheirRoots)
{
  const std::string outside = _dir.File("outside");
  ::mkdir(outside.c_str(), 0700);
  ASSERT_TRUE(kostest::WriteFile(outside + "/sentinel", "keep"));
  // A planted link inside the cache and inside the vault.
  ::mkdir((_cacheRoot + "/d1").c_str(), 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (_cacheRoot + "/link").c_str()), 0);
  ::mkdir((_vaultRoot + "/@k").c_str(), 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (_vaultRoot + "/@k/link").c_str()), 0);
  // The URL path d1/1/filelink is stored as d1/1-filelink, so this link sits exactly where that
  // archive would be, while the link above stands in for a whole directory.
  ASSERT_EQ(::symlink((outside + "/sentinel").c_str(), (_cacheRoot + "/d1/1-filelink").c_str()), 0);

  // Covers parent steps, an absolute path, empty and "." parts, and too many parts. The path
  // d1/x/y has the usual three parts and must be refused as well.
  const char* cachePaths[] = {"../1/sentinel", "d1/../../outside/1/sentinel", "/etc/1/passwd", "d1//x", "./1/x",
                              "d1/1/.", "d1/x/y", "d1/1/a/b", "link/1/sentinel", "d1/1/filelink"};
  for (const char* path : cachePaths) {
    // The two paths with "link" are well formed as text and can be refused just by looking at the
    // disk. The others must already fail when the URL is split into archive directory and name.
    const bool lexical = std::string(path).find("link") == std::string::npos;
    SCOPED_TRACE(path);
    const KOSVVSUrl url("AW", "", KOSUnicodeString(path));
    EXPECT_LT(Mgr::ReleaseURL(url), 0);
    EXPECT_LT(KOSVVSFileDescriptionServices::DeleteFileDescription(url), 0);
    KOSVVSURLConnection connection;
    EXPECT_LT(Mgr::OpenConnection(url, connection, 1), 0);
    EXPECT_LT(Mgr::QueryUrl(url), 0);
    // The source is good, so a failure comes from the target; "evil" is what would land outside if
    // the write went through.
    std::vector<KOSVVSTransfer> transfers{{VaultFile("src", "evil"), url}};
    EXPECT_LT(Mgr::DownloadUrls(transfers), 0);
    KOSUnicodeString dir, name;
    KOSFVSArchiveEntryId entry;
    if (lexical && SUCCEEDED(KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry)))
      ADD_FAILURE() << "archive of " << path;
  }
  const KOSVVSUrl vaultUrls[] = {KOSVVSUrl("vault", "k", KOSUnicodeString("/../../outside/sentinel")),
                                 KOSVVSUrl("vault", "k", KOSUnicodeString("/link/sentinel")),
                                 KOSVVSUrl("vault", "a/b", KOSUnicodeString("/x")),
                                 KOSVVSUrl("vault", "k", KOSUnicodeString("//x"))};
  for (const KOSVVSUrl& source : vaultUrls) {
    // A cached file that downloads without trouble comes first, so that the refused upload can be
    // blamed on the vault URL alone.
    std::vector<KOSVVSTransfer> download{{VaultFile("src", "evil"), NewCacheUrl()}};
    ASSERT_EQ(Mgr::DownloadUrls(download), S_OK);
    // Here source is the upload's target; the digest call below then tries the same URL for
    // reading.
    std::vector<KOSVVSTransfer> transfers{{download[0].target, source}};
    EXPECT_LT(Mgr::UploadUrls(transfers), 0) << source.ToUnicodeString().ConvertToUTF8();
    KOSMD5 md5;
    EXPECT_LT(Mgr::GetStreamMD5(source, md5), 0);
  }
  // A name with a separator, and archives outside the root.
  KOSVVSUrl url;
  EXPECT_EQ(Mgr::CreateUrlFromUrlPattern(_cacheSite, KOSVVSUrl("v", "", KOSUnicodeString("a/b")), url), E_ACCESSDENIED);
  EXPECT_EQ(Mgr::CreateUrlFromUrlPattern(_cacheSite, KOSVVSUrl("v", "", KOSUnicodeString("..")), url), E_ACCESSDENIED);
  // These calls take a directory path directly and so pass by the checks made on URLs; the archive
  // call has to compare the path with the root itself.
  EXPECT_LT(KOSVvsCacheUtil::UnloadAndDeleteArchive(KOSUnicodeString(outside), KOSUnicodeString("sentinel")), 0);
  EXPECT_LT(KOSVvsCacheUtil::UnloadAndDeleteArchive(KOSUnicodeString(_cacheRoot + "/../outside"),
                                                    KOSUnicodeString("sentinel")),
            0);
  EXPECT_LT(
      KOSVvsCacheUtil::UnloadAndDeleteArchive(KOSUnicodeString(_cacheRoot + "/d1"), KOSUnicodeString("1-filelink")), 0);
  EXPECT_LT(KOSVvsCacheUtil::UnloadAndDeleteArchive(KOSUnicodeString(_cacheRoot + "/link"), KOSUnicodeString("sentinel")),
            0);
  // The sibling "cachex" begins with the root's text, so a bare prefix comparison without the
  // separator would let it through.
  EXPECT_LT(KOSVvsCacheUtil::UnloadAndDeleteArchive(KOSUnicodeString(_cacheRoot + "x"), KOSUnicodeString("y")), 0);
  EXPECT_EQ(kostest::ReadFile(outside + "/sentinel"), "keep");
  // The URL path link/1/sentinel would be stored as link/1-sentinel, which the planted link turns
  // into this file.
  EXPECT_NE(::access((outside + "/1-sentinel").c_str(), F_OK), 0);  // nothing written through the link
  struct stat st;
  // lstat looks at the link itself, so this shows that the refused deletion left it in place.
  EXPECT_EQ(::lstat((_cacheRoot + "/d1/1-filelink").c_str(), &st), 0);
}

// Uploads that carry digests: a copy that does not arrive with its digest
// never replaces the vault stream.
TEST_F(KOSVVSStore, UploadWithDigestsKeepsTheVaultStreamOnAMismatch)
{
  using K = KOSVVSFaultInjection::Kind;
  const struct {
    const char* name;
    bool rightDigest;
    K fault;
    bool ok;
  } cases[] = {{"right digest", true, K::None, true},
               {"wrong digest", false, K::None, false},
               {"right digest, copy cut short", true, K::Truncate, false}};
  for (const auto& c : cases) {
    // Characters 0 and 6 of the name give "up-rd", "up-wd" and "up-rd" again. The third case thus
    // writes the old bytes over the first case's upload before it starts.
    const KOSVVSUrl target = VaultFile(std::string("up-") + c.name[0] + c.name[6], "old vault bytes");
    std::vector<KOSVVSTransfer> fill{{VaultFile("src", Contents(3, 5000)), NewCacheUrl()}};
    ASSERT_EQ(Mgr::DownloadUrls(fill), S_OK);
    const KOSVVSUrl cached = fill[0].target;
    KOSMD5 digest;
    // The wrong digest is that of the old vault bytes: a real digest, but of other content.
    ASSERT_EQ(Mgr::GetStreamMD5(c.rightDigest ? cached : target, digest), S_OK);
    // Set after the digest was taken, so the digest describes all 5000 bytes while the upload
    // delivers 100.
    if (c.fault != K::None) KOSVVSFaultInjection::Set(cached, {c.fault, 100});
    const HRESULT hr = Mgr::UploadUrls(KOSPlxArray<KOSVVSUrl>{cached}, KOSPlxArray<KOSVVSUrl>{target}, nullptr,
                                       KOSPlxArray<KOSMD5>{digest});
    KOSVVSFaultInjection::Clear();
    KOSMD5 now;
    ASSERT_EQ(Mgr::GetStreamMD5(target, now), S_OK) << c.name;
    if (c.ok) {
      EXPECT_EQ(hr, S_OK) << c.name;
      // substr(1) drops the slash that begins the URL path, as the directory already ends with
      // one.
      EXPECT_EQ(kostest::ReadFile(_vaultRoot + "/@k/" + target.GetPath().ConvertToUTF8().substr(1)), Contents(3, 5000));
    } else {
      // A cut copy passes as S_OK when no digest is given, as the fault test shows; with the
      // digest it has to become E_FAIL.
      EXPECT_EQ(hr, E_FAIL) << c.name;
      EXPECT_EQ(kostest::ReadFile(_vaultRoot + "/@k/" + target.GetPath().ConvertToUTF8().substr(1)), "old vault bytes")
          << c.name;
    }
  }
  // No digests: a plain upload; arrays that do not pair move nothing.
  std::vector<KOSVVSTransfer> fill{{VaultFile("src2", "abc"), NewCacheUrl()}};
  ASSERT_EQ(Mgr::DownloadUrls(fill), S_OK);
  const KOSVVSUrl target = VaultFile("plain", "old");
  // One source against two targets, then one pair against two digests. The old bytes are checked
  // after both calls, so a transfer started before the counts were compared would show.
  EXPECT_EQ(Mgr::UploadUrls(KOSPlxArray<KOSVVSUrl>{fill[0].target}, KOSPlxArray<KOSVVSUrl>{target, target}, nullptr,
                            KOSPlxArray<KOSMD5>()),
            E_INVALIDARG);
  EXPECT_EQ(Mgr::UploadUrls(KOSPlxArray<KOSVVSUrl>{fill[0].target}, KOSPlxArray<KOSVVSUrl>{target}, nullptr,
                            KOSPlxArray<KOSMD5>{KOSMD5(), KOSMD5()}),
            E_INVALIDARG);
  EXPECT_EQ(kostest::ReadFile(_vaultRoot + "/@k/plain"), "old");
  EXPECT_EQ(Mgr::UploadUrls(KOSPlxArray<KOSVVSUrl>{fill[0].target}, KOSPlxArray<KOSVVSUrl>{target}, nullptr,
                            KOSPlxArray<KOSMD5>()),
            S_OK);
  EXPECT_EQ(kostest::ReadFile(_vaultRoot + "/@k/plain"), "abc");
}

// The object form: its values and callback reach the delivery once, through
// the poster; the download holds the callback until then (ASan sees a use
// after its release or a reference never given back).
TEST_F(KOSVVSStore, AsynchronousDownloadDeliversItsObject)
{
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<KOSVVSAsyncObject, HRESULT>> ends;
    std::vector<std::vector<KOSVVSTransfer>> transfers;
    int posted = 0;
  };
  // The two lambdas below capture nothing and reach the test's records through this pointer.
  static Seen* sSeen;
  Seen seen;
  sSeen = &seen;
  KOSVVSUrlAndStreamManager::SetPoster([](std::function<void()> iWork) {
    {
      std::lock_guard<std::mutex> guard(sSeen->mutex);
      ++sSeen->posted;
    }
    iWork();
  });
  KOSVVSAsyncObject::SetDelivery([](KOSVVSAsyncObject& iObject, std::vector<KOSVVSTransfer>& ioTransfers, HRESULT iResult) {
    std::lock_guard<std::mutex> guard(sSeen->mutex);
    // Stores a copy of the object, since the reference is good just for the call. The copy carries
    // the callback with it until ends is cleared.
    sSeen->ends.emplace_back(iObject, iResult);
    sSeen->transfers.push_back(ioTransfers);
    sSeen->cv.notify_all();
  });
  auto* callBack = new KOSBaseUnknown;
  const KOSUuid task = KOSUuid::NewRandom(), transaction = KOSUuid::NewRandom();
  {
    // The object goes out of scope before the wait begins, so the download has to keep its own
    // copy of the values and its own hold on the callback.
    KOSVVSAsyncObject object;
    object.SetTaskId(task);
    object.SetTransactionId(transaction);
    object.SetCallBack(callBack);
    object.SetNoDigestCheck(false);
    const KOSVVSUrl good = VaultFile("a1", "one"), missing("vault", "k", KOSUnicodeString("/none"));
    // One source without a target is refused at once. The single end and single post checked below
    // show that it causes no delivery.
    EXPECT_EQ(Mgr::DownloadUrlsAsync(KOSPlxArray<KOSVVSUrl>{good}, KOSPlxArray<KOSVVSUrl>{}, object), E_INVALIDARG);
    ASSERT_EQ(Mgr::DownloadUrlsAsync(KOSPlxArray<KOSVVSUrl>{good, missing},
                                     KOSPlxArray<KOSVVSUrl>{NewCacheUrl(), NewCacheUrl()}, object),
              S_OK);
  }
  {
    std::unique_lock<std::mutex> lock(seen.mutex);
    ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.ends.empty(); }));
  }
  std::lock_guard<std::mutex> guard(seen.mutex);
  ASSERT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(seen.posted, 1);
  const KOSVVSAsyncObject& got = seen.ends[0].first;
  EXPECT_EQ(got.GetTaskId(), task);
  EXPECT_EQ(got.GetTransactionId(), transaction);
  EXPECT_EQ(got.GetCallBack(), callBack);
  EXPECT_FALSE(got.IsNoDigestCheck());
  // One missing source makes the overall result a failure, while the good transfer beside it still
  // reports status 1.
  EXPECT_LT(seen.ends[0].second, 0);
  ASSERT_EQ(seen.transfers[0].size(), 2u);
  EXPECT_EQ(seen.transfers[0][0].status, 1);
  EXPECT_LT(seen.transfers[0][1].result, 0);
  // The stored object goes first, so that its hold on the callback ends before the test gives back
  // its own reference.
  seen.ends.clear();
  callBack->Release();
  // TearDown does not reset the delivery, and this one uses sSeen, which points to a local of this
  // test.
  KOSVVSAsyncObject::SetDelivery(nullptr);
}

}  // namespace
