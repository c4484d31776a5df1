// The zip writer, checked with the unzip tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSSysErrors.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSZipWriter.h"

namespace {

namespace fs = std::filesystem;

kostest::ProbeResult Unzip(const std::vector<std::string>& iArgs)
{
  return kostest::RunProbe("/usr/bin/unzip", iArgs);
}

// A tree with nested directories, an empty one, a link to a file outside,
// a link to a directory outside and a FIFO.
struct TreeFixture {
  kostest::TempDir dir;
  std::string top = dir.File("top");
  std::string outside = dir.File("outside");
  TreeFixture()
  {
    fs::create_directories(top + "/sub/deeper");
    fs::create_directories(top + "/empty");
    fs::create_directories(outside);
    kostest::WriteFile(top + "/a.txt", "alpha");
    kostest::WriteFile(top + "/sub/deeper/b.txt", std::string(100000, 'b'));
    kostest::WriteFile(outside + "/secret.txt", "secret");
    fs::create_symlink(outside + "/secret.txt", top + "/link.txt");
    fs::create_directory_symlink(outside, top + "/sub/linkdir");
    ::mkfifo((top + "/fifo").c_str(), 0600);
  }
};

TEST(KOSZipWriter, PacksTheTreeWithoutLinksOrSpecialFiles)
{
  TreeFixture tree;
  const std::string zipPath = tree.dir.File("top.zip");
  KOSZipWriter writer;
  ASSERT_EQ(writer.Create(zipPath), S_OK);
  ASSERT_EQ(writer.AddDirectory(tree.top, "top"), S_OK);
  ASSERT_EQ(writer.Close(), S_OK);

  const kostest::ProbeResult test = Unzip({"-t", zipPath});
  EXPECT_TRUE(test.Exited(0)) << test.Describe();
  const kostest::ProbeResult list = Unzip({"-Z1", zipPath});
  ASSERT_TRUE(list.Exited(0)) << list.Describe();
  EXPECT_EQ(list.out, "top/\ntop/a.txt\ntop/empty/\ntop/sub/\ntop/sub/deeper/\ntop/sub/deeper/b.txt\n");
  EXPECT_EQ(Unzip({"-p", zipPath, "top/sub/deeper/b.txt"}).out, std::string(100000, 'b'));
  EXPECT_EQ(Unzip({"-p", zipPath, "top/a.txt"}).out, "alpha");
}

TEST(KOSZipWriter, WithoutPrefixTheEntriesStartBelowTheDirectory)
{
  kostest::TempDir dir;
  fs::create_directories(dir.File("d/x"));
  kostest::WriteFile(dir.File("d/x/f"), "f");
  const int fd = ::open(dir.File("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  KOSZipWriter writer;
  ASSERT_EQ(writer.Create(dir.File("d.zip")), S_OK);
  ASSERT_EQ(writer.AddDirectory(fd, ""), S_OK);
  ::close(fd);  // the writer keeps its own descriptor
  ASSERT_EQ(writer.Close(), S_OK);
  EXPECT_EQ(Unzip({"-Z1", dir.File("d.zip")}).out, "x/\nx/f\n");
}

TEST(KOSZipWriter, RefusalsLeaveNothingBehind)
{
  TreeFixture tree;
  {
    // An existing file is never replaced.
    kostest::WriteFile(tree.dir.File("taken.zip"), "keep");
    KOSZipWriter writer;
    EXPECT_EQ(writer.Create(tree.dir.File("taken.zip")), KOSHRFromErrno(EEXIST));
    EXPECT_EQ(kostest::ReadFile(tree.dir.File("taken.zip")), "keep");
    EXPECT_EQ(writer.Create(""), E_INVALIDARG);
    EXPECT_EQ(writer.AddDirectory(tree.top, "top"), E_FAIL);
    EXPECT_EQ(writer.Close(), E_FAIL);
  }
  {
    // A link in the directory's own place is not followed either.
    fs::create_directory_symlink(tree.top, tree.dir.File("toplink"));
    KOSZipWriter writer;
    ASSERT_EQ(writer.Create(tree.dir.File("l.zip")), S_OK);
    EXPECT_TRUE(FAILED(writer.AddDirectory(tree.dir.File("toplink"), "top")));
    EXPECT_EQ(writer.AddDirectory(tree.dir.File("missing"), "m"), KOSHRFromErrno(ENOENT));
    EXPECT_EQ(writer.Create(tree.dir.File("second.zip")), E_FAIL);
  }
  EXPECT_FALSE(fs::exists(tree.dir.File("l.zip")));  // discarded by the destructor
  {
    // A file that disappears before Close fails the archive, which is not
    // written.
    KOSZipWriter writer;
    ASSERT_EQ(writer.Create(tree.dir.File("gone.zip")), S_OK);
    ASSERT_EQ(writer.AddDirectory(tree.top, "top"), S_OK);
    fs::remove(tree.top + "/a.txt");
    EXPECT_TRUE(FAILED(writer.Close()));
    EXPECT_FALSE(fs::exists(tree.dir.File("gone.zip")));
    EXPECT_EQ(writer.Close(), E_FAIL);
  }
  {
    // Nor a file replaced by a link meanwhile.
    kostest::WriteFile(tree.top + "/a.txt", "alpha");
    KOSZipWriter writer;
    ASSERT_EQ(writer.Create(tree.dir.File("swapped.zip")), S_OK);
    ASSERT_EQ(writer.AddDirectory(tree.top, "top"), S_OK);
    fs::remove(tree.top + "/a.txt");
    fs::create_symlink(tree.outside + "/secret.txt", tree.top + "/a.txt");
    EXPECT_TRUE(FAILED(writer.Close()));
    EXPECT_FALSE(fs::exists(tree.dir.File("swapped.zip")));
  }
}

}  // namespace
