// The meta-schema's first load, in child processes: missing, then installed
// (the next Validate loads it), and raced by several threads.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// A copy of the probe in a directory of its own, so that no resource root
// beside it holds the meta-schema; the roots are then only iRoot.
kostest::ProbeResult RunLonely(const kostest::TempDir& iDir, const std::string& iRoot,
                               const std::vector<std::string>& iArgs)
{
  const std::string probe = iDir.File("kosqvx_json_schema_probe");
  if (!std::filesystem::exists(probe))
    std::filesystem::copy_file(kostest::ProgramBeside("kosqvx_json_schema_probe"), probe);
  return kostest::RunProbe(probe, iArgs, {{"KOS_RESOURCE_ROOTS", iRoot}});
}

TEST(KOSPlxJsonSchemaLoad, MissingMetaSchemaRefusesUntilItAppears)
{
  kostest::TempDir bin, root;
  const auto r = RunLonely(bin, root.path(), {"validate", "validate", "install", KOS_META_SCHEMA, root.path(), "validate"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string refused =
      "code 0x80070057 valid 0\nerror Cannot load validation schema\nerror Schema is not a valid schema\n";
  EXPECT_EQ(r.out, refused + refused + "code 0x00000000 valid 1\n");
}

}  // namespace
