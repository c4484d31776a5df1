// The files-to-remove lists of a generation, per archive and per file: what
// moves between used and removable, what a purge deletes and keeps (also
// while other processes read the files), the list files and bad ones, and
// the trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "../../KOSQVXUtils.m/tests/KOSQvxLogLines.h"
#include "KOSQvxCcCacheFileTestUtil.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcFilesToRemoveManager.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// Runs the two removal lists of a cache generation against real files in a temporary directory:
// one holds archives with their used and removable entries, the other holds single URLs. A test
// reads a list first, since Read binds it to the generation, then adds entries, purges with
// Delete, saves with Write and reads the result into a fresh object. Checks compare the lists with
// the files left on disk and with log or trace lines. The manager's purge starts instead from the
// global information, which has to be written beforehand. Child probe processes on the same cache
// root act as outside readers and as the source of the trace.
class KOSQvxCcFilesToRemove : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The cache root and "layout" are siblings: streams live under the first, while list files and
    // trash live under the second, so a purge of streams and the bookkeeping about it never share
    // a directory.
    _root = _dir.File("cache");
    ::mkdir(_root.c_str(), 0700);
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(_root));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    // A fatal failure here makes gtest skip the test body, so no test runs against a site that is
    // not registered.
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, _site));
    ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_dir.File("layout")), _fixed));
    _fixed->CreateDirIfNecessary();
    _generation.Init(_fixed, 0);
    _generation.CreateDirIfNecessary();
  }
  void TearDown() override
  {
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_site);
    _fixed->Release();
  }
  // A new cache URL whose file exists; its path in oPath.
  KOSVVSUrl CacheFile(std::string* oPath = nullptr) { return kostest::CcCacheFile(oPath); }
  static std::string Path(const KOSVVSUrl& iUrl) { return kostest::CcCachePath(iUrl); }
  // The archive part of a URL, which is the key of the maps in KOSQvxCcFilesToRemoveAW.
  static KOSUnicodeString Name(const KOSVVSUrl& iUrl)
  {
    KOSUnicodeString dir, name;
    KOSFVSArchiveEntryId entry;
    KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, entry);
    return name;
  }
  // The bytes of the one file of the trash whose name holds iName.
  std::string TrashedCopy(const std::string& iName) const
  {
    // The bytes count only when exactly one file matches. With none or several the result is a
    // text such as "<2 files>", which fails the caller's comparison and shows the count. The name
    // is searched for anywhere in the entry, so text around it does not matter.
    std::string found;
    const std::string trash = _fixed->GetFilesToRemoveDirpath().ConvertToUTF8();
    int matches = 0;
    if (DIR* dir = ::opendir(trash.c_str())) {
      while (dirent* e = ::readdir(dir))
        if (std::string(e->d_name).find(iName) != std::string::npos && ++matches)
          found = kostest::ReadFile(trash + "/" + e->d_name);
      ::closedir(dir);
    }
    return matches == 1 ? found : "<" + std::to_string(matches) + " files>";
  }
  kostest::TempDir _dir;
  std::string _root;
  int _site = 0;
  // The reference obtained in SetUp, given back in TearDown.
  KOSQvxCcDirPathsFixed* _fixed = nullptr;
  KOSQvxCcDirPathsVariable _generation;
};

// "<used count>/<used sum> <removable count>/<removable sum>" of one archive.
std::string Sums(KOSQvxCcFilesToRemoveAW& ioAW, const KOSUnicodeString& iName)
{
  // operator[] adds an empty entry for an unknown name, so asking for sums changes the list's
  // maps. Checks that an archive is absent therefore use count(), and must not follow a call of
  // this for the same name.
  return std::to_string(ioAW._LockedEntries[iName].size()) + "/" + std::to_string(ioAW._LockedSizes[iName]) + " " +
         std::to_string(ioAW._UnlockedEntries[iName].size()) + "/" + std::to_string(ioAW._UnlockedSizes[iName]);
}

TEST_F(KOSQvxCcFilesToRemove, ArchiveEntriesMoveBetweenTheSumsAndAPurgeDeletesUnusedArchives)
{
  KOSQvxCcFilesToRemoveAW aw;
  EXPECT_EQ(S_FALSE, aw.Read(_generation));  // no file yet: bound, empty
  EXPECT_EQ(E_FAIL, aw.Read(_generation));   // bound already
  std::string usedPath, maybePath;
  const KOSVVSUrl used = CacheFile(&usedPath), maybe = CacheFile(&maybePath), never = CacheFile();
  // The steps share one list and run in order, each starting from the state the previous ones
  // left. The archive of "used" goes 1/100 0/0, then 0/0 1/100, and back. An entry counts once
  // however often it is reported.
  const struct {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT hr;
    // The archive whose sums are checked after the call. The last step has no archive of its own,
    // so it checks that "used" kept its sums.
    KOSVVSUrl url;
    // AddAFileToRemove moves an entry with its size and fails for one that was never used.
    // AddAFileMaybeToRemove accepts an unknown entry with size 0, hence 1/0, and leaves a known
    // used one where it is.
    std::string sums;
  } steps[] = {
      {"used, 100 bytes", [&] { return aw.AddAUsedFile(used, 100); }, S_OK, used, "1/100 0/0"},
      {"used again", [&] { return aw.AddAUsedFile(used, 100); }, S_OK, used, "1/100 0/0"},
      {"to remove", [&] { return aw.AddAFileToRemove(used, 100); }, S_OK, used, "0/0 1/100"},
      {"used once more", [&] { return aw.AddAUsedFile(used, 100); }, S_OK, used, "1/100 0/0"},
      {"to remove, never used", [&] { return aw.AddAFileToRemove(never, 5); }, E_FAIL, never, "0/0 0/0"},
      {"the same, maybe to remove", [&] { return aw.AddAFileMaybeToRemove(never); }, S_OK, never, "0/0 1/0"},
      {"maybe to remove", [&] { return aw.AddAFileMaybeToRemove(maybe); }, S_OK, maybe, "0/0 1/0"},
      {"maybe again, known", [&] { return aw.AddAFileMaybeToRemove(used); }, S_OK, used, "1/100 0/0"},
      {"a URL of no archive", [&] { return aw.AddAUsedFile(KOSVVSUrl(KOSUnicodeString("v://k/x")), 1); }, E_INVALIDARG,
       used, "1/100 0/0"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.hr, s.call()) << s.what;
    EXPECT_EQ(s.sums, Sums(aw, Name(s.url))) << s.what;
  }
  EXPECT_TRUE(aw.IsChanged());
  // "maybe" and "never" have no used entry left and go; the one used entry of "used" is enough to
  // keep its whole archive.
  EXPECT_EQ(S_OK, aw.Delete());
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(maybePath)));
  EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(usedPath)));
  EXPECT_FALSE(aw._ArchiveDirs.count(Name(maybe)));
  EXPECT_FALSE(aw._UnlockedEntries.count(Name(maybe)));

  // Saved, read back, an unchanged save touches nothing.
  KOSQvxCcUpdatedFiles updated;
  ASSERT_EQ(S_OK, aw.Write(&updated));
  // The report maps a directory name to the names of the list files written in it.
  EXPECT_EQ((KOSQvxCcUpdatedFiles{{KOSUnicodeString("IndexAndJournals"), {KOSUnicodeString("CumulArchiveCacheUrl")}}}),
            updated);
  const std::string file = _generation.GetCumulArchiveCacheUrlPath().ConvertToUTF8();
  // Kept for the end of the test: an emptied list is moved to the trash as last saved, so the copy
  // there must have these bytes.
  const std::string saved = kostest::ReadFile(file);
  KOSQvxCcUpdatedFiles none;
  EXPECT_EQ(S_FALSE, aw.Write(&none));
  EXPECT_TRUE(none.empty());
  KOSQvxCcFilesToRemoveAW back;
  ASSERT_EQ(S_OK, back.Read(_generation));
  EXPECT_EQ(aw._ArchiveDirs, back._ArchiveDirs);
  EXPECT_EQ("1/100 0/0", Sums(back, Name(used)));

  // The last used entry goes: the archive is deleted, the list file trashed.
  ASSERT_EQ(S_OK, back.AddAFileToRemove(used, 100));
  ASSERT_EQ(S_OK, back.Delete());
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(usedPath)));
  ASSERT_EQ(S_OK, back.Write(nullptr));
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(file)));
  EXPECT_EQ(saved, TrashedCopy("CumulArchiveCacheUrl"));
}

TEST_F(KOSQvxCcFilesToRemove, ASavedArchiveWhoseFileIsGoneIsLeftOutAndAReadArchiveSurvivesAPurge)
{
  KOSQvxCcFilesToRemoveAW aw;
  ASSERT_EQ(S_FALSE, aw.Read(_generation));
  std::string gonePath, readPath;
  const KOSVVSUrl gone = CacheFile(&gonePath), read = CacheFile(&readPath);
  ASSERT_EQ(S_OK, aw.AddAFileMaybeToRemove(gone));
  ASSERT_EQ(S_OK, aw.AddAFileMaybeToRemove(read));
  ::unlink(gonePath.c_str());
  // The file of "gone" was unlinked after it was listed. Write leaves that archive out and still
  // succeeds.
  ASSERT_EQ(S_OK, aw.Write(nullptr));
  KOSQvxCcFilesToRemoveAW back;
  ASSERT_EQ(S_OK, back.Read(_generation));
  EXPECT_FALSE(back._ArchiveDirs.count(Name(gone)));
  EXPECT_TRUE(back._ArchiveDirs.count(Name(read)));

  // Global information on generation 0, an open connection on the archive.
  ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(_fixed->GetGlobalInformationPath(),
                                                                   KOSQvxCcIndexGlobalInfo()));
  {
    KOSVVSURLConnection connection;
    ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::OpenConnection(read, connection, 0));
    // With the archive open the purge reports a failure, and both the file and its list entry
    // stay. Losing the entry would leave a file that no later purge knows of.
    EXPECT_LT(KOSQvxCcFilesToRemoveManager::PurgeFromGlobalInformation(_fixed), 0);
    EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(readPath)));
    // A fresh object shows what the purge left on disk rather than what it held in memory.
    KOSQvxCcFilesToRemoveAW listed;
    ASSERT_EQ(S_OK, listed.Read(_generation));
    EXPECT_TRUE(listed._ArchiveDirs.count(Name(read)));
  }
  // The connection ended with the block above, so the same purge now goes through.
  EXPECT_EQ(S_OK, KOSQvxCcFilesToRemoveManager::PurgeFromGlobalInformation(_fixed));
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(readPath)));
}

TEST_F(KOSQvxCcFilesToRemove, BadArchiveRecordsDeleteNothing)
{
  std::string sentinel;
  const KOSVVSUrl url = CacheFile(&sentinel);
  KOSUnicodeString dir, name;
  KOSFVSArchiveEntryId entry;
  ASSERT_EQ(S_OK, KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry));
  // A file of the archive's name outside the cache, reached directly or through
  // a link planted in the cache.
  const std::string outside = _dir.File("outside"), outsideSentinel = outside + "/" + name.ConvertToUTF8();
  ::mkdir(outside.c_str(), 0700);
  ASSERT_TRUE(kostest::WriteFile(outsideSentinel, "keep"));
  ASSERT_EQ(0, ::symlink(outside.c_str(), (_root + "/planted").c_str()));
  // Builds one archive record: name, directory, then for used and for unused entries a count, a
  // size sum and 32 bytes per entry. The max() keeps a negative count such as -3 from turning into
  // a huge string length; the count itself is still written as -3.
  auto record = [&](const std::string& iName, const std::string& iDir, std::int32_t iUsed, std::int32_t iUnused) {
    kostest::CcBytes b;
    b.Stream().WriteString(KOSUnicodeString(iName));
    b.Stream().WriteString(KOSUnicodeString(iDir));
    b.I32(iUsed).I64(0).Raw(std::string(32 * std::max(iUsed, 0), 'u'));
    b.I32(iUnused).I64(0).Raw(std::string(32 * std::max(iUnused, 0), 'r'));
    return b.Str();
  };
  const std::string d = dir.ConvertToUTF8(), n = name.ConvertToUTF8();
  // The well-formed records have 0 used and 1 unused entry, so the purge would delete their
  // archive if its path were accepted. In the count case, the cut at 20 plus both text lengths
  // keeps the strings, the used count and its sum; the four bytes added then stand as the unused
  // count, with no entry behind them.
  const struct {
    const char* what;
    std::string file;
    // True where the record itself cannot be parsed and Read must fail. The other records read
    // well, and only Delete can refuse their paths.
    bool readFails;
  } cases[] = {
      {"a name going up", record("..", d, 0, 1), false},
      {"a name with a separator", record(n + "/../" + n, d, 0, 1), false},
      {"an absolute name", record(d + "/" + n, d, 0, 1), false},
      {"a directory outside the root", record(n, outside, 0, 1), false},
      {"a directory through a planted link", record(n, _root + "/planted", 0, 1), false},
      {"a count beyond the bytes", record(n, d, 0, 1).substr(0, 20 + n.size() + d.size()) + "\xff\xff\xff\x0f", true},
      {"a negative count", record(n, d, -3, 1), true},
      {"a cut record", record(n, d, 0, 1).substr(0, 30), true},
  };
  const std::string file = _generation.GetCumulArchiveCacheUrlPath().ConvertToUTF8();
  for (const auto& c : cases) {
    ASSERT_TRUE(kostest::WriteFile(file, c.file));
    // Counted anew for each case, so that the + 1 below stands for the one record this case's
    // purge logs.
    const std::size_t records = kosqvxtest::LogRecordsWith("QVS_PIO2_FTR").size();
    KOSQvxCcFilesToRemoveAW aw;
    const HRESULT read = aw.Read(_generation);
    if (c.readFails) {
      EXPECT_LT(read, 0) << c.what;
    } else {
      EXPECT_EQ(S_OK, read) << c.what;
      aw.Delete();
      EXPECT_EQ(records + 1, kosqvxtest::LogRecordsWith("QVS_PIO2_FTR").size()) << c.what;
    }
    EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(sentinel))) << c.what;
    EXPECT_EQ("keep", kostest::ReadFile(outsideSentinel)) << c.what;
  }

  // Per file: URLs that leave the cache root delete nothing either.
  const std::string urls = _generation.GetCacheUrlsToDelPath().ConvertToUTF8();
  // A URL D1/D2/name is the file D1/"D2-name": ".." reaches a file of that name
  // beside the root, the planted link the one outside.
  const std::string aboveSentinel = _dir.File(n);
  ASSERT_TRUE(kostest::WriteFile(aboveSentinel, "keep"));
  // Splits the name at its first '-': "12-abc" becomes "12/abc", which the cache joins again to
  // "12-abc". The name must hold a '-'; without one, npos + 1 wraps to 0 and the result would be
  // the name twice, missing both sentinels.
  const std::string d2AndName = n.substr(0, n.find('-')) + "/" + n.substr(n.find('-') + 1);
  for (const std::string& text : {"AW:///../" + d2AndName, "AW:///planted/" + d2AndName}) {
    kostest::CcBytes b;
    b.Stream().WriteString(KOSUnicodeString(text));
    ASSERT_TRUE(kostest::WriteFile(urls, b.Str()));
    const std::size_t records = kosqvxtest::LogRecordsWith("QVS_PIO2_FTR").size();
    KOSQvxCcFilesToRemovePW pw;
    ASSERT_EQ(S_OK, pw.Read(_generation)) << text;
    EXPECT_EQ(E_ACCESSDENIED, pw.Delete()) << text;
    // The refused URL stays in the list; refusal does not count as removal.
    EXPECT_EQ(1u, pw._UrlsToDelete.size()) << text;
    EXPECT_EQ(records + 1, kosqvxtest::LogRecordsWith("QVS_PIO2_FTR").size()) << text;
    EXPECT_EQ("keep", kostest::ReadFile(outsideSentinel)) << text;
    EXPECT_EQ("keep", kostest::ReadFile(aboveSentinel)) << text;
  }
  EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(sentinel)));
}

// The per-file list has no sums: a URL is either listed for deletion or not, and it leaves the
// list only once its file could be deleted.
TEST_F(KOSQvxCcFilesToRemove, PerFileUrlsThatCannotBeReleasedStayListed)
{
  KOSQvxCcFilesToRemovePW pw;
  ASSERT_EQ(S_FALSE, pw.Read(_generation));
  std::string heldPath, freePath;
  const KOSVVSUrl held = CacheFile(&heldPath), free = CacheFile(&freePath);
  // This list does not take "maybe" entries, and the refused call must not mark it as changed.
  EXPECT_EQ(E_FAIL, pw.AddAFileMaybeToRemove(free));
  EXPECT_FALSE(pw.IsChanged());
  ASSERT_EQ(S_OK, pw.AddAFileToRemove(held, 0));
  ASSERT_EQ(S_OK, pw.AddAFileToRemove(free, 0));
  ASSERT_EQ(S_OK, pw.AddAUsedFile(free, 0));
  // Listed again after the use reported in between, so "free" is due for deletion when the purge
  // starts.
  ASSERT_EQ(S_OK, pw.AddAFileToRemove(free, 0));
  {
    KOSVVSURLConnection connection;
    ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::OpenConnection(held, connection, 0));
    // One purge meets both URLs: the failure on the open "held" must not keep "free" from being
    // deleted.
    pw.Delete();
  }
  EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(heldPath)));
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(freePath)));
  ASSERT_EQ(1u, pw._UrlsToDelete.size());
  KOSQvxCcUpdatedFiles updated;
  ASSERT_EQ(S_OK, pw.Write(&updated));
  EXPECT_EQ(1u, updated.size());
  KOSQvxCcFilesToRemovePW back;
  ASSERT_EQ(S_OK, back.Read(_generation));
  ASSERT_EQ(1u, back._UrlsToDelete.size());
  EXPECT_EQ(held, back._UrlsToDelete.begin()->second);
  // The connection is closed by now, so the retry from the saved list succeeds and the next Write
  // removes the emptied list file.
  ASSERT_EQ(S_OK, back.Delete());
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(heldPath)));
  ASSERT_EQ(S_OK, back.Write(nullptr));
  EXPECT_FALSE(KOSQvxCcFileExists(_generation.GetCacheUrlsToDelPath()));
}

// A cache probe with the same cache site as the test.
std::unique_ptr<kostest::LiveChild> Probe(const std::string& iRoot, const kostest::EnvChanges& iEnv = {})
{
  // The probe registers its own site on the same root, since the registration made in SetUp holds
  // for the test process only. The checks are EXPECT because the function returns a value, which
  // gtest's ASSERT macros do not allow.
  auto probe =
      std::make_unique<kostest::LiveChild>(kostest::ProgramBeside("kosqvx_cc_probe"), std::vector<std::string>{}, iEnv);
  std::string line;
  EXPECT_TRUE(probe->Send("site " + iRoot + " AW"));
  EXPECT_TRUE(probe->ReadLine(line, 120));
  EXPECT_EQ("site 0", line);
  return probe;
}

std::string Ask(kostest::LiveChild& ioProbe, const std::string& iCommand)
{
  // Each command gets one answer line. A probe that died or hangs for 120 seconds yields a text
  // naming the command, so the caller's comparison fails readably.
  std::string line;
  if (!ioProbe.Send(iCommand) || !ioProbe.ReadLine(line, 120)) return "<no answer to " + iCommand + ">";
  return line;
}

std::string Text(const KOSVVSUrl& iUrl) { return iUrl.ToUnicodeString().ConvertToUTF8(); }

TEST_F(KOSQvxCcFilesToRemove, ArchivesReadInOtherProcessesSurvivePurgesUntilClosedOrKilled)
{
  std::string closedPath, killedPath;
  const KOSVVSUrl closed = CacheFile(&closedPath), killed = CacheFile(&killedPath);
  {
    // The list is saved and its object gone before the first purge, which works from the file.
    KOSQvxCcFilesToRemoveAW aw;
    ASSERT_EQ(S_FALSE, aw.Read(_generation));
    ASSERT_EQ(S_OK, aw.AddAFileMaybeToRemove(closed));
    ASSERT_EQ(S_OK, aw.AddAFileMaybeToRemove(killed));
    ASSERT_EQ(S_OK, aw.Write(nullptr));
  }
  ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(_fixed->GetGlobalInformationPath(),
                                                                   KOSQvxCcIndexGlobalInfo()));
  auto closer = Probe(_root), victim = Probe(_root);
  ASSERT_EQ("openurl 0", Ask(*closer, "openurl " + Text(closed)));
  ASSERT_EQ("openurl 0", Ask(*victim, "openurl " + Text(killed)));
  // One digit per archive, closed first: "01" means only the killed one's is listed. The result of
  // Read is ignored on purpose, as a list file that is gone gives "00".
  auto listed = [&] {
    KOSQvxCcFilesToRemoveAW aw;
    aw.Read(_generation);
    return std::to_string(aw._ArchiveDirs.count(Name(closed))) + std::to_string(aw._ArchiveDirs.count(Name(killed)));
  };
  // The steps build on each other. In the second, the purge still fails because of the victim's
  // archive, yet the closed one is deleted and leaves the list: a failure does not mean that
  // nothing was done.
  const struct {
    const char* what;
    // An ASSERT inside a step returns from its lambda only, so the purge and the checks of that
    // step still run.
    std::function<void()> before;
    bool failed;
    bool closedThere, killedThere;
    std::string listed;
  } steps[] = {
      {"both read", [] {}, true, true, true, "11"},
      {"one closed", [&] { ASSERT_EQ("closed", Ask(*closer, "closeurl")); }, true, false, true, "01"},
      {"the other killed", [&] {
         // SIGKILL cannot be caught, so the victim has no chance to close its connection. Its
         // archive must become removable all the same. Wait gives 128 + 9 = 137.
         victim->Kill(SIGKILL);
         ASSERT_EQ(128 + SIGKILL, victim->Wait());
       },
       false, false, false, "00"},
  };
  for (const auto& s : steps) {
    s.before();
    const HRESULT hr = KOSQvxCcFilesToRemoveManager::PurgeFromGlobalInformation(_fixed);
    EXPECT_EQ(s.failed, FAILED(hr)) << s.what << " " << hr;
    EXPECT_EQ(s.closedThere, KOSQvxCcFileExists(KOSUnicodeString(closedPath))) << s.what;
    EXPECT_EQ(s.killedThere, KOSQvxCcFileExists(KOSUnicodeString(killedPath))) << s.what;
    EXPECT_EQ(s.listed, listed()) << s.what;
  }
  // Nothing left: the list went to the trash.
  EXPECT_FALSE(KOSQvxCcFileExists(_generation.GetCumulArchiveCacheUrlPath()));
}

// The lines after "CL#<pid>" in a trace file, in order.
std::vector<std::string> ClLines(const std::string& iTrace, int iPid)
{
  std::vector<std::string> lines;
  const std::string mark = "CL#" + std::to_string(iPid);
  std::istringstream in(iTrace);
  // Drops the lines without the mark and whatever comes before it, so the expected texts need
  // neither time stamps nor process ids.
  for (std::string line; std::getline(in, line);)
    if (const auto at = line.find(mark); at != std::string::npos) lines.push_back(line.substr(at + mark.size()));
  return lines;
}

// Verbose lines (level 4) appear only with "HLMSysTrace_VERB"; the others always.
TEST_F(KOSQvxCcFilesToRemove, TraceLinesOfBothStrategiesWithTheirLevels)
{
  // Each round has its own trace file, probe and layout, so the second starts without lists or
  // lines of the first.
  for (const bool verbose : {false, true}) {
    const std::string trace = _dir.File(verbose ? "verbose.txt" : "quiet.txt");
    auto probe = Probe(_root, {{"KOS_TRACE_CHANNELS", "PV2"},
                               {"KOS_TRACE_FILE", trace},
                               {"HLMSysTrace_VERB", verbose ? "1" : "0"}});
    const int pid = probe->Pid();
    ASSERT_EQ("root 1", Ask(*probe, "root " + _dir.File(verbose ? "layout-verbose" : "layout-quiet")));
    std::string gonePath;
    const KOSVVSUrl used = CacheFile(), maybe = CacheFile(), gone = CacheFile(&gonePath), removed = CacheFile();
    ::unlink(gonePath.c_str());
    // The file of "gone" no longer exists, which makes Write skip it, but the entry stays in
    // memory and the purge still counts it: hence 3 archives deleted below.
    EXPECT_EQ("ftrlines 1 0 0 0 0 0 0", Ask(*probe, "ftrlines AW " + Text(used) + " " + Text(maybe) + " " + Text(gone)));
    // The E_FAIL is the answer to the "maybe" URL, which the per-file list does not support.
    EXPECT_EQ("ftrlines 1 0 " + std::to_string(E_FAIL) + " 0 0 0",
              Ask(*probe, "ftrlines PW " + Text(removed) + " " + Text(maybe)));
    // The trace is read only after the probe has ended, so all its lines are in the file.
    probe->CloseInput();
    EXPECT_EQ(0, probe->Wait());

    // (level, text after "CL#<pid>")
    std::vector<std::pair<int, std::string>> expected = {
        {4, " AddAUsedFile(Lock=1/100,Unlock=0/0)" + Text(used)},
        {4, " AddAFileToRemove(Lock=0/0,Unlock=1/100)" + Text(used)},
        {4, " AddAFileMaybeToRemove(Lock=0/0,Unlock=1/0)" + Text(maybe)},
        {4, " AddAFileMaybeToRemove(Lock=0/0,Unlock=1/0)" + Text(gone)},
        {4, " WriteArchive, " + Name(gone).ConvertToUTF8() + " doesnt exist !!, skipped !!"},
    };
    // The purge goes through the archives in name order.
    std::vector<std::pair<std::string, std::string>> byName;
    for (const KOSVVSUrl& url : {used, maybe, gone}) {
      KOSUnicodeString dir, name;
      KOSFVSArchiveEntryId entry;
      KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry);
      byName.emplace_back(name.ConvertToUTF8(), " DeleteAW (" + dir.ConvertToUTF8() + "/" + name.ConvertToUTF8() + ")");
    }
    // The names are new in each run, so the order of the DeleteAW lines has to be worked out here.
    std::sort(byName.begin(), byName.end());
    for (const auto& [name, line] : byName) expected.emplace_back(4, line);
    expected.insert(expected.end(), {
                                        {3, " 3 arch deleted/3 empty archs , hr=S_OK"},
                                        {4, " AddAFileToRemove_PW(Nb=1)" + Text(removed)},
                                        {4, " AddAFileMaybeToRemove_PW is NOT SUPPORTED(" + Text(maybe) + ")"},
                                        {3, " WritePWToDel " + Text(removed)},
                                        {3, " ReadPWToDel " + Text(removed)},
                                        {3, " DeletePW(" + Text(removed) + ") , hrCur=S_OK"},
                                    });
    std::vector<std::string> lines;
    // The quiet run keeps the 4 lines of level 3, the verbose run all 14. Comparing the whole
    // sequence also catches extra lines and a wrong order.
    for (const auto& [level, line] : expected)
      if (verbose || level < 4) lines.push_back(line);
    EXPECT_EQ(lines, ClLines(kostest::ReadFile(trace), pid)) << kostest::ReadFile(trace);
  }
}

}  // namespace
