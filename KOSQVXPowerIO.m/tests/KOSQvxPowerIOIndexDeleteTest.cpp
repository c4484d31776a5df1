// The clean-candidate indexes: their order, their iterators and removal
// through them, and (in children, for the switches) the factory and the
// memory index's dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

#include "KOSQvxPowerIOIndexDelete.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

struct Id {
  std::uint8_t bytes[32] = {};
  explicit Id(int iN)
  {
    // The first byte is what Walk reports, so it tells the streams apart in the expected lists.
    // The last byte for stream 1 is 201, which reads as -55 through a signed char.
    bytes[0] = static_cast<std::uint8_t>(iN);
    bytes[31] = static_cast<std::uint8_t>(200 + iN);  // a negative byte for the hash
  }
};

// The identifiers' first bytes and the scores, in iterator order, through a
// fresh iterator.
std::vector<std::pair<int, double>> Walk(KOSQvxPowerIOIndexDelete& iIndex)
{
  // The iterator comes back through a raw pointer and belongs to the caller, hence the unique_ptr.
  // A new one stands before the first candidate: Next must return 0 before Get may be called.
  KOSQvxPowerIOIndexDeleteIterator* raw = nullptr;
  EXPECT_EQ(S_OK, iIndex.GetIterator(&raw));
  std::unique_ptr<KOSQvxPowerIOIndexDeleteIterator> it(raw);
  std::vector<std::pair<int, double>> out;
  while (it->Next() == 0) {
    // Starting at -1 proves that Get writes the score, since one of the two indexes reports 0 for
    // it.
    double score = -1;
    const std::uint8_t* id = nullptr;
    EXPECT_EQ(S_OK, it->Get(score, &id));
    out.emplace_back(id[0], score);
  }
  return out;
}

using Walked = std::vector<std::pair<int, double>>;

}  // namespace

TEST(KOSQvxPowerIOIndexDeleteImpl, OneCandidatePerStreamLowestLastScoreFirst)
{
  KOSQvxPowerIOIndexDeleteImpl index;
  EXPECT_EQ(Walked{}, Walk(index)) << "an empty index has no candidate";
  // Stream 1 starts with the highest score and is inserted again with the lowest. The new score
  // replaces 5.0, so the order becomes 1 (1.0), 2 (3.0), 3 (4.0) and the size stays 3. Had the old
  // score stayed in force, stream 1 would come last.
  EXPECT_EQ(S_OK, index.Insert(5.0, Id(1).bytes));
  EXPECT_EQ(S_OK, index.Insert(3.0, Id(2).bytes));
  EXPECT_EQ(S_OK, index.Insert(4.0, Id(3).bytes));
  EXPECT_EQ(S_OK, index.Insert(1.0, Id(1).bytes));  // the same stream, a new score
  EXPECT_EQ(3, index.Size());
  EXPECT_EQ((Walked{{1, 0.0}, {2, 0.0}, {3, 0.0}}), Walk(index)) << "scores read as 0";
  // This index does not search by score: 1.0 and 3.0 are held at this point and still give
  // S_FALSE, just like 42.0.
  for (double score : {1.0, 3.0, 5.0, 42.0}) EXPECT_EQ(S_FALSE, index.FindScore(score)) << score;
  EXPECT_EQ(S_OK, index.DeleteEntry(99.0, Id(2).bytes)) << "the score is not looked at";
  EXPECT_EQ((Walked{{1, 0.0}, {3, 0.0}}), Walk(index));
  EXPECT_EQ(S_OK, index.Flush());
}

TEST(KOSQvxPowerIOIndexDeleteImpl, SnapshotIteratorsSurviveChangesAndDeleteFromTheIndex)
{
  KOSQvxPowerIOIndexDeleteImpl index;
  for (int i = 1; i <= 4; ++i) index.Insert(i, Id(i).bytes);
  KOSQvxPowerIOIndexDeleteIterator* raw = nullptr;
  ASSERT_EQ(S_OK, index.GetIterator(&raw));
  std::unique_ptr<KOSQvxPowerIOIndexDeleteIterator> it(raw);
  double score;
  const std::uint8_t* id;
  EXPECT_EQ(E_FAIL, it->Get(score, &id)) << "Next comes first";
  ASSERT_EQ(0, it->Next());
  ASSERT_EQ(S_OK, it->Get(score, &id));
  EXPECT_EQ(1, id[0]);
  // The removal reaches the index but leaves the iterator where it is in its own snapshot, so the
  // following Next goes on to stream 2.
  EXPECT_EQ(S_OK, it->DeleteCurrent());
  index.DeleteEntry(0, Id(3).bytes);  // the index changes under the snapshot
  index.Insert(0.5, Id(9).bytes);
  std::vector<int> rest;
  while (it->Next() == 0) {
    ASSERT_EQ(S_OK, it->Get(score, &id));
    rest.push_back(id[0]);
  }
  // Stream 3 is still delivered although the index has dropped it, and stream 9 is missing
  // although it now sorts first. A caller that walks a snapshot must therefore expect candidates
  // that are already gone.
  EXPECT_EQ((std::vector<int>{2, 3, 4}), rest) << "the snapshot walks on";
  EXPECT_NE(0, it->Next());
  EXPECT_EQ((Walked{{9, 0.0}, {2, 0.0}, {4, 0.0}}), Walk(index));
}

TEST(KOSQvxPowerIOMemoryCacheImpl, UniqueScoresInAscendingOrder)
{
  // Nothing is flushed in this test, so the path given here is not written to.
  KOSQvxPowerIOMemoryCacheImpl index("unused");
  EXPECT_EQ(Walked{}, Walk(index));
  for (auto [n, score] : std::vector<std::pair<int, double>>{{1, 5.0}, {2, 3.0}, {3, 4.0}, {4, 0.25}})
    EXPECT_EQ(S_OK, index.Insert(score, Id(n).bytes));
  // The score is the key in this index, so a second stream with a held score is refused instead of
  // replacing the first. Callers have to hand in distinct scores.
  EXPECT_EQ(E_FAIL, index.Insert(3.0, Id(7).bytes)) << "a held score";
  EXPECT_EQ((Walked{{4, 0.25}, {2, 3.0}, {3, 4.0}, {1, 5.0}}), Walk(index));
  EXPECT_EQ(4, index.Size());
  EXPECT_EQ(4, index.ScoreCount());
  EXPECT_EQ(S_OK, index.FindScore(4.0));
  EXPECT_EQ(E_FAIL, index.FindScore(4.5));
  EXPECT_EQ(E_FAIL, index.DeleteEntry(4.5, Id(3).bytes));
  EXPECT_EQ(S_OK, index.DeleteEntry(4.0, Id(99).bytes)) << "found by its score alone";
  EXPECT_EQ((Walked{{4, 0.25}, {2, 3.0}, {1, 5.0}}), Walk(index));
  EXPECT_EQ(E_FAIL, index.FindScore(4.0));
  EXPECT_EQ(S_OK, index.Insert(4.0, Id(3).bytes)) << "a removed score may come back";
}

TEST(KOSQvxPowerIOMemoryCacheImpl, RemovalThroughTheIteratorKeepsArrayAndScoresEqual)
{
  KOSQvxPowerIOMemoryCacheImpl index("unused");
  for (int i = 1; i <= 5; ++i) index.Insert(i, Id(i).bytes);
  KOSQvxPowerIOIndexDeleteIterator* raw = nullptr;
  ASSERT_EQ(S_OK, index.GetIterator(&raw));
  std::unique_ptr<KOSQvxPowerIOIndexDeleteIterator> it(raw);
  std::vector<int> seen;
  while (it->Next() == 0) {
    double score;
    const std::uint8_t* id;
    ASSERT_EQ(S_OK, it->Get(score, &id));
    seen.push_back(id[0]);
    // Removing stream 1 moves stream 2 into its place, and DeleteCurrent has to allow for that. If
    // it did not, the next step would skip to 3 and then to 5, and seen would be 1, 3, 5.
    if (id[0] % 2 == 1) EXPECT_EQ(S_OK, it->DeleteCurrent());  // the first, a middle one and the last
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), seen) << "each removal lands on the one that followed";
  EXPECT_EQ(E_FAIL, it->Next()) << "already past the end";
  // The two counts come from the array and from the set of scores. A removal has to update both,
  // or a removed score would still be found and could not be inserted again.
  EXPECT_EQ(2, index.Size());
  EXPECT_EQ(2, index.ScoreCount());
  EXPECT_EQ((Walked{{2, 2.0}, {4, 4.0}}), Walk(index));
  for (double gone : {1.0, 3.0, 5.0}) EXPECT_EQ(E_FAIL, index.FindScore(gone)) << gone;
}

using KOSQvxPowerIOMemoryCacheImplDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, which is the reason for
// the separate fixture name.
TEST_F(KOSQvxPowerIOMemoryCacheImplDeathTest, BrokenInvariantsEndTheProcess)
{
  // The statement runs in a child process, and the text is matched against what that child writes
  // to its error output. The test process itself goes on.
  EXPECT_DEATH(
      {
        KOSQvxPowerIOMemoryCacheImpl index("unused");
        index.GetIterator(nullptr);
      },
      "oIter != NULL");
  // A new iterator has no current cell until Next has been called, so a removal at this point must
  // end the process.
  EXPECT_DEATH(
      {
        KOSQvxPowerIOMemoryCacheImpl index("unused");
        KOSQvxPowerIOIndexDeleteIterator* it = nullptr;
        index.GetIterator(&it);
        it->DeleteCurrent();
      },
      "pMyCell != NULL");
}

TEST(KOSQvxPowerIOIndexDelete, TheSwitchChoosesTheIndexAndTheDebugDumpWritesIt)
{
  kostest::TempDir dir;
  const std::string base = dir.File("dump-");
  const std::string probe = kostest::ProgramBeside("kosqvx_index_delete_probe");
  // The switches are environment variables, so each combination gets a child process of its own.
  // Without the index switch the default index is made, and the debug switch alone does not
  // produce a dump.
  const auto fresh = kostest::RunProbe(probe, {base}, {{"KOSQvxPowerIOIndexDelete_OldImpl", std::nullopt},
                                                       {"QVX_POWER_IO_DEBUG", "1"}});
  ASSERT_TRUE(fresh.Exited(0)) << fresh.Describe();
  EXPECT_EQ("default\n", fresh.out);

  const auto quiet = kostest::RunProbe(probe, {base}, {{"KOSQvxPowerIOIndexDelete_OldImpl", "1"},
                                                       {"QVX_POWER_IO_DEBUG", std::nullopt}});
  ASSERT_TRUE(quiet.Exited(0)) << quiet.Describe();
  EXPECT_EQ("memory\n", quiet.out);

  const auto debug = kostest::RunProbe(probe, {base}, {{"KOSQvxPowerIOIndexDelete_OldImpl", ""},
                                                       {"QVX_POWER_IO_DEBUG", ""}});
  ASSERT_TRUE(debug.Exited(0)) << debug.Describe();
  EXPECT_EQ("memory\n", debug.out);
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, "dump-", 5) == 0) files.push_back(e->d_name);
    ::closedir(d);
  }
  // The order in which readdir returns names is unspecified. Both names share the same long
  // prefix, so sorting puts the dump of the first flush before that of the second.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(2u, files.size()) << "only the process with the switch dumps, once per flush";
  std::smatch m;
  // The part in the middle is the same for both dumps of one index object, and the number at the
  // end counts its flushes.
  ASSERT_TRUE(std::regex_match(files[0], m, std::regex("dump-([0-9a-f-]{36})_1"))) << files[0];
  EXPECT_EQ("dump-" + m[1].str() + "_2", files[1]);
  EXPECT_EQ("0 0 \n", kostest::ReadFile(dir.File(files[0])));
  // Lines follow ascending score, although the probe inserts 2.25 first. An identifier is printed
  // as eight 32-bit words in hexadecimal without leading zeros, low byte first in memory: bytes 01
  // 02 03 04 give 4030201, and the last bytes 1d 1e 1f ff give ff1f1e1d.
  EXPECT_EQ("2 2 \n"
            "0.5 4030201_8070605_c0b0a09_100f0e0d 14131211_18171615_1c1b1a19_ff1f1e1d \n"
            "2.25 1_0_0_0 0_0_0_80000000 \n",
            kostest::ReadFile(dir.File(files[1])));
}
