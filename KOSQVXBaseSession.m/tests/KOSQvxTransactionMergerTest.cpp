/*
 * Merges chains of transaction directories inside a temporary image directory and checks the
 * return codes, the journal and what is left on disk. Each db.dat line has the form
 * name|state|previous|, and a merge follows the previous names back from a wanted transaction. The
 * chain is folded into a new directory that holds the last member's files, and an M line is
 * appended to the journal. The folded directories are removed only when the merger is destroyed.
 * Other tests cover the debug copies, the manager that supplies a merger, and a child process
 * killed during a merge.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KOSQvxFileTransactionMerger.h"
#include "KOSQvxLocalSaveDebugData.h"
#include "KOSQvxLocalSaveImage.h"
#include "KOSQvxLocalSaveTransactionManager.h"
#include "KOSSessionTestSupport.h"
#include "KOSSysTime.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using kostest::ReadFile;
using kostest::WriteFile;

// Merged directories are named M, the current second, an underscore and a number. With the clock
// fixed at this value the names below can be known in advance.
constexpr std::int64_t kSeconds = 1700000000;
const std::string kM1 = "M1700000000_1";
const std::string kM2 = "M1700000000_2";
const char* const kSessionFiles[] = {"men.tos", "snap.jpg", "editors", "editors.infra"};

// Keeps the time of day at kSeconds while the object lives. The destructor passes nullptr so that
// later tests do not run with the fixed time.
class FixedClock {
 public:
  FixedClock()
  {
    HLMSysTimeOfDay time;
    time.tv_sec = kSeconds;
    KOSSysSetFixedTimeOfDay(&time);
  }
  ~FixedClock() { KOSSysSetFixedTimeOfDay(nullptr); }
};

// An image directory with a journal and transaction directories whose
// session files name their transaction.
struct Fixture {
  // Must stay declared before image, whose initialiser calls dir.File; members are initialised in
  // the order of their declaration.
  kostest::TempDir dir;
  std::string image = dir.File("image");
  FixedClock clock;

  // An empty iJournal writes no db.dat at all, which is not the same as writing an empty one;
  // NoJournalMeansNothingToDo depends on it.
  explicit Fixture(const std::string& iJournal, const std::vector<std::string>& iTransactions = {})
  {
    fs::create_directories(image);
    if (!iJournal.empty()) {
      EXPECT_TRUE(WriteFile(image + "/db.dat", iJournal));
    }
    for (const std::string& name : iTransactions) MakeTransaction(name);
  }
  void MakeTransaction(const std::string& iName) const
  {
    fs::create_directories(image + "/" + iName);
    // Each file holds the transaction's name and its own file name, such as "T3 men.tos". This
    // lets Holds tell whose data a directory carries after it has been merged.
    for (const char* file : kSessionFiles) EXPECT_TRUE(WriteFile(image + "/" + iName + "/" + file, iName + " " + file));
  }
  bool Holds(const std::string& iDirectory, const std::string& iFilesOf) const
  {
    for (const char* file : kSessionFiles)
      if (ReadFile(image + "/" + iDirectory + "/" + file) != iFilesOf + " " + file) return false;
    return true;
  }
  bool Has(const std::string& iEntry) const { return fs::exists(image + "/" + iEntry); }
  std::string Journal() const { return ReadFile(image + "/db.dat"); }

  // Merges iNames with a merger that is destroyed before this returns.
  HRESULT Merge(const std::vector<std::string>& iNames, std::string& oMerges, std::string& ioMerged,
                const std::function<void(KOSQvxFileTransactionMerger&)>& iBefore = {},
                const std::function<void()>& iBeforeDestruction = {})
  {
    KOSListValKOSUnicodeString names;
    for (const std::string& n : iNames) names.Append(n.c_str());
    // This status has to turn up again in the is.log of the merged directory, where the chain test
    // reads it back as 3.
    KOSQvxLocalSaveIsLogData isLog;
    isLog._status = 3;
    KOSQvxFileTransactionMerger merger(image.c_str(), names, isLog);
    // Runs once the merger exists but before it merges, so a test can ask for its backup directory
    // and prepare something there.
    if (iBefore) iBefore(merger);
    KOSQvxTransactionMerges merges;
    KOSUnicodeString merged(ioMerged.c_str());
    const HRESULT hr = merger.MergeAndGetMerges(merges, merged);
    // Flattens the result into one text for comparison, for example "M1700000000_1=T1,T2,T3,;". It
    // is appended to oMerges, so a caller that merges twice has to clear the string in between.
    for (const auto& [name, chain] : merges) {
      oMerges += name.ConvertToUTF8() + "=";
      for (const KOSUnicodeString& n : chain) oMerges += n.ConvertToUTF8() + ",";
      oMerges += ";";
    }
    ioMerged = merged.ConvertToUTF8();
    // The merger is a local and is still alive here; its destructor runs on return. This is the
    // last moment at which the folded directories can be seen.
    if (iBeforeDestruction) iBeforeDestruction();
    return hr;
  }
};

// Entry names of a directory, sorted, "/" after directories.
std::string Entries(const std::string& iDirectory)
{
  // Directory iteration has no defined order, so the set supplies the sorting. Every entry is
  // followed by a space, the last one included, which is why expected texts end in one.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(iDirectory))
    names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

TEST(KOSQvxFileTransactionMerger, AChainIsFoldedIntoOneMergedTransaction)
{
  // T3 names T2 as its previous transaction and T2 names T1, whose previous field is empty and
  // ends the chain. Asking for T3 alone therefore folds all three.
  Fixture f("T1|V||\nT2|V|T1|\nT3|V|T2|\n", {"T1", "T2", "T3"});
  std::string merges, merged;
  bool keptWhileMerging = false;
  EXPECT_EQ(f.Merge({"T3"}, merges, merged, {}, [&] { keptWhileMerging = f.Has("T1") && f.Has("T2") && f.Has("T3"); }),
            S_OK);
  EXPECT_TRUE(keptWhileMerging) << "the merged transactions go only with the merger";
  EXPECT_EQ(merges, kM1 + "=T1,T2,T3,;");
  EXPECT_EQ(merged, kM1);
  // The journal only grows: the old lines stay although their directories go. The new line has an
  // empty previous field, so the merged transaction begins a chain of its own.
  EXPECT_EQ(f.Journal(), "T1|V||\nT2|V|T1|\nT3|V|T2|\n" + kM1 + "|M||\n");
  EXPECT_TRUE(f.Holds(kM1, "T3"));
  KOSQvxLocalSaveIsLogData copy;
  EXPECT_EQ(copy.ReadFromDirectory((f.image + "/" + kM1).c_str()), S_OK);
  EXPECT_EQ(copy._status, 3);
  EXPECT_FALSE(f.Has("T1") || f.Has("T2") || f.Has("T3"));
  EXPECT_EQ(ReadFile(f.image + "/DBBackups/DBBackup00/MergeData.txt"), kM1 + ":T1,T2,T3\n");
  // The action log names the merged directory first and then the folded ones in chain order, all
  // without a line break.
  EXPECT_EQ(ReadFile(f.image + "/transacdata.txt"), "CT:" + kM1 + ":DT:T1:DT:T2:DT:T3:");
}

TEST(KOSQvxFileTransactionMerger, JournalCases)
{
  // Each row gets a fresh image; merges and merged are what the call reports, survivors the
  // directories left apart from DBBackups. A chain of one is not folded: T1 keeps its directory,
  // gains an M line and yields S_FALSE. In the row with T2, T9 and T5, T2 is merged first, the
  // unknown T9 stops the run with E_UNEXPECTED and T5 is not reached, so only T1 and T2 disappear.
  const struct {
    const char* what;
    std::string journal;
    std::vector<std::string> transactions, toMerge;
    std::vector<std::string> existing;  // directories made beforehand
    HRESULT hr;
    std::string merges, merged, journalAfter, survivors;
  } cases[] = {
      {"a lone transaction is kept", "T1|V||\n", {"T1"}, {"T1"}, {}, S_FALSE, "", "T1", "T1|V||\nT1|M||\n", "T1/ "},
      {"an existing merged directory takes the next number", "T1|V||\nT2|V|T1|\n", {"T1", "T2"}, {"T2"}, {kM1},
       S_OK, kM2 + "=T1,T2,;", kM2, "T1|V||\nT2|V|T1|\n" + kM2 + "|M||\n", kM1 + "/ " + kM2 + "/ "},
      {"a journalled merged name whose directory is gone is not taken again",
       kM1 + "|M||\nT1|V||\nT2|V|T1|\n", {"T1", "T2"}, {"T2"}, {}, S_OK, kM2 + "=T1,T2,;", kM2,
       kM1 + "|M||\nT1|V||\nT2|V|T1|\n" + kM2 + "|M||\n", kM2 + "/ "},
      {"a one-character previous name is none", "T1|V||\nT2|V|x|\n", {"T1", "T2"}, {"T2"}, {}, S_FALSE, "", "T2",
       "T1|V||\nT2|V|x|\nT2|M||\n", "T2/ "},
      {"an empty list merges the last line not broken", "T1|V||\nT2|V|T1|\nT3|B|T2|\n", {"T1", "T2", "T3"}, {}, {},
       S_OK, kM1 + "=T1,T2,;", kM1, "T1|V||\nT2|V|T1|\nT3|B|T2|\n" + kM1 + "|M||\n", kM1 + "/ "},
      {"a first line naming a previous one", "T1|V|T0|\nT2|V|T1|\n", {"T1", "T2"}, {"T2"}, {}, E_FAIL, "", "",
       "T1|V|T0|\nT2|V|T1|\n", "T1/ T2/ "},
      {"a failure keeps what no journalled merge holds", "T1|V||\nT2|V|T1|\nT4|V||\nT5|V|T4|\n",
       {"T1", "T2", "T4", "T5"}, {"T2", "T9", "T5"}, {}, E_UNEXPECTED, kM1 + "=T1,T2,;", kM1,
       "T1|V||\nT2|V|T1|\nT4|V||\nT5|V|T4|\n" + kM1 + "|M||\n", kM1 + "/ T4/ T5/ "},
      {"a previous name not in the journal", "T1|V||\nT2|V|T7|\n", {"T1", "T2"}, {"T2"}, {}, E_UNEXPECTED, "", "",
       "T1|V||\nT2|V|T7|\n", "T1/ T2/ "},
  };
  for (const auto& c : cases) {
    Fixture f(c.journal, c.transactions);
    // Made empty and without a journal line, so the directory alone must be enough to make the
    // merger pass over that number.
    for (const std::string& d : c.existing) fs::create_directories(f.image + "/" + d);
    std::string merges, merged;
    EXPECT_EQ(f.Merge(c.toMerge, merges, merged), c.hr) << c.what;
    EXPECT_EQ(merges, c.merges) << c.what;
    EXPECT_EQ(merged, c.merged) << c.what;
    EXPECT_EQ(f.Journal(), c.journalAfter) << c.what;
    // The set puts the names in order, as iteration gives none, and the backup directory is left
    // out because it is no transaction.
    std::set<std::string> directories;
    for (const auto& e : fs::directory_iterator(f.image))
      if (e.is_directory() && e.path().filename() != "DBBackups") directories.insert(e.path().filename().string() + "/ ");
    std::string survivors;
    for (const std::string& d : directories) survivors += d;
    EXPECT_EQ(survivors, c.survivors) << c.what;
  }
  // Only the row whose first line names T0 leads to this message. The text is compared exactly as
  // it is logged, so the two must be changed together.
  EXPECT_EQ(kossession::LogLinesEndingWith("LOCALSAVE003: db.dat corrupted, previous transction unavailableT0 for T1"),
            1);
}

TEST(KOSQvxFileTransactionMerger, NoJournalMeansNothingToDo)
{
  Fixture f("", {"T1"});
  std::string merges, merged;
  EXPECT_EQ(f.Merge({"T1"}, merges, merged), S_FALSE);
  // Neither a backup directory nor an action log may appear: without a journal the merger leaves
  // the image just as it found it.
  EXPECT_EQ(Entries(f.image), "T1/ ");
  EXPECT_TRUE(f.Holds("T1", "T1"));
}

TEST(KOSQvxFileTransactionMerger, BackupsOfTwoMerges)
{
  // The names cover each way into the backup: 100_1 and 100_2 fit the pattern and are journalled,
  // T1 is only journalled, 100_9 only fits the pattern, and "other" does neither and is left out.
  Fixture f("100_1|V||\n100_2|V|100_1|\nT1|V||\n", {"100_1", "100_2", "T1", "other", "100_9"});
  ASSERT_TRUE(WriteFile(f.image + "/transacdata.txt", "CI:x:"));
  ASSERT_TRUE(WriteFile(f.image + "/men.tos", "image tos"));
  ASSERT_TRUE(WriteFile(f.image + "/is.log", "image is.log"));
  // The name fits the pattern, but only directories count, so it must be missing from the backup.
  ASSERT_TRUE(WriteFile(f.image + "/100_3", "a file, not a transaction"));
  const std::string journal = f.Journal();
  std::string merges, merged;
  EXPECT_EQ(f.Merge({"100_2", "T1"}, merges, merged), S_OK);
  const std::string first = f.image + "/DBBackups/DBBackup00";
  // The transaction directories (by pattern or named by the journal), the
  // journal as it was and the action log; nothing else.
  EXPECT_EQ(Entries(first), "100_1/ 100_2/ 100_9/ MergeData.txt T1/ db.dat transacdata.txt ");
  EXPECT_EQ(ReadFile(first + "/db.dat"), journal);
  EXPECT_EQ(ReadFile(first + "/100_2/men.tos"), "100_2 men.tos");
  // T1 has nothing to be folded with and is recorded under its own name. The call still returned
  // S_OK because the other chain was merged.
  EXPECT_EQ(ReadFile(first + "/MergeData.txt"), kM1 + ":100_1,100_2\nT1:T1\n");

  // The new transaction continues from the merged one, so the next chain is kM1 and 200_1. It ends
  // at kM1, whose journal line names no previous transaction.
  ASSERT_TRUE(WriteFile(f.image + "/db.dat", f.Journal() + "200_1|V|" + kM1 + "|\n"));
  f.MakeTransaction("200_1");
  merges.clear();
  EXPECT_EQ(f.Merge({"200_1"}, merges, merged), S_OK);
  EXPECT_EQ(merges, kM2 + "=" + kM1 + ",200_1,;");
  const std::string second = f.image + "/DBBackups/DBBackup01";
  // The backup is taken before folding, so it still holds kM1, which is gone from the image
  // afterwards. T1 is there because the first merge kept it; 100_1 and 100_2 were removed by then.
  EXPECT_EQ(Entries(second), "100_9/ 200_1/ " + kM1 + "/ MergeData.txt T1/ db.dat transacdata.txt ");
  EXPECT_EQ(ReadFile(second + "/MergeData.txt"), kM2 + ":" + kM1 + ",200_1\n");
  EXPECT_TRUE(f.Holds(kM2, "200_1"));
  EXPECT_FALSE(f.Has(kM1));
}

TEST(KOSQvxFileTransactionMerger, AMergeRecordThatCannotBeWrittenIsLost)
{
  Fixture f("T1|V||\nT2|V|T1|\n", {"T1", "T2"});
  const int reports = kossession::Reports("KOSQvxLocalSaveDebugData.cpp");
  std::string merges, merged;
  EXPECT_EQ(f.Merge({"T2"}, merges, merged,
                    [](KOSQvxFileTransactionMerger& m) {
                      // A directory in the place of the file makes writing the record fail. It has
                      // to be made before the merge, hence the use of the iBefore hook.
                      fs::create_directories((m.GetBackupDirectory().ConvertToUTF8() + "/MergeData.txt"));
                    }),
            S_OK);
  EXPECT_EQ(merges, kM1 + "=T1,T2,;");
  EXPECT_TRUE(f.Holds(kM1, "T2"));
  EXPECT_TRUE(fs::is_directory(f.image + "/DBBackups/DBBackup00/MergeData.txt"));
  // The lost record costs one report and nothing else: the merge returned S_OK and its directory
  // is complete.
  EXPECT_EQ(kossession::Reports("KOSQvxLocalSaveDebugData.cpp"), reports + 1);
}

TEST(KOSQvxLocalSaveDebugData, BackupCopiesOfADirectory)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  fs::create_directories(root + "/img/T1");
  ASSERT_TRUE(WriteFile(root + "/img/T1/men.tos", "one"));
  ASSERT_TRUE(WriteFile(root + "/top", "top"));
  // A backup left from earlier must be replaced and not added to, so "stale" may not show up among
  // the entries below.
  fs::create_directories(root + "_Backup");
  ASSERT_TRUE(WriteFile(root + "_Backup/stale", "stale"));
  KOSQvxLocalSaveDebugData::CopyImagesDirectory(root.c_str(), "");
  EXPECT_EQ(Entries(root + "_Backup"), "img/ top ");
  EXPECT_EQ(ReadFile(root + "_Backup/img/T1/men.tos"), "one");

  // The content of top changes between the rounds, so each numbered copy can be matched to its own
  // round: "top 0" in _Backup_0 and "top 1" in _Backup_1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WriteFile(root + "/top", "top " + std::to_string(i)));
    KOSQvxLocalSaveDebugData::CopyImagesDirectory(root.c_str(), "INCREMENTAL");
  }
  EXPECT_EQ(ReadFile(root + "_Backup_0/top"), "top 0");
  EXPECT_EQ(ReadFile(root + "_Backup_1/top"), "top 1");
  EXPECT_FALSE(fs::exists(root + "_Backup_2"));
  // Incremental copies go beside the plain backup, which still has the text from the first call.
  EXPECT_EQ(ReadFile(root + "_Backup/top"), "top");
}

TEST(KOSQvxLocalSaveDebugData, ADuplicatedImageHoldsTheIsLogInMemory)
{
  kostest::TempDir dir;
  const std::string image = dir.File("root/app_2026_1_2_3_4_5");
  fs::create_directories(image + "/T1/sub");
  ASSERT_TRUE(WriteFile(image + "/T1/sub/deep", "deep"));
  ASSERT_TRUE(WriteFile(image + "/men.tos", "tos"));
  ASSERT_TRUE(WriteFile(image + "/is.log", "what the disk holds"));
  // Differs from the is.log on disk on purpose, so that the comparison below shows which of the
  // two reached the copy.
  KOSQvxLocalSaveIsLogData isLog;
  isLog._status = 6;
  isLog._name = "in memory";
  for (int i = 0; i < 2; ++i)
    KOSQvxLocalSaveDebugData::DuplicateImage(image.c_str(), "INCREMENTAL", isLog);
  for (const char* copy : {"root_Backup_0", "root_Backup_1"}) {
    // The copy lies in a numbered sibling of the image's parent directory and keeps the image's
    // own directory name.
    const std::string target = dir.File(copy) + "/app_2026_1_2_3_4_5";
    EXPECT_EQ(Entries(target), "T1/ is.log men.tos ") << copy;
    EXPECT_EQ(ReadFile(target + "/is.log"), isLog.BuildText().ConvertToUTF8());
    EXPECT_EQ(ReadFile(target + "/T1/sub/deep"), "deep");
  }
  // Duplicating only reads the source; the text held in memory must not be written back into the
  // image.
  EXPECT_EQ(ReadFile(image + "/is.log"), "what the disk holds");
}

TEST(KOSQvxLocalSaveTransactionManager, GetMergerMergesTheUserVisibleTransactions)
{
  Fixture f("T1|V||\nT2|V|T1|\nT3|B|T2|\n");
  // T1 and T2 each get an is.log with status 3 and both validities set to 1. T3 gets none and its
  // journal line has state B, so it is not offered for merging.
  for (const char* name : {"T1", "T2"}) {
    f.MakeTransaction(name);
    KOSQvxLocalSaveIsLogData isLog;
    isLog._status = 3;
    isLog._validity1 = isLog._validity2 = 1;
    ASSERT_EQ(isLog.WriteToDirectory((f.image + "/" + name).c_str()), S_OK);
  }
  f.MakeTransaction("T3");
  KOSQvxSessionImageDescriptor_var image(new KOSQvxLocalSaveImage(f.image.c_str()));
  auto manager = KOSIQvxTransactionsManager_var::Query(image.get());
  // The manager has to read the image before it is asked for a merger, since the merger is given
  // the transactions found there.
  ASSERT_EQ(manager->LoadFromDescriptor(f.image.c_str()), S_OK);
  {
    // The inner block ends the merger's life before the directory is listed; until then the folded
    // T2 would still be there.
    KOSPlxSR<KOSIQvxFileTransactionMerger> merger = manager->GetMerger();
    ASSERT_TRUE(merger);
    KOSQvxTransactionMerges merges;
    KOSUnicodeString merged;
    EXPECT_EQ(merger->MergeAndGetMerges(merges, merged), S_OK);
    // Two transactions are handed over but only one chain is folded. T1 alone is a chain of one
    // and is kept, while T2 leads back to T1 and gives kM1=T1,T2.
    ASSERT_EQ(merges.Size(), 1);
    EXPECT_EQ(merges[0].first.ConvertToUTF8(), kM1);
    EXPECT_EQ(merges[0].second, (KOSListValKOSUnicodeString{"T1", "T2"}));
    // Tells the image which transaction is now current; the path of men.tos asked for at the end
    // must then lead into kM1.
    EXPECT_EQ(manager->SetMergedTransactionName(merged), S_OK);
  }
  // T1 was kept alone, T2 folded, the broken T3 was no restorable one.
  EXPECT_EQ(Entries(f.image), "DBBackups/ " + kM1 + "/ T1/ db.dat transacdata.txt ");
  KOSUnicodeString tos;
  EXPECT_EQ(static_cast<KOSQvxLocalSaveImage*>(image.get())->GetTOSFilePath(tos), S_OK);
  EXPECT_EQ(tos.ConvertToUTF8(), f.image + "/" + kM1 + "/men.tos");
}

TEST(KOSQvxFileTransactionMerger, APlantedJournalNeverReachesOutsideTheImage)
{
  Fixture f("");
  // A sibling of the image directory, so the journal's "../outside" really does lead here when it
  // is joined to the image path.
  const std::string outside = f.dir.File("outside");
  fs::create_directories(outside + "/deep");
  ASSERT_TRUE(WriteFile(outside + "/deep/sentinel", "keep me"));
  ASSERT_TRUE(WriteFile(f.image + "/is.log", "the image's own"));
  // The lines name files of the image, a relative path, an absolute path and, for T2, a previous
  // transaction outside the image. T3 and T4 form an ordinary chain among them.
  ASSERT_TRUE(WriteFile(f.image + "/db.dat", "db.dat|V||\nis.log|V||\n../outside|V||\nT2|V|../outside|\n" + outside +
                                                 "|V||\nT3|V||\nT4|V|T3|\n../outside|M||\n"));
  for (const char* name : {"T2", "T3", "T4"}) {
    f.MakeTransaction(name);
    KOSQvxLocalSaveIsLogData isLog;
    isLog._status = 3;
    isLog._validity1 = isLog._validity2 = 1;
    ASSERT_EQ(isLog.WriteToDirectory((f.image + "/" + name).c_str()), S_OK);
  }
  const std::string journal = f.Journal();
  {
    KOSQvxSessionImageDescriptor_var image(new KOSQvxLocalSaveImage(f.image.c_str()));
    auto manager = KOSIQvxTransactionsManager_var::Query(image.get());
    ASSERT_EQ(manager->LoadFromDescriptor(f.image.c_str()), S_OK);
    KOSListPtrKOSQvxSessionImageDescriptor list;
    ASSERT_EQ(manager->GetListTransactionsToRestore(list), S_OK);
    // Only the three names with a directory of their own inside the image are listed; the other
    // journal lines yield no entry.
    EXPECT_EQ(list.Size(), 3);  // T4, T3, T2
    for (KOSQvxSessionImageDescriptor* d : list) d->Release();
    // T2 has the outside path as its previous name, the empty list leaves the choice to the
    // journal, whose last line is "../outside", and T4 is the ordinary chain.
    for (const std::vector<std::string>& names :
         std::vector<std::vector<std::string>>{{"T2"}, {}, {"T4"}}) {
      std::string merges, merged;
      // The return code is not looked at, because this test is about what is on disk afterwards
      // and not about which merges succeed.
      f.Merge(names, merges, merged);
    }
  }
  EXPECT_EQ(ReadFile(outside + "/deep/sentinel"), "keep me");
  EXPECT_EQ(Entries(outside), "deep/ ");
  // A merge may append lines, so only the beginning is compared; what was there before must not
  // change.
  EXPECT_EQ(f.Journal().substr(0, journal.size()), journal);
  EXPECT_EQ(ReadFile(f.image + "/is.log"), "the image's own");
}

// A merge of two chains in a child killed at each of its steps: each chain
// is afterwards either whole or merged.
TEST(KOSQvxFileTransactionMerger, AMergeKilledAtEachStepLosesNoChain)
{
  // Two independent chains, of three and two members, so that a kill can fall after one is merged
  // and before the other is.
  const std::string journal = "A1|V||\nA2|V|A1|\nA3|V|A2|\nB1|V||\nB2|V|B1|\n";
  const struct Chain {
    std::vector<std::string> members;
  } chains[] = {{{"A1", "A2", "A3"}}, {{"B1", "B2"}}};
  // The child is to be killed when it reaches the given step for the given time. The last row,
  // with step -1, lets it run to its end and shows the result without a kill.
  const struct {
    int step, occurrence;
  } kills[] = {{0, 1}, {1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 1}, {3, 3}, {3, 5}, {-1, 0}};
  for (const auto& kill : kills) {
    const std::string what = "step " + std::to_string(kill.step) + " #" + std::to_string(kill.occurrence);
    Fixture f(journal, {"A1", "A2", "A3", "B1", "B2"});
    // A separate process is needed because SIGKILL ends it without running destructors. The fixed
    // clock of this process does not reach it, so the seconds are passed as an argument.
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_merge_probe"),
                                     {f.image, std::to_string(kill.step), std::to_string(kill.occurrence),
                                      std::to_string(kSeconds), "A3", "B2"});
    if (kill.step < 0) {
      ASSERT_TRUE(r.Exited(0)) << r.Describe();
      EXPECT_EQ(r.out, "= 00000000\n");
    } else {
      // A child that ended by itself would mean the step was never reached, and the checks below
      // would then say nothing about a kill.
      ASSERT_TRUE(r.KilledBy(SIGKILL)) << what << r.Describe();
    }
    const std::string lines = f.Journal();
    int merged = 0;
    for (const Chain& chain : chains) {
      bool whole = true;
      // Whole means that every member still has its own four files; one directory missing or
      // partly removed is enough to fail it.
      for (const std::string& member : chain.members) whole = whole && f.Holds(member, member);
      bool isMerged = false;
      // Merged needs both the journal line and the last member's files, since either alone could
      // be left by a half-done merge. Both names are tried because the order of the chains is not
      // assumed.
      for (const std::string& name : {kM1, kM2})
        isMerged = isMerged || (lines.find(name + "|M||\n") != std::string::npos && f.Holds(name, chain.members.back()));
      // Both may hold at once, when the kill comes after the journal line and before the old
      // directories are removed. Only a chain that is neither has lost data.
      EXPECT_TRUE(whole || isMerged) << what << " " << chain.members.back();
      merged += isMerged;
    }
    EXPECT_EQ(lines.substr(0, journal.size()), journal) << what;
    // Without a kill both chains must be merged and all five original directories gone.
    if (kill.step < 0) {
      EXPECT_EQ(merged, 2);
      EXPECT_EQ(Entries(f.image), "DBBackups/ " + kM1 + "/ " + kM2 + "/ db.dat transacdata.txt ");
    }
  }
}

}  // namespace
