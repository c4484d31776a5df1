#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "KOSTestProbe.h"

TEST(KOSAsyncTraceThreads, EightWritersGiveWholeLines)
{
  constexpr int kLines = 400;  // enough to fill the buffer many times over
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosasync_probe"),
                                   {"threads:ASYNC:" + std::to_string(kLines)}, {{"KOSAsyncTrace", "ASYNC"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::regex line(R"(\[I\]\[[^\]]+\]\[ASYNC\]\[(MT|T\d+)\] w(\d) n(\d+) (a+) end)");
  std::map<int, int> next;  // each writer's lines arrive whole and in order
  std::istringstream in(r.err);
  int count = 0;
  for (std::string text; std::getline(in, text);) {
    if (text.find("LocalTime : ") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const int writer = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), next[writer]++);
    EXPECT_EQ(m[4].length(), 40u + writer * 13u);
    EXPECT_NE(m[1], "MT");
    ++count;
  }
  EXPECT_EQ(count, 8 * kLines);
}
