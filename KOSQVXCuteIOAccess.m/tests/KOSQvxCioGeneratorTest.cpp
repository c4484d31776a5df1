// The generator on the concurrent engine, its streams saved to a directory
// vault "SFCP": refusals, failing streamers and handles, commits and aborts,
// the check on contexts and connections; a commit seen by a process started
// later on the same cache root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "KOSQvxAsserts.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCioGenerator.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSTestGenerator.h"
#include "KOSTestProbe.h"
#include "KOSTestLoading.h"
#include "KOSTestTempDir.h"
#include "KOSVVSFaultInjection.h"

namespace {

using Generator = KOSQvxCioGenerator;
using kostest::IterOf;
using kostest::NewStreamers;

// Differs from E_FAIL, so a test that gets it back knows that the planted code came through
// unchanged.
constexpr HRESULT kDiskFull = static_cast<HRESULT>(0x80070070);

// KOS_TEST_ROOT must be set before the program runs: getenv answers null for a missing variable,
// and a string cannot be built from null.
std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
std::string SfcpRoot() { return Root() + "/sfcp"; }
std::string VaultRoot() { return Root() + "/vault"; }

class GeneratorEnvironment : public ::testing::Environment {
 public:
  // Runs once, before the first test. The cache path and both vaults are therefore shared by the
  // tests of this process, and what one test commits is still there for the next.
  void SetUp() override
  {
    KOSQvxAssertsFlipFlop::SetNoAsserts();  // reports go to the error log
    KOSUnicodeString cache((Root() + "/cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    ASSERT_GE(kostest::RegisterDirectoryVault(SfcpRoot(), "SFCP"), 0);
    ASSERT_GE(kostest::RegisterDirectoryVault(VaultRoot()), 0);
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new GeneratorEnvironment);

// The bytes of every stream the "SFCP" vault holds, whatever its path.
std::vector<std::string> SavedStreams(const std::string& iDir = SfcpRoot())
{
  std::vector<std::string> streams;
  DIR* dir = ::opendir(iDir.c_str());
  // A directory that does not exist counts as holding no stream, so the count also works before
  // anything was saved.
  if (!dir) return streams;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = iDir + "/" + name;
    struct stat info {};
    // lstat describes a link itself and does not follow it, so the walk stays inside the tree and
    // cannot run in a circle.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // The returned vector lives for the whole loop, so its strings can be moved out instead of
      // copied.
      for (std::string& bytes : SavedStreams(path)) streams.push_back(std::move(bytes));
    } else if (S_ISREG(info.st_mode) && name.find(".tmp") == std::string::npos) {
      streams.push_back(kostest::ReadFile(path));
    }
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the result the same from run to run.
  std::sort(streams.begin(), streams.end());
  return streams;
}

// Counts are taken relative to the start of the test, because the vault still holds the streams of
// earlier tests.
class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override { _before = SavedStreams().size(); }
  // A planted fault would otherwise stay in force for the tests that follow.
  void TearDown() override { KOSVVSFaultInjection::Clear(); }
  // The streams saved since the test began.
  std::size_t NewlySaved() const { return SavedStreams().size() - _before; }
  // Searches the whole vault, earlier tests included, so each test gives its streams a prefix of
  // its own, such as "refused " or "after ".
  bool Saved(const std::string& iBytes) const
  {
    const std::vector<std::string> all = SavedStreams();
    return std::find(all.begin(), all.end(), iBytes) != all.end();
  }
  std::size_t _before = 0;
};

TEST_F(GeneratorTest, FewerThanThreeStreamersNeedForceAndARefusalKeepsTheMark)
{
  // A failed call sets the mark; the refused one after it leaves it set, so
  // the transaction is abandoned.
  kostest::Streamers failing = NewStreamers(3, "first ", {1});
  kostest::Streamers two = NewStreamers(2, "refused ");
  KOSPlxIter<KOSQvxFileStreamer> failingIn = IterOf(failing), twoIn = IterOf(two);
  KOSPlxIter<KOSQvxCioUrlUsageCtx> out;
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  EXPECT_EQ(Generator::StreamsFilesInCache(failingIn, false, out), E_FAIL);
  EXPECT_EQ(Generator::StreamsFilesInCache(twoIn, false, out), E_INVALIDARG);
  EXPECT_EQ(Generator::StreamsMultipleFilesInCache(twoIn, false), E_INVALIDARG);
  // The count is checked before any streamer is asked, so neither was called.
  EXPECT_EQ(two[0]->calls + two[1]->calls, 0);
  EXPECT_EQ(out.Size(), 0);
  // The abort itself went through, so the stop answers S_OK; the streaming failure was already
  // reported by the streaming call.
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  EXPECT_EQ(NewlySaved(), 0u);

  // A refused call declares nothing: the commit saves no stream.
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  EXPECT_EQ(Generator::StreamsFilesInCache(twoIn, false, out), E_INVALIDARG);
  // The mark from the first transaction is still set, since neither the stop, the start nor the
  // refusal clears it, so this stop takes the abort path as well.
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  EXPECT_EQ(NewlySaved(), 0u);

  // Forced, both are streamed, committed and found.
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  ASSERT_EQ(Generator::StreamsFilesInCache(twoIn, true, out), S_OK);
  ASSERT_EQ(out.Size(), 2);
  // The forced call succeeded and cleared the mark, which is what lets this stop commit.
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  EXPECT_EQ(NewlySaved(), 2u);
  int i = 0;
  for (const auto& context : out) {
    EXPECT_EQ(context->GetUrlOfSDToOpen().GetProtocol().GetUTF8(), "SFCP");
    EXPECT_EQ(context->GetLTOfSDToOpen().ConvertToUTF8(), "gen");
    EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*context), S_OK);
    // The contexts come out in the order of the streamers, though this check only needs each one's
    // bytes to be somewhere in the vault.
    EXPECT_TRUE(Saved(two[static_cast<std::size_t>(i++)]->bytes));
  }
}

// Index 2 fails, and indexes 3 and 4 are still called once each. The planted code comes back from
// the streaming call, while the stop answers S_OK for its abort.
TEST_F(GeneratorTest, OneFailingStreamerOfFiveStillStreamsTheOthersAndTheStopAborts)
{
  kostest::Streamers five = NewStreamers(5, "five ", {2}, kDiskFull);
  KOSPlxIter<KOSQvxFileStreamer> in = IterOf(five);
  KOSPlxIter<KOSQvxCioUrlUsageCtx> out;
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  EXPECT_EQ(Generator::StreamsFilesInCache(in, false, out), kDiskFull);
  for (const auto& streamer : five) EXPECT_EQ(streamer->calls, 1);
  EXPECT_EQ(out.Size(), 0) << "the output is left as it was";
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  EXPECT_EQ(NewlySaved(), 0u) << "nothing committed";

  // The next transaction starts clean and commits its own streams only.
  kostest::Streamers three = NewStreamers(3, "after ");
  KOSPlxIter<KOSQvxFileStreamer> threeIn = IterOf(three);
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  // The mark of the first transaction is still set when this one starts; the success here clears
  // it, and the stop then commits three streams, not eight.
  ASSERT_EQ(Generator::StreamsFilesInCache(threeIn, false, out), S_OK);
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  EXPECT_EQ(NewlySaved(), 3u);
  for (const auto& streamer : three) EXPECT_TRUE(Saved(streamer->bytes));
}

TEST_F(GeneratorTest, StopWithAbortCachesNothing)
{
  kostest::Streamers three = NewStreamers(3, "aborted ");
  KOSPlxIter<KOSQvxFileStreamer> in = IterOf(three);
  KOSPlxIter<KOSQvxCioUrlUsageCtx> out;
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  ASSERT_EQ(Generator::StreamsFilesInCache(in, false, out), S_OK);
  EXPECT_EQ(Generator::StopTransaction(true), S_OK);
  EXPECT_EQ(NewlySaved(), 0u);
  // The contexts outlive the abort and still carry "SFCP" URLs, so the answer is E_FAIL for a
  // stream the cache lacks, not E_INVALIDARG.
  for (const auto& context : out) EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*context), E_FAIL);
}

// Multiple files: streamer i has two handles.
struct MultipleCase {
  const char* name;
  int failingStreamer;   // -1: none
  bool failInLockBytes;  // the second handle's lock-bytes, else GenerateFiles
};

// Found by GoogleTest when it prints a parameter; without it a failing case would be shown as raw
// bytes.
void PrintTo(const MultipleCase& iCase, std::ostream* oStream) { *oStream << iCase.name; }

class GeneratorMultipleTest : public GeneratorTest, public ::testing::WithParamInterface<MultipleCase> {};

// Three streamers with two handles each, of which at most one streamer fails, in one of two
// places. What was called and which handles got a context show how far the call came.
TEST_P(GeneratorMultipleTest, StopsAtTheFirstFailure)
{
  const MultipleCase& c = GetParam();
  kostest::Streamers streamers;
  for (int s = 0; s < 3; ++s) {
    const bool failing = s == c.failingStreamer;
    // The planted code goes either to GenerateFiles here or to the second handle's lock-bytes
    // below, never to both.
    streamers.emplace_back(new kostest::TestStreamer("", failing && !c.failInLockBytes ? kDiskFull : S_OK));
    streamers.back()->AddHandle("multi " + std::to_string(s) + " a");
    streamers.back()->AddHandle("multi " + std::to_string(s) + " b", failing && c.failInLockBytes ? kDiskFull : S_OK);
  }
  KOSPlxIter<KOSQvxFileStreamer> in = IterOf(streamers);
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  const HRESULT hr = Generator::StreamsMultipleFilesInCache(in, false);
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  // The last streamer that is reached: 2 when nothing fails, else the failing one.
  const int last = c.failingStreamer < 0 ? 2 : c.failingStreamer;
  for (int s = 0; s < 3; ++s) {
    // A failing GenerateFiles has still been called, a lock-bytes failure comes before it. With
    // streamer 1 failing in GenerateFiles the calls are 1, 1, 0; with streamer 0 failing in its
    // lock-bytes they are 0, 0, 0.
    const bool generated = s < last || (s == last && !(c.failingStreamer == s && c.failInLockBytes));
    EXPECT_EQ(streamers[static_cast<std::size_t>(s)]->calls, generated ? 1 : 0) << "streamer " << s;
    for (int h = 1; h <= 2; ++h) {
      kostest::TestStreamHandle* handle = streamers[static_cast<std::size_t>(s)]->Handle(h);
      if (s > last) {
        EXPECT_FALSE(handle->context) << "streamer " << s << " never reached";
        continue;
      }
      // Both handles get their context before the first lock-bytes are set, so even the handle
      // that fails there has one.
      ASSERT_TRUE(handle->context);
      EXPECT_EQ(handle->context->GetLTOfSDToOpen().ConvertToUTF8(), "part");
      EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*handle->context),
                c.failingStreamer < 0 ? S_OK : E_FAIL);
    }
  }
  if (c.failingStreamer < 0) {
    EXPECT_EQ(hr, S_OK);
    // Three streamers with two handles each.
    EXPECT_EQ(NewlySaved(), 6u);
    EXPECT_TRUE(Saved("multi 2 b"));
  } else {
    EXPECT_EQ(hr, kDiskFull);
    EXPECT_EQ(NewlySaved(), 0u) << "the failure aborts the transaction";
  }
}

// The name in each case becomes the end of the test's name, so it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, GeneratorMultipleTest,
                         ::testing::Values(MultipleCase{"AllWritten", -1, false},
                                           MultipleCase{"SecondGenerateFilesFails", 1, false},
                                           MultipleCase{"FirstHandleLockBytesFail", 0, true}),
                         [](const ::testing::TestParamInfo<MultipleCase>& i) { return std::string(i.param.name); });

TEST_F(GeneratorTest, MultipleWithoutStreamersAnswersOneAndClearsTheMark)
{
  kostest::Streamers none, failing = NewStreamers(3, "failing ", {0});
  KOSPlxIter<KOSQvxFileStreamer> noneIn = IterOf(none), failingIn = IterOf(failing);
  KOSPlxIter<KOSQvxCioUrlUsageCtx> out;
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  EXPECT_EQ(Generator::StreamsFilesInCache(failingIn, false, out), E_FAIL);
  // Force is needed, as zero streamers are fewer than three. The loop does not run, the 1 set
  // before it is returned, and since 1 is no failure the mark is cleared.
  EXPECT_EQ(Generator::StreamsMultipleFilesInCache(noneIn, true), 1);
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  // The mark was cleared: the failed call's streams are committed, the
  // failing streamer's bytes too; only the last call's outcome counts.
  EXPECT_EQ(NewlySaved(), 3u);
}

TEST_F(GeneratorTest, CheckOnContextsAndConnections)
{
  kostest::Streamers three = NewStreamers(3, "checked ");
  KOSPlxIter<KOSQvxFileStreamer> in = IterOf(three);
  KOSPlxIter<KOSQvxCioUrlUsageCtx> out;
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  ASSERT_EQ(Generator::StreamsFilesInCache(in, false, out), S_OK);
  ASSERT_EQ(Generator::StopTransaction(false), S_OK);
  KOSQvxCioUrlUsageCtx* committed = out.Next();
  ASSERT_TRUE(committed);
  const KOSVVSURLConnection* connection = committed->GetConnection();
  ASSERT_TRUE(connection);
  KOSVVSURLConnectionSharable shared(connection->Clone());
  // One committed stream, asked for in three ways: by its context, by its connection and by a
  // sharable clone of that connection.
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*committed), S_OK);
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*connection), S_OK);
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(shared), S_OK);

  // An "SFCP" stream the cache does not have, on a context and on a cache
  // connection.
  const KOSQvxResourceReference unknown(
      KOSVVSUrl(KOSPlxKeyString("SFCP"), KOSPlxKeyString(""), KOSUnicodeString("/1/2/never")), 0,
      KOSUnicodeString("gen"));
  KOSPlxSR<KOSQvxCioUrlUsageCtx> unknownContext(new KOSQvxCioUrlUsageLoadingCtx(unknown));
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*unknownContext), E_FAIL);
  KOSQvxPowerIOURLCachedConnection unknownConnection(unknown);
  KOSILockBytes2* bytes = connection->GetILockBytes2();
  // The connection is given the URL and bytes of a committed stream, yet the check below fails: it
  // goes by the resource reference from the constructor.
  unknownConnection.InitWith(connection->GetUrl(), bytes);
  // GetILockBytes2 hands out a reference that the caller has to give back.
  bytes->Release();
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(unknownConnection), E_FAIL);

  // Another protocol, although the cache has that stream: not asked.
  ASSERT_TRUE(kostest::WriteVaultStreams(VaultRoot(), 4, 1, 1));
  kostest::Contexts loaded = kostest::NewContexts({kostest::VaultRef(4, 1)});
  ASSERT_EQ(kostest::LoadInOrder(loaded), S_OK);
  // The protocol is compared before the cache is asked, so a stream that was just loaded is turned
  // down all the same.
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*loaded[0]), E_INVALIDARG);
  ASSERT_TRUE(loaded[0]->GetConnection());
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*loaded[0]->GetConnection()), E_INVALIDARG);

  // No cache connection at all.
  KOSVVSURLConnection vaultConnection;
  ASSERT_EQ(KOSVVSUrlAndStreamManager::OpenConnection(kostest::VaultUrl(4, 1), vaultConnection), S_OK);
  // A plain connection is not a cached one, so the cast in the check gives null; the null sharable
  // below ends the same way.
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(vaultConnection), E_INVALIDARG);
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(KOSVVSURLConnectionSharable(nullptr)), E_INVALIDARG);
}

TEST_F(GeneratorTest, SharableOutputIsNotOffered)
{
  kostest::Streamers three = NewStreamers(3, "sharable ");
  KOSPlxIter<KOSQvxFileStreamer> in = IterOf(three);
  KOSPlxIter<KOSVVSURLConnectionSharable> out;
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  // Three streamers and force rule out a refusal for their number, so the code can only come from
  // this form of the call.
  EXPECT_EQ(Generator::StreamsFilesInCache(in, true, out), E_NOTIMPL);
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  EXPECT_EQ(three[0]->calls, 0);
  EXPECT_EQ(NewlySaved(), 0u);
}

TEST_F(GeneratorTest, FailingStepsAnswerTheirCode)
{
  kostest::Streamers three = NewStreamers(3, "steps ");
  KOSPlxIter<KOSQvxFileStreamer> in = IterOf(three);
  KOSPlxIter<KOSQvxCioUrlUsageCtx> out;
  // No transaction open: nothing to declare in, nothing to stop.
  EXPECT_EQ(Generator::StreamsFilesInCache(in, false, out), E_FAIL);
  // Declaring a stream without an open transaction fails before GenerateFile is reached, and that
  // failure ends the call at the first streamer.
  EXPECT_EQ(three[0]->calls, 0);
  EXPECT_EQ(Generator::StopTransaction(false), E_FAIL);

  // An upload that fails: the stop answers it and abandons the transaction.
  kostest::Streamers one;
  one.emplace_back(new kostest::TestStreamer(""));
  kostest::TestStreamHandle* handle = one[0]->AddHandle("upload refused");
  KOSPlxIter<KOSQvxFileStreamer> oneIn = IterOf(one);
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  // This success also clears the mark set by the failed call above; otherwise the stop would abort
  // without trying the upload.
  ASSERT_EQ(Generator::StreamsMultipleFilesInCache(oneIn, true), S_OK);
  ASSERT_TRUE(handle->context);
  KOSVVSFaultInjection::Fault fault;
  fault.kind = KOSVVSFaultInjection::Kind::Fail;
  // Going through the unsigned type keeps the upper half zero: 0x80070070 becomes 2147942512,
  // where a direct widening of the negative HRESULT would give -2147024784.
  fault.argument = static_cast<std::int64_t>(static_cast<std::uint32_t>(kDiskFull));
  // Set after streaming and before the stop, so that the fault meets the commit.
  KOSVVSFaultInjection::Set(handle->context->GetUrlOfSDToOpen(), fault);
  // The stop then aborts and ends the transaction, but still returns the commit's code rather than
  // theirs.
  EXPECT_EQ(Generator::StopTransaction(false), kDiskFull);
  EXPECT_EQ(Generator::CheckUrlHasBeenCorrectlyStreamedInCache(*handle->context), E_FAIL);
  // The transaction is gone: a new one starts; the failed stop's mark makes
  // an empty one abort, harmlessly.
  ASSERT_EQ(Generator::StartTransaction(), S_OK);
  EXPECT_EQ(Generator::StopTransaction(false), S_OK);
  EXPECT_EQ(NewlySaved(), 0u);
}

TEST(GeneratorDeathTest, StartWhileOpenIsAFatalCheck)
{
  // The threadsafe style runs the test program anew for the statement instead of only forking,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        if (SUCCEEDED(Generator::StartTransaction())) Generator::StartTransaction();
      },
      "TransactionUuid == START_TRANSACTION_UUID");
}

// Two separate processes share only what is on disk: the cache root and the list file. The first
// commits four streams, the second looks for them.
TEST(GeneratorProcessTest, ALaterProcessFindsTheCommittedStreams)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root"), vault = dir.File("sfcp"), list = dir.File("list");
  const kostest::EnvChanges env = {{"QVX_POWER_IO_CONCURRENT", "2"}};
  const kostest::ProbeResult generated = kostest::RunProbe(kostest::ProgramBeside("kosqvx_generator_probe"),
                                                          {"generate", root, vault, "4", list}, env, 300);
  ASSERT_TRUE(generated.Exited(0)) << generated.Describe();
  // Both codes are S_OK, printed in hexadecimal.
  EXPECT_EQ(generated.out, "generate 00000000 00000000\n") << generated.Describe();
  const kostest::ProbeResult checked =
      kostest::RunProbe(kostest::ProgramBeside("kosqvx_generator_probe"), {"check", root, dir.File("empty"), list}, env, 300);
  ASSERT_TRUE(checked.Exited(0)) << checked.Describe();
  // 80004005 is E_FAIL in hexadecimal.
  EXPECT_EQ(checked.out, "check 4 4 4 80004005\n") << checked.Describe();
}

}  // namespace
