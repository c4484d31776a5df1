// The cache's directory layout, its global information file and the list
// files of a generation.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../KOSQVXUtils.m/tests/KOSQvxLogLines.h"
#include "KOSPlxTextStream.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSTestTempDir.h"

namespace {

// Drives the cache's path objects and file formats against a real directory tree, checking both
// the returned codes and what lies on disk. Each test gets a tree of its own from the fixture,
// with generation 3 created in it. The tests write through the generation or the global
// information class, compare raw sizes or bytes, then often plant altered bytes in the same file
// and read it back. Files given up are looked for in "FilesToRemove", so the trash is checked
// together with the directory a file left.
std::vector<std::string> Entries(const std::string& iDir)
{
  std::vector<std::string> names;
  // A directory that cannot be opened gives the same empty list as one with no entries, so an
  // empty result alone does not prove that the directory exists.
  if (DIR* d = ::opendir(iDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

bool IsDirectory(const std::string& iPath)
{
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory does not count as one.
  return ::lstat(iPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes ints so that values above 127, such as 0xFC, can stand in a braced list without a
// narrowing error; each one becomes a single byte.
std::string Bytes(const std::vector<int>& iBytes) { return std::string(iBytes.begin(), iBytes.end()); }

KOSQvxStreamId Id(int iSeed)
{
  KOSQvxStreamId id;
  // Nearby seeds differ from the first byte on: Id(1) starts with 7, 8, 9 and Id(2) with 14, 15,
  // 16, so a swapped or shifted record shows up in a comparison.
  for (int i = 0; i < 32; ++i) id._bytes[i] = static_cast<std::uint8_t>(iSeed * 7 + i);
  return id;
}

KOSUuid Uuid(int iSeed)
{
  KOSUuid::Bytes bytes;
  // Uuid(1) holds the bytes 1 to 16, so it cannot be taken for the null id that the list files
  // leave out.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(iSeed + i);
  return KOSUuid(bytes);
}

class KOSQvxCcLayout : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // A fatal failure here makes gtest skip the test body, so the bodies can use _fixed without a
    // null check.
    ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_root), _fixed));
    _fixed->CreateDirIfNecessary();
    // The generation takes its paths from _fixed, so the fixed part has to be made before this
    // call.
    _generation.Init(_fixed, 3);
    _generation.CreateDirIfNecessary();
  }
  void TearDown() override
  {
    // gtest runs TearDown even when SetUp failed, and then _fixed may still be null.
    if (_fixed) _fixed->Release();
  }
  std::string Cc(const std::string& iRest = "") const { return _dir.path() + "/ConcurrentStreamCache" + iRest; }

  kostest::TempDir _dir;
  // Initialized from _dir, so it must stay declared after it: members are built in the order of
  // their declaration.
  std::string _root = _dir.path();
  KOSQvxCcDirPathsFixed* _fixed = nullptr;
  KOSQvxCcDirPathsVariable _generation;
};

TEST_F(KOSQvxCcLayout, PathsOfTheTreeAndOfGenerationsZeroAndThree)
{
  // A second pointer to the same object: the call refuses an output that is not null, and the
  // fixture's own pointer is not put at risk by trying it.
  KOSQvxCcDirPathsFixed* again = _fixed;
  EXPECT_EQ(E_FAIL, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_root), again)) << "already set";
  KOSQvxCcDirPathsFixed* none = nullptr;
  EXPECT_EQ(E_FAIL, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(), none));
  EXPECT_EQ(nullptr, none);

  KOSQvxCcDirPathsVariable zero;
  // Only Init is called for generation 0: its paths can be asked for without its directories being
  // created.
  zero.Init(_fixed, 0);
  struct Case {
    KOSUnicodeString got;
    std::string expected;
  } cases[] = {
      {_fixed->GetConcurrentStreamCacheDirPath(), Cc()},
      {_fixed->GetFilesToRemoveDirpath(), Cc("/FilesToRemove")},
      {_fixed->GetOldFilesPath(), Cc("/OldFiles")},
      {_fixed->GetGlobalInformationPath(), Cc("/CacheGlobalInformations.txt")},
      {_fixed->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(12)), Cc("/CumulLog_12.log")},
      {KOSQvxCcDirPathsFixed::GetCumulLogFileName(0), "CumulLog_0.log"},
      {zero.GetIndexAndJournalsDirPath(), Cc("/IndexAndJournals0")},
      {zero.GetIndexDirPath(), Cc("/IndexAndJournals0/Index")},
      {zero.GetTempoDirForCleaningPath(), Cc("/IndexAndJournals0TempoDirForCleaning")},
      {_generation.GetIndexAndJournalsDirPath(), Cc("/IndexAndJournals3")},
      {_generation.GetIndexDirPath(), Cc("/IndexAndJournals3/Index")},
      {_generation.GetDeletedUrlsDirPath(), Cc("/IndexAndJournals3/DeletedUrls")},
      {_generation.GetProcessLsIdsDirPath(), Cc("/IndexAndJournals3/ProcessLsIds")},
      {_generation.GetCumulArchiveCacheUrlPath(), Cc("/IndexAndJournals3/CumulArchiveCacheUrl")},
      {_generation.GetCacheUrlsToDelPath(), Cc("/IndexAndJournals3/CacheUrlsToDel")},
      {_generation.GetLsidVsListOfUrlServersPath(), Cc("/IndexAndJournals3/LsidVsListOfUrlServers")},
      {_generation.GetTempoDirForCleaningPath(), Cc("/IndexAndJournals3TempoDirForCleaning")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.got.ConvertToUTF8());

  for (const char* dir : {"/FilesToRemove", "/OldFiles", "/IndexAndJournals3/Index", "/IndexAndJournals3/DeletedUrls",
                          "/IndexAndJournals3/ProcessLsIds"})
    EXPECT_TRUE(IsDirectory(Cc(dir))) << dir;

  // The expected path goes with the result: an empty name means the generation's own directory,
  // while "OldFiles" belongs to the fixed part of the tree and is refused.
  struct ByName {
    const char* name;
    std::string expected;
    HRESULT result;
  } names[] = {{"Index", Cc("/IndexAndJournals3/Index"), S_OK},
               {"DeletedUrls", Cc("/IndexAndJournals3/DeletedUrls"), S_OK},
               {"ProcessLsIds", Cc("/IndexAndJournals3/ProcessLsIds"), S_OK},
               {"IndexAndJournals", Cc("/IndexAndJournals3"), S_OK},
               {"", Cc("/IndexAndJournals3"), S_OK},
               {"OldFiles", "", E_FAIL}};
  for (const ByName& n : names) {
    // Starts with a text of its own so that the refused name proves the output is emptied on
    // failure, not just left alone.
    KOSUnicodeString path("before");
    EXPECT_EQ(n.result, _generation.GetDirPathByName(KOSUnicodeString(n.name), path)) << n.name;
    EXPECT_EQ(n.expected, path.ConvertToUTF8()) << n.name;
  }

  KOSQvxCcDirPathsVariable unbound;
  // A negative number or a null fixed part leaves the object invalid; 0 is a usable generation
  // number, as the paths above show.
  unbound.Init(_fixed, -1);
  EXPECT_FALSE(unbound.IsValid());
  unbound.Init(nullptr, 2);
  EXPECT_FALSE(unbound.IsValid());
  EXPECT_TRUE(_generation.IsValid());
  KOSQvxCcDirPathsVariable copy = _generation;
  EXPECT_EQ(Cc("/IndexAndJournals3"), copy.GetIndexAndJournalsDirPath().ConvertToUTF8());
}

TEST_F(KOSQvxCcLayout, GlobalInformationIsByteExactAndBadFilesAreRefused)
{
  const std::string path = Cc("/CacheGlobalInformations.txt");
  KOSQvxCcIndexGlobalInfo written;
  // Eight different bytes, so that the file shows their order: the lowest, 8, comes first. The
  // dump prints the same value in decimal.
  written.CacheSize = 0x0102030405060708ull;
  written.NumSwitch = 3;
  written.NumLog = -4;
  ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(KOSUnicodeString(path), written));
  const std::string bytes = kostest::ReadFile(path);
  // 28 bytes, little-endian: version (4), CacheSize (8), NumSwitch (4), NumLog (4), then eight
  // zero bytes. The -4 is stored as FC FF FF FF. The version is 1 although the test never sets it.
  EXPECT_EQ(Bytes({1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}),
            bytes);

  KOSQvxCcIndexGlobalInfo read;
  EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_fixed, read));
  EXPECT_EQ(written.CacheSize, read.CacheSize);
  EXPECT_EQ(3, read.NumSwitch);
  EXPECT_EQ(-4, read.NumLog);
  EXPECT_EQ(E_FAIL, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(nullptr, read));

  KOSPlxTextStream text;
  text.StartMemory();
  EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::DumpGlobalInformation(KOSUnicodeString(path), text));
  EXPECT_EQ("   Global information   \n =======================\nVersionCache    : 1\nCacheSize       : "
            "72623859790382856\nNumSwitch       : 3\nNumLog          : -4\nDeltaCurrentLog : 0\nhr              : 0\n",
            text.ToString().ConvertToUTF8());

  // Version 2: refused, the fields read are kept.
  std::string version2 = bytes;
  // The version's low byte comes first in the file, so changing this one byte turns version 1 into
  // 2.
  version2[0] = 2;
  ASSERT_TRUE(kostest::WriteFile(path, version2));
  KOSQvxCcIndexGlobalInfo other;
  EXPECT_EQ(E_FAIL, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_fixed, other));
  // The refused version stays in the output, so a caller has to look at the result before using
  // the fields.
  EXPECT_EQ(2, other.VersionCache);

  // Cut after CacheSize: the stream's failure and one record.
  ASSERT_TRUE(kostest::WriteFile(path, bytes.substr(0, 12)));
  // The log may already hold such records, so the test compares the count before and after the
  // call.
  const std::size_t before = kosqvxtest::LogRecordsWith("QVS_PIO2_10").size();
  KOSQvxCcIndexGlobalInfo cut;
  EXPECT_EQ(E_FAIL, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_fixed, cut));
  const std::vector<std::string> records = kosqvxtest::LogRecordsWith("QVS_PIO2_10");
  // Fatal on a mismatch, because records.back() below needs at least one record.
  ASSERT_EQ(before + 1, records.size());
  EXPECT_NE(std::string::npos, records.back().find("GetGlobal_GetState (lasterrno:")) << records.back();
  EXPECT_EQ(written.CacheSize, cut.CacheSize);
  // The 12 bytes kept cover the version (4) and CacheSize (8), so NumSwitch is the first field
  // without data. It ends as 0, not as the -1 that the dump of a missing file shows.
  EXPECT_EQ(0, cut.NumSwitch);

  // Missing: the open's failure, one abend record, nothing changed; the dump shows the defaults.
  ASSERT_EQ(0, ::unlink(path.c_str()));
  const std::size_t abends = kosqvxtest::LogRecordsWith("GetGlobalInformation in PV2").size();
  KOSQvxCcIndexGlobalInfo missing;
  // 9 is neither the default nor a value written before, so finding it again proves that the
  // failed open left the output untouched.
  missing.NumSwitch = 9;
  EXPECT_TRUE(FAILED(KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_fixed, missing)));
  EXPECT_EQ(9, missing.NumSwitch);
  EXPECT_EQ(abends + 1, kosqvxtest::LogRecordsWith("GetGlobalInformation in PV2").size());
  KOSPlxTextStream none;
  none.StartMemory();
  // Kept because the dump's last line prints this same code as a signed decimal number.
  const HRESULT hr = KOSQvxCcIndexGlobalInfo::DumpGlobalInformation(KOSUnicodeString(path), none);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ("   Global information   \n =======================\nVersionCache    : -1\nCacheSize       : 0\n"
            "NumSwitch       : -1\nNumLog          : -1\nDeltaCurrentLog : 0\nhr              : " +
                std::to_string(static_cast<int>(hr)) + "\n",
            none.ToString().ConvertToUTF8());
}

TEST_F(KOSQvxCcLayout, ProcessLsIdsSkipNullRecordsAndAnEmptyListGoesToTheTrash)
{
  const KOSUnicodeString host("host-a");
  const std::string file = Cc("/IndexAndJournals3/ProcessLsIds/host-a");
  KOSPlxArray<int> pids = {10, 11, 12};
  // The null id sits between two real ones, so leaving it out must drop its pid, 11, as well and
  // keep the pairs aligned.
  KOSPlxArray<KOSUuid> lsids = {Uuid(1), KOSUuid::Null(), Uuid(3)};
  ASSERT_EQ(S_OK, _generation.WriteProcessLsIds(host, pids, lsids, false));
  // A record is a 4-byte pid and a 16-byte id, so the two pairs left take 40 bytes.
  EXPECT_EQ(2u * (4 + 16), kostest::ReadFile(file).size()) << "the null record is never written";

  // A null record planted in the file is skipped when read.
  std::string bytes = kostest::ReadFile(file);
  const KOSUuid::Bytes fourth = Uuid(4).GetBytes();
  bytes += Bytes({13, 0, 0, 0}) + std::string(16, '\0');
  bytes += Bytes({14, 0, 0, 0}) + std::string(fourth.begin(), fourth.end());
  // The two extra bytes are too short for a record; the read below still succeeds and does not
  // count them.
  ASSERT_TRUE(kostest::WriteFile(file, bytes + "xy"));
  KOSPlxArray<int> readPids;
  KOSPlxArray<KOSUuid> readLsids;
  bool existed = false;
  EXPECT_EQ(S_OK, _generation.ReadProcessLsIds(host, readPids, readLsids, existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(3, readPids.Size());
  ASSERT_EQ(3, readLsids.Size());
  // The arrays are indexed from 1: the pids read are 10, 12 and 14, so 12 is at index 2 and 14 at
  // index 3.
  EXPECT_EQ(12, readPids[2]);
  EXPECT_EQ(14, readPids[3]);
  EXPECT_EQ(Uuid(4), readLsids[3]);

  KOSPlxArray<int> one = {1};
  // One pid stands against the three ids read above. Both the read and the write refuse such a
  // pair of arrays.
  EXPECT_EQ(E_FAIL, _generation.ReadProcessLsIds(host, one, readLsids, existed)) << "arrays of different lengths";
  EXPECT_EQ(E_FAIL, _generation.WriteProcessLsIds(host, one, lsids, true));
  KOSPlxArray<int> nonePids;
  KOSPlxArray<KOSUuid> noneLsids;
  // A host without a file is not an error here: the call succeeds and reports the absence through
  // the last argument.
  EXPECT_EQ(S_OK, _generation.ReadProcessLsIds(KOSUnicodeString("other"), nonePids, noneLsids, existed));
  EXPECT_FALSE(existed);

  // No pair left: the file goes to "FilesToRemove" under a dated name.
  EXPECT_EQ(S_OK, _generation.WriteProcessLsIds(host, nonePids, noneLsids, true));
  EXPECT_TRUE(Entries(Cc("/IndexAndJournals3/ProcessLsIds")).empty());
  const std::vector<std::string> trash = Entries(Cc("/FilesToRemove"));
  ASSERT_EQ(1u, trash.size());
  // rfind with position 0 tests for a prefix: the trashed file keeps its host name, followed by an
  // underscore.
  EXPECT_EQ(0u, trash[0].rfind("host-a_", 0)) << trash[0];
  // Again, with no file: its failure counts only when the file existed.
  EXPECT_EQ(S_OK, _generation.WriteProcessLsIds(host, nonePids, noneLsids, false));
  EXPECT_EQ(E_FAIL, _generation.WriteProcessLsIds(host, nonePids, noneLsids, true));

  // A host name that is not one plain name never becomes a path.
  for (const char* bad : {"../escape", "a/b", "..", ""})
    EXPECT_EQ(E_INVALIDARG, _generation.WriteProcessLsIds(KOSUnicodeString(bad), pids, lsids, false)) << bad;
  // The three entries are the directories made in SetUp. "../escape", taken from ProcessLsIds,
  // would have added a fourth one here.
  EXPECT_EQ(3u, Entries(Cc("/IndexAndJournals3")).size()) << "nothing written beside the lists";
}

TEST_F(KOSQvxCcLayout, DeletedUrlsAppendRewriteReadAndTrash)
{
  const KOSUnicodeString name("7");
  const std::string file = Cc("/IndexAndJournals3/DeletedUrls/7");
  KOSPlxArray<KOSQvxStreamId> ids = {Id(1), Id(2), Id(3)};
  // The last argument is the index, counted from 1, of the first id to write. 4 lies past the
  // three ids, so nothing is written and no file is made.
  EXPECT_EQ(S_FALSE, _generation.AppendDeletedUrls("ab", name, ids, 4));
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(file)));
  EXPECT_EQ(S_OK, _generation.AppendDeletedUrls("ab", name, ids, 2));
  EXPECT_EQ(S_OK, _generation.AppendDeletedUrls("ab", name, ids, 1));
  // Starting at 2 writes two ids and starting at 1 adds all three, 32 bytes each: 160 bytes.
  EXPECT_EQ(5u * 32, kostest::ReadFile(file).size());

  KOSPlxArray<KOSQvxStreamId> read;
  ASSERT_EQ(S_OK, _generation.ReadDeletedUrls(name, read));
  ASSERT_EQ(5, read.Size());
  // The file keeps the order of the calls, duplicates included: 2, 3 from the first append, then
  // 1, 2, 3 from the second.
  EXPECT_EQ(Id(2), read[1]);
  EXPECT_EQ(Id(3), read[2]);
  EXPECT_EQ(Id(1), read[3]);
  EXPECT_EQ(E_FAIL, _generation.ReadDeletedUrls(name, read)) << "the list must start empty";

  // Replaces the five ids on disk by those from index 3 on, which leaves Id(3) alone.
  EXPECT_EQ(S_OK, _generation.RewriteDeletedUrls(name, ids, 3));
  KOSPlxArray<KOSQvxStreamId> rewritten;
  ASSERT_EQ(S_OK, _generation.ReadDeletedUrls(name, rewritten));
  ASSERT_EQ(1, rewritten.Size());
  EXPECT_EQ(Id(3), rewritten[1]);

  // Nothing left to do: the file is trashed, not left empty.
  EXPECT_EQ(S_OK, _generation.RewriteDeletedUrls(name, ids, 4));
  EXPECT_TRUE(Entries(Cc("/IndexAndJournals3/DeletedUrls")).empty());
  ASSERT_EQ(1u, Entries(Cc("/FilesToRemove")).size());
  KOSPlxArray<KOSQvxStreamId> gone;
  // Unlike the process lists, a missing file is a failure here, and the output stays empty.
  EXPECT_TRUE(FAILED(_generation.ReadDeletedUrls(name, gone)));
  EXPECT_TRUE(gone.IsEmpty());
}

TEST_F(KOSQvxCcLayout, LsidListsAppendMergeAndStopAtACutRecord)
{
  const std::string file = Cc("/IndexAndJournals3/LsidVsListOfUrlServers");
  // With no records, the flag decides: true (append) does nothing and makes no file, false
  // (rewrite) leaves an empty file behind.
  EXPECT_EQ(S_FALSE, _generation.WriteLsidVsListOfUrlServers({}, true));
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(file)));
  EXPECT_EQ(S_OK, _generation.WriteLsidVsListOfUrlServers({}, false));
  EXPECT_EQ("", kostest::ReadFile(file));
  KOSQvxCcLsidToStreamIds map;
  // The same map is used for the next read, which accepts only an empty one, so this call must add
  // nothing to it.
  EXPECT_EQ(S_FALSE, _generation.ReadLsidVsListOfUrlServers(map)) << "no record";

  ASSERT_EQ(S_OK, _generation.WriteLsidVsListOfUrlServers({{Uuid(1), {Id(1), Id(2)}}, {Uuid(2), {}}}, true));
  ASSERT_EQ(S_OK, _generation.WriteLsidVsListOfUrlServers({{Uuid(1), {Id(3)}}}, true));
  // A record is a 16-byte id, a 4-byte count and 32 bytes for each stream id: 84 + 20 + 52 = 156
  // bytes.
  EXPECT_EQ((16 + 4 + 64) + (16 + 4) + (16 + 4 + 32), static_cast<int>(kostest::ReadFile(file).size()));
  ASSERT_EQ(S_OK, _generation.ReadLsidVsListOfUrlServers(map));
  ASSERT_EQ(2u, map.size());
  ASSERT_EQ(3, map[Uuid(1)].Size()) << "two records of one id merge";
  // The ids of the later record follow those of the earlier one, so Id(3) comes third.
  EXPECT_EQ(Id(3), map[Uuid(1)][3]);
  EXPECT_TRUE(map[Uuid(2)].IsEmpty());
  EXPECT_EQ(E_FAIL, _generation.ReadLsidVsListOfUrlServers(map)) << "the map must start empty";

  // A record cut in its ids, or holding a huge count: the whole ones, and a failure.
  const std::string whole = kostest::ReadFile(file);
  // 104 is 84 + 20, the start of the third record. It is replaced by another id and a count of
  // 2147483647, with no stream id after it.
  const std::string hugeCount = whole.substr(0, 104) + std::string(16, 'u') + Bytes({0xFF, 0xFF, 0xFF, 0x7F});
  // The first case cuts 5 bytes, which leaves 27 of the 32 bytes of the last stream id.
  for (const std::string& damaged : {whole.substr(0, whole.size() - 5), hugeCount}) {
    ASSERT_TRUE(kostest::WriteFile(file, damaged));
    KOSQvxCcLsidToStreamIds partial;
    EXPECT_TRUE(FAILED(_generation.ReadLsidVsListOfUrlServers(partial)));
    // In both cases the third record adds nothing, not even its id: Uuid(1) keeps the two stream
    // ids of its first record, and Uuid(2) is there with none.
    EXPECT_EQ(2u, partial.size());
    EXPECT_EQ(2, partial[Uuid(1)].Size());
  }
}

}  // namespace
