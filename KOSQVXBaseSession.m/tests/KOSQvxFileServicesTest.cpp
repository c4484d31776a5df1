/*
 * Runs size, copy, visit and delete on directories, whole-file reads and file locks against real
 * files in a temporary directory that each test makes for itself. MakeTree lays out three small
 * files of 15 bytes in all, to which some tests add links or further directories. Symbolic links
 * count as entries of their own and are not walked through. The lock test also needs other
 * processes: a probe program tries or holds the lock, and the test waits for its output before
 * each step that depends on it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "KOSILockBytes2.h"
#include "KOSQvxFileServices.h"
#include "KOSSessionTestSupport.h"
#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using kostest::ReadFile;
using kostest::WriteFile;

KOSUnicodeString U(const std::string& iText) { return KOSUnicodeString(iText); }

// Counts the visits and answers the given code.
class CountingVisitor : public QvxDirectoryVisitor {
 public:
  explicit CountingVisitor(HRESULT iAnswer) : _answer(iAnswer) {}
  HRESULT VisitDirectoryEntry(const QvxDirectoryEntry&) override
  {
    // Counted before the answer is given, so the visit that ends a walk is included.
    ++visits;
    return _answer;
  }
  int visits = 0;

 private:
  HRESULT _answer;
};

// a (3 bytes), b (5 bytes), sub/c (7 bytes).
void MakeTree(const std::string& iRoot)
{
  // Creates iRoot as well as sub. A failed ASSERT below leaves only this function, and the calling
  // test goes on.
  fs::create_directories(iRoot + "/sub");
  ASSERT_TRUE(WriteFile(iRoot + "/a", "aaa"));
  ASSERT_TRUE(WriteFile(iRoot + "/b", "bbbbb"));
  ASSERT_TRUE(WriteFile(iRoot + "/sub/c", "ccccccc"));
}

TEST(KOSQvxFileServices, TreeSizeCopyAndDelete)
{
  kostest::TempDir dir;
  const std::string tree = dir.File("tree");
  MakeTree(tree);
  // 3 + 5 + 7 = 15: file contents at all depths are added up, and the directories themselves add
  // nothing.
  EXPECT_EQ(KOSQvxFileServices::GetSizeOnDisk(U(tree)), 15);
  EXPECT_EQ(KOSQvxFileServices::GetSizeOnDisk64(U(tree)), 15);
  EXPECT_EQ(KOSQvxFileServices::GetSizeOnDisk(U(tree + "/sub/c")), 7);

  // The target is missing down to two levels, and a file already there is replaced.
  const std::string target = dir.File("x/y/target");
  fs::create_directories(target + "/sub");
  ASSERT_TRUE(WriteFile(target + "/sub/c", "old content longer than the new one"));
  // Takes the prepared target away again, so the first copy has to create x, y and target itself.
  fs::remove_all(dir.File("x"));
  EXPECT_EQ(KOSQvxFileServices::CopyDirectoryContent(U(tree), U(target)), S_OK);
  EXPECT_EQ(ReadFile(target + "/a"), "aaa");
  EXPECT_EQ(ReadFile(target + "/sub/c"), "ccccccc");
  EXPECT_FALSE(fs::exists(target + "/tree"));  // the content, not the directory itself
  // The old text is longer than the 7 new bytes, so overwriting without cutting the file would
  // leave its tail behind.
  ASSERT_TRUE(WriteFile(target + "/sub/c", "old content longer than the new one"));
  EXPECT_EQ(KOSQvxFileServices::CopyDirectoryContent(U(tree), U(target)), S_OK);
  EXPECT_EQ(ReadFile(target + "/sub/c"), "ccccccc");

  // Deleting something that is not there is no error, but S_FALSE tells it from a real deletion.
  EXPECT_EQ(QvxDirectoryEntry(U(dir.File("missing"))).Delete(), S_FALSE);
  EXPECT_EQ(QvxDirectoryEntry(U(target + "/a")).Delete(), S_OK);
  EXPECT_FALSE(fs::exists(target + "/a"));
  EXPECT_EQ(QvxDirectoryEntry(U(dir.File("x"))).Delete(), S_OK);
  EXPECT_FALSE(fs::exists(dir.File("x")));
}

TEST(KOSQvxFileServices, VisitsAndSubdirectories)
{
  kostest::TempDir dir;
  const std::string tree = dir.File("tree");
  MakeTree(tree);
  CountingVisitor stopper(S_FALSE);
  EXPECT_EQ(KOSQvxFileServices::VisitDirectory(U(tree), stopper), S_FALSE);
  // S_FALSE from the visitor ends the walk after the first entry and becomes the result.
  EXPECT_EQ(stopper.visits, 1);
  CountingVisitor failing(E_ACCESSDENIED);  // a failure does not stop the visit
  EXPECT_EQ(KOSQvxFileServices::VisitDirectory(U(tree), failing), E_ACCESSDENIED);
  // The entries are a, b and sub. The visit does not go down into sub, so c is not counted.
  EXPECT_EQ(failing.visits, 3);
  CountingVisitor none(S_OK);
  EXPECT_EQ(KOSQvxFileServices::VisitDirectory(U(dir.File("missing")), none), E_INVALIDARG);

  // Files only: nothing. Then two subdirectories, a file and a link to a directory: the two.
  {
    QvxDirectoryEntryIterator files(U(tree + "/sub"));
    EXPECT_EQ(files.Next(), nullptr);
  }
  fs::create_directory(tree + "/sub2");
  fs::create_directory_symlink(tree + "/sub", tree + "/link");
  std::vector<std::string> names;
  QvxDirectoryEntryIterator subdirs(U(tree));
  while (const QvxDirectoryEntry* e = subdirs.Next()) names.push_back(e->GetName().ConvertToUTF8());
  // The order in which a directory is listed is not fixed, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "sub2"}));
}

TEST(KOSQvxFileServices, ReadFileContent)
{
  kostest::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("empty"), ""));
  ASSERT_TRUE(WriteFile(dir.File("full"), std::string("a\0b", 3)));
  const KOSBinary before("x", 1);
  for (const char* name : {"empty", "missing"}) {
    // Filled beforehand to show that an empty file and a missing one both leave the caller's
    // content as it was.
    KOSBinary content = before;
    EXPECT_EQ(KOSQvxBinaryFileReader(U(dir.File(name))).ReadFileContent(content), S_FALSE) << name;
    EXPECT_EQ(content, before);
  }
  KOSBinary content;
  EXPECT_EQ(KOSQvxBinaryFileReader(U(dir.File("full"))).ReadFileContent(content), S_OK);
  EXPECT_EQ(content, KOSBinary("a\0b", 3));
}

// A link loop and a link to a file outside the tree: every walk ends and the
// outside file stays as it was.
TEST(KOSQvxFileServices, LinksAreNeverFollowed)
{
  kostest::TempDir dir;
  const std::string tree = dir.File("tree");
  MakeTree(tree);
  ASSERT_TRUE(WriteFile(dir.File("sentinel"), "keep me whole, 31 bytes of it."));
  // Points back to the tree that contains it, so a walk that followed it would go round without
  // end.
  fs::create_directory_symlink(tree, tree + "/sub/loop");
  fs::create_symlink(dir.File("sentinel"), tree + "/outside");
  // Points to the temporary directory itself. A deletion that followed it would take the sentinel
  // and the copy along.
  fs::create_directory_symlink(dir.path(), tree + "/up");

  EXPECT_EQ(KOSQvxFileServices::GetSizeOnDisk64(U(tree)), 15);
  const std::string copy = dir.File("copy");
  EXPECT_EQ(KOSQvxFileServices::CopyDirectoryContent(U(tree), U(copy)), S_OK);
  EXPECT_EQ(ReadFile(copy + "/sub/c"), "ccccccc");
  // Looks at the link itself. A plain exists() follows links, so a copied link with a missing
  // target would pass as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/outside")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/sub/loop")));
  CountingVisitor visitor(S_OK);
  EXPECT_EQ(KOSQvxFileServices::VisitDirectory(U(tree), visitor), S_OK);
  EXPECT_EQ(visitor.visits, 5);  // a, b, sub, outside, up: the links are entries of their own

  EXPECT_EQ(QvxDirectoryEntry(U(tree)).Delete(), S_OK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile(dir.File("sentinel")), "keep me whole, 31 bytes of it.");
  EXPECT_TRUE(fs::exists(copy + "/a"));
}

TEST(KOSQvxFileServices, SizesPastTwoGigabytes)
{
  kostest::TempDir dir;
  fs::create_directory(dir.File("big"));
  const std::string big = dir.File("big/sparse");
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to 3 GiB without writing data, so the test needs hardly any disk space where
  // sparse files are supported.
  ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
  ::close(fd);
  ASSERT_TRUE(WriteFile(dir.File("big/small"), "12345"));
  EXPECT_EQ(KOSQvxFileServices::GetSizeOnDisk64(U(dir.File("big"))), (3LL << 30) + 5);
  // The 32-bit variant stops at its largest value, 2147483647, instead of wrapping: 3221225477
  // bytes would otherwise turn negative.
  EXPECT_EQ(KOSQvxFileServices::GetSizeOnDisk(U(dir.File("big"))), 0x7FFFFFFF);
  EXPECT_EQ(KOSQvxFileServices::GetSizeOnDisk(U(big)), 0x7FFFFFFF);
}

std::string Probe() { return kostest::ProgramBeside("kosqvx_session_probe"); }

std::string Line(kostest::LiveChild& iChild)
{
  std::string line;
  // The placeholder lets a child that printed nothing fail the comparison with a readable text.
  return iChild.ReadLine(line) ? line : "(no line)";
}

// Tries the lock from a separate process. If the probe does not exit with 0, its description is
// returned, so a crash cannot pass for a lock answer.
std::string TryLockElsewhere(const std::string& iPath)
{
  const auto r = kostest::RunProbe(Probe(), {"trylock", iPath});
  return r.Exited(0) ? r.out : r.Describe();
}

// A held file keeps other holders out, in another process and in this one,
// until the holder closes it or dies; a child started meanwhile holds nothing.
TEST(KOSQvxFileServices, LockHeldUntilClosedOrKilled)
{
  kostest::TempDir dir;
  const std::string path = dir.File("dir.lock");
  KOSILockBytes2* held = nullptr;
  ASSERT_EQ(KOSQvxFileServices::TryLockFile(U(path), held, 0), S_OK);
  ASSERT_NE(held, nullptr);
  // The lock file must be readable and writable by its owner and have no other permission bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // 80004005 is E_FAIL in hex.
  EXPECT_EQ(TryLockElsewhere(path), "lock=80004005\n");
  KOSILockBytes2* second = nullptr;
  EXPECT_EQ(KOSQvxFileServices::TryLockFile(U(path), second, 1), E_FAIL);
  EXPECT_EQ(second, nullptr);

  // Started while the lock is held and still running when it is tried again below. Had the child
  // inherited the open file, the lock could outlast the close.
  kostest::LiveChild child(Probe(), {"wait"});
  ASSERT_EQ(Line(child), "waiting");
  held->Close(0);
  held->Release();
  EXPECT_EQ(TryLockElsewhere(path), "lock=00000000\n");

  kostest::LiveChild holder(Probe(), {"hold", path});
  // Waits for the holder's report, since trying earlier could win the lock before the child has
  // it.
  ASSERT_EQ(Line(holder), "held=00000000");
  EXPECT_EQ(KOSQvxFileServices::TryLockFile(U(path), second, 0), E_FAIL);
  holder.Kill(SIGKILL);
  // SIGKILL gives the child no chance to clean up, so the lock must go with the process. Waiting
  // first makes sure it has ended before the next try.
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  EXPECT_EQ(KOSQvxFileServices::TryLockFile(U(path), second, 1), S_OK);
  ASSERT_NE(second, nullptr);
  second->Release();
  // TryLockFile requires a null out pointer on entry, as the death test below shows, so the
  // released one is cleared before reuse.
  second = nullptr;

  // A link is never opened as the lock file.
  fs::create_symlink(path, dir.File("link.lock"));
  EXPECT_EQ(KOSQvxFileServices::TryLockFile(U(dir.File("link.lock")), second, 0), E_FAIL);
}

TEST(KOSQvxFileServicesDeathTest, OutPointerMustBeEmpty)
{
  kostest::TempDir dir;
  KOSILockBytes2* lock = KOSILockBytes2::CreateOnFile(dir.File("f"));
  // The statement runs in a child process that is expected to die with this text in its error
  // output. The parent survives and still has to release its own lock object.
  EXPECT_DEATH(KOSQvxFileServices::TryLockFile(U(dir.File("g")), lock, 0), "!oILB");
  lock->Release();
}

}  // namespace
