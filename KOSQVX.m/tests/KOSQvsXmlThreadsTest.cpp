// Nodes written from eight threads beside the main thread.

#include <gtest/gtest.h>

#include <set>

#include "KOSQvsXmlTestUtil.h"

using namespace kosqvstest;

TEST(KOSQvsXmlThreads, ConcurrentNodesStayWellFormedWithUniqueIds)
{
  kostest::TempDir tmp;
  const auto r = RunProbe({"start", "threads:200", "stop"}, {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Session s = OnlySession(tmp.path());
  ASSERT_FALSE(s.dir.empty());
  EXPECT_TRUE(WellFormed(s.dir + "/NuxTrace.xml"));
  // The session node, 8 x 200 nodes, 8 x 13 blocks and 200 main-thread nodes.
  const unsigned expected = 1 + 8 * 200 + 8 * 13 + 200;
  std::set<unsigned> ids;
  unsigned count = 0;
  static const std::regex id(R"re(<(?:Message|Block) Id="(\d+)")re");
  for (std::sregex_iterator it(s.xml.begin(), s.xml.end(), id), end; it != end; ++it, ++count)
    ids.insert(static_cast<unsigned>(std::stoul((*it)[1])));
  EXPECT_EQ(count, expected);
  EXPECT_EQ(ids.size(), expected);
  EXPECT_EQ(*ids.rbegin(), expected - 1);
}
