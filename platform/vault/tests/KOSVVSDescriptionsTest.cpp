// Sizes of several streams in one call, description streams, the dump of
// URLs and streams, shared cache connections and the stream helper.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSILockBytes2.h"
#include "KOSQvsStreamHelper.h"
#include "KOSTestTempDir.h"
#include "KOSVVSMTAsyncTraces.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVVSUtils.h"
#include "KOSVvsCacheUtil.h"
#include "KOSVVSTestSites.h"

namespace {

using Mgr = KOSVVSUrlAndStreamManager;

using vvstest::Register;

// Gives each test a vault site and a cache site on fresh temporary directories. TearDown
// unregisters both by the ids kept from SetUp, so that neither site outlives its directory.
class VaultDescriptions : public ::testing::Test {
 protected:
  void SetUp() override
  {
    _vaultRoot = _dir.File("vault");
    _cacheRoot = _dir.File("cache");
    ::mkdir(_vaultRoot.c_str(), 0700);
    ::mkdir((_vaultRoot + "/@k").c_str(), 0700);
    ::mkdir(_cacheRoot.c_str(), 0700);
    _vaultSite = Register("dvault", {{"FVS.VaultRoot", _vaultRoot}});
    _cacheSite = Register("DescCache", {{"FVS.SessionCacheHead", _cacheRoot}, {"FVS.Schema", "AW"}});
  }
  void TearDown() override
  {
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_vaultSite);
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_cacheSite);
  }
  // Key "k" is stored in the folder "@k" under the vault root, so the file written there is the
  // stream that the returned URL names. The check is an EXPECT because an ASSERT cannot be used in
  // a function that returns a value.
  KOSVVSUrl VaultFile(const std::string& iName, const std::string& iBytes)
  {
    EXPECT_TRUE(kostest::WriteFile(_vaultRoot + "/@k/" + iName, iBytes));
    return KOSVVSUrl("dvault", "k", KOSUnicodeString("/" + iName));
  }
  KOSVVSURLConnection Open(const KOSVVSUrl& iUrl)
  {
    KOSVVSURLConnection connection;
    EXPECT_EQ(Mgr::OpenConnection(iUrl, connection), S_OK);
    return connection;
  }

  kostest::TempDir _dir;
  std::string _vaultRoot, _cacheRoot;
  int _vaultSite = 0, _cacheSite = 0;
};

TEST_F(VaultDescriptions, SizesOfSeveralStreamsInOneCall)
{
  const KOSVVSUrl a = VaultFile("a", std::string(10, 'a')), b = VaultFile("b", std::string(70000, 'b'));
  const KOSVVSUrl missing("dvault", "k", KOSUnicodeString("/none"));
  KOSVVSStreamSizes sizes;
  // The missing stream does not fail the call; it is only left out, so the table holds 2 entries
  // for 3 URLs.
  EXPECT_EQ(S_OK, Mgr::GetSizeOfStreams(KOSPlxArray<KOSVVSUrl>{a, missing, b}, sizes, nullptr));
  EXPECT_EQ(2, sizes.GetTableSize());
  // Both start with values that the lookup has to replace, so an untouched output would be
  // noticed.
  long long size = -1;
  bool exact = false;
  ASSERT_EQ(S_OK, sizes.GetStreamSizeByte(b, size, exact));
  EXPECT_EQ(70000, size);
  EXPECT_TRUE(exact);
  ASSERT_EQ(S_OK, sizes.GetStreamSizeByte(a, size, exact));
  EXPECT_EQ(10, size);
  // A failed lookup must leave the caller's size alone, which the 77 shows.
  size = 77;
  EXPECT_EQ(E_FAIL, sizes.GetStreamSizeByte(missing, size, exact)) << "a missing stream is absent";
  EXPECT_EQ(77, size);

  // A URL that no site is in charge of fails the call; the others are kept.
  KOSVVSStreamSizes partial;
  const KOSVVSUrl foreign("nosuchsite", "k", KOSUnicodeString("/x"));
  // The foreign URL comes first, so finding the size of a afterwards proves that the call went on
  // past the failure.
  EXPECT_EQ(E_FAIL, Mgr::GetSizeOfStreams(KOSPlxArray<KOSVVSUrl>{foreign, a}, partial, nullptr));
  EXPECT_EQ(S_OK, partial.GetStreamSizeByte(a, size, exact));
}

// One stream content and the answers expected from both readers. The results are separate because
// a description may give a URL, a path, or both.
struct DescriptionCase {
  const char* name;
  std::string bytes;
  HRESULT urlResult;
  const char* url;  // text of the pointed URL, "" for none
  HRESULT dataResult;
  const char* path;  // "" for no data
  // Compared only when path is not empty; -1 stands for a description without a size line.
  long long size;
};

class DescriptionTable : public VaultDescriptions, public ::testing::WithParamInterface<DescriptionCase> {};

// Runs both readers on the same open stream, for each row of the table below.
TEST_P(DescriptionTable, PointedUrlAndData)
{
  const DescriptionCase& c = GetParam();
  KOSVVSURLConnection connection = Open(VaultFile("d", c.bytes));
  KOSILockBytes2* bytes = connection.GetILockBytes2();
  ASSERT_NE(nullptr, bytes);
  // Starts as a URL that is set, so an empty text afterwards proves that the reader cleared it
  // when it found none.
  KOSVVSUrl url("x", "y", KOSUnicodeString("/z"));
  EXPECT_EQ(c.urlResult, KOSVVSFileDescriptionServices::GetPointedUrl(bytes, url, nullptr));
  EXPECT_EQ(std::string(c.url), url.ToUnicodeString().ConvertToUTF8());
  // A non-null value that is never dereferenced. It shows that GetPointedData itself stores
  // nullptr when there is no data to give.
  FileDescriptionData* data = reinterpret_cast<FileDescriptionData*>(1);
  EXPECT_EQ(c.dataResult, KOSVVSFileDescriptionServices::GetPointedData(bytes, data));
  if (*c.path) {
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(c.path, data->GetPath().ConvertToUTF8());
    EXPECT_EQ(c.size, data->GetSize());
    // A count of 0 proves that the caller held the only reference to the data.
    EXPECT_EQ(0u, data->Release());
  } else {
    EXPECT_EQ(nullptr, data);
  }
  // Read twice: the stream was closed again after each read.
  EXPECT_EQ(c.urlResult, KOSVVSFileDescriptionServices::GetPointedUrl(bytes, url, nullptr));
  bytes->Release();
}

// The line feed is part of the head: without it the stream counts as plain bytes, not as a broken
// description.
const std::string kHead = "KOSVVS-DESCRIPTION 1\n";
// Without the head both readers answer S_FALSE. With it, each answers S_OK for the part it finds
// and S_FALSE for a part that is absent. One bad line fails both readers, even after a good one:
// UnknownLine has a valid url line, yet no URL is returned. Lines may come in a different order,
// as in All, but path may not be repeated and must be absolute. The case names become part of the
// test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Vault, DescriptionTable,
    ::testing::Values(
        DescriptionCase{"PlainStream", "just bytes\n", S_FALSE, "", S_FALSE, "", 0},
        DescriptionCase{"EmptyStream", "", S_FALSE, "", S_FALSE, "", 0},
        DescriptionCase{"HeadWithoutLineFeed", "KOSVVS-DESCRIPTION 1", S_FALSE, "", S_FALSE, "", 0},
        DescriptionCase{"UrlOnly", kHead + "url=vault://k/a/b\n", S_OK, "vault://k/a/b", S_FALSE, "", 0},
        DescriptionCase{"PathAndSize", kHead + "path=/data/f.bin\nsize=1234\n", S_FALSE, "", S_OK, "/data/f.bin",
                        1234},
        DescriptionCase{"All", kHead + "size=5\nurl=PW:///tmp/f\npath=/tmp/f\n", S_OK, "PW:///tmp/f", S_OK, "/tmp/f",
                        5},
        DescriptionCase{"PathWithoutSize", kHead + "path=/p\n", S_FALSE, "", S_OK, "/p", -1},
        DescriptionCase{"UnknownLine", kHead + "url=a://b/c\nowner=me\n", KOSVVS_E_BAD_DESCRIPTION, "",
                        KOSVVS_E_BAD_DESCRIPTION, "", 0},
        DescriptionCase{"RepeatedLine", kHead + "path=/a\npath=/b\n", KOSVVS_E_BAD_DESCRIPTION, "",
                        KOSVVS_E_BAD_DESCRIPTION, "", 0},
        DescriptionCase{"BadUrl", kHead + "url=no-scheme\n", KOSVVS_E_BAD_DESCRIPTION, "", KOSVVS_E_BAD_DESCRIPTION,
                        "", 0},
        DescriptionCase{"RelativePath", kHead + "path=../etc\n", KOSVVS_E_BAD_DESCRIPTION, "",
                        KOSVVS_E_BAD_DESCRIPTION, "", 0},
        DescriptionCase{"BadSize", kHead + "path=/a\nsize=-3\n", KOSVVS_E_BAD_DESCRIPTION, "",
                        KOSVVS_E_BAD_DESCRIPTION, "", 0},
        DescriptionCase{"NoFinalLineFeed", kHead + "path=/a", KOSVVS_E_BAD_DESCRIPTION, "", KOSVVS_E_BAD_DESCRIPTION,
                        "", 0},
        DescriptionCase{"TooLong", kHead + "path=/" + std::string(70000, 'a') + "\n", KOSVVS_E_BAD_DESCRIPTION, "",
                        KOSVVS_E_BAD_DESCRIPTION, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A null stream is an error, unlike a stream without a description, which answers S_FALSE.
TEST_F(VaultDescriptions, NullLockBytesIsRefused)
{
  KOSVVSUrl url;
  FileDescriptionData* data = nullptr;
  EXPECT_EQ(E_INVALIDARG, KOSVVSFileDescriptionServices::GetPointedUrl(nullptr, url, nullptr));
  EXPECT_EQ(E_INVALIDARG, KOSVVSFileDescriptionServices::GetPointedData(nullptr, data));
}

// The trace directory and the dump switch belong to the whole process. The test therefore ends by
// clearing the directory and putting the switch back as it was.
TEST_F(VaultDescriptions, DumpOfUrlsAndStreams)
{
  const KOSVVSUrl a("dvault", "k", KOSUnicodeString("a")), b("dvault", "k", KOSUnicodeString("b"));
  const KOSVVSUrl ca("AW", "", KOSUnicodeString("1/2/a")), cb("AW", "", KOSUnicodeString("1/3/b"));
  // An empty path still counts as set, so the environment variable cannot supply a directory and
  // the dump has to fail.
  ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString()));
  EXPECT_EQ(E_FAIL, KOSVVSUtils::DumpUrlsAndStreams({a}, {ca}, true)) << "no trace directory";
  const std::string traces = _dir.File("traces");
  ::mkdir(traces.c_str(), 0700);
  ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(traces)));
  // Arrays of 2 and 1 URLs are refused before the file is opened, so the text read back below has
  // no trace of this call.
  EXPECT_EQ(E_INVALIDARG, KOSVVSUtils::DumpUrlsAndStreams({a, b}, {ca}, true));
  EXPECT_EQ(S_OK, KOSVVSUtils::DumpUrlsAndStreams({a, b}, {ca, cb}, true));
  EXPECT_EQ(S_OK, KOSVVSUtils::DumpUrlsAndStreams({b}, {cb}, false));
  const std::string pid = std::to_string(::getpid());
  // The second dump is appended to the first, each under a header with the process id, the number
  // of pairs and the kind. The cache URLs show three slashes because their key is empty: two end
  // the "://" and the third ends the key.
  EXPECT_EQ("# " + pid + " 2 downloaded\ndvault://k/a -> AW:///1/2/a\ndvault://k/b -> AW:///1/3/b\n# " + pid +
                " 1 opened\ndvault://k/b -> AW:///1/3/b\n",
            kostest::ReadFile(traces + "/UrlsAndStreams.txt"));
  struct stat st;
  ASSERT_EQ(0, ::stat((traces + "/UrlsAndStreams.txt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  // A link planted in the file's place is not followed.
  ::unlink((traces + "/UrlsAndStreams.txt").c_str());
  // The link's target does not exist, so a dump that followed the link would create it. The access
  // call below checks that it is still absent.
  ASSERT_EQ(0, ::symlink(_dir.File("elsewhere").c_str(), (traces + "/UrlsAndStreams.txt").c_str()));
  EXPECT_TRUE(FAILED(KOSVVSUtils::DumpUrlsAndStreams({a}, {ca}, true)));
  EXPECT_NE(0, ::access(_dir.File("elsewhere").c_str(), F_OK));
  KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());

  const bool before = KOSVVSUtils::IsDumpUrlsAndStreamsOn();
  // Flipping the value found, instead of setting a fixed one, makes the check hold whatever the
  // environment chose at the start.
  KOSVVSUtils::SetDumpUrlsAndStreamsForTest(!before);
  EXPECT_EQ(!before, KOSVVSUtils::IsDumpUrlsAndStreamsOn());
  KOSVVSUtils::SetDumpUrlsAndStreamsForTest(before);
}

// A sharable gives back its connection only when that connection is on a cache site. One on the
// vault, or none at all, gives nullptr.
TEST_F(VaultDescriptions, SharedConnectionGivesItsCacheConnectionOnly)
{
  KOSVVSUrl cacheUrl;
  // The cache site makes its own URL for the vault stream, and it is this one that is opened, not
  // the dvault URL.
  ASSERT_EQ(S_OK, Mgr::CreateUrlFromUrlPattern(_cacheSite, KOSVVSUrl("dvault", "k", KOSUnicodeString("s")), cacheUrl));
  auto* onCache = new KOSVVSURLConnection;
  ASSERT_EQ(S_OK, Mgr::OpenConnection(cacheUrl, *onCache, 1));
  KOSPlxSR<KOSVVSURLConnectionSharable> cached(new KOSVVSURLConnectionSharable(onCache));
  EXPECT_EQ(onCache, cached->asCacheConnection());

  auto* onVault = new KOSVVSURLConnection(Open(VaultFile("v", "bytes")));
  KOSPlxSR<KOSVVSURLConnectionSharable> vault(new KOSVVSURLConnectionSharable(onVault));
  EXPECT_EQ(nullptr, vault->asCacheConnection());
  KOSPlxSR<KOSVVSURLConnectionSharable> none(new KOSVVSURLConnectionSharable(nullptr));
  EXPECT_EQ(nullptr, none->asCacheConnection());
}

// Writes values through one helper, checks the first raw bytes, then reads everything back through
// a second helper on a copy of those bytes.
TEST(VaultStreamHelper, EndianMarkIntegersAndStrings)
{
  KOSIPlxBinaryStream* stream = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, stream));
  stream->AddRef();  // kept to read the bytes back
  {
    // The block ends the writer's life before the buffer is fetched.
    KOSQvsStreamHelper writer(stream);
    EXPECT_EQ(S_OK, writer.WriteEndian());
    EXPECT_EQ(S_OK, writer.WriteUInt(0xA1B2C3D4u));
    EXPECT_EQ(S_OK, writer.WriteInt(-5));
    EXPECT_EQ(S_OK, writer.WriteString(KOSUnicodeString("héllo")));
    EXPECT_EQ(S_OK, writer.GetStatus());
  }
  const void* raw = nullptr;
  std::int64_t length = 0;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::GetMemoryStreamBuffer(stream, raw, length));
  const std::string bytes(static_cast<const char*>(raw), static_cast<std::size_t>(length));
  // Two bytes of mark and four of integer make the 6 compared: 0xA1B2C3D4 is stored as D4 C3 B2
  // A1. The negative integer and the string are checked only by reading them back.
  EXPECT_EQ(std::string("\xFF\xFE\xD4\xC3\xB2\xA1", 6), bytes.substr(0, 6)) << "mark, then little-endian";

  KOSIPlxBinaryStream* in = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateMemoryStream(bytes.data(), length, in));
  KOSQvsStreamHelper reader(in);
  std::uint32_t u = 0;
  std::int32_t i = 0;
  KOSUnicodeString text;
  // The reads have to follow the order of the writes, starting with the mark.
  EXPECT_EQ(S_OK, reader.ReadEndian());
  EXPECT_EQ(S_OK, reader.ReadUInt(u));
  EXPECT_EQ(S_OK, reader.ReadInt(i));
  EXPECT_EQ(S_OK, reader.ReadString(text));
  EXPECT_EQ(0xA1B2C3D4u, u);
  EXPECT_EQ(-5, i);
  EXPECT_EQ("héllo", text.ConvertToUTF8());
  stream->Release();

  // No mark: the helper fails and stays failed.
  KOSIPlxBinaryStream* bad = nullptr;
  // The mark has its two bytes swapped. Four more bytes follow, enough for a whole integer, so the
  // failure of ReadUInt comes from the earlier error and not from a lack of data.
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateMemoryStream("\xFE\xFF\x01\x00\x00\x00", 6, bad));
  KOSQvsStreamHelper badReader(bad);
  EXPECT_EQ(E_FAIL, badReader.ReadEndian());
  EXPECT_EQ(E_FAIL, badReader.ReadUInt(u));
  EXPECT_EQ(E_FAIL, badReader.GetStatus());
}

// The source exists from the start, but its event counts as enabled only while a listener is
// attached, so the state is checked before, during and after.
TEST(VaultMTAsyncTraces, SourceIsRegisteredAndEnabledOnlyForAListener)
{
  KOSVVSMTAsyncTraces& traces = KOSVVSMTAsyncTraces::get();
  ASSERT_NE(nullptr, traces.source());
  EXPECT_FALSE(traces.IsEnabled(KOSVVSMTAsyncTraces::Event_Trace));
  // Counts the calls, so that a single commit can be shown to arrive exactly once.
  struct Listener : KOSPlxEventListener {
    int got = 0;
    void Receive(KOSPlxEventContext&) override { ++got; }
  } listener;
  traces.source()->AddListener(listener);
  EXPECT_TRUE(traces.IsEnabled(KOSVVSMTAsyncTraces::Event_Trace));
  KOSPlxEventContext context = traces.source()->Emit(KOSVVSMTAsyncTraces::Event_Trace);
  context.Add(KOSPlxAny(520));
  EXPECT_EQ(S_OK, context.Commit());
  EXPECT_EQ(1, listener.got);
  // The listener lives on this test's stack, so it must be taken off the source before the test
  // returns.
  traces.source()->RemoveListener(listener);
  EXPECT_FALSE(traces.IsEnabled(KOSVVSMTAsyncTraces::Event_Trace));
}

}  // namespace
