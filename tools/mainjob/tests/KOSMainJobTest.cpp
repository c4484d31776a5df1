// The main-job tool run twice on one cache root: the first run loads every
// served stream and reports the missing one failed (exit code 1), the second
// finds them all in the cache; neither leaves a process behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// The value printed after "<label>" on a line of iOut ("" when absent).
std::string Line(const std::string& iOut, const std::string& iLabel)
{
  const std::string out = "\n" + iOut;
  const std::size_t at = out.find("\n" + iLabel + " ");
  if (at == std::string::npos) return std::string();
  const std::size_t from = out.find_first_not_of(' ', at + 1 + iLabel.size());
  return out.substr(from, out.find('\n', from) - from);
}

// Whether a process of this machine has iText in its command line.
bool AnyProcessMentions(const std::string& iText)
{
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string cmdline = kostest::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.find(iText) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

TEST(KOSMainJob, SecondRunIsAllHitsAndAMissingStreamFailsTheRun)
{
  const kostest::TempDir dir;
  const std::string tool = kostest::ProgramBeside("kos_mainjob");
  const std::vector<std::string> common{"--streams", "60", "--size", "40000", "--batch", "25", "--cache-root",
                                        dir.File("cache")};

  std::vector<std::string> args = common;
  args.insert(args.end(), {"--missing", "1"});
  const kostest::ProbeResult first = kostest::RunProbe(tool, args, {}, 300);
  ASSERT_TRUE(first.Exited(1)) << first.Describe();
  EXPECT_EQ(Line(first.out, "streams"), "61 asked, 60 loaded, 1 failed") << first.out;
  EXPECT_EQ(Line(first.out, "cache"), "0 hits, 60 misses") << first.out;
  EXPECT_NE(first.out.find("HTTP 404"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("/missing0"), std::string::npos) << first.out;

  const kostest::ProbeResult second = kostest::RunProbe(tool, common, {}, 300);
  ASSERT_TRUE(second.Exited(0)) << second.Describe();
  EXPECT_EQ(Line(second.out, "streams"), "60 asked, 60 loaded, 0 failed") << second.out;
  EXPECT_EQ(Line(second.out, "cache"), "60 hits, 0 misses") << second.out;
  EXPECT_EQ(Line(second.out, "server"), "0 requests") << second.out;

  // nginx ran under each run's own directory, named on the "vault" line.
  for (const kostest::ProbeResult* run : {&first, &second}) {
    const std::string vault = Line(run->out, "vault");
    const std::size_t serving = vault.find("serving ");
    ASSERT_NE(serving, std::string::npos) << run->out;
    std::string prefix = vault.substr(serving + 8, vault.rfind(')') - serving - 8);
    prefix = prefix.substr(0, prefix.rfind('/'));  // the fixture's directory, nginx's -p
    EXPECT_FALSE(AnyProcessMentions(prefix)) << prefix;
  }
}

}  // namespace
