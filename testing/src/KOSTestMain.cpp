// Test main of every test program: isolates the process's files under one
// temporary root and sets the suite's test-harness variables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSTestTempDir.h"

namespace kostest {
void SetTestRoot(const std::string& iRoot);
}

namespace {

void SetIfUnset(const char* iName, const std::string& iValue)
{
  if (std::getenv(iName) == nullptr) ::setenv(iName, iValue.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // This style runs the test binary again for each death test, so main is repeated in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  // Death-test children and probes started by a test inherit the root.
  std::string root;
  // Only the process that made the root removes it; one that inherited it leaves it to the owner.
  bool ownsRoot = false;
  if (const char* inherited = std::getenv("KOS_TEST_ROOT"); inherited && *inherited) {
    root = inherited;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosqvx-test-XXXXXX";
    // mkdtemp replaces the six X in place, so root holds the real path from here on.
    if (::mkdtemp(root.data()) == nullptr) return 2;
    ::setenv("KOS_TEST_ROOT", root.c_str(), 1);
    ownsRoot = true;
  }
  kostest::SetTestRoot(root);

  for (const char* sub : {"state", "cache", "config", "runtime", "tmp"})
    std::filesystem::create_directories(root + "/" + sub);
  SetIfUnset("XDG_STATE_HOME", root + "/state");
  SetIfUnset("XDG_CACHE_HOME", root + "/cache");
  SetIfUnset("XDG_CONFIG_HOME", root + "/config");
  // The XDG specification wants this directory open to its user alone, hence mode 0700.
  SetIfUnset("XDG_RUNTIME_DIR", root + "/runtime");
  ::chmod((root + "/runtime").c_str(), 0700);
  SetIfUnset("MKUQT_TMP", root + "/tmp");
  SetIfUnset("VKM_UQT_TMP", root + "/tmp");

  const int rc = RUN_ALL_TESTS();
  if (ownsRoot && std::getenv("KOS_KEEP_TEST_ROOT") == nullptr) {
    // With an error code a failed cleanup does not throw, and the test result is still returned.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
