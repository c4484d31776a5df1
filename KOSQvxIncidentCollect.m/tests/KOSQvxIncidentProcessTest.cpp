// Cases that need a process of their own: fresh counters, trace channels and
// an XML trace session.

#include <gtest/gtest.h>

#include "KOSQvxIncidentProbeRun.h"
#include "KOSTestTempDir.h"

using namespace kosincidenttest;

TEST(KOSQvxIncidentProcess, FreshProcessTagsAndNoCollectorUntilAsked)
{
  const auto r = RunIncidentProbe({"tags", "find"}, {});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "tags 1 2 7 3\nfind 1 1 0 1\n");
}

TEST(KOSQvxIncidentProcess, ChannelLinesByTypeAndEveryIncidentLogged)
{
  kostest::TempDir tmp;
  const auto r = RunIncidentProbe({"incident:K1:C1:2", "incident:K1:C1:3", "incident:K1:C1:5"},
                                  {{"KOS_TRACE_CHANNELS", "NUXError"},
                                   {"KOS_TRACE_FILE", tmp.File("channel.txt")},
                                   {"KOS_LOG_DIR", tmp.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string channel = kostest::ReadFile(tmp.File("channel.txt"));
  EXPECT_EQ(Count(channel, "NUXError "), 2) << channel;
  EXPECT_NE(channel.find("NUXError [E] "), std::string::npos) << channel;
  EXPECT_NE(channel.find("): [K1 C1]QVX|M1\n"), std::string::npos) << channel;
  EXPECT_NE(channel.find("NUXError [W] "), std::string::npos) << channel;
  const std::string log = kostest::ReadFile(tmp.File("error.log"));
  // With the channel on, nothing goes to the error stream; the log has all three.
  EXPECT_EQ(Count(log, " logerr "), 0) << log;
  EXPECT_EQ(Count(log, ") [K1 C1]: [E]QVX|M1\n"), 2) << log;
  EXPECT_EQ(Count(log, ") [K1 C1]: [W]QVX|M1\n"), 1) << log;
}

TEST(KOSQvxIncidentProcess, IncidentsHeldAtExitWithTheTraceOnAreEmptiedIntoIt)
{
  kostest::TempDir tmp;
  // No stop: the process's end empties the collector, after the main
  // thread's own trace writer is gone.
  const auto r = RunIncidentProbe({"start", "incident:K1:C1:2"},
                                  {{"NUX_XML_TRACE", tmp.path()}, {"KOS_LOG_DIR", tmp.File("log")}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string dir = OnlySessionDir(tmp.path());
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(Count(kostest::ReadFile(dir + "/NuxTrace.xml"), "IncidentCollector has been emptied"), 1);
}

TEST(KOSQvxIncidentProcess, SessionNodesAndIncidentFile)
{
  kostest::TempDir tmp;
  const auto r = RunIncidentProbe(
      {"start", "log::no key", "log:KEY:with <key>", "incident:K1:C1:2", "incident::C1:2", "next", "stream", "dump:CODE-1",
       "stop",
       "log:AFTER:no session"},
      {{"NUX_XML_TRACE", tmp.path()}, {"KOS_LOG_DIR", tmp.File("log")}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string dir = OnlySessionDir(tmp.path());
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(WellFormed(dir + "/NuxTrace.xml"));
  const std::string xml = kostest::ReadFile(dir + "/NuxTrace.xml");

  // Logged errors: file and line, the key when there is one, the text.
  const std::vector<std::string> logged = Nodes(xml, "KOSPlxLogError");
  ASSERT_EQ(logged.size(), 4u) << xml;  // two logs and two incidents
  EXPECT_EQ(Count(logged[0], "<Info>"), 2) << logged[0];
  EXPECT_NE(logged[0].find("<Info>probe.cpp(12): </Info>"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("<Info>no key</Info>"), std::string::npos) << logged[0];
  EXPECT_EQ(Count(logged[1], "<Info>"), 3) << logged[1];
  EXPECT_NE(logged[1].find("<Info>KEY: </Info>"), std::string::npos) << logged[1];
  EXPECT_NE(logged[1].find("<Info>with &lt;key&gt;</Info>"), std::string::npos) << logged[1];
  EXPECT_NE(logged[1].find("Owner=\"PLX\""), std::string::npos) << logged[1];
  EXPECT_NE(logged[1].find("Type=\"Error\""), std::string::npos) << logged[1];
  EXPECT_EQ(xml.find("no session"), std::string::npos);

  // Each record ties to the last node written before it: the incidents'
  // own logged errors.
  const std::regex lastId("<Message Id=\"(\\d+)\"[^>]*Tag=\"KOSPlxLogError\"");
  std::smatch m;
  std::string id;
  for (auto it = xml.cbegin(); std::regex_search(it, xml.cend(), m, lastId); it = m.suffix().first) id = m[1];
  const std::string incidents = kostest::ReadFile(dir + "/ErrorStacks/KOSIQvxIncidentCollector.txt");
  // An error streamed into a node: its record, tied to that node.
  const std::vector<std::string> streamed = Nodes(xml, "Err");
  ASSERT_EQ(streamed.size(), 1u) << xml;
  EXPECT_NE(streamed[0].find("<Info>[K2 C2][W]M2\n"), std::string::npos) << streamed[0];
  ASSERT_TRUE(std::regex_search(streamed[0], m, std::regex("Id=\"(\\d+)\"")));
  EXPECT_EQ(incidents, "-> Idx " + id + " KOSPlxLogError\n[K1 C1][E]\nQVX\nM1\n\n" +
                           "-> Idx " + id + " KOSPlxLogError\n[QVX_Default_Error KOSQvxDefaultErrors][E]\nQVX\n" +
                           "An error occurred whose message \"\" was not found in the catalog \"C1\".\n\n" +
                           "-> Idx " + m[1].str() + " Err\n[K2 C2][W]\nM2\n\n");
  EXPECT_NE(r.out.find("next 2\n"), std::string::npos) << r.out;

  // The critical-error record's node.
  const std::vector<std::string> critical = Nodes(xml, "QVS");
  ASSERT_EQ(critical.size(), 1u) << xml;
  EXPECT_NE(critical[0].find("Owner=\"Infra Critical Error\""), std::string::npos);
  EXPECT_NE(critical[0].find("documentation page. Error code : CODE-1</Info>"), std::string::npos) << critical[0];

  // Every logged error also reached the error log, the one without a session too.
  const std::string log = kostest::ReadFile(tmp.File("log/error.log"));
  EXPECT_NE(log.find("PLX 2 probe.cpp(12) AFTER: no session\n"), std::string::npos) << log;
}
