// Processes on the single-process engine: one killed after its commits leaves
// the closed flag at 0, files go behind it, and the next one drops what
// vanished, keeps the rest readable and closes cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "KOSQvxPowerIOIndexTestUtil.h"
#include "KOSTestLiveChild.h"

namespace {

class Probe {
 public:
  Probe() : _child(kostest::ProgramBeside("kosqvx_powerio_engine_probe"), {}, {{"QVX_FORCE_PW", "1"}}) {}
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

 private:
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

  Probe next;
  EXPECT_EQ("open 8000ffff 00000000", next.Ask("open " + dir.path()))
      << "the integrity check stops at the missing file, the coherency scan drops it";
  EXPECT_EQ("find 00000000 0 " + a.ToUnicodeString().ConvertToUTF8(), next.Ask("find a"));
  EXPECT_EQ("find 00000001 0 -", next.Ask("find b"));
  EXPECT_EQ("find 00000000 0 " + c.ToUnicodeString().ConvertToUTF8(), next.Ask("find c"));
  std::vector<KOSVVSStreamSizes> sizes;
  ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::GetSizeOfStreams({a, c}, sizes));
  EXPECT_EQ(2048u, sizes[0].GetStreamSizeByte());
  EXPECT_EQ(1024u, sizes[1].GetStreamSizeByte());
  EXPECT_EQ("6#21#0#0", property()) << "running; rewritten at the next flush";
  ASSERT_EQ("closed", next.Ask("close"));
  EXPECT_EQ("3#21#0#1", property()) << "the size computed at start-up, closed cleanly";
}

}  // namespace
