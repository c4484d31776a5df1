// The cache environment, one child per case (read once per process).
#include <gtest/gtest.h>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

struct EnvCase {
  const char* name;
  kostest::EnvChanges env;
  std::vector<std::string> args;
  const char* expected;  // the last line
  const char* stderrLine;
};

std::string LastLine(const std::string& iText)
{
  std::string text = iText;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

TEST(KOSQvxPowerIOEnv, OneChildPerCase)
{
  const std::optional<std::string> unset;
  // Outside a test run the removal policy comes from the setting.
  const kostest::EnvChanges base = {{"MKUQT_TMP", unset},           {"QVX_FORCE_PW", unset},
                                    {"QVX_FORCE_AW", unset},        {"QVX_POWER_IO_NOV2", unset},
                                    {"QVX_POWER_IO_CONCURRENT", unset}, {"QVX_POWER_IO_SIZE_CACHE", unset},
                                    {"QVX_POWER_IO_STRATEGY", unset}, {"QVX_NO_CACHE_CHECK_STARTUP", unset}};
  const EnvCase cases[] = {
      {"none", {}, {}, "protocol=AW new=1 shared=0 uqt=0 size=4194304 strategy=1 check=1 nocheck=0 persistent=1",
       nullptr},
      {"force PW alone", {{"QVX_FORCE_PW", "1"}, {"QVX_POWER_IO_NOV2", "0"}, {"QVX_POWER_IO_CONCURRENT", "2"}}, {},
       "protocol=PW new=0 shared=0 uqt=0 size=4194304 strategy=1 check=1 nocheck=0 persistent=1", nullptr},
      {"both forced", {{"QVX_FORCE_PW", "1"}, {"QVX_FORCE_AW", "1"}}, {},
       "protocol=AW new=1 shared=0 uqt=0 size=4194304 strategy=1 check=1 nocheck=0 persistent=1",
       "[W] QVX_FORCE_PW and QVX_FORCE_AW variables are set, using AW\n"},
      {"concurrent 1", {{"QVX_POWER_IO_CONCURRENT", "1"}}, {},
       "protocol=AW new=1 shared=0 uqt=0 size=4194304 strategy=1 check=1 nocheck=0 persistent=1", nullptr},
      {"concurrent 2", {{"QVX_POWER_IO_CONCURRENT", "2"}, {"QVX_POWER_IO_UQTS_CONCURRENT", "1"}}, {},
       "protocol=AW new=1 shared=1 uqt=1 size=4194304 strategy=1 check=1 nocheck=0 persistent=1", nullptr},
      {"nov2", {{"QVX_POWER_IO_NOV2", "1"}, {"QVX_POWER_IO_CONCURRENT", "2"}}, {},
       "protocol=AW new=0 shared=0 uqt=0 size=4194304 strategy=1 check=1 nocheck=0 persistent=1", nullptr},
      {"size over setting", {{"QVX_POWER_IO_SIZE_CACHE", "2048"}}, {"CacheMaxSize=500"},
       "protocol=AW new=1 shared=0 uqt=0 size=2048 strategy=1 check=1 nocheck=0 persistent=1", nullptr},
      {"setting 500", {}, {"CacheMaxSize=500", "CheckCacheCoherency=0"},
       "protocol=AW new=1 shared=0 uqt=0 size=512000 strategy=1 check=0 nocheck=0 persistent=1", nullptr},
      // A setting above 4,194,303 MB must not wrap in 32 bits.
      {"large setting", {}, {"CacheMaxSize=4194304"},
       "protocol=AW new=1 shared=0 uqt=0 size=4294967296 strategy=1 check=1 nocheck=0 persistent=1", nullptr},
      {"strategy over setting", {{"QVX_POWER_IO_STRATEGY", "0"}}, {"CacheRemovalPolicy=2"},
       "protocol=AW new=1 shared=0 uqt=0 size=4194304 strategy=0 check=1 nocheck=0 persistent=1", nullptr},
      {"strategy setting", {}, {"CacheRemovalPolicy=2"},
       "protocol=AW new=1 shared=0 uqt=0 size=4194304 strategy=2 check=1 nocheck=0 persistent=1", nullptr},
      {"switches", {{"QVX_NO_CACHE_CHECK_STARTUP", ""}, {"QVX_NO_PERSISTENT_METADATA_CACHE", ""}}, {},
       "protocol=AW new=1 shared=0 uqt=0 size=4194304 strategy=1 check=1 nocheck=1 persistent=0", nullptr},
      {"setenv later", {}, {"setenv", "QVX_FORCE_PW=1"},
       "protocol=AW new=1 shared=0 uqt=0 size=4194304 strategy=1 check=1 nocheck=0 persistent=1", nullptr},
  };
  int n = 0;
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    kostest::EnvChanges env = base;
    env.insert(env.end(), c.env.begin(), c.env.end());
    // Each case on a repository of its own.
    env.push_back({"XDG_CONFIG_HOME", kostest::TestRoot() + "/env-case-" + std::to_string(n++)});
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_powerio_env_probe"), c.args, env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(LastLine(r.out), c.expected);
    if (c.stderrLine) EXPECT_NE(r.err.find(c.stderrLine), std::string::npos) << r.err;
    else EXPECT_EQ(r.err.find("[W]"), std::string::npos) << r.err;
  }
}

}  // namespace
