/*
 * Runs a probe program with different trace settings in its environment and compares its standard
 * output, error output and trace file with the expected texts. A separate process lets each case
 * start with its own environment.
 */
#include <gtest/gtest.h>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

const char* const kTexts = "first 1\nthen a text longer than the room: kept whole\n";

TEST(KOSTrace, WritesItsTextsAsTheyAreWhenItsNameIsSwitchedOn)
{
  kostest::TempDir dir;
  const std::string file = dir.File("trace.txt");
  // Channel names are matched whole, so "ProbeX" does not switch on "Probe"; blanks after a comma
  // are accepted and "*" matches too. An output name other than the two streams sends the texts to
  // the file.
  const struct {
    const char* channels;  // null: unset
    const char* output;
    std::string out, err, file;
  } cases[] = {
      {"OTHER, Probe", "STDOUT", std::string(kTexts) + "active\n", "", ""},
      {"*", "STDERR", "active\n", kTexts, ""},
      {"Probe", "somewhere", "active\n", "", "first 1\nthen a text longer than the room: kept whole\n\n"},
      {"ProbeX", "STDOUT", "inactive\n", "", ""},
      {nullptr, "STDOUT", "inactive\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channels ? c.channels : "(unset)") + " " + c.output);
    // Removes what an earlier case wrote, as most cases expect no file content.
    std::remove(file.c_str());
    kostest::EnvChanges env = {{"KOS_TRACE_FILE", file}};
    if (c.channels)
      env.emplace_back("KOS_TRACE_CHANNELS", c.channels);
    else
      env.emplace_back("KOS_TRACE_CHANNELS", std::nullopt);
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_platform_probe"), {"trace", "Probe", c.output}, env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.file, kostest::ReadFile(file));
  }
}

}  // namespace
