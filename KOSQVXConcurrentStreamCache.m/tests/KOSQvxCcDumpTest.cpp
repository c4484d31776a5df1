// The cache dump: the walk over a cache tree, each list's text, unusable
// paths, planted links, and a dump taken while other processes write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KOSPlxTextStream.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcDump.h"
#include "KOSQvxCcDumpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcPowerIOCacheImpl.h"
#include "KOSQvxCcStreamEntry.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"
#include "KOSVvsCacheUtil.h"

namespace {

using kostest::CcBytes;
using kostest::CcStreamId;
using kostest::CcUuid;
using kostest::ReadFile;
using kostest::WriteFile;

// Every entry below iDir by relative path: a file's bytes, "<dir>" or the
// target of a link.
void Snapshot(const std::string& iDir, const std::string& iPrefix, std::map<std::string, std::string>& ioOut)
{
  // A directory that can't be opened adds nothing, so a missing one and an empty one give the same
  // snapshot.
  DIR* dir = ::opendir(iDir.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = iDir + "/" + name, key = iPrefix + name;
    // The lstat below looks at the entry itself and not at what a link points to, so a planted
    // link is recorded as a link and the walk can't leave the directory through it.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    if (S_ISLNK(info.st_mode)) {
      // readlink adds no terminator and returns -1 on failure, hence the string is built from the
      // returned length, raised to 0 at least.
      char target[4096] = {};
      ioOut[key] = "-> " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(0, ::readlink(path.c_str(), target, sizeof target - 1))));
    } else if (S_ISDIR(info.st_mode)) {
      ioOut[key] = "<dir>";
      // The key grows by one path component per level, so a file a/b under the starting directory
      // is keyed "a/b" whatever the absolute path is.
      Snapshot(path, key + "/", ioOut);
    } else {
      ioOut[key] = ReadFile(path);
    }
  }
  ::closedir(dir);
}

// The map sorts by key, so two snapshots compare equal whatever order readdir gives. Names, kinds,
// file bytes and link targets take part; times and modes do not.
std::map<std::string, std::string> Tree(const std::string& iDir)
{
  std::map<std::string, std::string> out;
  Snapshot(iDir, "", out);
  return out;
}

// Names come out in byte order, and the expected lists in the tests must be written in that order.
// For example "IndexAndJournals1TempoDirForCleaning_..." sorts before "IndexAndJournals1_..."
// because 'T' is lower than '_'.
std::vector<std::string> Names(const std::string& iDir)
{
  std::vector<std::string> names;
  for (const auto& [name, bytes] : Tree(iDir)) names.push_back(name);
  return names;
}

// Expected ids go through the same conversions to text as the program's own ids, so the tests
// compare which id stands where and don't fix its spelling.
std::string Id(std::uint32_t iA, std::uint32_t iB) { return CcStreamId(iA, iB).DumpStreamId().ConvertToUTF8(); }
std::string Uuid(std::uint8_t iLast) { return KOSQvxCcUuidToString(CcUuid(iLast)).ConvertToUTF8(); }

// Sets the first byte alone, which is enough to make ids with different arguments differ.
KOSFVSArchiveEntryId Entry(std::uint8_t iFirst)
{
  KOSFVSArchiveEntryId id;
  id.bytes[0] = iFirst;
  return id;
}

// One archive record: name, directory, used entries and size, removable
// entries and size.
void ArchiveRecord(CcBytes& ioBytes, const std::string& iName, const std::string& iDir, int iUsed,
                   std::int64_t iUsedSize, int iRemovable, std::int64_t iRemovableSize)
{
  KOSWPlxBinaryStream& s = ioBytes.Stream();
  s.WriteString(KOSUnicodeString(iName));
  s.WriteString(KOSUnicodeString(iDir));
  s.WriteInt(iUsed);
  // A negative size is written as its two's complement bits. The dump is expected to read them
  // back as signed, so -5 must come out as -5.
  s.WriteSize64(static_cast<std::uint64_t>(iUsedSize));
  // Used ids start with byte 1, 2, 3 and so on, removable ones with 101, 102 and so on, so the
  // dumped text tells which of the two lists an id came from. The byte limits removable entries to
  // 155.
  for (int i = 1; i <= iUsed; ++i) s.WriteBytes(Entry(static_cast<std::uint8_t>(i)).bytes, 32);
  s.WriteInt(iRemovable);
  s.WriteSize64(static_cast<std::uint64_t>(iRemovableSize));
  for (int i = 1; i <= iRemovable; ++i) s.WriteBytes(Entry(static_cast<std::uint8_t>(100 + i)).bytes, 32);
}

std::string EntryText(std::uint8_t iFirst) { return Entry(iFirst).ConvertToString().ConvertToUTF8(); }

// What a built dumper writes for iSource, for comparison with the walk's file.
std::string Direct(int (*iDumper)(const char*, const char*), const std::string& iSource, const kostest::TempDir& iScratch)
{
  // Each call writes the same scratch file, so the result is returned as a string and must not be
  // looked up in the file later.
  const std::string target = iScratch.File("direct");
  iDumper(iSource.c_str(), target.c_str());
  return ReadFile(target);
}

// Each test gets a cache root and a separate dump directory, both under one temporary base. SetUp
// makes only the directories; a test that needs a cache with content calls MakeFresh or starts an
// engine on the root.
class KOSQvxCcDump : public ::testing::Test {
 protected:
  void SetUp() override
  {
    _root = _base.File("root");
    _dump = _base.File("dump");
    ::mkdir(_root.c_str(), 0700);
    ::mkdir(_dump.c_str(), 0700);
    ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_root), _fixed));
    // The cache directory lies below the root and its path comes from the path object. The dump is
    // given this directory, while the before and after snapshots mostly cover the whole root.
    _fixed->CreateDirIfNecessary();
    _cache = _fixed->GetConcurrentStreamCacheDirPath().ConvertToUTF8();
  }
  void TearDown() override
  {
    // gtest runs TearDown even when an ASSERT in SetUp failed, so the pointer may still be null
    // here.
    if (_fixed) _fixed->Release();
  }

  // What a fresh cache holds: the global information, an empty journal and
  // generation iSwitch with its empty stores.
  void MakeFresh(int iSwitch = 0, int iLog = 0)
  {
    // The two numbers must match what is made next: the journal is created under iLog and the
    // generation under iSwitch. With other values the global information would name files that
    // don't exist.
    KOSQvxCcIndexGlobalInfo info;
    info.NumSwitch = iSwitch;
    info.NumLog = iLog;
    ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(_fixed->GetGlobalInformationPath(), info));
    KOSQvxCcJournalWriter journal(_fixed, iLog);
    ASSERT_EQ(S_OK, journal.CreateJournalFile());
    MakeGeneration(iSwitch);
  }
  KOSQvxCcDirPathsVariable MakeGeneration(int iSwitch)
  {
    KOSQvxCcDirPathsVariable generation;
    generation.Init(_fixed, iSwitch);
    generation.CreateDirIfNecessary();
    // Opening the index and committing it with no orders is what puts the PrimaryIndex and
    // SecondaryIndex files on disk. The checks are EXPECT because ASSERT needs a function that
    // returns void.
    KOSQvxCcTagdbMgr index;
    EXPECT_EQ(S_OK, index.Open(generation.GetIndexDirPath()));
    EXPECT_EQ(S_OK, index.CommitAndClose());
    return generation;
  }
  // Returns the number of files that could not be dumped, or KOSQvxCcDumpRefused when the paths
  // themselves are unusable.
  std::uint32_t DumpAll() { return DumpAllFiles(_cache.c_str(), _dump.c_str()); }
  std::string Dumped(const std::string& iName) { return ReadFile(_dump + "/" + iName); }

  // Scratch files live outside _base, so neither a snapshot of _base nor the list of dumped names
  // picks them up.
  kostest::TempDir _base, _scratch;
  std::string _root, _dump, _cache;
  // A counted reference held by the fixture from SetUp to TearDown.
  KOSQvxCcDirPathsFixed* _fixed = nullptr;
};

const char* const kFreshInfo =
    "   Global information   \n"
    " =======================\n"
    "VersionCache    : 1\n"
    "CacheSize       : 0\n"
    "NumSwitch       : 0\n"
    "NumLog          : 0\n"
    "DeltaCurrentLog : 0\n"
    "hr              : 0\n";

TEST_F(KOSQvxCcDump, AFreshCacheDumpsFourFilesCountsTheThreeMissingListsAndIsUnchanged)
{
  {
    // The engine lives only in this block. It is gone before the snapshot is taken, so a later
    // difference in the tree can come only from the dump.
    KOSQvxCcPowerIOCacheImpl engine{KOSUnicodeString(_root)};  // makes generation 0
    ASSERT_TRUE(engine.GetDirPaths());
  }
  // The name is that of a journal, but files in FilesToRemove are left out: this one is neither
  // dumped nor counted as a failure.
  WriteFile(_cache + "/FilesToRemove/CumulLog_1.log", "trashed");
  const auto before = Tree(_root);
  // The three are the lists held in a single file: CumulArchiveCacheUrl, CacheUrlsToDel and
  // LsidVsListOfUrlServers. DeletedUrls and ProcessLsIds are directories, and an empty directory
  // counts nothing.
  EXPECT_EQ(3u, DumpAll());
  EXPECT_EQ((std::vector<std::string>{"CacheGlobalInformations.txt", "CumulLog_0.log",
                                      "IndexAndJournals0_Index_PrimaryIndex", "IndexAndJournals0_Index_SecondaryIndex"}),
            Names(_dump));
  EXPECT_EQ(kFreshInfo, Dumped("CacheGlobalInformations.txt"));
  EXPECT_EQ("", Dumped("CumulLog_0.log"));
  EXPECT_EQ("", Dumped("IndexAndJournals0_Index_PrimaryIndex"));
  EXPECT_EQ(before, Tree(_root));
  // A second dump replaces the texts instead of adding to them.
  EXPECT_EQ(3u, DumpAll());
  EXPECT_EQ(kFreshInfo, Dumped("CacheGlobalInformations.txt"));
}

TEST_F(KOSQvxCcDump, ACacheThatRanDumpsEveryFileWithItsTextAndStaysByteEqual)
{
  MakeFresh(1, 6);
  {
    // Written again with a size other than 0, so that the CacheSize line in the dump proves the
    // value was read from the file.
    KOSQvxCcIndexGlobalInfo info;
    info.NumSwitch = 1;
    info.NumLog = 6;
    info.CacheSize = 4096;
    ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(_fixed->GetGlobalInformationPath(), info));
  }
  // Journals: the current one with two blocks, an older one beside it, one kept.
  KOSQvxCcJournalWriter journal(_fixed, 6);
  // Two blocks are appended to one journal, so the search for Order[3] further down also shows
  // that the numbering runs on from one block to the next.
  for (std::uint32_t b = 1; b <= 2; ++b) {
    CcBytes block;
    block.Raw(kostest::CcLockBlock(7, b, static_cast<int>(b)));
    std::int64_t after = 0;
    ASSERT_EQ(S_OK, journal.WriteJournalsInLogFile(block.Stream(), after));
  }
  ASSERT_TRUE(WriteFile(_cache + "/CumulLog_5.log", kostest::CcLockBlock(5, 1, 1)));
  ASSERT_TRUE(WriteFile(_cache + "/OldFiles/CumulLog_2.log", kostest::CcLockBlock(2, 1, 2)));
  // The old generation the switch left, and the current one with an index
  // that holds streams, an archive and a reserved local-save id.
  MakeGeneration(0);
  KOSQvxCcDirPathsVariable generation;
  generation.Init(_fixed, 1);
  {
    KOSQvxCcTagdbMgr index;
    ASSERT_EQ(S_OK, index.Open(generation.GetIndexDirPath()));
    // Applying the orders fills urls with the cache URLs they touched, and each of these is then
    // given to AddStreamToArchive. Both calls must come before the commit that closes the index.
    for (std::uint32_t s = 1; s <= 2; ++s) {
      KOSQvxCcStreamOrders orders;
      orders.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(kostest::CcLock(s, 0, 1, 100 * s).get()));
      KOSQvxCcCacheUrlEntries urls;
      bool cleanable = false;
      ASSERT_EQ(S_OK, index.ApplyUrlOrders(CcStreamId(s, 0), orders, urls, cleanable));
      std::uint64_t total = 0;
      for (const auto& url : urls) ASSERT_EQ(S_OK, index.AddStreamToArchive(url.get(), total));
    }
    // Reserves id 9, which the primary index must later show with the value RESERVED.
    KOSQvxCcLockUnlockLsidOrder lsid(CcUuid(9), true);
    ASSERT_EQ(S_OK, index.ApplyLockIdOrder(&lsid));
    ASSERT_EQ(S_OK, index.CommitAndClose());
  }
  // The lists: streams deleted, local-save ids and their streams, a host's
  // processes (a null id kept), the archives and URLs waiting for deletion.
  ASSERT_EQ(S_OK, generation.AppendDeletedUrls("wb", KOSUnicodeString("1"), {CcStreamId(3, 0), CcStreamId(4, 0)}, 1));
  // Id 10 has no streams on purpose: its header line must still appear, with NbStreams=0 and
  // nothing below it.
  ASSERT_EQ(S_OK, generation.WriteLsidVsListOfUrlServers({{CcUuid(9), {CcStreamId(1, 0), CcStreamId(2, 0)}}, {CcUuid(10), {}}}, false));
  {
    CcBytes host;
    // A host file is a plain run of pairs, a 32-bit process number followed by an id, with no
    // count in front. The reader goes on to the end of the file.
    host.I32(4242);
    host.Stream().WriteUuid(CcUuid(9));
    host.I32(17);
    host.Stream().WriteUuid(KOSUuid::Null());
    ASSERT_TRUE(WriteFile(generation.GetProcessLsIdsDirPath().ConvertToUTF8() + "/hostA", host.Str()));
    CcBytes archives;
    // Two used and one removable entry, with a negative removable size to show that sizes print as
    // signed numbers.
    ArchiveRecord(archives, "arch1", "p1/c2", 2, 300, 1, -5);
    ASSERT_TRUE(WriteFile(generation.GetCumulArchiveCacheUrlPath().ConvertToUTF8(), archives.Str()));
    CcBytes urls;
    urls.Stream().WriteString(KOSUnicodeString("PW:///p1/a"));
    urls.Stream().WriteString(KOSUnicodeString("PW:///p1/b"));
    ASSERT_TRUE(WriteFile(generation.GetCacheUrlsToDelPath().ConvertToUTF8(), urls.Str()));
  }
  // A generation the cleaner is building is dumped like the others.
  {
    // Only the Index directory is made here, so this generation has its two index files and none
    // of the three single-file lists.
    const std::string tempo = generation.GetTempoDirForCleaningPath().ConvertToUTF8();
    ::mkdir(tempo.c_str(), 0700);
    ::mkdir((tempo + "/Index").c_str(), 0700);
    KOSQvxCcTagdbMgr index;
    ASSERT_EQ(S_OK, index.Open(KOSUnicodeString(tempo + "/Index")));
    ASSERT_EQ(S_OK, index.CommitAndClose());
  }
  const auto before = Tree(_root);
  // Three missing lists for generation 0 and three for the one being built make 6. Generation 1
  // has all of its lists and adds none.
  EXPECT_EQ(6u, DumpAll());  // neither the old generation nor the one being built has lists
  // The dump directory is flat: a file's path below the cache becomes its name, with '_' for each
  // '/'. That keeps OldFiles/CumulLog_2.log apart from a journal of the same name in the cache
  // itself.
  EXPECT_EQ((std::vector<std::string>{"CacheGlobalInformations.txt", "CumulLog_5.log", "CumulLog_6.log",
                                      "IndexAndJournals0_Index_PrimaryIndex", "IndexAndJournals0_Index_SecondaryIndex",
                                      "IndexAndJournals1TempoDirForCleaning_Index_PrimaryIndex",
                                      "IndexAndJournals1TempoDirForCleaning_Index_SecondaryIndex",
                                      "IndexAndJournals1_CacheUrlsToDel", "IndexAndJournals1_CumulArchiveCacheUrl",
                                      "IndexAndJournals1_DeletedUrls_1", "IndexAndJournals1_Index_PrimaryIndex",
                                      "IndexAndJournals1_Index_SecondaryIndex", "IndexAndJournals1_LsidVsListOfUrlServers",
                                      "IndexAndJournals1_ProcessLsIds_hostA", "OldFiles_CumulLog_2.log"}),
            Names(_dump));
  EXPECT_EQ(before, Tree(_root));

  EXPECT_EQ(
      "   Global information   \n =======================\nVersionCache    : 1\nCacheSize       : 4096\n"
      "NumSwitch       : 1\nNumLog          : 6\nDeltaCurrentLog : 0\nhr              : 0\n",
      Dumped("CacheGlobalInformations.txt"));
  EXPECT_EQ(Id(3, 0) + "\n" + Id(4, 0) + "\n", Dumped("IndexAndJournals1_DeletedUrls_1"));
  EXPECT_EQ("Lsid[1] : " + Uuid(9) + " NbStreams=2\n" + Id(1, 0) + "\n" + Id(2, 0) + "\n" + "Lsid[2] : " + Uuid(10) +
                " NbStreams=0\n",
            Dumped("IndexAndJournals1_LsidVsListOfUrlServers"));
  EXPECT_EQ("4242 : " + Uuid(9) + "\n17 : " + KOSQvxCcUuidToString(KOSUuid::Null()).ConvertToUTF8() + "\n",
            Dumped("IndexAndJournals1_ProcessLsIds_hostA"));
  EXPECT_EQ(" AW#1: arch1/p1/c2\n    NbLocked=2 LockSize=300\n    " + EntryText(1) + " " + EntryText(2) +
                " \n    NbUnlocked=1 UnlockSize=-5\n    " + EntryText(101) + " \n",
            Dumped("IndexAndJournals1_CumulArchiveCacheUrl"));
  EXPECT_EQ(" PW#1: PW:///p1/a\n PW#2: PW:///p1/b\n", Dumped("IndexAndJournals1_CacheUrlsToDel"));

  // Journals and indexes carry their own dumps, under their own names.
  const std::string current = Dumped("CumulLog_6.log");
  EXPECT_NE(std::string::npos, current.find("-- Order[3] --")) << current;
  // The expected text comes from running the journal dumper directly on the same source, so this
  // checks that the walk picked the right dumper and the right file, not the format.
  EXPECT_EQ(Direct(KOSQvxCcDumpJournal, _cache + "/CumulLog_6.log", _scratch), current);
  EXPECT_EQ(Direct(KOSQvxCcDumpJournal, _cache + "/CumulLog_5.log", _scratch), Dumped("CumulLog_5.log"));
  EXPECT_EQ(Direct(KOSQvxCcDumpJournal, _cache + "/OldFiles/CumulLog_2.log", _scratch), Dumped("OldFiles_CumulLog_2.log"));
  // The two journals hold different blocks, so a walk that mixed up their sources would be
  // noticed.
  EXPECT_NE(Dumped("CumulLog_5.log"), Dumped("OldFiles_CumulLog_2.log"));
  const std::string primary = Dumped("IndexAndJournals1_Index_PrimaryIndex");
  const std::string secondary = Dumped("IndexAndJournals1_Index_SecondaryIndex");
  EXPECT_NE(std::string::npos, primary.find("Key: " + Id(1, 0))) << primary;
  EXPECT_NE(std::string::npos, primary.find("Key: " + Uuid(9) + "\nVal: RESERVED")) << primary;
  EXPECT_NE(std::string::npos, secondary.find(Id(2, 0))) << secondary;
  {
    // Opened only after the tree was compared, so this access can't disturb the check that the
    // dump left the cache unchanged.
    KOSQvxCcTagdbMgr index;
    ASSERT_EQ(S_OK, index.Open(generation.GetIndexDirPath()));
    KOSPlxTextStream text;
    text.StartMemory();
    index.DumpPrimaryIndex(text);
    EXPECT_EQ(text.ToUTF8String().view(), primary);
  }
}

TEST_F(KOSQvxCcDump, ArchiveIdsGoThreeToALine)
{
  const struct {
    int ids;
    std::string text;
  } cases[] = {
      {0, "    \n"},
      {3, "    " + EntryText(1) + " " + EntryText(2) + " " + EntryText(3) + " \n"},
      {4, "    " + EntryText(1) + " " + EntryText(2) + " " + EntryText(3) + "\n    " + EntryText(4) + " \n"},
      {7, "    " + EntryText(1) + " " + EntryText(2) + " " + EntryText(3) + "\n    " + EntryText(4) + " " + EntryText(5) +
              " " + EntryText(6) + "\n    " + EntryText(7) + " \n"},
  };
  for (const auto& c : cases) {
    CcBytes bytes;
    ArchiveRecord(bytes, "a", "d", c.ids, 1, 0, 0);
    const std::string source = _scratch.File("archives");
    ASSERT_TRUE(WriteFile(source, bytes.Str()));
    EXPECT_EQ(" AW#1: a/d\n    NbLocked=" + std::to_string(c.ids) + " LockSize=1\n" + c.text +
                  "    NbUnlocked=0 UnlockSize=0\n    \n",
              Direct(KOSQvxCcDumpArchiveList, source, _scratch))
        << c.ids;
  }
  // The removable ids follow the same rule, counted on their own number.
  CcBytes bytes;
  ArchiveRecord(bytes, "a", "d", 1, 0, 4, 9);
  const std::string source = _scratch.File("archives");
  ASSERT_TRUE(WriteFile(source, bytes.Str()));
  EXPECT_EQ(" AW#1: a/d\n    NbLocked=1 LockSize=0\n    " + EntryText(1) + " \n    NbUnlocked=4 UnlockSize=9\n    " +
                EntryText(101) + " " + EntryText(102) + " " + EntryText(103) + "\n    " + EntryText(104) + " \n",
            Direct(KOSQvxCcDumpArchiveList, source, _scratch));
  // A record cut in its ids ends the text there.
  ASSERT_TRUE(WriteFile(source, bytes.Str().substr(0, bytes.Str().size() - 40)));
  // The file ends with four ids of 32 bytes. Cutting 40 bytes removes id 104 and the last 8 bytes
  // of id 103, so 103 is incomplete and must not be printed.
  const std::string cut = Direct(KOSQvxCcDumpArchiveList, source, _scratch);
  EXPECT_EQ(0u, cut.find(" AW#1: a/d\n")) << cut;
  EXPECT_EQ(std::string::npos, cut.find(EntryText(103))) << cut;
}

TEST_F(KOSQvxCcDump, UnreadableSourcesGiveTheirShortTextAndDamagedFilesStopNothing)
{
  const std::string missing = _scratch.File("missing");
  const struct {
    int (*dumper)(const char*, const char*);
    const char* text;
  } cases[] = {
      {KOSQvxCcDumpStreamIdFile, "FAILED TO CREATE BINSTREAM \n"},
      {KOSQvxCcDumpUrlsToDel, "FAILED TO CREATE BINSTREAM \n"},
      {KOSQvxCcDumpProcessLsIds, "FAILED TO CREATE BINSTREAM \n"},
      {KOSQvxCcDumpLsidVsStreams, ""},
      {KOSQvxCcDumpArchiveList, ""},
      {KOSQvxCcDumpGlobalInfoFile,
       "   Global information   \n =======================\nVersionCache    : -1\nCacheSize       : 0\n"
       "NumSwitch       : -1\nNumLog          : -1\nDeltaCurrentLog : 0\nhr              : "},
  };
  const std::string target = _scratch.File("out");
  for (const auto& c : cases) {
    // A missing source is not an error for these dumpers: the target is written and 0 comes back.
    // The result is 1 when a path is null or the target can't be created.
    EXPECT_EQ(0, c.dumper(missing.c_str(), target.c_str()));
    // rfind with position 0 tests for a prefix. The global information text stops at "hr", so the
    // error value printed there is left open.
    EXPECT_EQ(0u, ReadFile(target).rfind(c.text, 0)) << c.text << " / " << ReadFile(target);
    EXPECT_EQ(1, c.dumper(nullptr, target.c_str()));
    EXPECT_EQ(1, c.dumper(missing.c_str(), nullptr));
    EXPECT_EQ(1, c.dumper(missing.c_str(), (_scratch.path() + "/no/dir/out").c_str()));
  }
  // An index that is not there, or whose root is damaged, does not activate;
  // another last name writes nothing; nothing is created beside it.
  const std::string indexDir = _scratch.File("Index");
  ::mkdir(indexDir.c_str(), 0700);
  // The dumper takes the path of one index file, but the index is opened through its directory and
  // the last name selects which of the two is written.
  EXPECT_EQ(0, KOSQvxCcDumpIndexFile((indexDir + "/PrimaryIndex").c_str(), target.c_str()));
  EXPECT_EQ("FAILED TO ACTIVATE INDEX\n", ReadFile(target));
  ASSERT_TRUE(WriteFile(indexDir + "/SecondaryIndex", "garbage that is no root"));
  EXPECT_EQ(0, KOSQvxCcDumpIndexFile((indexDir + "/SecondaryIndex").c_str(), target.c_str()));
  EXPECT_EQ("FAILED TO ACTIVATE INDEX\n", ReadFile(target));
  EXPECT_EQ(0, KOSQvxCcDumpIndexFile((indexDir + "/OtherIndex").c_str(), target.c_str()));
  EXPECT_EQ("", ReadFile(target));
  // Opening an index in MakeGeneration creates its files; opening one for a dump must not, so the
  // garbage file is still alone here.
  EXPECT_EQ((std::vector<std::string>{"SecondaryIndex"}), Names(indexDir));

  // Cut records: what reads whole is written, the rest is left out, and a
  // count larger than the file reads only what is there.
  ASSERT_TRUE(WriteFile(missing, std::string(32, 'A') + std::string(20, 'B')));
  EXPECT_EQ(0, KOSQvxCcDumpStreamIdFile(missing.c_str(), target.c_str()));
  const std::string ids = ReadFile(target);
  EXPECT_EQ(1, std::count(ids.begin(), ids.end(), '\n')) << ids;
  CcBytes lsids;
  lsids.Stream().WriteUuid(CcUuid(1));
  // The count claims a million streams while 32 bytes follow. The header prints the count as
  // stored, and the loop stops after the one id that is there.
  lsids.Stream().WriteSize(1000000);
  lsids.Raw(std::string(32, 'C'));
  ASSERT_TRUE(WriteFile(missing, lsids.Str()));
  EXPECT_EQ(0, KOSQvxCcDumpLsidVsStreams(missing.c_str(), target.c_str()));
  KOSQvxStreamId c;
  std::memset(c._bytes, 'C', sizeof c._bytes);
  EXPECT_EQ("Lsid[1] : " + Uuid(1) + " NbStreams=1000000\n" + c.DumpStreamId().ConvertToUTF8() + "\n", ReadFile(target));
  // A damaged journal counts 1, keeping the text of what it read.
  ASSERT_TRUE(WriteFile(missing, kostest::CcLockBlock(1, 1, 1) + "stray"));
  EXPECT_EQ(1, KOSQvxCcDumpJournal(missing.c_str(), target.c_str()));
  EXPECT_NE(std::string::npos, ReadFile(target).find("-- Order[1] --"));
}

TEST_F(KOSQvxCcDump, UnusablePathsAreRefusedWithoutDumping)
{
  MakeFresh();
  const std::string file = _scratch.File("plain");
  ASSERT_TRUE(WriteFile(file, "x"));
  // Named strings and not temporaries, because the table below keeps their raw pointers until the
  // loop ends.
  const std::string missing = _scratch.File("missing"), oldFiles = _cache + "/OldFiles";
  const struct {
    const char* cache;
    const char* dump;
  } cases[] = {
      {nullptr, _dump.c_str()},        {"", _dump.c_str()},           {missing.c_str(), _dump.c_str()},
      {file.c_str(), _dump.c_str()},   {_cache.c_str(), nullptr},     {_cache.c_str(), ""},
      {_cache.c_str(), missing.c_str()}, {_cache.c_str(), file.c_str()}, {_cache.c_str(), _cache.c_str()},
      {_cache.c_str(), oldFiles.c_str()},
  };
  // The snapshot covers the whole base, so it shows that a refused call wrote to neither the cache
  // nor the dump directory.
  const auto before = Tree(_base.path());
  for (const auto& c : cases) {
    EXPECT_EQ(KOSQvxCcDumpRefused, DumpAllFiles(c.cache, c.dump))
        << (c.cache ? c.cache : "null") << " " << (c.dump ? c.dump : "null");
  }
  EXPECT_EQ(before, Tree(_base.path()));
}

TEST_F(KOSQvxCcDump, PlantedLinksAreNotFollowedAndNothingIsWrittenOutsideTheDumpDirectory)
{
  MakeFresh();
  // Outside: a journal, a whole generation with one store, a list, a file
  // that a link in the dump directory points to.
  const std::string outside = _base.File("outside");
  ::mkdir(outside.c_str(), 0700);
  ASSERT_TRUE(WriteFile(outside + "/journal", kostest::CcLockBlock(1, 1, 1)));
  ASSERT_TRUE(WriteFile(outside + "/ids", std::string(32, 'x')));
  ASSERT_TRUE(WriteFile(outside + "/victim", "keep me"));
  ::mkdir((outside + "/gen").c_str(), 0700);
  ::mkdir((outside + "/gen/Index").c_str(), 0700);
  {
    // The generation is complete at first and then loses its SecondaryIndex. A dump that followed
    // the link and opened this index for writing could put the file back, which the comparison of
    // the outside tree would reveal.
    KOSQvxCcTagdbMgr index;
    ASSERT_EQ(S_OK, index.Open(KOSUnicodeString(outside + "/gen/Index")));
    ASSERT_EQ(S_OK, index.CommitAndClose());
    ::unlink((outside + "/gen/Index/SecondaryIndex").c_str());
  }
  ASSERT_EQ(0, ::symlink((outside + "/journal").c_str(), (_cache + "/CumulLog_7.log").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/journal").c_str(), (_cache + "/OldFiles/CumulLog_3.log").c_str()));
  // One link stands for a whole generation and the next points straight at an index directory, so
  // a generation's name is tried with both kinds of target.
  ASSERT_EQ(0, ::symlink((outside + "/gen").c_str(), (_cache + "/IndexAndJournals4").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/gen/Index").c_str(), (_cache + "/IndexAndJournals5").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/ids").c_str(), (_cache + "/IndexAndJournals0/DeletedUrls/9").c_str()));
  ASSERT_EQ(0, ::symlink(outside.c_str(), (_cache + "/IndexAndJournals0/ProcessLsIds/host").c_str()));
  // This link is on the writing side: opening it in the usual way would truncate the victim file
  // outside.
  ASSERT_EQ(0, ::symlink((outside + "/victim").c_str(), (_dump + "/CacheGlobalInformations.txt").c_str()));
  const auto cacheBefore = Tree(_root);
  const auto outsideBefore = Tree(outside);
  // The fresh cache's 3, the two linked journals, the linked list and host
  // file, the five files of each linked generation, and the global
  // information whose target is a link.
  EXPECT_EQ(3u + 2u + 2u + 5u + 5u + 1u, DumpAll());
  EXPECT_EQ(cacheBefore, Tree(_root));
  EXPECT_EQ(outsideBefore, Tree(outside));
  EXPECT_EQ((std::vector<std::string>{"CacheGlobalInformations.txt", "CumulLog_0.log",
                                      "IndexAndJournals0_Index_PrimaryIndex", "IndexAndJournals0_Index_SecondaryIndex"}),
            Names(_dump));
  // The link itself must also survive, neither replaced by a regular file nor removed.
  EXPECT_EQ("-> " + outside + "/victim", Tree(_dump)["CacheGlobalInformations.txt"]);
}

// A probe on the cache, answering "root 1".
std::unique_ptr<kostest::LiveChild> Probe(const std::string& iRoot, const kostest::EnvChanges& iEnv = {})
{
  auto probe =
      std::make_unique<kostest::LiveChild>(kostest::ProgramBeside("kosqvx_cc_probe"), std::vector<std::string>{}, iEnv);
  std::string line;
  // The answer is awaited before returning, so the child already works on the root when the caller
  // sends its next command.
  EXPECT_TRUE(probe->Send("root " + iRoot));
  EXPECT_TRUE(probe->ReadLine(line, 120));
  EXPECT_EQ("root 1", line);
  return probe;
}

TEST_F(KOSQvxCcDump, ADumpWhileTwoProcessesCommitCompletesAndAccountsForEveryFile)
{
  MakeFresh();
  const std::string index = _cache + "/IndexAndJournals0/Index";
  auto journals = Probe(_root), indexer = Probe(_root);
  // Journal appends and global-information replacements in one, index
  // commits in the other, while the dumps run.
  const int rounds = 4;
  // The commands are sent without reading any answer, which leaves the children busy while the
  // dumps below run. The last indexwrite asks for 40 * 4 = 160.
  for (int r = 0; r < rounds; ++r) {
    ASSERT_TRUE(journals->Send("append 60 " + std::to_string(r + 1) + " 3"));
    ASSERT_TRUE(journals->Send("moves 30 0"));
    ASSERT_TRUE(indexer->Send("indexwrite " + index + " " + std::to_string(40 * (r + 1))));
  }
  // The global information, the journal, two index files and three lists make 7. The test is "at
  // least" because one file can be on both sides: a journal that ends in damage is counted as
  // failed and still leaves its text.
  for (int d = 0; d < 6; ++d) {
    const std::uint32_t failed = DumpAll();
    ASSERT_NE(KOSQvxCcDumpRefused, failed);
    // The global information, the journal and the generation's five files
    // are always there: each is dumped or counted.
    EXPECT_LE(7u, failed + Names(_dump).size()) << d;
  }
  std::string line;
  // Answers come back in the order the commands were sent, so each round must read append before
  // moves.
  for (int r = 0; r < rounds; ++r) {
    ASSERT_TRUE(journals->ReadLine(line, 300));
    EXPECT_EQ(0u, line.rfind("append 0 ", 0)) << line;
    ASSERT_TRUE(journals->ReadLine(line, 300));
    EXPECT_EQ(0u, line.rfind("moves 0", 0)) << line;
    ASSERT_TRUE(indexer->ReadLine(line, 300));
    EXPECT_EQ(0u, line.rfind("indexwrite 0", 0)) << line;
  }
  // Once quiet, the dump sees everything the processes wrote.
  EXPECT_EQ(3u, DumpAll());
  // Stream 160 belongs to the last and largest index write, so finding it shows that the final
  // commit is visible.
  EXPECT_NE(std::string::npos, Dumped("IndexAndJournals0_Index_PrimaryIndex").find("Key: " + Id(160, 0)));
  EXPECT_NE(std::string::npos, Dumped("CumulLog_0.log").find("-- Order["));
}

TEST_F(KOSQvxCcDump, ADumpWhileTheCleanerSwitchesGenerationsCompletesAndTheQuietCacheDumpsTheLastOne)
{
  MakeFresh();
  // One process appends blocks of LOCK orders, the other replays them into
  // new generations and switches, while the dumps run.
  const kostest::EnvChanges shared{{"QVX_POWER_IO_CONCURRENT", "2"}};
  auto appender = Probe(_root, shared), cleaner = Probe(_root, shared);
  std::string line;
  // Both children need the site set before the first appendlocks or clean, and waiting for each
  // answer makes sure of it.
  for (auto* probe : {appender.get(), cleaner.get()}) {
    ASSERT_TRUE(probe->Send("site " + _base.File("files") + " AW"));
    ASSERT_TRUE(probe->ReadLine(line, 120));
    ASSERT_EQ("site 0", line);
  }
  const int rounds = 4;
  for (int r = 0; r < rounds; ++r) {
    // The rounds cover streams 1 to 10, 11 to 20, 21 to 30 and 31 to 40, with no overlap.
    ASSERT_TRUE(appender->Send("appendlocks " + std::to_string(10 * r + 1) + " " + std::to_string(10 * r + 10)));
    ASSERT_TRUE(cleaner->Send("clean 1099511627776 1"));
  }
  // No failure count is checked here, because generations appear and vanish while the walk runs.
  // It only has to finish without refusing the paths.
  for (int d = 0; d < 6; ++d) ASSERT_NE(KOSQvxCcDumpRefused, DumpAll()) << d;
  for (int r = 0; r < rounds; ++r) {
    ASSERT_TRUE(appender->ReadLine(line, 300));
    EXPECT_EQ("appendlocks 0", line);
    ASSERT_TRUE(cleaner->ReadLine(line, 300));
    EXPECT_EQ(0u, line.rfind("clean 0 ", 0)) << line;
  }
  // A last run indexes what the racing runs left in the journal, if any.
  ASSERT_TRUE(cleaner->Send("clean 1099511627776 1"));
  ASSERT_TRUE(cleaner->ReadLine(line, 300));
  EXPECT_EQ(0u, line.rfind("clean 0 ", 0)) << line;

  KOSQvxCcIndexGlobalInfo info;
  ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_fixed, info));
  // MakeFresh started at 0, so a larger number proves that at least one switch took place.
  ASSERT_LT(0, info.NumSwitch);
  const auto before = Tree(_root);
  // A new directory is used because _dump may still hold texts of generations that have since
  // gone.
  const kostest::TempDir quiet;
  EXPECT_NE(KOSQvxCcDumpRefused, DumpAllFiles(_cache.c_str(), quiet.path().c_str()));
  EXPECT_EQ(before, Tree(_root));
  const std::string generation = "IndexAndJournals" + std::to_string(info.NumSwitch);
  EXPECT_NE(std::string::npos, ReadFile(quiet.File("CacheGlobalInformations.txt"))
                                   .find("NumSwitch       : " + std::to_string(info.NumSwitch) + "\n"));
  const std::string primary = ReadFile(quiet.File(generation + "_Index_PrimaryIndex"));
  // Streams 1 to 40 must all be in the last generation: each switch has to carry over what earlier
  // ones indexed, and none may be lost between the appender and the cleaner.
  for (std::uint32_t s = 1; s <= 10 * rounds; ++s) EXPECT_NE(std::string::npos, primary.find("Key: " + Id(s, 0))) << s;
  EXPECT_NE("", ReadFile(quiet.File(generation + "_Index_SecondaryIndex")));
}

}  // namespace
