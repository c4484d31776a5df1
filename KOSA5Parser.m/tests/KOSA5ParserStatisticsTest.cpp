/*
 * Tests the parse statistics by moving a hand-set clock between events, so each duration is an
 * exact number. Chunk times add up over start and finish pairs, while the server's time and the
 * counts are taken as passed in.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "KOSA5ParserStatistics.h"
#include "KOSPlxSR.h"

namespace {

std::int64_t g_now = 0;
std::int64_t Now() { return g_now; }

}  // namespace

TEST(KOSA5ParserStatistics, EventsFillTheFigures)
{
  KOSPlxSR<KOSA5ParserStatistics> stats(new KOSA5ParserStatistics(&Now));
  // Finishing a chunk that was never started is refused and adds no time.
  EXPECT_EQ(stats->HandleParsingFinishedChunck(), E_FAIL);
  EXPECT_EQ(stats->GetTimeInChunck(), 0);

  g_now = 90;
  stats->HandleAnswerParsingStarted();
  for (int i = 0; i < 2; ++i) {
    g_now = 100;
    stats->HandleParsingStartedChunck();
    g_now = 130;
    EXPECT_EQ(stats->HandleParsingFinishedChunck(), S_OK);
  }
  EXPECT_EQ(stats->HandleParsingFinishedChunck(), E_FAIL);  // the chunk ended already
  g_now = 140;
  std::int64_t elapsed = 12;
  stats->HandleAnswerParsingFinished(elapsed, 3, 2);

  // Two chunks of 130 - 100 = 30 each.
  EXPECT_EQ(stats->GetTimeInChunck(), 60);
  EXPECT_EQ(stats->GetAnswerParsingStartedMS(), 90);
  EXPECT_EQ(stats->GetAnswerParsingFinishedMs(), 140);
  // This is the 12 passed in, not the 140 - 90 = 50 of the local clock.
  EXPECT_EQ(stats->GetServerElapseMs(), 12);
  EXPECT_EQ(stats->GetRowParsedCount(), 3);
  EXPECT_EQ(stats->GetNbChunck(), 2);
  stats->ResetChunckTime();
  EXPECT_EQ(stats->GetTimeInChunck(), 0);
  // Resetting the chunk time leaves the chunk count alone.
  EXPECT_EQ(stats->GetNbChunck(), 2);
}

TEST(KOSA5ParserStatistics, WallClockByDefault)
{
  KOSA5ParserStatistics stats;
  stats.HandleAnswerParsingStarted();
  EXPECT_GT(stats.GetAnswerParsingStartedMS(), 0);
}
