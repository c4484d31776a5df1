// Offline data: keys, the stored forms, and the online fetch with its
// fallback on the stored copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KOSIPlxBinaryStream.h"
#include "KOSQvxOfflineDataAccess.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxSessionHolders.h"
#include "KOSSessionTestSupport.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// The four admitted names, registered once per process.
struct Keys {
  unsigned int auth, user, infos, resources;
};
// A name gets its key only once per process, and asking again gives 0. The static keeps the first
// answers, so the tests can share the keys and run in any order.
const Keys& TheKeys()
{
  static const Keys keys = {KOSQvxOfflineDataAccess::GetOfflineDataKey("AuthenticationData"),
                            KOSQvxOfflineDataAccess::GetOfflineDataKey("UserInfoData"),
                            KOSQvxOfflineDataAccess::GetOfflineDataKey("MyAppsInfos"),
                            KOSQvxOfflineDataAccess::GetOfflineDataKey("MyAppsResouce")};
  return keys;
}

// Keeps what ends with a line feed and drops an unfinished last line: "a\nb" gives just "a".
std::vector<std::string> Lines(const std::string& iText)
{
  std::vector<std::string> lines;
  std::string text = iText;
  for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
    lines.push_back(text.substr(0, nl));
  return lines;
}

// Runs the steps in a child process, which starts with no keys registered and with its own
// environment. A bad exit code fails the test, yet the lines printed so far are still returned for
// comparison.
std::vector<std::string> RunProbe(const std::vector<std::string>& iSteps, const kostest::EnvChanges& iEnv = {})
{
  const kostest::ProbeResult r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_offline_probe"), iSteps, iEnv);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return Lines(r.out);
}

// Empty bytes take the first branch and give a stream without content, which the tests use as a
// target to read into. Callers put the result in a KOSWPlxBinaryStream holder.
KOSIPlxBinaryStream* MemoryStream(const std::string& iBytes = "")
{
  KOSIPlxBinaryStream* stream = nullptr;
  if (iBytes.empty()) KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, stream);
  else KOSWPlxBinaryStream::CreateMemoryStream(iBytes.data(), static_cast<std::int64_t>(iBytes.size()), stream);
  return stream;
}

// Reads the stream's buffer with its length, so zero bytes are kept and the stream's position
// plays no part.
std::string Content(KOSIPlxBinaryStream* iStream)
{
  const void* bytes = nullptr;
  std::int64_t length = 0;
  KOSWPlxBinaryStream::GetMemoryStreamBuffer(iStream, bytes, length);
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

TEST(KOSQvxOfflineDataAccess, KeysAreGivenOnceAndOnlyToAdmittedNames)
{
  const Keys& keys = TheKeys();
  const std::vector<unsigned int> all = {keys.auth, keys.user, keys.infos, keys.resources};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_NE(all[i], 0u);
    // Comparing each key with those before it covers every pair once.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]);
  }
  // TheKeys has already taken this name, so a second request is refused although the name is
  // admitted.
  EXPECT_EQ(KOSQvxOfflineDataAccess::GetOfflineDataKey("UserInfoData"), 0u);
  KOSUnicodeString name;
  EXPECT_TRUE(KOSQvxOfflineDataAccess::GetRegisteredName(keys.resources, name));
  EXPECT_EQ(name, KOSUnicodeString("MyAppsResouce"));
  // The name still holds "MyAppsResouce" here, so the next check proves that a refused lookup
  // empties it.
  EXPECT_FALSE(KOSQvxOfflineDataAccess::GetRegisteredName(0, name));
  EXPECT_TRUE(name.IsEmpty());

  // "TestData" names, one child per environment (read once per process).
  const char* harness = "KhygVxvgabuQnkfHajvpx_KOY4";
  // The repeated "UserInfoData" gives 1 and then 0 in each environment, and "Other" is refused in
  // each. "TestData1" gets a key when UQT_LOG_NAME equals the harness value.
  // QVX_OFFLINE_TEST_LOG_NAME replaces that value, so in the last case the built-in one no longer
  // opens the name.
  const struct {
    kostest::EnvChanges env;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"UQT_LOG_NAME", std::nullopt}}, {"key=UserInfoData:1", "key=UserInfoData:0", "key=Other:0", "key=TestData1:0"}},
      {{{"UQT_LOG_NAME", harness}}, {"key=UserInfoData:1", "key=UserInfoData:0", "key=Other:0", "key=TestData1:1"}},
      {{{"UQT_LOG_NAME", "another"}}, {"key=UserInfoData:1", "key=UserInfoData:0", "key=Other:0", "key=TestData1:0"}},
      // The harness value is a setting.
      {{{"UQT_LOG_NAME", "another"}, {"QVX_OFFLINE_TEST_LOG_NAME", "another"}},
       {"key=UserInfoData:1", "key=UserInfoData:0", "key=Other:0", "key=TestData1:1"}},
      {{{"UQT_LOG_NAME", harness}, {"QVX_OFFLINE_TEST_LOG_NAME", "another"}},
       {"key=UserInfoData:1", "key=UserInfoData:0", "key=Other:0", "key=TestData1:0"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunProbe({"key=UserInfoData", "key=UserInfoData", "key=Other", "key=TestData1"}, c.env), c.expected);
}

TEST(KOSQvxOfflineDataAccess, UnknownKeysAreRefusedInEveryForm)
{
  // Registers the real keys first, so that the refusals below are not merely those of an empty
  // register.
  TheKeys();
  // The number is just a starting point: the loop below moves on until it meets a key that nobody
  // registered.
  unsigned int unknown = 12345;
  KOSUnicodeString ignored;
  while (KOSQvxOfflineDataAccess::GetRegisteredName(unknown, ignored)) ++unknown;
  const KOSUnicodeString name("x");
  KOSWPlxBinaryStream stream(MemoryStream("abc"));
  const KOSBinary binary("abc", 3);
  for (unsigned int key : {0u, unknown}) {
    unsigned char* buffer = nullptr;
    unsigned int size = 0;
    KOSBinary out;
    // The calls run in the order written, so the index printed on failure tells which form
    // accepted the key. With and without a name, they cover streams, buffers, binaries and the
    // presence check.
    const HRESULT codes[] = {
        KOSQvxOfflineDataAccess::SetOfflineData(key, name, stream.Get()),
        KOSQvxOfflineDataAccess::SetOfflineData(key, stream.Get()),
        KOSQvxOfflineDataAccess::GetOfflineData(key, name, stream.Get()),
        KOSQvxOfflineDataAccess::GetOfflineData(key, stream.Get()),
        KOSQvxOfflineDataAccess::SetOfflineData(key, name, "abc", 3),
        KOSQvxOfflineDataAccess::SetOfflineData(key, "abc", 3),
        KOSQvxOfflineDataAccess::GetOfflineData(key, name, buffer, size),
        KOSQvxOfflineDataAccess::GetOfflineData(key, buffer, size),
        KOSQvxOfflineDataAccess::SetOfflineData(key, name, binary),
        KOSQvxOfflineDataAccess::SetOfflineData(key, binary),
        KOSQvxOfflineDataAccess::GetOfflineData(key, name, out),
        KOSQvxOfflineDataAccess::GetOfflineData(key, out),
        KOSQvxOfflineDataAccess::HasOfflineData(key, name),
        KOSQvxOfflineDataAccess::HasOfflineData(key),
    };
    for (std::size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(codes[i], E_INVALIDARG) << key << " form " << i;
    // A refused read must leave the pointer alone, so there is nothing to delete here.
    EXPECT_EQ(buffer, nullptr);
  }
}

TEST(KOSQvxOfflineDataAccess, EveryFormComesBackAsStored)
{
  const unsigned int key = TheKeys().infos;
  // Items are named by the registered name followed by the caller's name.
  ASSERT_EQ(KOSQvxOfflineDataAccess::SetOfflineData(key, KOSUnicodeString("List"), "12345", 5), S_OK);
  // Asking the store directly shows the full item name, "MyAppsInfos" followed by "List", which
  // the access methods build by themselves.
  KOSIQvxOfflineDataAccess* store = QvxSessionCoordinatorInstance::GetOfflineDataAccess();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Has(KOSUnicodeString("MyAppsInfosList")), S_OK);
  // The item without a name is separate from "List". This check must come before the loop below,
  // which stores an item without a name under the same key.
  EXPECT_EQ(KOSQvxOfflineDataAccess::HasOfflineData(key), S_FALSE);
  EXPECT_EQ(KOSQvxOfflineDataAccess::HasOfflineData(key, KOSUnicodeString("List")), S_OK);

  const char input[] = "12345";
  // The read allocates the buffer and the caller owns it, to be released with delete[].
  unsigned char* buffer = nullptr;
  unsigned int size = 0;
  ASSERT_EQ(KOSQvxOfflineDataAccess::GetOfflineData(key, KOSUnicodeString("List"), buffer, size), S_OK);
  ASSERT_EQ(size, 5u);
  EXPECT_NE(static_cast<const void*>(buffer), static_cast<const void*>(input));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "12345");
  delete[] buffer;

  // Without a name, and binaries, the empty one included.
  for (const std::string& text : {std::string("binary\0value", 12), std::string()}) {
    // The first text is 12 bytes long, 6 before the zero byte and 5 after it, so a copy that
    // stopped at the zero would be noticed.
    ASSERT_EQ(KOSQvxOfflineDataAccess::SetOfflineData(key, KOSBinary(text.data(), text.size())), S_OK);
    // Starts with old content, so reading the stored empty value must really replace it.
    KOSBinary back("old", 3);
    ASSERT_EQ(KOSQvxOfflineDataAccess::GetOfflineData(key, back), S_OK);
    EXPECT_EQ(back, KOSBinary(text.data(), text.size()));
  }

  // Streams: the whole content is kept whatever the position, and a stream
  // read back is positioned at its start.
  KOSWPlxBinaryStream in(MemoryStream("stream content"));
  // Position 6 is just after "stream". Storing from there would keep only " content", and the
  // comparison below would fail.
  in.Get()->SetPosition(6);
  ASSERT_EQ(KOSQvxOfflineDataAccess::SetOfflineData(key, KOSUnicodeString("S"), in.Get()), S_OK);
  KOSWPlxBinaryStream out(MemoryStream());
  ASSERT_EQ(KOSQvxOfflineDataAccess::GetOfflineData(key, KOSUnicodeString("S"), out.Get()), S_OK);
  // Starts at -1 so that a position which was not filled in can't pass for 0.
  std::int64_t position = -1;
  out.Get()->GetPosition(position);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(Content(out.Get()), "stream content");

  // An absent item gives the store's answer and leaves the outputs alone.
  buffer = nullptr;
  // S_FALSE is not a failure code, so callers must compare with S_OK before using the outputs. The
  // 7 shows that size was not even reset.
  size = 7;
  EXPECT_EQ(KOSQvxOfflineDataAccess::GetOfflineData(key, KOSUnicodeString("absent"), buffer, size), S_FALSE);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 7u);
  KOSBinary kept("kept", 4);
  EXPECT_EQ(KOSQvxOfflineDataAccess::GetOfflineData(key, KOSUnicodeString("absent"), kept), S_FALSE);
  EXPECT_EQ(kept, KOSBinary("kept", 4));

  // A null stream is reported.
  const int before = kossession::Reports("KOSQvxOfflineDataAccess");
  // The cast picks the stream overload. The key is valid here, so the answer differs from the
  // E_INVALIDARG of an unknown key.
  EXPECT_EQ(KOSQvxOfflineDataAccess::SetOfflineData(key, static_cast<KOSIPlxBinaryStream*>(nullptr)), E_UNEXPECTED);
  EXPECT_EQ(kossession::Reports("KOSQvxOfflineDataAccess"), before + 1);
}

// Stands in for the online source. Each test sets what the fetch answers and then reads calls to
// see whether the base class asked for it.
class Counting : public KOSQvxOfflineData {
 public:
  using KOSQvxOfflineData::KOSQvxOfflineData;
  HRESULT FetchOnlineData(unsigned char*& oBuffer, unsigned int& oSize) override
  {
    // Counted before the answer is looked at, so a failed fetch counts as one call too.
    ++calls;
    if (FAILED(answer)) return answer;
    // An empty value gives either a null pointer or, with bufferWhenEmpty, a non-null array of
    // size 0. Both cases exist because the base class must refuse them alike. The caller takes
    // over the array and releases it with delete[].
    oBuffer = value.empty() && !bufferWhenEmpty ? nullptr : new unsigned char[value.size()];
    std::copy(value.begin(), value.end(), oBuffer);
    oSize = static_cast<unsigned int>(value.size());
    return S_OK;
  }
  int calls = 0;
  std::string value = "fetched";
  HRESULT answer = S_OK;
  bool bufferWhenEmpty = false;  // an empty fetch still hands out a buffer
};

TEST(KOSQvxOfflineData, KeysAreSetOnce)
{
  const Keys& keys = TheKeys();
  Counting data(0);
  // A refused key leaves the object without one, so a valid key can still be set afterwards. Once
  // that has worked, another is refused even if it is registered, and the first key and name stay.
  EXPECT_EQ(data.SetOfflineDataKey(12345678), E_UNEXPECTED);
  EXPECT_EQ(data.GetKey(), 0u);
  EXPECT_EQ(data.SetOfflineDataKey(keys.user, KOSUnicodeString("Me")), S_OK);
  EXPECT_EQ(data.SetOfflineDataKey(keys.auth), E_UNEXPECTED);
  EXPECT_EQ(data.GetKey(), keys.user);
  EXPECT_EQ(data.GetName(), KOSUnicodeString("Me"));
  // Copies keep both.
  Counting copy(data);
  EXPECT_EQ(copy.GetKey(), keys.user);
}

// The online fetch and the stored copy, one maintenance manager per case.
TEST(KOSQvxOfflineData, FetchesOnlyOnlineAndStoresWhatItFetched)
{
  kostest::TempDir store;
  // Set before the first InitRecordManager, so that each manager installed below starts with this
  // directory in its environment.
  ASSERT_EQ(::setenv("KOS_TEST_MANAGER_DIR", store.path().c_str(), 1), 0);
  const unsigned int key = TheKeys().user;
  const struct Case {
    const char* what;
    // Modes 6 and 7 are offline, modes 5 and 1 online.
    int mode;
    bool stored;  // a copy "stored" is there before
    // Matters online: 1 prefers a stored copy and fetches only if there is none, while 0 fetches
    // even though a copy exists.
    unsigned char flag;
    std::string fetched;
    HRESULT fetchAnswer;
    HRESULT expected;
    // The expected number of fetches: 0 when the copy or its absence settles the matter, 1 when
    // the online source was asked, even if it failed.
    int calls;
    const char* given;  // the value given, "" for none
    // A failed or empty fetch leaves the former copy in place, so "stored" is expected there
    // although no value was given.
    const char* after;  // the stored copy afterwards, "" for none
    bool bufferWhenEmpty = false;
  } cases[] = {
      {"offline uses the copy", 6, true, 0, "fetched", S_OK, S_OK, 0, "stored", "stored"},
      {"offline-auto uses the copy", 7, true, 1, "fetched", S_OK, S_OK, 0, "stored", "stored"},
      {"offline without copy", 6, false, 0, "fetched", S_OK, S_FALSE, 0, "", ""},
      {"online with the flag and a copy", 5, true, 1, "fetched", S_OK, S_OK, 0, "stored", "stored"},
      {"online with the flag and no copy", 5, false, 1, "fetched", S_OK, S_OK, 1, "fetched", "fetched"},
      {"online without the flag", 5, true, 0, "fetched", S_OK, S_OK, 1, "fetched", "fetched"},
      {"default mode is online", 1, true, 0, "fetched", S_OK, S_OK, 1, "fetched", "fetched"},
      {"a failed fetch is returned", 5, true, 0, "fetched", E_ACCESSDENIED, E_ACCESSDENIED, 1, "", "stored"},
      {"nothing fetched", 5, true, 0, "", S_OK, E_UNEXPECTED, 1, "", "stored"},
      {"a buffer of size 0 fetched", 5, true, 0, "", S_OK, E_UNEXPECTED, 1, "", "stored", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordManager("", c.mode), S_OK) << c.what;
    ASSERT_EQ(KOSQvxOnlineOfflineSwitch::IsOnline(), c.mode != 6 && c.mode != 7) << c.what;
    // The cases share one directory, so each takes its own item name. With a common name, "offline
    // without copy" would find what an earlier case stored.
    const KOSUnicodeString name("case" + std::to_string(n++));
    // The copy goes in after the case's manager is installed and before the first read.
    if (c.stored) {
      ASSERT_EQ(KOSQvxOfflineDataAccess::SetOfflineData(key, name, "stored", 6), S_OK) << c.what;
    }
    Counting data(key, name);
    data.value = c.fetched;
    data.answer = c.fetchAnswer;
    data.bufferWhenEmpty = c.bufferWhenEmpty;
    unsigned char* buffer = nullptr;
    unsigned int size = 0;
    EXPECT_EQ(data.GetOfflineData(buffer, size, c.flag), c.expected) << c.what;
    EXPECT_EQ(data.calls, c.calls) << c.what;
    // Without a buffer the size counts as 0, so "no value" compares equal to "".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), buffer ? size : 0), c.given) << c.what;
    delete[] buffer;
    buffer = nullptr;
    size = 0;
    // Reads through the access class, which fetches nothing, to see what the store holds after the
    // call. The pointer and size were reset first, since an absent item leaves them as they are.
    const HRESULT stored = KOSQvxOfflineDataAccess::GetOfflineData(key, name, buffer, size);
    EXPECT_EQ(stored == S_OK ? std::string(reinterpret_cast<char*>(buffer), size) : std::string(), c.after) << c.what;
    delete[] buffer;
  }
  // Removes the last case's manager, so that its mode doesn't remain for the tests that follow.
  QvxSessionCoordinatorInstance::UnsetRecordManager();
}

// The binary form hands over its value by assignment, so no buffer changes owner.
class CountingBinary : public KOSQvxOfflineDataForBinary {
 public:
  using KOSQvxOfflineDataForBinary::KOSQvxOfflineDataForBinary;
  HRESULT FetchOnlineData(KOSBinary& oValue) override
  {
    ++calls;
    oValue = KOSBinary("fetched", 7);
    return S_OK;
  }
  int calls = 0;
};

class CountingStream : public KOSQvxOfflineDataForStream {
 public:
  using KOSQvxOfflineDataForStream::KOSQvxOfflineDataForStream;
  // Writes into the caller's own stream and leaves it positioned after the 7 bytes. The base class
  // has to bring it back to the start.
  HRESULT FetchOnlineData(KOSIPlxBinaryStream* iStream) override
  {
    ++calls;
    return iStream->Write("fetched", 7);
  }
  int calls = 0;
};

TEST(KOSQvxOfflineData, BinaryAndStreamFormsFetchTheSameWay)
{
  kostest::TempDir store;
  ASSERT_EQ(::setenv("KOS_TEST_MANAGER_DIR", store.path().c_str(), 1), 0);
  const unsigned int key = TheKeys().auth;
  // Online without the flag: fetched and stored.
  ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordManager("", 5), S_OK);
  CountingBinary binary(key, KOSUnicodeString("bin"));
  KOSBinary value;
  EXPECT_EQ(binary.GetOfflineData(value, 0), S_OK);
  EXPECT_EQ(value, KOSBinary("fetched", 7));
  CountingStream stream(key, KOSUnicodeString("str"));
  KOSWPlxBinaryStream filled(MemoryStream());
  EXPECT_EQ(stream.GetOfflineData(filled.Get(), 0), S_OK);
  std::int64_t position = -1;
  filled.Get()->GetPosition(position);
  // The fetch ended at position 7, so 0 here proves that the stream was rewound before it was
  // given back.
  EXPECT_EQ(position, 0);
  EXPECT_EQ(Content(filled.Get()), "fetched");
  const int before = kossession::Reports("KOSQvxOfflineDataForStream");
  EXPECT_EQ(stream.GetOfflineData(nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(kossession::Reports("KOSQvxOfflineDataForStream"), before + 1);
  // One fetch for each form. The call with the null stream was refused before any fetch, or the
  // sum would be 3.
  EXPECT_EQ(binary.calls + stream.calls, 2);

  // Offline: the stored copies, no fetch.
  ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordManager("", 6), S_OK);
  // New, empty outputs are used for the offline reads, so "fetched" can come only from the stored
  // copies.
  KOSBinary back;
  EXPECT_EQ(binary.GetOfflineData(back, 0), S_OK);
  EXPECT_EQ(back, KOSBinary("fetched", 7));
  KOSWPlxBinaryStream read(MemoryStream());
  EXPECT_EQ(stream.GetOfflineData(read.Get(), 0), S_OK);
  EXPECT_EQ(Content(read.Get()), "fetched");
  EXPECT_EQ(binary.calls + stream.calls, 2);
  QvxSessionCoordinatorInstance::UnsetRecordManager();
}

TEST(KOSQvxOfflineData, AnotherProcessReadsOfflineWhatOneStoredOnline)
{
  kostest::TempDir store;
  // Both child processes get the same directory, which is the only thing they share.
  const kostest::EnvChanges env = {{"KOS_TEST_MANAGER_DIR", store.path()}};
  EXPECT_EQ(RunProbe({"install=5", "fetch=UserInfoData|List|0|online value"}, env),
            (std::vector<std::string>{"install=00000000 online=1", "fetch=00000000:online value:calls=1"}));
  // The second process would answer "other" if it fetched. Getting "online value" with calls=0
  // proves that the value came from the first process's copy.
  EXPECT_EQ(RunProbe({"install=6", "fetch=UserInfoData|List|0|other"}, env),
            (std::vector<std::string>{"install=00000000 online=0", "fetch=00000000:online value:calls=0"}));
}

}  // namespace
