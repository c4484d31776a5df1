// Processes on the single-process engine: one killed after its commits leaves
// the closed flag at 0, files go behind it, and the next one drops what
// vanished, keeps the rest readable and closes cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "KOSQvxPowerIOIndexTestUtil.h"
#include "KOSTestLiveChild.h"

namespace {

class Probe {
 public:
  explicit Probe(kostest::EnvChanges iEnv = {})
      : _child(kostest::ProgramBeside("kosqvx_powerio_engine_probe"), {}, WithPW(std::move(iEnv)))
  {
  }
  std::string Ask(const std::string& iCommand)
  {
    std::string line;
    if (!_child.Send(iCommand) || !_child.ReadLine(line, 120)) return "<no answer to " + iCommand + ">";
    return line;
  }
  // The URL at the end of an "add" answer that succeeded.
  KOSVVSUrl Add(const std::string& iName, int iBytes)
  {
    const std::string answer = Ask("add " + iName + " " + std::to_string(iBytes));
    EXPECT_EQ(0u, answer.rfind("add 00000000 PW:///", 0)) << answer;
    return KOSVVSUrl(KOSUnicodeString(answer.substr(answer.rfind(' ') + 1)));
  }
  int Kill()
  {
    _child.Kill(SIGKILL);
    return _child.Wait();
  }
  // Ends its input: the probe returns from main (and writes its traces).
  int End()
  {
    _child.CloseInput();
    return _child.Wait();
  }

 private:
  static kostest::EnvChanges WithPW(kostest::EnvChanges iEnv)
  {
    iEnv.emplace_back("QVX_FORCE_PW", "1");
    return iEnv;
  }

  kostest::LiveChild _child;
};

class PowerIOProcesses : public PowerIOIndex {};

TEST_F(PowerIOProcesses, AKilledProcessLeavesTheFlagAtZeroAndTheNextDropsTheVanishedFiles)
{
  auto property = [&] {
    KOSUnicodeString text;
    KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(sites.site, KOSUnicodeString("FVS.CacheVersioningData"), text);
    return text.ConvertToUTF8();
  };
  KOSVVSUrl a, b, c;
  {
    Probe first;
    ASSERT_EQ("open 00000000 00000000", first.Ask("open " + dir.path()));
    a = first.Add("a", 2048);
    b = first.Add("b", 3072);
    c = first.Add("c", 1024);
    ASSERT_EQ("flush 00000000", first.Ask("flush"));
    EXPECT_EQ(128 + SIGKILL, first.Kill());
  }
  EXPECT_EQ("6#21#0#0", property()) << "no clean end";
  ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::ReleaseURL(b));
  // A size in the site that the index does not hold: the start-up scan says
  // so and keeps what it counted.
  ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(
                      sites.site, KOSUnicodeString("FVS.CacheVersioningData"), KOSUnicodeString("9#21#0#0")));

  const std::string traces = dir.path() + "/traces";
  std::filesystem::create_directories(traces);
  Probe next({{"NUX_XML_TRACE", traces}});
  EXPECT_EQ("open 8000ffff 00000000", next.Ask("open " + dir.path()))
      << "the integrity check stops at the missing file, the coherency scan drops it";
  EXPECT_EQ("find 00000000 0 " + a.ToUnicodeString().ConvertToUTF8(), next.Ask("find a"));
  EXPECT_EQ("find 00000001 0 -", next.Ask("find b"));
  EXPECT_EQ("find 00000000 0 " + c.ToUnicodeString().ConvertToUTF8(), next.Ask("find c"));
  std::vector<KOSVVSStreamSizes> sizes;
  ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::GetSizeOfStreams({a, c}, sizes));
  EXPECT_EQ(2048u, sizes[0].GetStreamSizeByte());
  EXPECT_EQ(1024u, sizes[1].GetStreamSizeByte());
  EXPECT_EQ("9#21#0#0", property()) << "running; rewritten at the next flush";
  ASSERT_EQ("closed", next.Ask("close"));
  EXPECT_EQ("3#21#0#1", property()) << "the size computed at start-up, closed cleanly";
  ASSERT_EQ(0, next.End());
  std::string written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(traces))
    if (entry.is_regular_file()) written += kostest::ReadFile(entry.path().string());
  // The integrity check took the missing b (3 KB) off the site's 9 first.
  EXPECT_NE(std::string::npos, written.find("Cache Size in property =6 and size computed is = 3<")) << written;
}

}  // namespace
