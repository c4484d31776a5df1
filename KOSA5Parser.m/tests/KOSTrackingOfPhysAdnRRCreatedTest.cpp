/*
 * Runs a separate probe program once per mode and judges the tracing calls by its exit code and
 * the text it leaves on stdout and stderr. Each test pairs a run with tracing on, whose lines are
 * checked piece by piece, with one where stderr must stay empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "KOSTestProbe.h"

namespace {

std::string Probe() { return kostest::ProgramBeside("kos_a5_tracking_probe"); }

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& iText, const std::string& iPiece)
{
  std::size_t n = 0;
  for (std::size_t at = iText.find(iPiece); at != std::string::npos; at = iText.find(iPiece, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(KOSTrackingOfPhysAdnRRCreated, AsyncLinesOnlyOnATraceWithSinks)
{
  const auto r = kostest::RunProbe(Probe(), {"async"}, {{"KOSAsyncTrace", "QRW"}, {"KOS_TRACE_CHANNELS", std::nullopt}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "none active=0\n");
  EXPECT_EQ(Count(r.err, "[I]["), 4u) << r.err;  // the channel's creation line and three lines
  EXPECT_EQ(Count(r.err, "[QRW][MT] created 3 ids\n"), 1u) << r.err;
  // The largest unsigned 64-bit value would show as -1 if the number passed through a signed type.
  EXPECT_EQ(Count(r.err, "[QRW][MT] phys 18446744073709551615 kept TRUE\n"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "[QRW][MT] phys 0 kept FALSE\n"), 1u) << r.err;
  // The probe sends "never" only to the trace built on a null name, so finding it here means that
  // trace wrote.
  EXPECT_EQ(r.err.find("never"), std::string::npos);

  const auto off = kostest::RunProbe(Probe(), {"async"}, {{"KOSAsyncTrace", std::nullopt}, {"KOS_TRACE_CHANNELS", std::nullopt}});
  ASSERT_TRUE(off.Exited(0)) << off.Describe();
  EXPECT_EQ(off.err, "");
}

TEST(KOSTrackingOfPhysAdnRRCreated, XmlNodesOnlyInASession)
{
  const auto r = kostest::RunProbe(Probe(), {"xml"}, {{"NUX_XML_TRACE", "stderr"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const char* const texts[] = {"one - [",     "int -5 - [",       "u64 18446744073709551615 - [",
                               "a=1 b=2 - [", "rr 9 new TRUE - [", "rr 9 new FALSE - ["};
  for (const char* text : texts) {
    const std::size_t at = r.err.find(text);
    ASSERT_NE(at, std::string::npos) << text << "\n" << r.err;
    // The time closes the text: "[YYYY-MM-DDThh:mm:ss.mmmZ]".
    const std::size_t stamp = at + std::string(text).size() - 1;
    EXPECT_EQ(r.err.substr(stamp + 24, 2), "Z]") << r.err.substr(at, 60);
    // Searching backwards from the text finds the nearest opening tag, so the attributes checked
    // below belong to this message, not an earlier one.
    const std::size_t open = r.err.rfind("<Message ", at);
    ASSERT_NE(open, std::string::npos);
    const std::string head = r.err.substr(open, at - open);
    EXPECT_NE(head.find("Tag=\"JOVQ\""), std::string::npos) << head;
    EXPECT_NE(head.find("Type=\"Info\""), std::string::npos) << head;
    EXPECT_NE(head.find("Owner=\"QRW\""), std::string::npos) << head;
  }

  // The "quiet" mode makes the same calls without starting the session.
  const auto quiet = kostest::RunProbe(Probe(), {"quiet"}, {{"NUX_XML_TRACE", std::nullopt}});
  ASSERT_TRUE(quiet.Exited(0)) << quiet.Describe();
  EXPECT_EQ(quiet.err, "");
}
