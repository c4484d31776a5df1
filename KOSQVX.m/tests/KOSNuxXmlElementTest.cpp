// Golden fragments of the XML elements, written by a probe in a session of
// its own.

#include <gtest/gtest.h>

#include "KOSNuxXmlElement.h"
#include "KOSQvsXmlTestUtil.h"

using namespace kosqvstest;

TEST(KOSNuxXmlElement, GoldenFragments)
{
  kostest::TempDir tmp;
  const auto r = RunProbe({"start", "golden", "stop"}, {{"NUX_XML_TRACE", tmp.path()}, {"NUX_EASY_COMPARE", "1"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Session s = OnlySession(tmp.path());
  ASSERT_FALSE(s.dir.empty());
  EXPECT_TRUE(WellFormed(s.dir + "/NuxTrace.xml"));
  const std::string xml = WithoutTimes(s.xml);
  const char* const fragments[] = {
      // A traced call: arguments and results in their blocks, text escaped.
      R"(  <Message Id="0" Tag="Call" TagId="0" Type="Info" Owner="QVS" TimeStamp="T">
    <Args>
      <Arg name="a">1</Arg>
      <Arg name="b">x&lt;y</Arg>
    </Args>
    <Results>
      <Result name="rc">0</Result>
    </Results>
  </Message>
)",
      // Neither text nor children; InfoMessage and a null text add nothing.
      R"(  <Message Id="0" Tag="Empty" TagId="0" Type="Info" Owner="QVS" TimeStamp="T"/>
)",
      // Two texts go into one Info.
      R"(  <Message Id="0" Tag="Texts" TagId="0" Type="Info" Owner="QVS" TimeStamp="T">
    <Info>one two</Info>
  </Message>
)",
      // A TraceMessage closes the Info and adds one closed child; attribute
      // values are escaped too.
      R"(  <Message Id="0" Tag="Msg" TagId="0" Type="Info" Owner="QVS" TimeStamp="T">
    <Info>a&amp;b</Info>
    <Sub k="v&amp;&quot;&lt;">t&lt;&amp;&gt;</Sub>
  </Message>
)",
      R"(    <Info>-342.5-50000000007</Info>
)",
      R"(    <Info>14/11/2023 , 22:13:20n&lt;1&gt;</Info>
)",
      // Blocks number with the nodes, whatever NUX_EASY_COMPARE says.
      R"(  <Block Id="7" Name="blk" Owner="QVS" TimeStamp="T">
    <Info>in block</Info>
  </Block>
</SessionDebug>
)"};
  for (const char* f : fragments) EXPECT_NE(xml.find(f), std::string::npos) << "missing:\n" << f << "\nin:\n" << xml;
}

// Elements closed or released out of their nesting order, and a node still
// open when the session stops: the trace stays well formed (and ASan clean).
TEST(KOSNuxXmlElement, OutOfOrderCloseAndRelease)
{
  kostest::TempDir tmp;
  const auto r = RunProbe({"start", "disorder"}, {{"NUX_XML_TRACE", tmp.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Session s = OnlySession(tmp.path());
  ASSERT_FALSE(s.dir.empty());
  EXPECT_TRUE(WellFormed(s.dir + "/NuxTrace.xml")) << s.xml;
  EXPECT_NE(s.xml.find("<B>deep</B>\n    </A>\n  </Message>"), std::string::npos) << s.xml;
  EXPECT_EQ(s.xml.find("ignored"), std::string::npos);
  EXPECT_EQ(s.xml.find("kept open"), std::string::npos);
}

TEST(KOSNuxXmlElementDeathTest, NullElementIsAFatalCheck)
{
  EXPECT_DEATH(KOSNuxXmlElementSR() << KOSUnicodeString("x"), "NULL != iElement.get\\(\\)");
  EXPECT_DEATH(KOSNuxXmlElementSR() << EndXmlMessage, "NULL != iElement.get\\(\\)");
}
