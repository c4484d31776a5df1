// The engine utilities: the two forms of cache URLs, the bookkeeping text,
// the cache version per environment, the checks and deletion of a Tagdb
// store's files, the deletion of an entry's file and sizes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "KOSQvxBase64Converter.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

using Utils = KOSQvxPowerIOUtilsPrivate;

// Bytes wrap modulo 256: seed 3 starts 111, 122, 133. As 37 is odd, two different seeds always
// differ in the first byte, so each seed gives its own id.
KOSQvxStreamId Id(std::uint8_t iSeed)
{
  KOSQvxStreamId id;
  for (int i = 0; i < KOSQvxStreamId::kSize; ++i) id._bytes[i] = static_cast<std::uint8_t>(iSeed * 37 + i * 11);
  return id;
}

std::string Base64(const KOSQvxStreamId& iId)
{
  std::string text;
  KOSQvxBase64Converter::BytesToBase64String(iId.GetBytes(), KOSQvxStreamId::kSize, text);
  // A "/" inside the id would read as a path separator in the URL, so the long form carries "_" in
  // its place.
  for (char& c : text)
    if (c == '/') c = '_';
  return text;
}

// Names only, subdirectories included. A directory that cannot be opened gives an empty set, the
// same as an empty one.
std::set<std::string> Entries(const std::string& iDir)
{
  std::set<std::string> names;
  if (DIR* dir = ::opendir(iDir.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(dir);
  }
  return names;
}

std::string U8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

TEST(KOSQvxPowerIOUtilsPrivate, ShortFormsRoundTripThroughTheLongForm)
{
  for (const char* shortForm : {"D1/D2/", "D1/D2/#X", "a/b/c/#late"}) {
    SCOPED_TRACE(shortForm);
    const KOSQvxStreamId id = Id(3);
    KOSUnicodeString longForm, back;
    EXPECT_EQ(S_OK, Utils::FromUrlIndexToUrlPW(KOSUnicodeString(shortForm), id, longForm));
    const std::string text(shortForm);
    const std::size_t hash = text.find('#');
    EXPECT_EQ("AW:///" + text.substr(0, hash) + Base64(id) + (hash == std::string::npos ? "" : text.substr(hash)) +
                  "." + text.substr(0, text.find('/')),
              U8(longForm));
    // The way back needs no id: the id text and the suffix after the last dot are dropped.
    EXPECT_EQ(S_OK, Utils::FromPWUrlToUrlIndex(longForm, back));
    EXPECT_EQ(text, U8(back));
  }
}

TEST(KOSQvxPowerIOUtilsPrivate, ALongFormComesBackUnchangedWithOne)
{
  const KOSUnicodeString longForm("AW:///D1/D2/abc#X.D1");
  KOSUnicodeString out;
  // S_FALSE says that nothing was converted. The id passed here does not appear in the result.
  EXPECT_EQ(S_FALSE, Utils::FromUrlIndexToUrlPW(longForm, Id(1), out));
  EXPECT_EQ(longForm, out);
}

TEST(KOSQvxPowerIOUtilsPrivate, TextsShorterThanThePrefixOrWithoutSeparatorsStayInRange)
{
  // The part kept runs up to the last "/", plus anything from "#" on: "a/b#c" gives "a/#c". The
  // suffix is cut at the dot before the last "/" is sought, so "a/b.c/d" gives "a/" and not
  // "a/b.c/".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"AW:/", ""}, {"AW:///", ""}, {"AW:///abc", ""}, {"AW:///a/b#c", "a/#c"}, {"AW:///#x", "#x"},
      {"AW:///a/b.c/d", "a/"},
  };
  for (const auto& [in, expected] : cases) {
    // Starts non-empty so that the cases expecting "" prove the output is overwritten.
    KOSUnicodeString out("stale");
    EXPECT_EQ(S_OK, Utils::FromPWUrlToUrlIndex(KOSUnicodeString(in), out));
    EXPECT_EQ(expected, U8(out)) << in;
  }
  KOSUnicodeString longForm;
  EXPECT_EQ(S_OK, Utils::FromUrlIndexToUrlPW(KOSUnicodeString(), Id(2), longForm));
  // With no folder to repeat, the suffix is a bare dot.
  EXPECT_EQ("AW:///" + Base64(Id(2)) + ".", U8(longForm));
}

TEST(KOSQvxPowerIOUtilsPrivate, InitValuesReadsTheFourFieldsAndKeepsWhatDoesNotRead)
{
  struct Case {
    const char* text;
    std::uint64_t size;
    bool closed;
    std::uint32_t version, mask;
  };
  // The text holds size, version, mask and closed flag, in another order than the struct. Only the
  // empty text gives version 24 and closed; in any other text a field that is absent, negative,
  // too large or not a number reads as 0 or false. "5#x#7" thus keeps size 5 and mask 7 around a
  // version of 0. A fifth field is ignored, and any non-zero flag, such as 7, means closed.
  const Case cases[] = {
      {"", 0, true, 24, 0},
      {"2048#21#3#1", 2048, true, 21, 3},
      {"2048#21#3#0", 2048, false, 21, 3},
      {"4294967296000#24#1#7#9", 4294967296000ull, true, 24, 1},
      {"abc", 0, false, 0, 0},
      {"5#x#7", 5, false, 0, 7},
      {"#", 0, false, 0, 0},
      {"###", 0, false, 0, 0},
      {"-1#-2#-3#-4", 0, false, 0, 0},
      {"99999999999999999999999#1", 0, false, 1, 0},
  };
  for (const Case& c : cases) {
    // Every output starts at a value the case does not expect, so one left unwritten is noticed.
    std::uint64_t size = 99;
    bool closed = !c.closed;
    std::uint32_t version = 99, mask = 99;
    EXPECT_EQ(S_OK, Utils::InitValues(KOSUnicodeString(c.text), size, closed, version, mask));
    EXPECT_EQ(c.size, size) << c.text;
    EXPECT_EQ(c.closed, closed) << c.text;
    EXPECT_EQ(c.version, version) << c.text;
    EXPECT_EQ(c.mask, mask) << c.text;
  }
}

TEST(KOSQvxPowerIOUtilsPrivate, TheCacheVersionFollowsTheEngineOfTheProcess)
{
  const std::pair<kostest::EnvChanges, std::string> cases[] = {
      {{{"QVX_POWER_IO_NOV2", std::nullopt}, {"QVX_FORCE_PW", std::nullopt}}, "version 24 0 1 24 0\n"},
      {{{"QVX_POWER_IO_NOV2", "1"}}, "version 21 0 1 21 0\n"},
      {{{"QVX_FORCE_PW", "1"}}, "version 21 0 1 21 0\n"},
  };
  for (const auto& [env, expected] : cases) {
    // Each case needs a process of its own, because the strategy is read once per process and
    // changing the environment here would come too late.
    const kostest::ProbeResult r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_powerio_utils_probe"), {}, env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(expected, r.out);
  }
}

// A Tagdb store with a few committed records, as the cache index writes it.
void MakeStore(const std::string& iDir)
{
  KOSQvxCcTagdbMgr mgr;
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
  // incomplete store.
  ASSERT_EQ(S_OK, mgr.Open(KOSUnicodeString(iDir)));
  for (std::uint8_t i = 1; i <= 20; ++i) {
    // The other bytes are zero, so the ids differ by the first byte alone and the 20 orders
    // concern 20 distinct ids.
    KOSUuid::Bytes bytes{};
    bytes[0] = i;
    KOSQvxCcLockUnlockLsidOrder order(KOSUuid(bytes), true);
    ASSERT_EQ(S_OK, mgr.ApplyLockIdOrder(&order));
  }
  // The tests look at the store's files on disk, so the store must be committed and closed before
  // the helper returns.
  ASSERT_EQ(S_OK, mgr.CommitAndClose());
}

std::string Le32(std::int32_t iValue)
{
  std::string bytes(4, '\0');
  // The cast to unsigned comes before the shift, so negative values give their two's complement
  // bytes: -4 becomes FC FF FF FF.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(static_cast<std::uint32_t>(iValue) >> (8 * i));
  return bytes;
}

std::string Le64(std::int64_t iValue)
{
  // Low half first. For 1 << 40 the low half is 0 and the high half 256, giving 00 00 00 00 00 01
  // 00 00.
  return Le32(static_cast<std::int32_t>(iValue)) + Le32(static_cast<std::int32_t>(iValue >> 32));
}

TEST(KOSQvxPowerIOUtilsPrivate, CheckTagdbIndicesTellsASoundStoreFromADamagedOne)
{
  kostest::TempDir dir;
  const KOSUnicodeString root(dir.path());
  EXPECT_EQ(S_OK, Utils::CheckTagdbIndices(root, KOSUnicodeString("Index_Main"))) << "empty directory";
  EXPECT_EQ(S_OK, Utils::CheckTagdbIndices(KOSUnicodeString(dir.File("missing")), KOSUnicodeString("Index_Main")));

  // No files at all is a sound state, but a node file whose store has no root file is not.
  ASSERT_TRUE(kostest::WriteFile(dir.File("Index_Main-0-1"), "node"));
  EXPECT_EQ(E_FAIL, Utils::CheckTagdbIndices(root, KOSUnicodeString("Index_Main"))) << "node file without root";
  ASSERT_EQ(0, ::unlink(dir.File("Index_Main-0-1").c_str()));

  MakeStore(dir.path());
  EXPECT_EQ(S_OK, Utils::CheckTagdbIndices(root, KOSUnicodeString("PrimaryIndex")));
  std::string node;
  // Skips the "-x-" files, which list the nodes, so that the file removed below is a node the list
  // still names.
  for (const std::string& name : Entries(dir.path()))
    if (name.rfind("PrimaryIndex-", 0) == 0 && name.rfind("PrimaryIndex-x-", 0) != 0) node = name;
  // With an empty name the unlink below would be aimed at the directory instead of a node file.
  ASSERT_FALSE(node.empty());
  ASSERT_EQ(0, ::unlink(dir.File(node).c_str()));
  EXPECT_EQ(E_FAIL, Utils::CheckTagdbIndices(root, KOSUnicodeString("PrimaryIndex"))) << "listed node missing";
}

TEST(KOSQvxPowerIOUtilsPrivate, CheckTagdbIndicesSkipsFreedNodesAndRefusesAnOversizedCount)
{
  kostest::TempDir dir;
  const KOSUnicodeString root(dir.path());
  // Root: control version 3; nodes 0 (version 2), 1 (freed), 2 (version 5).
  ASSERT_TRUE(kostest::WriteFile(dir.File("S"), Le32(3)));
  // "S" holds 3, which leads to "S-x-3". There an 8-byte count of 3 is followed by one 4-byte
  // version per node: 2 asks for "S-0-2", the negative -4 marks node 1 as freed and asks for no
  // file, and 5 asks for "S-2-5".
  ASSERT_TRUE(kostest::WriteFile(dir.File("S-x-3"), Le64(3) + Le32(2) + Le32(-4) + Le32(5)));
  ASSERT_TRUE(kostest::WriteFile(dir.File("S-0-2"), "n"));
  ASSERT_TRUE(kostest::WriteFile(dir.File("S-2-5"), "n"));
  EXPECT_EQ(S_OK, Utils::CheckTagdbIndices(root, KOSUnicodeString("S")));

  // The count claims 2^40 nodes while a single version follows. Node 0 is still on disk, so the
  // refusal comes from the count and not from a missing file.
  ASSERT_TRUE(kostest::WriteFile(dir.File("S-x-3"), Le64(1LL << 40) + Le32(2)));
  EXPECT_EQ(E_FAIL, Utils::CheckTagdbIndices(root, KOSUnicodeString("S")));
  // Four bytes where the count alone takes eight.
  ASSERT_TRUE(kostest::WriteFile(dir.File("S-x-3"), Le32(1)));
  EXPECT_EQ(E_FAIL, Utils::CheckTagdbIndices(root, KOSUnicodeString("S"))) << "count cut short";
}

TEST(KOSQvxPowerIOUtilsPrivate, IsIndexNewAndDeleteIndexRemovesJustTheStoresFiles)
{
  kostest::TempDir dir;
  EXPECT_EQ(S_OK, Utils::IsIndexNew(KOSUnicodeString(dir.File("missing"))));
  EXPECT_EQ(S_OK, Utils::IsIndexNew(KOSUnicodeString(dir.path())));
  MakeStore(dir.path());
  // Shares the store's prefix without being one of its files: a deletion by bare prefix would take
  // it too.
  ASSERT_TRUE(kostest::WriteFile(dir.File("PrimaryIndexNotes"), "kept"));
  EXPECT_EQ(S_FALSE, Utils::IsIndexNew(KOSUnicodeString(dir.path())));

  // Taken before the deletion: whatever else MakeStore left in the directory must survive along
  // with the notes.
  std::set<std::string> others;
  for (const std::string& name : Entries(dir.path()))
    if (name.rfind("PrimaryIndex", 0) != 0 || name == "PrimaryIndexNotes") others.insert(name);
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(S_OK, Utils::DeleteIndex(KOSUnicodeString(dir.File("PrimaryIndex"))));
  EXPECT_EQ(others, Entries(dir.path()));
  EXPECT_EQ(S_OK, Utils::DeleteIndex(KOSUnicodeString(dir.File("PrimaryIndex")))) << "nothing left to delete";
}

class KOSQvxPowerIOUtilsCache : public ::testing::Test {
 protected:
  void SetUp() override
  {
    _root = _dir.File("cache");
    ::mkdir(_root.c_str(), 0700);
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("UtilsCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(_root));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, _site));
  }
  void TearDown() override
  {
    // The size computer is shared by the whole process. Left in place, it would give its made-up
    // size to later tests.
    Utils::SetSizeComputer(nullptr);
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_site);
  }
  // The cache file of the entry iShort of iId, made with iBytes.
  KOSVVSUrl MakeEntry(const std::string& iShort, const KOSQvxStreamId& iId, const std::string& iBytes)
  {
    KOSUnicodeString longForm;
    Utils::FromUrlIndexToUrlPW(KOSUnicodeString(iShort), iId, longForm);
    KOSVVSUrl url;
    EXPECT_EQ(S_OK, KOSVVSUrl::BuildFromString(longForm, url));
    KOSVVSURLConnection connection;
    EXPECT_EQ(S_OK, KOSVVSUrlAndStreamManager::OpenConnection(url, connection, 1));
    // The pointer comes with a reference, released below. If it is null, the entry stays without
    // its bytes and only the caller's checks can tell.
    if (KOSILockBytes2* bytes = connection.GetILockBytes2()) {
      std::uint32_t written = 0;
      bytes->WriteAt(0, iBytes.data(), static_cast<std::uint32_t>(iBytes.size()), &written);
      bytes->Release();
    }
    // The connection ends with this function. That matters to the deletion test, where a file
    // still open elsewhere is not deleted.
    return url;
  }

  kostest::TempDir _dir;
  std::string _root;
  int _site = 0;
};

TEST_F(KOSQvxPowerIOUtilsCache, DeleteStreamFromPWEntryDeletesKeepsOrFails)
{
  const KOSVVSUrl gone = MakeEntry("p1/2/#LT", Id(1), "abc");
  EXPECT_EQ(S_OK, KOSVVSUrlAndStreamManager::QueryUrl(gone));
  EXPECT_EQ(S_OK, Utils::DeleteStreamFromPWEntry(KOSUnicodeString("p1/2/#LT"), Id(1)));
  EXPECT_EQ(S_FALSE, KOSVVSUrlAndStreamManager::QueryUrl(gone));

  const KOSVVSUrl held = MakeEntry("p1/3/#LT", Id(2), "abc");
  // Lives to the end of the test, so the file is in use during the deletion. S_FALSE then means
  // "kept"; as SUCCEEDED() accepts it too, a caller must compare with S_OK to know that the file
  // is gone.
  KOSVVSURLConnection reader;
  ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::OpenConnection(held, reader));
  EXPECT_EQ(S_FALSE, Utils::DeleteStreamFromPWEntry(KOSUnicodeString("p1/3/#LT"), Id(2))) << "read elsewhere";
  EXPECT_EQ(S_OK, KOSVVSUrlAndStreamManager::QueryUrl(held));

  EXPECT_EQ(E_FAIL, Utils::DeleteStreamFromPWEntry(KOSUnicodeString("x"), Id(3))) << "no cache URL";
}

TEST_F(KOSQvxPowerIOUtilsCache, SizesComeFromTheFileOrTheSizeComputer)
{
  const KOSVVSUrl url = MakeEntry("p1/4/#LT", Id(4), std::string(3000, 'z'));
  std::int64_t bytes = 0;
  std::uint32_t kb = 0;
  EXPECT_EQ(S_OK, Utils::GetSizeOfStreamByte(url, bytes));
  EXPECT_EQ(3000, bytes);
  EXPECT_EQ(S_OK, Utils::GetSizeOfStreamKByte(url, kb));
  // 3000 / 1024 is about 2.93, so a plain integer division, giving 2, would be wrong here.
  EXPECT_EQ(3u, kb);

  // Takes the place of the file's real size, which is still 3000 bytes. In KB the new size is 5 *
  // 2^30 = 5368709120, above the 32-bit limit of 4294967295.
  Utils::SetSizeComputer([](KOSUnicodeString&, std::int64_t& oBytes) -> HRESULT {
    oBytes = 5LL << 40;  // 5 TB: more KB than 32 bits hold
    return S_OK;
  });
  EXPECT_EQ(S_OK, Utils::GetSizeOfStreamByte(url, bytes));
  EXPECT_EQ(5LL << 40, bytes);
  // A recognizable value: on failure the output must stay as it was, not receive a truncated size.
  kb = 7;
  EXPECT_EQ(E_FAIL, Utils::GetSizeOfStreamKByte(url, kb));
  EXPECT_EQ(7u, kb);
}

TEST(KOSQvxPowerIOUtilsPrivate, ZipDirectoryAnswersFailureAndLeavesTheArchiveBeside)
{
  kostest::TempDir dir;
  const std::string tree = dir.File("tree");
  ::mkdir(tree.c_str(), 0700);
  ASSERT_TRUE(kostest::WriteFile(tree + "/a", "x"));
  EXPECT_EQ(E_FAIL, Utils::ZipDirectory(KOSUnicodeString()));
  // Fails although the directory exists and an archive gets written, so the result does not tell
  // whether there is a file to clean up.
  EXPECT_EQ(E_FAIL, Utils::ZipDirectory(KOSUnicodeString(tree)));
  int zips = 0;
  for (const std::string& name : Entries(dir.path()))
    if (name.size() == 40 && name.substr(36) == ".zip") ++zips;
  // The archive lands next to the tree, under a 36-character name plus ".zip".
  EXPECT_EQ(1, zips);
}

}  // namespace
