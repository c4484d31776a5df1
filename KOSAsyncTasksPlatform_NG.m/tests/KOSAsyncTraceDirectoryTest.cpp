// Trace paths built from caller names: one component per name, never out of
// the root, no link followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "KOSAsyncTaskTestKit.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSSysErrors.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
namespace TD = KOSAsyncTraceDirectory;

TEST(KOSAsyncTraceDirectory, EachNameIsOnePlainComponent)
{
  const struct {
    KOSUnicodeString name;
    std::string component;
  } cases[] = {
      {"00001_task", "00001_task"}, {"a/b", "a_b"},   {"a\\b", "a_b"},   {"", "_"},
      {".", "_."},                  {"..", "_.."},    {"...", "..."},    {"../../etc", ".._.._etc"},
      {"x\ny\tz", "x_y_z"},         {u"caf\u00e9", "caf\xc3\xa9"}, {KOSUnicodeString(std::u16string(u"a\0b", 3)), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TD::Component(c.name), c.component) << c.component;
}

TEST(KOSAsyncTraceDirectory, BuildJoinsComponentsUnderTheRoot)
{
  std::string path;
  ASSERT_EQ(TD::Build("/r/t", {"00001_a", "..", "b\\c/d"}, ".zip", path), S_OK);
  EXPECT_EQ(path, "/r/t/00001_a/_../b_c_d.zip");
  ASSERT_EQ(TD::Build("/r/t/", {".."}, "", path), S_OK);
  EXPECT_EQ(path, "/r/t/_..");
  ASSERT_EQ(TD::Build("/", {"x"}, "", path), S_OK);
  EXPECT_EQ(path, "/x");

  EXPECT_EQ(TD::Build("relative", {"x"}, "", path), E_INVALIDARG);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(TD::Build("", {"x"}, "", path), E_INVALIDARG);
  EXPECT_EQ(TD::Build("/r", {}, "", path), E_INVALIDARG);
  EXPECT_EQ(TD::Build("/r", {"x"}, "/../y", path), E_INVALIDARG);
}

TEST(KOSAsyncTraceDirectory, LabelChainGoesFromTheTopLevelTaskDown)
{
  KOSPlxSR<TestTask> top(new TestTask("top")), middle(new TestTask("mid")), leaf(new TestTask("leaf"));
  top->SetTraceLabel("1_top");
  middle->SetTraceLabel("2_mid\\x");
  leaf->SetTraceLabel("3_leaf");
  middle->SetParent(top.get());
  leaf->SetParent(middle.get());
  EXPECT_EQ(leaf->GetTraceName(false).ConvertToUTF8(), "1_top\\2_mid\\x\\3_leaf");  // display text
  const std::vector<KOSUnicodeString> chain = TD::LabelChain(*leaf);
  ASSERT_EQ(chain.size(), 3u);
  std::string path;
  ASSERT_EQ(TD::Build("/r", chain, "", path), S_OK);
  EXPECT_EQ(path, "/r/1_top/2_mid_x/3_leaf");
  EXPECT_EQ(TD::LabelChain(*top).size(), 1u);
}

// A root with a directory outside it, reachable through links planted
// under the root.
struct RootFixture {
  kostest::TempDir dir;
  std::string root = dir.File("root");
  std::string outside = dir.File("outside");
  RootFixture()
  {
    fs::create_directories(root);
    fs::create_directories(outside + "/victim");
    kostest::WriteFile(outside + "/victim/keep.txt", "keep");
    fs::create_directory_symlink(outside, root + "/link");
  }
};

TEST(KOSAsyncTraceDirectory, MakeOpenAndRemoveStayUnderTheRoot)
{
  RootFixture f;
  const std::string deep = f.root + "/a/b/c";
  ASSERT_EQ(TD::MakeDirectory(f.root, deep), S_OK);
  EXPECT_EQ(TD::MakeDirectory(f.root, deep), S_OK);  // already there
  EXPECT_TRUE(fs::is_directory(deep));
  int fd = -1;
  ASSERT_EQ(TD::OpenDirectory(f.root, f.root + "/a/b", fd), S_OK);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(TD::OpenDirectory(f.root, f.root + "/a/missing", fd), KOSHRFromErrno(ENOENT));
  EXPECT_EQ(fd, -1);

  // Inside the tree, a link to the outside is removed, not followed.
  fs::create_directory_symlink(f.outside + "/victim", deep + "/inner");
  kostest::WriteFile(deep + "/f.txt", "x");
  ASSERT_EQ(TD::Remove(f.root, f.root + "/a"), S_OK);
  EXPECT_FALSE(fs::exists(f.root + "/a"));
  EXPECT_EQ(kostest::ReadFile(f.outside + "/victim/keep.txt"), "keep");
  EXPECT_EQ(TD::Remove(f.root, f.root + "/a"), KOSHRFromErrno(ENOENT));
}

TEST(KOSAsyncTraceDirectory, LinksAndPathsOutsideTheRootAreRefused)
{
  RootFixture f;
  int fd = -1;
  // Through a link below the root.
  EXPECT_TRUE(FAILED(TD::MakeDirectory(f.root, f.root + "/link/victim/new")));
  EXPECT_FALSE(fs::exists(f.outside + "/victim/new"));
  EXPECT_TRUE(FAILED(TD::OpenDirectory(f.root, f.root + "/link", fd)));
  EXPECT_TRUE(FAILED(TD::OpenDirectory(f.root, f.root + "/link/victim", fd)));
  EXPECT_TRUE(FAILED(TD::Remove(f.root, f.root + "/link/victim")));
  EXPECT_EQ(kostest::ReadFile(f.outside + "/victim/keep.txt"), "keep");
  EXPECT_EQ(TD::CheckFileSlot(f.root, f.root + "/link"), KOSHRFromErrno(EEXIST));
  EXPECT_TRUE(FAILED(TD::CheckFileSlot(f.root, f.root + "/link/x.stacktrace")));
  // The link itself is removed as an entry; its target stays.
  EXPECT_EQ(TD::Remove(f.root, f.root + "/link"), S_OK);
  EXPECT_TRUE(fs::exists(f.outside + "/victim/keep.txt"));

  // Not below the root, or not made by Build.
  for (const std::string& path : {f.outside + "/victim", f.root, f.root + "/", f.root + "/../outside",
                                  f.root + "/./x", f.root + "//x", f.root + "x"}) {
    EXPECT_EQ(TD::MakeDirectory(f.root, path), E_ACCESSDENIED) << path;
    EXPECT_EQ(TD::OpenDirectory(f.root, path, fd), E_ACCESSDENIED) << path;
    EXPECT_EQ(TD::Remove(f.root, path), E_ACCESSDENIED) << path;
    EXPECT_EQ(TD::CheckFileSlot(f.root, path), E_ACCESSDENIED) << path;
  }
  EXPECT_EQ(kostest::ReadFile(f.outside + "/victim/keep.txt"), "keep");

  EXPECT_EQ(TD::CheckFileSlot(f.root, f.root + "/free.stacktrace"), S_OK);
  kostest::WriteFile(f.root + "/file.stacktrace", "old");
  EXPECT_EQ(TD::CheckFileSlot(f.root, f.root + "/file.stacktrace"), S_OK);
}

}  // namespace
