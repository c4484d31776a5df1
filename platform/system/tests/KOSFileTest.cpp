/*
 * Exercises the file layer on real files in temporary directories: joining and splitting paths,
 * searching lists, copying, moving and removing, descriptors, line reading and the resource
 * walker. Results are mostly HRESULTs, with system failures compared as converted errno values.
 * Contents are read back through separate test helpers, so a wrong write is not hidden by a
 * matching wrong read.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "HLMSysPath.h"
#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSSysErrors.h"
#include "KOSSysRTVWalker.h"
#include "KOSTestTempDir.h"

namespace {

using kostest::ReadFile;
using kostest::WriteFile;

TEST(KOSFile, JoinAndSearchLists)
{
  // One slash is left at the joint however many sides bring one, and an empty directory adds none,
  // so the result stays relative.
  EXPECT_EQ(KOSMakePath("/a/", "/b"), "/a/b");
  EXPECT_EQ(KOSMakePath("/", "b"), "/b");
  EXPECT_EQ(KOSMakePath("", "b"), "b");

  kostest::TempDir tree;
  ASSERT_EQ(KOSMakeDirectoryTree(tree.File("one/two")), S_OK);
  ASSERT_EQ(KOSMakeDirectoryTree(tree.File("second")), S_OK);
  ASSERT_TRUE(WriteFile(tree.File("second/res.txt"), "2"));
  ASSERT_TRUE(WriteFile(tree.File("one/two/res.txt"), "1"));
  std::string gappy = ":";  // empty and missing entries around the one that holds the file
  gappy += tree.File("missing");
  gappy += "::";
  gappy += tree.File("second");
  gappy += ":";
  // The first entry that holds the name wins: res.txt exists in both one/two and second, and the
  // second row finds the former. The name may contain a directory part, as in the third row.
  const struct {
    std::string list, name;
    HRESULT rc;
    std::string found;
  } rows[] = {
      {gappy, "res.txt", S_OK, tree.File("second/res.txt")},
      {tree.File("one/two") + ":" + tree.File("second"), "res.txt", S_OK, tree.File("one/two/res.txt")},
      {tree.File("one") + ":" + tree.File("second"), "two/res.txt", S_OK, tree.File("one/two/res.txt")},
      {tree.File("second"), "other.txt", E_NOT_FOUND, ""},
      {"", "res.txt", E_NOT_FOUND, ""},
      {tree.File("second"), "", E_INVALIDARG, ""},
  };
  for (const auto& row : rows) {
    // Starts with a leftover text to show that a failed search clears the result.
    std::string found = "stale";
    EXPECT_EQ(KOSFindPath(row.name, row.list, found), row.rc) << row.list;
    EXPECT_EQ(found, row.found) << row.list;
  }
  EXPECT_EQ(KOSFileAccess(tree.File("second/res.txt"), 0), 0);
  EXPECT_EQ(KOSFileAccess(tree.File("second/none"), 0), -1);
  // A regular file in the middle of the path cannot be turned into a directory.
  EXPECT_EQ(KOSMakeDirectoryTree(tree.File("second/res.txt/sub")), KOSHRFromErrno(ENOTDIR));
}

TEST(KOSFile, CopyMoveAndTreeRemoval)
{
  kostest::TempDir tree;
  ASSERT_TRUE(WriteFile(tree.File("a"), "content"));
  ::chmod(tree.File("a").c_str(), 0640);
  ASSERT_EQ(KOSFCopy(tree.File("a"), tree.File("b")), S_OK);
  EXPECT_EQ(ReadFile(tree.File("b")), "content");
  struct stat st;
  ASSERT_EQ(::stat(tree.File("b").c_str(), &st), 0);
  // The copy takes over the permission bits of its source, here 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(WriteFile(tree.File("a"), "new"));
  // With 0 as the third argument an existing target is refused, with 1 it is replaced.
  EXPECT_EQ(KOSFCopy(tree.File("a"), tree.File("b"), 0), KOSHRFromErrno(EEXIST));
  EXPECT_EQ(KOSFCopy(tree.File("a"), tree.File("b"), 1), S_OK);
  EXPECT_EQ(ReadFile(tree.File("b")), "new");
  EXPECT_EQ(KOSFCopy(tree.File("none"), tree.File("c")), KOSHRFromErrno(ENOENT));

  EXPECT_EQ(HLMSysPath(tree.File("b")).Move(HLMSysPath(tree.File("moved"))), S_OK);
  EXPECT_FALSE(HLMSysPath(tree.File("b")).Exists());
  EXPECT_EQ(ReadFile(tree.File("moved")), "new");

  // A tree with a link to a directory outside it: the link goes, its target stays.
  kostest::TempDir outside;
  ASSERT_TRUE(WriteFile(outside.File("keep"), "k"));
  const HLMSysPath root(tree.File("root"));
  ASSERT_EQ(HLMSysPath(tree.File("root/x/y")).MakeDirectory(true), S_OK);
  ASSERT_TRUE(WriteFile(tree.File("root/x/y/f"), "f"));
  ASSERT_EQ(::symlink(outside.path().c_str(), tree.File("root/x/link").c_str()), 0);
  // Without the recursive flag a filled directory is refused and left in place, so the next call
  // still has a tree to remove.
  EXPECT_EQ(root.Remove(0), KOSHRFromErrno(ENOTEMPTY));
  EXPECT_EQ(root.Remove(1), S_OK);
  EXPECT_FALSE(root.Exists());
  EXPECT_EQ(ReadFile(outside.File("keep")), "k");
  EXPECT_EQ(root.Remove(1), KOSHRFromErrno(ENOENT));
}

TEST(KOSFile, OpenModesAndDescriptors)
{
  kostest::TempDir tree;
  const std::string path = tree.File("f");
  // The "w" mode empties the file first, while "a" and "a+" keep "old" and write behind it.
  const struct {
    const char* mode;
    const char* expected;  // after writing "xy" onto "old"
  } rows[] = {{"w", "xy"}, {"a", "oldxy"}, {"a+", "oldxy"}};
  for (const auto& row : rows) {
    ASSERT_TRUE(WriteFile(path, "old"));
    unsigned int fd = 0;
    ASSERT_EQ(KOSFOpen(path, row.mode, fd), S_OK) << row.mode;
    EXPECT_NE(fd, 0u);
    std::size_t written = 0;
    EXPECT_EQ(KOSFWrite(fd, "xy", 2, &written), S_OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(KOSFClose(fd), S_OK);
    EXPECT_EQ(ReadFile(path), row.expected) << row.mode;
    // Nothing is opened between the close and this write, so the number cannot yet belong to
    // another file.
    EXPECT_EQ(KOSFWrite(fd, "z", 1), KOSHRFromErrno(EBADF)) << "a closed descriptor";
    EXPECT_EQ(KOSFClose(fd), KOSHRFromErrno(EBADF));
  }
  // The 99 shows that a failed open resets the descriptor to 0. Mode "r+" is refused as an
  // argument even though the file exists.
  unsigned int fd = 99;
  EXPECT_EQ(KOSFOpen(path, "r+", fd), E_INVALIDARG);
  EXPECT_EQ(fd, 0u);
  EXPECT_EQ(KOSFOpen(tree.File("no/dir/f"), "w", fd), KOSHRFromErrno(ENOENT));
  EXPECT_EQ(KOSFWrite(0, "z", 1), KOSHRFromErrno(EBADF)) << "0 is the callers' none";
  EXPECT_EQ(KOSFWrite(123456, "z", 1), KOSHRFromErrno(EBADF));
}

TEST(KOSFile, TempDirectoryAndResourceWalker)
{
  std::string tmp;
  ASSERT_EQ(KOSGetTempDirectory(tmp), S_OK);
  EXPECT_EQ(KOSFileAccess(tmp, 0), 0);

  kostest::TempDir a, b;
  ASSERT_EQ(KOSMakeDirectoryTree(b.File("resources/json")), S_OK);
  ASSERT_TRUE(WriteFile(b.File("resources/json/schema_validation.json"), "{}"));
  ASSERT_TRUE(WriteFile(b.File("resources/json/other.txt"), ""));
  // The list names an existing root without the resource, an empty entry and the root that holds
  // it, so the walker has to pass over the first two.
  ASSERT_EQ(KOSPutEnv(("KOS_RESOURCE_ROOTS=" + a.path() + "::" + b.path()).c_str()), 0);
  KOSSysRTVWalker walker({"resources", "json"}, "schema_validation.json");
  std::string found;
  ASSERT_TRUE(walker.Next(found));
  // A search for a prefix with rfind at position 0 is used below to tell which root a path came
  // from.
  EXPECT_EQ(found, b.File("resources/json/schema_validation.json"));
  // Later matches come from the roots beside the program (the build's own
  // resources), never from the two test roots again.
  while (walker.Next(found)) EXPECT_NE(found.rfind(b.path(), 0), 0u) << found;
  KOSSysRTVWalker all({"resources", "json"}, "*");
  // Counts only matches under the second test root, which holds two files, since other roots may
  // add matches of their own.
  int count = 0;
  while (all.Next(found)) count += found.rfind(b.path(), 0) == 0;
  EXPECT_EQ(count, 2);
}

}  // namespace

namespace {

TEST(KOSFile, SplitPaths)
{
  // The extension starts at the last dot, so app.tar.gz splits into app.tar and .gz, but a leading
  // dot belongs to the name. A trailing slash is dropped before splitting, and the root has a
  // directory and no name.
  const struct {
    const char* path;
    const char* directory;
    const char* name;
    const char* base;
    const char* extension;
  } rows[] = {
      {"/a/b.txt", "/a", "b.txt", "b", ".txt"},  {"/a", "/", "a", "a", ""},
      {"b", "", "b", "b", ""},                   {"/a/b/", "/a", "b", "b", ""},
      {"/d/app.tar.gz", "/d", "app.tar.gz", "app.tar", ".gz"}, {"/d/.hidden", "/d", ".hidden", ".hidden", ""},
      {"/", "/", "", "", ""},
  };
  for (const auto& row : rows) {
    std::string directory, name, extension;
    EXPECT_EQ(KOSSplitPath(row.path, directory, name), S_OK);
    EXPECT_EQ(directory, row.directory) << row.path;
    EXPECT_EQ(name, row.name) << row.path;
    // This call reuses the name variable, which held b.txt after the plain split and now holds
    // only b.
    EXPECT_EQ(KOSSplitPathEx(row.path, directory, name, extension), S_OK);
    EXPECT_EQ(name, row.base) << row.path;
    EXPECT_EQ(extension, row.extension) << row.path;
  }
  std::string directory, name;
  EXPECT_EQ(KOSSplitPath("", directory, name), E_INVALIDARG);
}

// Taken lexically: a link on the way changes nothing.
TEST(HLMSysPath, NormalizedAndParentAreLexical)
{
  kostest::TempDir dir;
  // The link's target does not exist, so following it would give a different path from the one
  // expected in the last row.
  ASSERT_EQ(::symlink("/nonexistent/elsewhere", dir.File("link").c_str()), 0);
  // The parent is one step up from the normalized path: a/../.. becomes .. and its parent is ../..
  // again one level higher. At the root there is nothing above, so / is its own parent and /../a
  // is /a.
  const struct {
    std::string path;
    std::string normalized;
    std::string parent;
  } rows[] = {
      {"/a//b/./c/", "/a/b/c", "/a/b"},   {"/a/b/../c", "/a/c", "/a"},   {"/../a", "/a", "/"},
      {"/", "/", "/"},                    {"//", "/", "/"},             {"/a", "/a", "/"},
      {"a/b/..", "a", "."},               {"a/../..", "..", "../.."},   {"../a", "../a", ".."},
      {"./", ".", ".."},                  {"", "", ""},
      {dir.File("link") + "/../x", dir.path() + "/x", dir.path()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(HLMSysPath(row.path).Normalized().Get(), row.normalized) << row.path;
    EXPECT_EQ(HLMSysPath(row.path).GetParent().Get(), row.parent) << row.path;
  }
}

// Lines as fgets gives them, a short buffer cutting a long line, zero bytes
// kept, the end seen before the last read.
TEST(KOSFile, ReadLines)
{
  kostest::TempDir dir;
  // The length is given because the text holds a zero byte, at which a plain literal would end: 4
  // + 12 + 4 + 4 = 24 bytes.
  ASSERT_TRUE(WriteFile(dir.File("t"), std::string("one\nlonger line\nz\0z\nlast", 24)));
  unsigned int fd = 0;
  ASSERT_EQ(KOSFOpen(dir.File("t"), "r", fd), S_OK);
  std::vector<std::string> pieces;
  // Eight bytes leave room for seven characters and the terminator, so "longer line" comes as
  // "longer " and then "line" with its newline.
  char buffer[8];
  std::size_t length = 0;
  while (!KOSFEof(fd)) {
    ASSERT_EQ(KOSFGets(fd, buffer, sizeof buffer, &length), S_OK);
    // Built from the reported length, since the terminator cannot be told from a zero byte in the
    // line.
    pieces.emplace_back(buffer, length);
  }
  // Reading at the end is a success code and not a failure, so FAILED alone would not stop a loop.
  EXPECT_EQ(KOSFGets(fd, buffer, sizeof buffer, &length), S_FALSE);
  EXPECT_EQ(pieces, (std::vector<std::string>{"one\n", "longer ", "line\n", std::string("z\0z\n", 4), "last"}));
  EXPECT_EQ(KOSFClose(fd), S_OK);
  // A closed descriptor also counts as being at its end, which keeps a loop on KOSFEof from
  // running forever.
  EXPECT_TRUE(KOSFEof(fd));
  ::symlink(dir.File("t").c_str(), dir.File("link").c_str());
  // The link points to a readable file, so the refusal is due to the link itself.
  EXPECT_TRUE(FAILED(KOSFOpen(dir.File("link"), "r", fd)));
}

}  // namespace
