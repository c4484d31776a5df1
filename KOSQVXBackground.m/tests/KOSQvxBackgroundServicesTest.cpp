// The background tree copy on the real thread pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSExitCallback.h"
#include "KOSQvxBackgroundServices.h"
#include "KOSSysErrors.h"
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
  EXPECT_EQ(E_INVALIDARG, KOSQvxBackgroundResult().IsSuccess()) << "not started";
  KOSPlxSR<KOSQvxBackgroundResult> result;
  ASSERT_EQ(S_OK, CopyAndWait(from, to, result));
  const HRESULT early = result->IsSuccess();
  EXPECT_TRUE(early == E_INVALIDARG || early == E_PENDING || early == S_OK) << std::hex << early;
  ASSERT_EQ(S_OK, result->WaitForCompletion());
  EXPECT_EQ(S_OK, result->IsSuccess());
  EXPECT_FALSE(result->IsCompleted()) << "nothing sets it";
  EXPECT_EQ(E_FAIL, result->WaitForCompletion()) << "the event is gone";
  auto expected = kostest::TreeOf(from);
  expected.erase("a/link");
  EXPECT_EQ(expected, kostest::TreeOf(to)) << "entries after a directory too; no link";
  for (const auto& [entry, mode] : std::map<std::string, unsigned>{
           {"a", 0700}, {"a/deep", 0700}, {"empty", 0700}, {"a/b.txt", 0600}, {"a/deep/c.bin", 0600},
           {"z-after-the-directories", 0600}}) {
    struct stat status {};
    ASSERT_EQ(0, ::stat((to + "/" + entry).c_str(), &status)) << entry;
    EXPECT_EQ(mode, status.st_mode & 07777u) << entry;
  }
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

std::string gSource, gTarget;

// Run once the task platform is gone: nothing can start, and the result must
// still complete.
int CopyWithoutThePlatform(int)
{
  HLMSysPath source(gSource), target(gTarget);
  KOSPlxSR<KOSQvxBackgroundResult> result;
  const HRESULT started = KOSQvxBackgroundServices().CopyDictionaryAsync(source, target, result);
  const bool ok = FAILED(started) && result && result->IsSuccess() == started && result->WaitForCompletion() == S_OK;
  std::_Exit(ok ? 3 : 4);
}

TEST(KOSQvxBackgroundServicesDeathTest, AResultWhoseTaskCannotStartCompletesWithTheFailure)
{
  kostest::TempDir dir;
  fs::create_directories(dir.File("from"));
  fs::create_directories(dir.File("to"));
  gSource = dir.File("from");
  gTarget = dir.File("to");
  EXPECT_EXIT(
      {
        KOSPlxSR<KOSQvxBackgroundResult> result;
        if (CopyAndWait(gSource, gTarget, result) != S_OK || result->WaitForCompletion() != S_OK) std::_Exit(5);
        hlm::internal::v1::exit_callback(CopyWithoutThePlatform, 2);
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
