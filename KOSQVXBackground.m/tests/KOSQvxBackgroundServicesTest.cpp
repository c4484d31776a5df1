// The background tree copy on the real thread pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "KOSQvxBackgroundServices.h"
#include "KOSTestTempDir.h"
#include "KOSTestTree.h"

namespace {

namespace fs = std::filesystem;

HRESULT CopyAndWait(const std::string& iSource, const std::string& iTarget, KOSPlxSR<KOSQvxBackgroundResult>& oResult)
{
  HLMSysPath source(iSource), target(iTarget);
  const HRESULT started = KOSQvxBackgroundServices().CopyDictionaryAsync(source, target, oResult);
  EXPECT_TRUE(oResult);
  return started;
}

TEST(KOSQvxBackgroundServices, CopiesTheWholeTreeWithoutFollowingLinks)
{
  kostest::TempDir dir;
  const std::string from = dir.File("from"), to = dir.File("to");
  fs::create_directories(from + "/a/deep");
  fs::create_directories(from + "/empty");
  fs::create_directories(to);
  std::ofstream(from + "/a/b.txt") << "b";
  std::ofstream(from + "/a/deep/c.bin") << std::string(70000, '\x7f');
  std::ofstream(from + "/z-after-the-directories") << "z";
  std::ofstream(dir.File("secret")) << "outside";
  ASSERT_EQ(0, ::symlink(dir.File("secret").c_str(), (from + "/a/link").c_str()));
  KOSPlxSR<KOSQvxBackgroundResult> result;
  ASSERT_EQ(S_OK, CopyAndWait(from, to, result));
  ASSERT_EQ(S_OK, result->WaitForCompletion());
  EXPECT_EQ(S_OK, result->IsSuccess());
  EXPECT_FALSE(result->IsCompleted()) << "nothing sets it";
  EXPECT_EQ(E_FAIL, result->WaitForCompletion()) << "the event is gone";
  auto expected = kostest::TreeOf(from);
  expected.erase("a/link");
  EXPECT_EQ(expected, kostest::TreeOf(to)) << "entries after a directory too; no link";
}

TEST(KOSQvxBackgroundServices, EmptySourceGivesZeroAndAMissingOneItsCode)
{
  kostest::TempDir dir;
  fs::create_directories(dir.File("empty"));
  fs::create_directories(dir.File("to"));
  KOSPlxSR<KOSQvxBackgroundResult> result;
  ASSERT_EQ(S_OK, CopyAndWait(dir.File("empty"), dir.File("to"), result));
  ASSERT_EQ(S_OK, result->WaitForCompletion());
  EXPECT_EQ(S_OK, result->IsSuccess());
  ASSERT_EQ(S_OK, CopyAndWait(dir.File("missing"), dir.File("to"), result));
  ASSERT_EQ(S_OK, result->WaitForCompletion());
  EXPECT_LT(result->IsSuccess(), 0);
  EXPECT_NE(E_PENDING, result->IsSuccess());
}

}  // namespace
