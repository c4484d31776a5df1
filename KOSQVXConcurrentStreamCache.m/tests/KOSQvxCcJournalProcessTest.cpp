// One journal, several processes: appends at once while a reader collects,
// an appender killed inside its write, an append waiting for the lock, and
// the journal's trace lines.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"

namespace {

// Starts the helper program and returns once it has confirmed its root directory, so a caller can
// send commands at once. The caller's environment changes are added after the setting that every
// probe gets.
std::unique_ptr<kostest::LiveChild> Probe(const std::string& iRoot, const kostest::EnvChanges& iEnv = {})
{
  kostest::EnvChanges env{{"QVX_POWER_IO_CONCURRENT", "2"}};
  env.insert(env.end(), iEnv.begin(), iEnv.end());
  auto probe = std::make_unique<kostest::LiveChild>(kostest::ProgramBeside("kosqvx_cc_probe"),
                                                    std::vector<std::string>{}, env);
  std::string line;
  EXPECT_TRUE(probe->Send("root " + iRoot));
  EXPECT_TRUE(probe->ReadLine(line));
  EXPECT_EQ("root 1", line);
  return probe;
}

// Sends one command and takes one line back. The answers carry no number, so each must be read
// before the next command's answer is expected. On failure the returned text names the command,
// which then shows up in the failed comparison.
std::string Ask(kostest::LiveChild& ioProbe, const std::string& iCommand, int iTimeoutSeconds = 120)
{
  std::string line;
  if (!ioProbe.Send(iCommand) || !ioProbe.ReadLine(line, iTimeoutSeconds)) return "<no answer to " + iCommand + ">";
  return line;
}

// The words of an answer after its first.
std::vector<long long> Numbers(const std::string& iAnswer)
{
  // "append 0 152" gives {0, 152}. Reading stops at the first word that is not a number, so the
  // text Ask returns on failure gives an empty list; callers therefore check the size before
  // indexing.
  std::istringstream in(iAnswer);
  std::string word;
  in >> word;
  std::vector<long long> out;
  for (long long n; in >> n;) out.push_back(n);
  return out;
}

// Offsets of the block ends of a whole journal, from its start markers.
std::set<long long> BlockEnds(const std::string& iJournal)
{
  // Walks from start marker to start marker: two tag bytes, then eight length bytes, where the
  // length spans the whole block. Blocks of 62 and 100 bytes give the ends 62 and 162. Offset 0 is
  // not in the set.
  std::set<long long> ends;
  std::size_t at = 0;
  while (at + 10 <= iJournal.size()) {
    long long length = 0;
    // The low byte is stored first, so the loop goes from the last byte down. The cast keeps bytes
    // above 0x7F from being sign-extended into the length.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(iJournal[at + 2 + i]);
    // Twelve bytes is the smallest block: tag, length and end tag. Stopping below that also keeps
    // a zero or negative length from holding the loop in place.
    if (length < 12) break;
    at += static_cast<std::size_t>(length);
    ends.insert(static_cast<long long>(at));
  }
  return ends;
}

// A block-mode reader counting orders and blocks.
class Counter : public KOSQvxCcJournalSink {
 public:
  Counter() : KOSQvxCcJournalSink(true) {}
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int) override
  {
    // Orders of other kinds pass without being counted and without failing the reading.
    if (ioOrder->AsLock()) ++orders;
    return S_OK;
  }
  HRESULT OnEnd(HRESULT) override { return S_OK; }
  HRESULT OnBlockEnd(std::int64_t) override
  {
    ++blocks;
    return S_OK;
  }
  long orders = 0, blocks = 0;
};

class KOSQvxCcJournalProcesses : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Needed just to work out the path of journal 0, so it is released at once; the probes find
    // the same path from the root they are given.
    KOSQvxCcDirPathsFixed* fixed = nullptr;
    ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_dir.path()), fixed));
    _journal = fixed->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(0)).ConvertToUTF8();
    fixed->Release();
  }
  HRESULT ReadAll(Counter& ioCounter)
  {
    // Each reading starts at the beginning, and the position it reaches is dropped.
    std::int64_t at = 0;
    return KOSQvxCcReadJournal(KOSUnicodeString(_journal), at, ioCounter);
  }

  kostest::TempDir _dir;
  std::string _journal;
};

TEST_F(KOSQvxCcJournalProcesses, EightAppendersAtOnceAndAReaderSeeEveryBlockWholeAndOnce)
{
  // Block b carries 1 + b % kK locks, so the sizes vary: 2, 3, 1, 2 and so on. One writer adds
  // 4001 orders in 2000 blocks, and the eight together 32008.
  constexpr int kProbes = 8, kBlocks = 2000, kK = 3;
  std::vector<std::unique_ptr<kostest::LiveChild>> writers;
  for (int p = 0; p < kProbes; ++p) writers.push_back(Probe(_dir.path()));
  auto reader = Probe(_dir.path());
  long expectedOrders = 0;
  for (int b = 1; b <= kBlocks; ++b) expectedOrders += kProbes * (1 + b % kK);
  const std::string positions = _dir.File("positions.txt");
  // Sent without waiting for an answer, and before the writers get their commands, so that the
  // reader is meant to poll a journal that is still growing. Its answer is read after those of the
  // writers.
  ASSERT_TRUE(reader->Send("poll " + std::to_string(expectedOrders) + " " + std::to_string(kK) + " " + positions));
  // All commands go out before any answer is read; asking one writer after the other would make
  // the appends run in turn.
  for (int p = 0; p < kProbes; ++p)
    ASSERT_TRUE(writers[p]->Send("append " + std::to_string(kBlocks) + " " + std::to_string(p + 1) + " " +
                                 std::to_string(kK)));
  long long bytes = 0;
  for (int p = 0; p < kProbes; ++p) {
    std::string line;
    ASSERT_TRUE(writers[p]->ReadLine(line, 900));
    const auto n = Numbers(line);
    ASSERT_EQ(2u, n.size()) << line;
    // The first number is the result code and the second the count of bytes that this writer
    // appended.
    EXPECT_EQ(0, n[0]) << line;
    bytes += n[1];
  }
  std::string line;
  ASSERT_TRUE(reader->ReadLine(line, 900));
  const auto polled = Numbers(line);
  ASSERT_EQ(3u, polled.size()) << line;
  // The poll answers with the orders it collected, the number of start positions it recorded, and
  // a third number that must be 0.
  EXPECT_EQ(expectedOrders, polled[0]) << line;
  EXPECT_EQ(0, polled[2]) << line;

  const std::string journal = kostest::ReadFile(_journal);
  // Appends that overwrote one another, or bytes left between them, would make the file's size
  // differ from the sum the writers reported.
  EXPECT_EQ(bytes, static_cast<long long>(journal.size()));
  Counter counter;
  EXPECT_EQ(S_OK, ReadAll(counter));
  EXPECT_EQ(expectedOrders, counter.orders);
  // 8 * 2000 = 16000 blocks, counted by a fresh reading from the start once all writers have
  // answered.
  EXPECT_EQ(kProbes * kBlocks, counter.blocks);
  // The reader's start only ever stood at block ends.
  const std::set<long long> ends = BlockEnds(journal);
  std::ifstream in(positions);
  long moves = 0;
  // A position inside a block would be missing from the set. The moves are counted to make sure
  // that the file lists as many positions as the reader reported.
  for (long long at; in >> at; ++moves) EXPECT_TRUE(ends.count(at)) << at;
  EXPECT_EQ(polled[1], moves);
}

TEST_F(KOSQvxCcJournalProcesses, AnAppenderKilledInsideItsWriteLeavesATailTheNextAppendRepairs)
{
  auto victim = Probe(_dir.path());
  auto other = Probe(_dir.path());
  // Just the result is compared, since the byte count that follows it is not known here. Each of
  // the two processes adds five blocks, ten in all.
  ASSERT_EQ("append 0", Ask(*victim, "append 5 1 2").substr(0, 8));
  ASSERT_EQ("append 0", Ask(*other, "append 5 2 2").substr(0, 8));
  const std::string intact = kostest::ReadFile(_journal);
  ASSERT_EQ("armed", Ask(*victim, "killat append-half"));
  // Send and not Ask: the process dies during this command and gives no answer.
  ASSERT_TRUE(victim->Send("append 1 3 2"));
  // A child ended by a signal is reported as 128 plus the signal number, so 137 for SIGKILL.
  EXPECT_EQ(128 + SIGKILL, victim->Wait());
  const std::string damaged = kostest::ReadFile(_journal);
  // Shows that part of the block did reach the file; without it the repair below would have
  // nothing to repair.
  ASSERT_GT(damaged.size(), intact.size());
  EXPECT_EQ(intact, damaged.substr(0, intact.size()));
  Counter before;
  // The reading fails on the cut block but has already delivered the ten whole ones before it.
  EXPECT_EQ(E_FAIL, ReadAll(before));
  EXPECT_EQ(10, before.blocks);

  // The repair is made by a process that had the journal in use before the damage, not by a
  // freshly started one.
  const std::string answer = Ask(*other, "append 1 4 2");
  const auto n = Numbers(answer);
  ASSERT_EQ(2u, n.size()) << answer;
  EXPECT_EQ(0, n[0]);
  const std::string repaired = kostest::ReadFile(_journal);
  EXPECT_EQ(intact, repaired.substr(0, intact.size()));
  // The new block starts exactly where the intact part ended, so the size is the intact size plus
  // the bytes of this append, with nothing left of the cut block.
  EXPECT_EQ(intact.size() + static_cast<std::size_t>(n[1]), repaired.size());
  Counter after;
  EXPECT_EQ(S_OK, ReadAll(after));
  EXPECT_EQ(11, after.blocks);
}

TEST_F(KOSQvxCcJournalProcesses, AnAppendWaitsForTheProcessHoldingTheJournalLock)
{
  auto holder = Probe(_dir.path());
  auto appender = Probe(_dir.path());
  // Another process takes the lock file exclusively and keeps it until "unhold".
  ASSERT_EQ("hold 1", Ask(*holder, "hold LogGuard.lck exclusive 0"));
  // After this the appender says "taking" before it goes for the lock, so its append gives two
  // lines: Ask reads the first here, and the second is read once the lock has been given up.
  ASSERT_EQ("announcing", Ask(*appender, "announce"));
  ASSERT_EQ("taking", Ask(*appender, "append 1 1 1"));
  // Held elsewhere: the append cannot have written anything.
  EXPECT_EQ("", kostest::ReadFile(_journal));
  ASSERT_EQ("unheld", Ask(*holder, "unhold"));
  std::string line;
  ASSERT_TRUE(appender->ReadLine(line, 120));
  const auto n = Numbers(line);
  ASSERT_EQ(2u, n.size()) << line;
  EXPECT_EQ(0, n[0]);
  // It is the sole append to this journal, so its byte count is the size of the file.
  EXPECT_EQ(n[1], static_cast<long long>(kostest::ReadFile(_journal).size()));
}

TEST_F(KOSQvxCcJournalProcesses, TraceLinesCountEachKindAndGiveThePositions)
{
  const std::string trace = _dir.File("trace.txt");
  auto probe = Probe(_dir.path(), {{"KOS_TRACE_CHANNELS", "PV2"}, {"KOS_TRACE_FILE", trace}});
  const int pid = probe->Pid();
  // The six kinds are counted 1 to 6, all different, so a count printed under the wrong name would
  // show in the trace line.
  EXPECT_EQ("kinds 0", Ask(*probe, "kinds"));
  const std::string answer = Ask(*probe, "append 1 1 1");
  const auto n = Numbers(answer);
  ASSERT_EQ(2u, n.size()) << answer;
  // Closing the input ends the probe. Waiting for its exit before reading the trace makes sure
  // that it writes no more lines.
  probe->CloseInput();
  EXPECT_EQ(0, probe->Wait());
  const std::string text = kostest::ReadFile(trace);
  const std::string cc = "CC#" + std::to_string(pid) + " ";
  EXPECT_NE(std::string::npos,
            text.find(cc + "EndOrders(NbLock=1, NbUnlock=2, NbLsid=3, NbDlLock=4, NbBad=5, NbDel=6) hr=0"))
      << text;
  // BeforePosition is 0 although "kinds" ran first, so that command left nothing in the journal.
  EXPECT_NE(std::string::npos, text.find(cc + "WriteJournalsInLogFile(" + _journal + ") BeforePosition#0 AfterPosition#" +
                                         std::to_string(n[1]) + " hr=0"))
      << text;
}

TEST_F(KOSQvxCcJournalProcesses, AnIndexCommittedByOneProcessReadsBackInAnother)
{
  const std::string index = _dir.File("Index");
  ::mkdir(index.c_str(), 0700);
  auto writer = Probe(_dir.path());
  // 100000 is the number of entries and has to come back in the reader's answer. Both commands get
  // 1200 seconds in place of the default 120.
  EXPECT_EQ("indexwrite 0 0", Ask(*writer, "indexwrite " + index + " 100000", 1200));
  auto reader = Probe(_dir.path());
  EXPECT_EQ("indexread 0 100000", Ask(*reader, "indexread " + index + " 100000", 1200));
}

TEST_F(KOSQvxCcJournalProcesses, TheLockedEntriesLineIsWrittenOnlyWithItsChannel)
{
  const std::string index = _dir.File("Index");
  ::mkdir(index.c_str(), 0700);
  auto writer = Probe(_dir.path());
  ASSERT_EQ("indexwrite 0 0", Ask(*writer, "indexwrite " + index + " 3"));
  // The same index is logged twice, without and with the trace channel. Each round needs a probe
  // of its own because the environment is given at the start of the process.
  for (const bool on : {false, true}) {
    const std::string trace = _dir.File(on ? "on.txt" : "off.txt");
    // With the channel off, its variable is passed without a value instead of being left out, so
    // that a setting in the environment of the test run does not switch the line on.
    kostest::EnvChanges env{{"KOS_TRACE_FILE", trace}};
    if (on) env.push_back({"KOS_TRACE_CHANNELS", "PV2"});
    else env.push_back({"KOS_TRACE_CHANNELS", std::nullopt});
    auto probe = Probe(_dir.path(), env);
    EXPECT_EQ("indexlog 0 0", Ask(*probe, "indexlog " + index + " 0"));
    probe->CloseInput();
    EXPECT_EQ(0, probe->Wait());
    const std::string text = kostest::ReadFile(trace);
    // Streams 1 and 3 hold lock ids 1 and 2; stream 2 holds lock id 1.
    const std::string id1 = "00000000-0000-0000-0000-000000000001", id2 = "00000000-0000-0000-0000-000000000002";
    if (!on) {
      EXPECT_EQ(std::string::npos, text.find("still LOCKED")) << text;
    } else {
      EXPECT_NE(std::string::npos, text.find("but 3 urls are still LOCKED by lock = " + id1)) << text;
      EXPECT_NE(std::string::npos, text.find("but 2 urls are still LOCKED by lock = " + id2)) << text;
      std::size_t lines = 0;
      // Counts the occurrences by searching on from one character past the last hit. This would
      // catch a line repeated for each stream, which the two searches above would not.
      for (std::size_t at = text.find("still LOCKED"); at != std::string::npos; at = text.find("still LOCKED", at + 1))
        ++lines;
      EXPECT_EQ(2u, lines) << text;  // one per lock id
    }
  }
}

}  // namespace
