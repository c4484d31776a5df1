/*
 * Tests the cache interface through an engine that records each virtual call and returns prepared
 * answers. The first tests run in this process and check forwarding, outputs and the interface's
 * default behaviour. The others start the probe program, since trace settings and the startup
 * switch come from the environment and are given to a fresh process for each case. Their checks
 * read the probe's standard output for results and its standard error for trace lines, with the
 * process id masked so that runs can be compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "KOSTestPowerIOCache.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSTestText.h"

namespace {

using kostest::RecordingPowerIOCache;

KOSQvxResourceReference Ref(const char* iPath, int iStamp)
{
  return KOSQvxResourceReference(KOSVVSUrl("AW", "site", KOSUnicodeString(iPath)), iStamp, KOSUnicodeString(u"LT"));
}

// Lets the trace message class format the reference, so the expected strings follow its format and
// do not repeat it by hand.
std::string Text(const KOSQvxResourceReference& iRef) { return KOSAsync::Msg().operator<<(iRef).Text().ConvertToUTF8(); }

std::string Probe() { return kostest::ProgramBeside("kosqvx_powerio_cache_probe"); }

// The text of every "PIO" line on standard error, its " PI#<pid>" checked
// against iPid and written " PI#<pid>".
std::vector<std::string> PioLines(const kostest::ProbeResult& iRun, const std::string& iPid)
{
  // Keeps what follows the four bracketed fields, so "[I][...][PIO][MT] text PI#12" gives "text
  // PI#12". The whole line must match, and lines of other channels are passed over.
  static const std::regex kLine(R"(\[I\]\[[^\]]*\]\[PIO *\]\[MT\] (.*))");
  // The first group is greedy, so it is the last " PI#" of the line that is split off, even if the
  // text holds another.
  static const std::regex kPid(R"((.*) PI#(\d+))");
  std::vector<std::string> out;
  for (const std::string& line : kostest::Split(iRun.err, '\n')) {
    std::smatch m, p;
    if (!std::regex_match(line, m, kLine)) continue;
    const std::string text = m[1];
    EXPECT_TRUE(std::regex_match(text, p, kPid) && p[2] == iPid) << text;
    out.push_back(std::string(p[1]) + " PI#<pid>");
  }
  return out;
}

std::string PidOf(const kostest::ProbeResult& iRun)
{
  // Empty when the first line is not "pid=<n>"; the golden file test stops on that before it
  // compares any lines.
  const std::vector<std::string> lines = kostest::Split(iRun.out, '\n');
  return !lines.empty() && lines[0].rfind("pid=", 0) == 0 ? lines[0].substr(4) : "";
}

}  // namespace

// Every public operation reaches its virtual exactly once, with its arguments,
// and returns what the virtual answered, whatever that is.
TEST(KOSIQvxPowerIOCache, EachOperationCallsItsVirtualOnceAndReturnsItsResult)
{
  const KOSQvxResourceReference a = Ref("a", 1), b = Ref("b", -1);
  const KOSVVSUrl url("AW", "", KOSUnicodeString("D1/D2/x"));
  const KOSUuid u("00112233-4455-6677-8899-aabbccddeeff");
  const std::string ta = Text(a), tb = Text(b), tu = "00112233-4455-6677-8899-aabbccddeeff";
  KOSVVSUrl outUrl;
  unsigned char outFlag = 0;
  unsigned int outKB = 0;
  std::int64_t outBytes = 0;
  KOSUuid outId;
  std::uint64_t s1 = 0, s2 = 0, s3 = 0;
  int depth = 0;
  // Pairs a call with the one line it must record. The lambdas capture the locals by reference, so
  // inputs and outputs must outlive the loops below.
  struct Case {
    std::function<HRESULT(RecordingPowerIOCache&)> call;
    std::string recorded;
  };
  const KOSPlxArray<KOSQvxResourceReference> two{a, b}, one{b};
  // CheckCacheIntegrity is among these cases, so QVX_NO_CACHE_CHECK_STARTUP must not be switched
  // on in the test's own environment: the call would then return without reaching the engine.
  const Case cases[] = {
      {[&](auto& e) { return e.FindUrl(a, outUrl, outFlag); }, "_FindUrl " + ta},
      {[&](auto& e) { return e.GetSizeOfStreamKByte(a, outKB); }, "_GetSizeOfStreamKByte " + ta},
      {[&](auto& e) { return e.GetSizeOfStreamByte(b, outBytes, outFlag); }, "_GetSizeOfStreamByte " + tb},
      {[&](auto& e) { return e.InjectUrlIntoCacheAndReindex(a, b, url); },
       "_InjectUrlIntoCacheAndReindex " + ta + "|" + tb + "|AW:///D1/D2/x"},
      {[&](auto& e) { return e.CreateUrlIntoCache(a, outUrl, 7); }, "_CreateUrlIntoCache " + ta + "|7"},
      {[&](auto& e) { return e.FlushCache(3); }, "_FlushCache 3"},
      {[&](auto& e) { return e.RemoveAnEntryFromSession(b); }, "_RemoveAnEntryFromSession " + tb},
      {[&](auto& e) { return e.TryToRemoveUrlFromCache(a, url); }, "_TryToRemoveUrlFromCache " + ta + "|AW:///D1/D2/x"},
      {[&](auto& e) { return e.ReleaseUrlLSId(a, u); }, "_ReleaseUrlLSId " + ta + "|" + tu},
      {[&](auto& e) { return e.IsLSIdReserved(u); }, "_IsLSIdReserved " + tu},
      {[&](auto& e) { return e.IsAValidLsId(u); }, "_IsAValidLsId " + tu},
      {[&](auto& e) { return e.GetLSId(outId); }, "_GetLSId"},
      {[&](auto& e) { return e.ReleaseLSId(u, 1); }, "_ReleaseLSId " + tu + "|1"},
      {[&](auto& e) { return e.IsDLIdReserved(u); }, "_IsDLIdReserved " + tu},
      {[&](auto& e) { return e.GetDLId(outId); }, "_GetDLId"},
      {[&](auto& e) { return e.ReleaseDLId(u); }, "_ReleaseDLId " + tu},
      {[&](auto& e) { return e.GetCacheStats(s1, s2, s3); }, "_GetCacheStats"},
      {[&](auto& e) { return e.Clean(); }, "_Clean"},
      {[&](auto& e) { return e.ClearWholeCache(); }, "_ClearWholeCache"},
      {[&](auto& e) { return e.CheckCacheCoherency(1); }, "_CheckCacheCoherency 1"},
      {[&](auto& e) { return e.CommitUrlEntryAndLock(a, url, KOSPlxArray<KOSUuid>{u, u}); },
       "_CommitUrlEntryAndLock " + ta + "|AW:///D1/D2/x|" + tu + " " + tu},
      {[&](auto& e) { return e.StartTransaction(&depth); }, "_StartTransaction"},
      {[&](auto& e) { return e.StartTransaction(nullptr); }, "_StartTransaction"},
      {[&](auto& e) { return e.EndTransaction(&depth); }, "_EndTransaction"},
      {[&](auto& e) { return e.EndTransaction(nullptr); }, "_EndTransaction"},
      {[&](auto& e) { return e.DuplicateIndexedUrlInCache(two, one); }, "_DuplicateIndexedUrlInCache 2|1"},
      {[&](auto& e) { return e.FlushCacheTransaction(); }, "_FlushCacheTransaction"},
      {[&](auto& e) { return e.CheckCacheIntegrity(0); }, "_CheckCacheIntegrity 0"},
      {[&](auto& e) { return e.OnPowerIOLockByteCreation(a, outId); }, "_OnPowerIOLockByteCreation " + ta},
      {[&](auto& e) { return e.OnPowerIOLockByteDeletion(a, u); }, "_OnPowerIOLockByteDeletion " + ta + "|" + tu},
  };
  // The codes cover S_OK, two other successes, the general failure and a specific one. A wrapper
  // that reduced its result to S_OK or E_FAIL would miss at least one of them.
  for (const HRESULT result : {S_OK, S_FALSE, HRESULT(2), E_FAIL, KOSMakeHR(0x80070005u)}) {
    for (const Case& c : cases) {
      // A fresh engine per case means the list must hold exactly one entry; a second virtual call
      // fails the comparison as surely as a missing one.
      RecordingPowerIOCache engine;
      engine.result = result;
      EXPECT_EQ(c.call(engine), result) << c.recorded;
      EXPECT_EQ(engine.calls, std::vector<std::string>{c.recorded}) << c.recorded;
    }
  }

  // The two without a result code.
  RecordingPowerIOCache engine;
  // isUrlBelongingToCache returns a plain value and InhibitCleaner nothing to compare, so both are
  // checked apart from the table.
  engine.belongs = 2;
  EXPECT_EQ(engine.isUrlBelongingToCache(b), 2);
  engine.InhibitCleaner(1);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"_isUrlBelongingToCache " + tb, "_InhibitCleaner 1"}));
}

TEST(KOSIQvxPowerIOCache, OutputsComeBackAndDepthPointersMayBeNull)
{
  RecordingPowerIOCache engine;
  const KOSQvxResourceReference a = Ref("a", 1);
  engine.cacheUrl = KOSVVSUrl("AW", "", KOSUnicodeString("D1/D2/y"));
  engine.underTransfer = 1;
  engine.sizeKB = 9;
  engine.sizeBytes = 1234567;
  engine.byteExact = 1;
  engine.sizeFound = 1;
  engine.sizeDownload = 2;
  engine.sizeCache = 1ULL << 40;
  engine.lockId = KOSUuid("ffffffff-0000-0000-0000-000000000001");
  engine.depth = 4;

  KOSVVSUrl url;
  unsigned char flag = 0;
  EXPECT_EQ(engine.FindUrl(a, url, flag), S_OK);
  EXPECT_EQ(url, engine.cacheUrl);
  EXPECT_EQ(flag, 1);
  unsigned int kb = 0;
  engine.GetSizeOfStreamKByte(a, kb);
  EXPECT_EQ(kb, 9u);
  std::int64_t bytes = 0;
  // Cleared so that the 1 expected below must come from this call and not from FindUrl.
  flag = 0;
  engine.GetSizeOfStreamByte(a, bytes, flag);
  EXPECT_EQ(bytes, 1234567);
  EXPECT_EQ(flag, 1);
  std::uint64_t s1 = 0, s2 = 0, s3 = 0;
  engine.GetCacheStats(s1, s2, s3);
  // The sum is 1 + 2 + 2^40; a cache size cut to 32 bits would leave only 3.
  EXPECT_EQ(s1 + s2 + s3, 3 + (1ULL << 40));
  KOSUuid id;
  engine.GetDLId(id);
  EXPECT_EQ(id, engine.lockId);
  int depth = 0;
  engine.StartTransaction(&depth);
  EXPECT_EQ(depth, 4);
  // A negative depth must come back as it is, without being raised to 0.
  engine.depth = -3;
  engine.EndTransaction(&depth);
  EXPECT_EQ(depth, -3);
}

TEST(KOSIQvxPowerIOCache, InterfaceDefaults)
{
  const KOSQvxResourceReference a = Ref("a", 1);
  RecordingPowerIOCache engine;
  engine.useDefaults = true;

  // Size in bytes from the kilobytes, never byte-exact; 0 when that call fails.
  engine.sizeKB = 12;
  // Values the default must ignore: had it used them, the result would be 999 bytes marked as
  // exact.
  engine.sizeBytes = 999;
  engine.byteExact = 1;
  // Both outputs start with values the call must overwrite, so leaving them untouched would fail.
  std::int64_t bytes = -1;
  unsigned char exact = 1;
  EXPECT_EQ(engine.GetSizeOfStreamByte(a, bytes, exact), S_OK);
  EXPECT_EQ(bytes, 12 * 1024);
  EXPECT_EQ(exact, 0);
  // The second entry shows where the bytes come from: the default asks for the kilobytes through
  // the engine and multiplies by 1024.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"_GetSizeOfStreamByte " + Text(a), "_GetSizeOfStreamKByte " + Text(a)}));
  // bytes still holds 12288 from the call before, so the 0 expected below proves that a failure
  // clears it.
  engine.result = E_FAIL;
  exact = 1;
  EXPECT_EQ(engine.GetSizeOfStreamByte(a, bytes, exact), E_FAIL);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(exact, 0);

  // The depth counter, unchecked, with or without a pointer.
  int depth = 0;
  // The counter moves 1, 2, 1, 0 and then -1. A call with a null pointer still counts, which is
  // why the first depth seen is 2, and an EndTransaction too many is not stopped at 0.
  EXPECT_EQ(engine.StartTransaction(nullptr), S_OK);
  EXPECT_EQ(engine.StartTransaction(&depth), S_OK);
  EXPECT_EQ(depth, 2);
  EXPECT_EQ(engine.EndTransaction(nullptr), S_OK);
  EXPECT_EQ(engine.EndTransaction(&depth), S_OK);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(engine.EndTransaction(&depth), S_OK);
  EXPECT_EQ(depth, -1);

  EXPECT_EQ(engine.FlushCacheTransaction(), S_OK);
  EXPECT_EQ(engine.DuplicateIndexedUrlInCache({}, {}), E_NOTIMPL);
  EXPECT_EQ(engine.CheckCacheIntegrity(1), E_NOTIMPL);
  const KOSUuid kept("00112233-4455-6677-8899-aabbccddeeff");
  KOSUuid session = kept;
  // Differs from the session id on purpose: an engine that handed out its lock id here would
  // change the value, while the default keeps it.
  engine.lockId = KOSUuid("ffffffff-0000-0000-0000-000000000001");
  EXPECT_EQ(engine.OnPowerIOLockByteCreation(a, session), S_OK);
  EXPECT_EQ(session, kept);

  // The deletion removes the entry through the public operation and answers its result.
  engine.calls.clear();
  engine.result = S_FALSE;
  EXPECT_EQ(engine.OnPowerIOLockByteDeletion(a, kept), S_FALSE);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"_OnPowerIOLockByteDeletion " + Text(a) + "|" + kept.ConvertToString().ConvertToUTF8(),
                                                    "_RemoveAnEntryFromSession " + Text(a)}));
}

TEST(KOSIQvxPowerIOCache, PioLinesOfAChildMatchTheGoldenFile)
{
  // The nullopt entry removes the variable from the child's environment, so a value set where the
  // tests run cannot change the lines.
  const auto r = kostest::RunProbe(Probe(), {"script"}, {{"KOSAsyncTrace", "PIO"}, {"QVX_NO_CACHE_CHECK_STARTUP", std::nullopt}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string pid = PidOf(r);
  ASSERT_FALSE(pid.empty()) << r.out;
  std::string lines;
  // With the process id masked, the joined text is the same from run to run. Any change to Script
  // or to a trace text must be matched in the golden file.
  for (const std::string& line : PioLines(r, pid)) lines += line + "\n";
  EXPECT_EQ(lines, kostest::ReadFile(KOS_PIO_LINES_GOLDEN));
}

TEST(KOSIQvxPowerIOCache, NoCheckOnStartupAnswersWithoutTheEngineAndStillTraces)
{
  struct Case {
    kostest::EnvChanges env;
    std::string hr, line;
    bool reached;
  };
  const Case cases[] = {
      {{{"QVX_NO_CACHE_CHECK_STARTUP", std::nullopt}}, "hr=0x80004005", "CheckCacheIntegrity(FALSE) hr=E_FAIL", true},
      {{{"QVX_NO_CACHE_CHECK_STARTUP", "1"}}, "hr=0x00000000", "CheckCacheIntegrity(FALSE) hr=S_OK", false},
  };
  for (const Case& c : cases) {
    kostest::EnvChanges env = c.env;
    env.emplace_back("KOSAsyncTrace", "PIO");
    const auto r = kostest::RunProbe(Probe(), {"integrity"}, env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::vector<std::string> out = kostest::Split(r.out, '\n');
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(out[1], c.hr);
    EXPECT_EQ(r.out.find("_CheckCacheIntegrity 0") != std::string::npos, c.reached) << r.out;
    // Exactly three lines are expected, for construction, call and destruction: the check is
    // traced even when the engine is not asked.
    EXPECT_EQ(PioLines(r, PidOf(r)), (std::vector<std::string>{"KOSIQvxPowerIOCache_RECORDER PI#<pid>",
                                                              c.line + " PI#<pid>", "~KOSIQvxPowerIOCache PI#<pid>"}));
  }
}

TEST(KOSPLMCacheUtils, ChannelsExistOnlyWhenSwitchedOnAndOncePerProcess)
{
  struct Case {
    std::optional<std::string> channels;
    std::string expected;
  };
  // Names are matched whole, so "PV2_Verbose" does not switch on "PV2"; "*" switches on both. A
  // channel that is off is a null pointer, and same=1 holds for it too.
  const Case cases[] = {
      {std::nullopt, "PV2=null PV2_Verbose=null same=1"},
      {"PV2", "PV2=PV2 PV2_Verbose=null same=1"},
      {"PIO,PV2_Verbose", "PV2=null PV2_Verbose=PV2_Verbose same=1"},
      {"*", "PV2=PV2 PV2_Verbose=PV2_Verbose same=1"},
  };
  for (const Case& c : cases) {
    const auto r = kostest::RunProbe(Probe(), {"channels"}, {{"KOS_TRACE_CHANNELS", c.channels}});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::vector<std::string> out = kostest::Split(r.out, '\n');
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(out[1], c.expected) << c.channels.value_or("(unset)");
  }
}
