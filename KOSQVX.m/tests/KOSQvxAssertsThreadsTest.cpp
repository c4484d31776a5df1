// Reporters called from several threads while another thread flips the
// assertion switch: every line arrives whole, exactly where the switch said,
// and as one node of the open XML trace session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KOSEnv.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace {

// 6 x 300 reports make 900 assertions and 900 warnings. Thread and index make each line unique, so
// its expected count is exactly 1.
constexpr int kThreads = 6;
constexpr int kReports = 300;

// Counts of each text in a log, without the record prefixes.
std::map<std::string, int> LogTexts(const std::string& iPath)
{
  std::map<std::string, int> texts;
  std::istringstream in(kostest::ReadFile(iPath));
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(">> ");
    // Cutting everything before ">> " gives the logs the same keys as the standard output. A line
    // without that mark, such as a torn tail, is counted whole under a key of its own.
    ++texts[at == std::string::npos ? line : line.substr(at)];
  }
  return texts;
}

// Text of every "CheckMacro" node of the sessions under iBase, with its count.
std::map<std::string, int> CheckMacroTexts(const std::string& iBase)
{
  std::string xml;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(iBase))
    if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
  // The pattern leaves the escaped arrows and the final newline with its indentation out of the
  // group. The loop puts ">> " back, so a node has the same key as its log line.
  static const std::regex node(R"re(<Message [^>]*Tag="CheckMacro" [^>]*>(?:\s*<StackFile>[^<]*</StackFile>)?\s*<Info>&gt;&gt; ([^<]*)\n *</Info>\s*</Message>)re");
  std::map<std::string, int> texts;
  for (std::sregex_iterator it(xml.begin(), xml.end(), node), end; it != end; ++it) ++texts[">> " + (*it)[1].str()];
  return texts;
}

TEST(KOSQvxAssertsThreads, WholeLinesWhileAssertsFlip)
{
  // The stage must be set before the first report: outside it SetAsserts has no effect, and no
  // assertion would reach the standard output.
  ASSERT_EQ(KOSPutEnv("KOS_DEVELOPMENT_STAGE=1"), 0);
  kostest::TempDir dir;
  kostest::TempDir traces;
  // Set before any other thread runs, where every reader of the process sees it.
  ASSERT_EQ(::setenv("NUX_XML_TRACE", traces.path().c_str(), 1), 0);
  ASSERT_EQ(KOSQvsXmlTraces::StartTrace(), S_OK);
  const std::string outPath = dir.File("stdout.txt");
  // Text already buffered belongs to the real output and has to leave before descriptor 1 points
  // to the file.
  std::fflush(stdout);
  const int savedOut = ::dup(STDOUT_FILENO);
  const int file = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);

  const std::string padding(100, 'p');
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      KOSQvxAssertsFlipFlop::SetNoAsserts();
      std::this_thread::yield();
      KOSQvxAssertsFlipFlop::SetAsserts();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. padding can be a reference,
    // since it outlives the joins below.
    reporters.emplace_back([t, &padding] {
      const std::string file = "src/t" + std::to_string(t);
      for (int i = 0; i < kReports; ++i) {
        const KOSUnicodeString message(padding);
        if (i % 2 == 0) __QvxAssertionFailed(file.c_str(), i, message);
        else __QvxWarningMessage(file.c_str(), i, message);
      }
    });
  }
  // The reporters are joined before the flipper is told to stop, so flipping can go on until the
  // last report. The session is closed after both, when no thread can still write a node.
  for (std::thread& reporter : reporters) reporter.join();
  stop = true;
  flipper.join();
  KOSQvxAssertsFlipFlop::SetAsserts();
  KOSQvsXmlTraces::StopTrace();

  // Lines still buffered must reach the file before descriptor 1 is switched back, or they would
  // be missing from the counts.
  std::fflush(stdout);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);

  std::map<std::string, int> out;
  {
    std::istringstream in(kostest::ReadFile(outPath));
    std::string line;
    while (std::getline(in, line)) ++out[line];
  }
  const std::map<std::string, int> abend = LogTexts(KOSSysAbendLogPath());
  const std::map<std::string, int> errors = LogTexts(KOSSysErrorLogPath());
  const std::map<std::string, int> nodes = CheckMacroTexts(traces.path());
  auto count = [](const std::map<std::string, int>& iTexts, const std::string& iLine) {
    auto it = iTexts.find(iLine);
    return it == iTexts.end() ? 0 : it->second;
  };

  int wholeLines = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kReports; ++i) {
      const std::string where = "src/t" + std::to_string(t) + " (" + std::to_string(i) + ") " + padding;
      const std::string line = (i % 2 == 0 ? ">> ASSERT ON " : ">> WARNING ON ") + where;
      EXPECT_EQ(count(nodes, line), 1) << line;
      // An assertion must be in exactly one log, and on the standard output only if that is the
      // abend log. For "src/t0 (2)" the counts in abend, errors and output are 1, 0, 1 with
      // asserts on and 0, 1, 0 with asserts off.
      if (i % 2 == 0) {
        const int inAbend = count(abend, line);
        EXPECT_EQ(inAbend + count(errors, line), 1) << line;
        EXPECT_EQ(count(out, line), inAbend) << line;
        wholeLines += count(out, line);
      } else {
        EXPECT_EQ(count(errors, line), 1) << line;
        EXPECT_EQ(count(out, line), 1) << line;
        wholeLines += 1;
      }
    }
  }
  // Nothing else reached the standard output: no torn or merged lines.
  int outLines = 0;
  // The total lies between 900, the warnings alone, and 1800. A torn or foreign line adds to
  // outLines but not to wholeLines, so the two would differ.
  for (const auto& [line, n] : out) outLines += n;
  EXPECT_EQ(outLines, wholeLines);
}

}  // namespace
