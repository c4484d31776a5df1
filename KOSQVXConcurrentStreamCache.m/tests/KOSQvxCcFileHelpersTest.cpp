// Moves, dated trash names, tree copies and emptying of the cache's files;
// no link is ever followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KOSQvxCcFileHelpers.h"
#include "KOSSysErrors.h"
#include "KOSTestTempDir.h"

namespace {

using kostest::ReadFile;
using kostest::WriteFile;

// The names are sorted because readdir gives them in no fixed order. A directory that cannot be
// opened also gives an empty list, so an empty result alone does not prove that it exists.
std::vector<std::string> Entries(const std::string& iDir)
{
  std::vector<std::string> names;
  if (DIR* d = ::opendir(iDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

KOSUnicodeString U(const std::string& iText) { return KOSUnicodeString(iText); }

// Uses lstat, since stat would follow the link and describe its target.
bool IsLink(const std::string& iPath)
{
  struct stat st;
  return ::lstat(iPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The dated part of a trash name made now by this process.
std::string StampNow()
{
  // Must match the names made by the code under test: local time, and numbers without leading
  // zeros. The month counts from 0 and the year from 1900, so a tm_mon of 2 prints as M3 and a
  // tm_year of 121 as Y2021.
  const std::time_t now = std::time(nullptr);
  std::tm t = {};
  ::localtime_r(&now, &t);
  char text[96];
  std::snprintf(text, sizeof text, "_%u_D%d-M%d-Y%d-H%d-M%d-S%d", static_cast<unsigned>(::getpid()), t.tm_mday,
                t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Suffixes 1 to 10 are tried in order. The first move meets a taken 1 and gets 2; once 3 to 10 are
// filled as well, the second move has no name left and must leave its source alone.
TEST(KOSQvxCcFileHelpers, TrashNamesTakeTheFirstFreeSuffixAndTenTakenFailTheMove)
{
  kostest::TempDir dir;
  const std::string trash = dir.File("FilesToRemove");
  ASSERT_EQ(0, ::mkdir(trash.c_str(), 0700));
  const std::string source = dir.File("CacheUrlsToDel");

  // The names depend on the second: try again when it changed meanwhile.
  for (int round = 0;; ++round) {
    // Bounds the retries, so a machine too slow to finish a round within one second fails the test
    // and does not loop forever.
    ASSERT_LT(round, 5);
    ASSERT_TRUE(WriteFile(source, "list"));
    const std::string stamp = StampNow();
    const std::string base = trash + "/CacheUrlsToDel" + stamp + "_";
    ASSERT_TRUE(WriteFile(base + "1", "older"));
    // With an empty name the source's own file name is used, so this move and the one below, which
    // gives the name explicitly, compete for the same ten names.
    const HRESULT second = KOSQvxCcMoveToDatedName(U(source), U(trash), KOSUnicodeString(), true);
    for (int k = 3; k <= 10; ++k) ASSERT_TRUE(WriteFile(base + std::to_string(k), "older"));
    ASSERT_TRUE(WriteFile(source, "list again"));
    const HRESULT full = KOSQvxCcMoveToDatedName(U(source), U(trash), U("CacheUrlsToDel"), false);
    // The results count only if the second is still the same. Otherwise the moves may have used
    // another stamp, and the trash is emptied so that old files do not upset the count of ten.
    if (StampNow() != stamp) {
      for (const std::string& name : Entries(trash)) ::unlink((trash + "/" + name).c_str());
      continue;
    }
    EXPECT_EQ(S_OK, second);
    EXPECT_EQ("list", ReadFile(base + "2")) << "suffix 1 was taken";
    EXPECT_EQ("older", ReadFile(base + "1"));
    EXPECT_EQ(KOSHRFromErrno(EEXIST), full) << "all ten taken: the tenth failure";
    EXPECT_EQ("list again", ReadFile(source)) << "the source stays";
    // The file placed at 1, the moved one at 2 and the eight placed at 3 to 10.
    EXPECT_EQ(10u, Entries(trash).size());
    break;
  }

  // Nothing to move or nowhere to go: 0x80004005, nothing touched.
  EXPECT_EQ(E_FAIL, KOSQvxCcMoveToDatedName(U(dir.File("missing")), U(trash), KOSUnicodeString(), true));
  EXPECT_EQ(E_FAIL, KOSQvxCcMoveToDatedName(U(source), KOSUnicodeString(), KOSUnicodeString(), true));
  // A name that contains a path is refused as an argument, before it could lead the move out of
  // the trash directory.
  EXPECT_EQ(E_INVALIDARG, KOSQvxCcMoveToDatedName(U(source), U(trash), U("../up"), true));
  EXPECT_EQ("list again", ReadFile(source));
  EXPECT_EQ(10u, Entries(trash).size());
}

// The last argument decides whether an existing target may be replaced. The information file needs
// that to take over its Tempo version, while a move without it must fail and keep both files.
TEST(KOSQvxCcFileHelpers, TempoMovesReplaceTrashMovesNeverDoAndLinksMoveThemselves)
{
  kostest::TempDir dir;
  const std::string real = dir.File("CacheGlobalInformations.txt");
  const std::string tempo = real + "Tempo";
  ASSERT_TRUE(WriteFile(real, "old"));
  ASSERT_TRUE(WriteFile(tempo, "new"));
  EXPECT_EQ(KOSHRFromErrno(EEXIST), KOSQvxCcMoveFile(U(tempo), U(real), true, false));
  EXPECT_EQ("old", ReadFile(real));
  EXPECT_EQ("new", ReadFile(tempo));
  EXPECT_EQ(S_OK, KOSQvxCcMoveFile(U(tempo), U(real), true, true));
  EXPECT_EQ("new", ReadFile(real));
  EXPECT_FALSE(KOSQvxCcFileExists(U(tempo)));

  // A directory moves whole; a missing target directory does not resolve.
  ASSERT_EQ(0, ::mkdir(dir.File("gen").c_str(), 0700));
  ASSERT_TRUE(WriteFile(dir.File("gen/x"), "x"));
  EXPECT_EQ(S_OK, KOSQvxCcMoveFile(U(dir.File("gen")), U(dir.File("gen2")), false, false));
  EXPECT_EQ("x", ReadFile(dir.File("gen2/x")));
  EXPECT_EQ(E_FAIL, KOSQvxCcMoveFile(U(real), U(dir.File("no/such")), false, true));
  EXPECT_EQ(E_FAIL, KOSQvxCcMoveFile(KOSUnicodeString(), U(real), false, true));
  // A missing source is reported with its errno, whereas the unresolvable target directory above
  // gives the general E_FAIL.
  EXPECT_EQ(KOSHRFromErrno(ENOENT), KOSQvxCcMoveFile(U(dir.File("none")), U(dir.File("other")), false, true));

  // A link at the source is moved as a link; its target stays where it is.
  ASSERT_EQ(0, ::symlink(real.c_str(), dir.File("link").c_str()));
  EXPECT_EQ(S_OK, KOSQvxCcMoveFile(U(dir.File("link")), U(dir.File("gen2/moved")), true, false));
  EXPECT_TRUE(IsLink(dir.File("gen2/moved")));
  EXPECT_EQ("new", ReadFile(real));
  EXPECT_TRUE(KOSQvxCcFileExists(U(dir.File("gen2/moved"))));
}

// The outside directory with its one file is the witness: deleting, copying and moving all meet
// links to it, and it must come through unchanged.
TEST(KOSQvxCcFileHelpers, LinksInTheTrashOrInACopiedTreeLeaveTheirTargetsWhole)
{
  kostest::TempDir dir;
  const std::string outside = dir.File("outside");
  ASSERT_EQ(0, ::mkdir(outside.c_str(), 0700));
  ASSERT_TRUE(WriteFile(outside + "/precious", "keep"));

  const std::string trash = dir.File("FilesToRemove");
  ASSERT_EQ(0, ::mkdir(trash.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((trash + "/old_generation").c_str(), 0700));
  ASSERT_TRUE(WriteFile(trash + "/old_generation/index", "i"));
  // Links are placed both at the top and one level down, because the nested ones are met only
  // while the deletion works through a subdirectory.
  ASSERT_EQ(0, ::symlink(outside.c_str(), (trash + "/old_generation/dirlink").c_str()));
  ASSERT_EQ(0, ::symlink(outside.c_str(), (trash + "/dirlink").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/precious").c_str(), (trash + "/filelink").c_str()));
  ASSERT_TRUE(WriteFile(trash + "/journal", "j"));
  EXPECT_EQ(S_OK, KOSQvxCcDeleteDirectoryContent(U(trash)));
  EXPECT_TRUE(Entries(trash).empty());
  EXPECT_EQ("keep", ReadFile(outside + "/precious"));
  // The listing is compared as well as the content, so a file added or removed outside would also
  // show.
  EXPECT_EQ(std::vector<std::string>{"precious"}, Entries(outside));

  // A link in place of the directory itself is not emptied through.
  ASSERT_EQ(0, ::symlink(outside.c_str(), dir.File("trashlink").c_str()));
  EXPECT_TRUE(FAILED(KOSQvxCcDeleteDirectoryContent(U(dir.File("trashlink")))));
  EXPECT_EQ("keep", ReadFile(outside + "/precious"));

  // A copied tree: files copied (replacing), links not followed nor recreated.
  const std::string from = dir.File("Index");
  ASSERT_EQ(0, ::mkdir(from.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((from + "/sub").c_str(), 0700));
  ASSERT_TRUE(WriteFile(from + "/PrimaryIndex", "p"));
  ASSERT_TRUE(WriteFile(from + "/sub/node", "n"));
  ASSERT_EQ(0, ::symlink((outside + "/precious").c_str(), (from + "/sub/filelink").c_str()));
  ASSERT_EQ(0, ::symlink(outside.c_str(), (from + "/dirlink").c_str()));
  const std::string to = dir.File("copy");
  ASSERT_EQ(0, ::mkdir(to.c_str(), 0700));
  ASSERT_TRUE(WriteFile(to + "/PrimaryIndex", "stale"));
  // Stands where the copy needs its "sub" directory. The copy must fail there and not write
  // through the link, and the link has to be removed before the second try.
  ASSERT_EQ(0, ::symlink((outside + "/precious").c_str(), (to + "/sub").c_str()));
  EXPECT_EQ(E_FAIL, KOSQvxCcCopyDirectoryTree(U(from), U(to))) << "a link where a directory goes";
  ASSERT_EQ(0, ::unlink((to + "/sub").c_str()));
  EXPECT_EQ(S_OK, KOSQvxCcCopyDirectoryTree(U(from), U(to)));
  // The old "stale" content is replaced, so a copy can be repeated over a partly filled target.
  EXPECT_EQ("p", ReadFile(to + "/PrimaryIndex"));
  EXPECT_EQ("n", ReadFile(to + "/sub/node"));
  EXPECT_EQ((std::vector<std::string>{"PrimaryIndex", "sub"}), Entries(to));
  EXPECT_EQ(std::vector<std::string>{"node"}, Entries(to + "/sub"));
  EXPECT_EQ("keep", ReadFile(outside + "/precious"));

  EXPECT_EQ(E_FAIL, KOSQvxCcCopyDirectoryTree(U(from + "/PrimaryIndex"), U(dir.File("c2")))) << "source is a file";
  EXPECT_EQ(E_FAIL, KOSQvxCcCopyDirectoryTree(U(from + "/dirlink"), U(dir.File("c3")))) << "source is a link";
  EXPECT_EQ(E_FAIL, KOSQvxCcCopyDirectoryTree(KOSUnicodeString(), U(to)));
  // A refused source leaves no empty target directory behind.
  EXPECT_FALSE(KOSQvxCcFileExists(U(dir.File("c2"))));

  // A move of the tree moves its links as links.
  EXPECT_EQ(S_OK, KOSQvxCcTransferDirectory(U(from), U(dir.File("moved")), true, false));
  // Entries is empty both for an emptied and for a removed directory, so either outcome passes.
  EXPECT_TRUE(Entries(from).empty());
  EXPECT_TRUE(IsLink(dir.File("moved/dirlink")));
  EXPECT_EQ("n", ReadFile(dir.File("moved/sub/node")));
}

// One file that cannot be deleted sits in a subdirectory beside three ordinary files. The deletion
// must go on past it, remove the rest and still report a failure.
TEST(KOSQvxCcFileHelpers, AnUnremovableEntryGivesAFailureAndTheOthersGo)
{
  kostest::TempDir dir;
  const std::string trash = dir.File("FilesToRemove");
  ASSERT_EQ(0, ::mkdir(trash.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((trash + "/stuck").c_str(), 0700));
  const std::string pinned = trash + "/stuck/pinned";
  ASSERT_TRUE(WriteFile(pinned, "x"));
  for (const char* name : {"/a", "/b", "/c"}) ASSERT_TRUE(WriteFile(trash + name, "x"));
  ASSERT_TRUE(kostest::Pin(pinned, true));
  const HRESULT hr = KOSQvxCcDeleteDirectoryContent(U(trash));
  // The pin is taken off before the results are checked, so the temporary directory can be removed
  // even when an expectation fails. That is why the result is kept in hr.
  ASSERT_TRUE(kostest::Pin(pinned, false));
  EXPECT_EQ(E_FAIL, hr);
  EXPECT_EQ(std::vector<std::string>{"stuck"}, Entries(trash));
  EXPECT_EQ(KOSHRFromErrno(ENOENT), KOSQvxCcDeleteDirectoryContent(U(dir.File("missing"))));
}

// The target should end up matching the source for the listed names: a file present there is
// copied over, and one missing there is deleted from the target.
TEST(KOSQvxCcFileHelpers, NamedFilesAreCopiedOverAndAMissingSourceOnlyDeletes)
{
  kostest::TempDir dir;
  const std::string from = dir.File("IndexAndJournals1");
  const std::string to = dir.File("IndexAndJournals2");
  ASSERT_EQ(0, ::mkdir(from.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(to.c_str(), 0700));
  ASSERT_TRUE(WriteFile(from + "/CacheUrlsToDel", "new list"));
  ASSERT_TRUE(WriteFile(to + "/CacheUrlsToDel", "old list"));
  ASSERT_TRUE(WriteFile(to + "/CumulArchiveCacheUrl", "old archive"));
  ASSERT_TRUE(WriteFile(dir.File("secret"), "s"));
  // A link under a listed name is treated like a missing source, so the content it points to does
  // not reach the target.
  ASSERT_EQ(0, ::symlink(dir.File("secret").c_str(), (from + "/LsidVsListOfUrlServers").c_str()));

  KOSPlxOrderedOSet<KOSUnicodeString> names;
  // With no names the call succeeds and touches nothing; the old files are still there for the
  // next call.
  EXPECT_EQ(S_OK, KOSQvxCcCopyNamedFiles(U(from), U(to), names)) << "nothing to copy";
  for (const char* n : {"CacheUrlsToDel", "CumulArchiveCacheUrl", "LsidVsListOfUrlServers"}) names.Add(U(n));
  EXPECT_EQ(S_OK, KOSQvxCcCopyNamedFiles(U(from), U(to), names));
  EXPECT_EQ("new list", ReadFile(to + "/CacheUrlsToDel"));
  EXPECT_FALSE(KOSQvxCcFileExists(U(to + "/CumulArchiveCacheUrl"))) << "deleted, source missing";
  EXPECT_FALSE(KOSQvxCcFileExists(U(to + "/LsidVsListOfUrlServers"))) << "a link is not copied";

  KOSPlxOrderedOSet<KOSUnicodeString> bad;
  // Names must be plain file names. One with a path is refused, and the file it points to keeps
  // its content.
  bad.Add(U("../secret"));
  EXPECT_EQ(E_INVALIDARG, KOSQvxCcCopyNamedFiles(U(from), U(to), bad));
  EXPECT_EQ("s", ReadFile(dir.File("secret")));
}

}  // namespace
