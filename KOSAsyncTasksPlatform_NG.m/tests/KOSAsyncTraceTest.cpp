#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "KOSAsyncTrace.h"
#include "KOSAsyncTracer.h"
#include "KOSError.h"
#include "KOSQvxResourceReference.h"
#include "KOSVVSUrl.h"
#include "KOSTestProbe.h"

namespace {

std::string Probe() { return kostest::ProgramBeside("kosasync_probe"); }

std::vector<std::string> Lines(const std::string& iText)
{
  std::vector<std::string> out;
  std::istringstream in(iText);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// [P][YYYY-MM-DD@hh:mm:ss:mmm][channel][tag] text
const std::regex kLine(R"(\[([EWIV])\]\[\d{4}-\d\d-\d\d@\d\d:\d\d:\d\d:\d{3}\]\[([^\]]*)\]\[(MT|T\d+)\] (.*))");

struct Parsed {
  std::string priority, channel, tag, text;
};

std::vector<Parsed> Parse(const std::string& iErr)
{
  std::vector<Parsed> out;
  for (const std::string& line : Lines(iErr)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << "not a trace line: " << line;
    if (m.size() == 5) out.push_back({m[1], m[2], m[3], m[4]});
  }
  return out;
}

bool IsCreation(const Parsed& iLine) { return iLine.text.rfind("LocalTime : ", 0) == 0; }

}  // namespace

TEST(KOSAsyncMsg, Formatters)
{
  KOSUuid a(std::string("00112233-4455-6677-8899-aabbccddeeff").c_str());
  KOSUuid b(std::string("ffffffff-0000-0000-0000-000000000001").c_str());
  KOSPlxArray<KOSUuid> none, one{a}, three{a, b, a};
  struct Case {
    const char* name;
    KOSAsync::Msg msg;
    std::string text;
  };
  auto of = [](auto&& iValue) {
    KOSAsync::Msg m;
    m << iValue;
    return m;
  };
  KOSError* const nullError = nullptr;
  const KOSVVSUrl cacheUrl("AW", "", KOSUnicodeString("D1/D2/name"));
  const KOSVVSUrl secretUrl("https", "user:pw@host", KOSUnicodeString("p"), KOSUnicodeString("a=1&token=xyz&b=2"));
  const KOSQvxResourceReference ref(cacheUrl, -1, KOSUnicodeString("LT"));
  const KOSQvxResourceReference secretRef(secretUrl, 7, KOSUnicodeString());
  const std::string sha = ref.GetStreamId().DumpStreamId().ConvertToUTF8();
  const std::string secretSha = secretRef.GetStreamId().DumpStreamId().ConvertToUTF8();
  const Case cases[] = {
      {"bool 0", of(static_cast<unsigned char>(0)), "FALSE"},
      {"bool 1", of(static_cast<unsigned char>(1)), "TRUE"},
      {"bool 2", of(static_cast<unsigned char>(2)), "FALSE"},
      {"S_OK", of(KOSAsync::HR2Trace(0)), "S_OK"},
      {"S_FALSE", of(KOSAsync::HR2Trace(1)), "S_FALSE"},
      {"failure", of(KOSAsync::HR2Trace(E_FAIL)), "E_FAIL"},
      {"other success", of(KOSAsync::HR2Trace(2)), "HRESULT_UNDEFINED"},
      {"int", of(-42), "-42"},
      {"unsigned", of(4000000000u), "4000000000"},
      {"long", of(-5000000000L), "-5000000000"},
      {"unsigned long", of(18446744073709551615UL), "18446744073709551615"},
      {"64-bit", of(-9223372036854775807LL - 1), "-9223372036854775808"},
      {"unsigned 64-bit", of(18446744073709551615ULL), "18446744073709551615"},
      {"double", of(0.1), "0.1"},
      {"double %g", of(1e20), "1e+20"},
      {"no ids", of(none), ""},
      {"one id", of(one), "00112233-4455-6677-8899-aabbccddeeff"},
      {"three ids", of(three),
       "00112233-4455-6677-8899-aabbccddeeff ffffffff-0000-0000-0000-000000000001 "
       "00112233-4455-6677-8899-aabbccddeeff"},
      {"string", of(KOSUnicodeString(u"\u00e9t\u00e9")), "\xc3\xa9t\xc3\xa9"},
      {"C string", of("abc"), "abc"},
      {"null C string", of(static_cast<const char*>(nullptr)), ""},
      {"null error", of(nullError), "Error : Null_KOSError"},
      {"URL", of(cacheUrl), "AW:///D1/D2/name"},
      {"unset URL", of(KOSVVSUrl()), ""},
      {"URL with secrets", of(secretUrl), "https://host/p?a=1&b=2"},
      {"key string", of(KOSPlxKeyString("PLMCache")), "PLMCache"},
      {"empty key string", of(KOSPlxKeyString()), ""},
      {"reference", of(ref), "AW:///D1/D2/name WS=-1 LT=LT Sha=" + sha},
      {"reference with secrets", of(secretRef), "https://host/p?a=1&b=2 WS=7 LT= Sha=" + secretSha},
      {"stream id", of(ref.GetStreamId()), sha},
  };
  for (const Case& c : cases) EXPECT_EQ(KOSUnicodeString(c.msg).ConvertToUTF8(), c.text) << c.name;

  KOSAsync::Msg withErrno("open");
  errno = ENOENT;
  withErrno.AddErrno();
  EXPECT_EQ(KOSUnicodeString(withErrno).ConvertToUTF8(), std::string("open (lasterrno:") + std::strerror(ENOENT) + ")");
  withErrno.Reset();
  EXPECT_TRUE(KOSUnicodeString(withErrno).IsEmpty());

  KOSAsync::Msg pointer;
  pointer << KOSAsync::PtrTrace(nullptr) << "|" << KOSAsync::PtrTrace(reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(KOSUnicodeString(pointer).ConvertToUTF8(), "(nil)|0x1234");
}

TEST(KOSAsyncMsg, ErrorWritesItsMessage)
{
  // An error without catalog has an empty message; the prefix stays.
  KOSError* error = new KOSError("KEY", "NoSuchCatalog");
  KOSAsync::Msg m;
  m << static_cast<const KOSError*>(error);
  EXPECT_EQ(KOSUnicodeString(m).ConvertToUTF8(), "Error : ");
  error->Release();
}

TEST(KOSAsyncTrace, ChannelWithoutSinkFormatsNothing)
{
  KOSAsync::Trace trace("KOSAsyncTraceTest_NoSuchChannel");
  EXPECT_FALSE(trace.StartNewTrace(KOSAsync::TraceError).IsActive());
  EXPECT_TRUE((trace << 1 << "x" << KOSAsync::EoT(1)).IsEmpty());
}

TEST(KOSAsyncTrace, BufferedLinesFormatPaddingAndThreads)
{
  const auto r = kostest::RunProbe(
      Probe(),
      {"line:ASYNC:3:first", "line:PIO:1:second", "line:ASYNC:4:dropped", "thread:ASYNC:from a thread",
       "line:AddModDelSet:2:wide", "line:PIO:3:after", "line:ASYNC:2:again"},
      {{"KOSAsyncTrace", "ASYNC PIO AddModDelSet"}, {"KOS_TRACE_CHANNELS", std::nullopt}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const auto lines = Parse(r.err);
  // One creation line per channel, at its first trace only.
  std::vector<std::string> seen;
  for (const auto& l : lines) {
    if (IsCreation(l)) {
      seen.push_back(l.channel);
      EXPECT_EQ(l.priority, "I");
      EXPECT_TRUE(std::regex_match(l.text, std::regex(R"(LocalTime : \S+, UTCTime   : \S+)"))) << l.text;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ASYNC", "PIO  ", "AddModDelSet"}));
  std::vector<std::string> body;
  for (const auto& l : lines)
    if (!IsCreation(l)) body.push_back(l.priority + "|" + l.channel + "|" + (l.tag == "MT" ? "MT" : "T") + "|" + l.text);
  EXPECT_EQ(body, (std::vector<std::string>{
                      "I|ASYNC|MT|first",
                      "E|PIO  |MT|second",
                      "I|ASYNC|T|from a thread",
                      "W|AddModDelSet|MT|wide",
                      "I|PIO         |MT|after",
                      "W|ASYNC       |MT|again",
                  }));
}

TEST(KOSAsyncTrace, MainThreadIsTheProcesssEvenWhenAnotherWritesFirst)
{
  const auto r = kostest::RunProbe(Probe(), {"thread:ASYNC:first", "line:ASYNC:3:second"}, {{"KOSAsyncTrace", "ASYNC"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const auto lines = Parse(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_NE(lines[0].tag, "MT");  // the creation line, made on the other thread
  EXPECT_EQ(lines[1].tag, lines[0].tag);
  EXPECT_EQ(lines[2].tag, "MT");
}

TEST(KOSAsyncTrace, VerboseAndFlushSwitches)
{
  // Without " -f" the lines wait in the buffer and reach the stream at exit,
  // after the marks; with it each line is written at once.
  const auto buffered = kostest::RunProbe(Probe(), {"line:VVS:4:verbose", "line:VVS:3:info", "mark:MARK"},
                                          {{"KOSAsyncTrace", "VVS"}});
  ASSERT_TRUE(buffered.Exited(0)) << buffered.Describe();
  auto lines = Lines(buffered.err);
  ASSERT_EQ(lines.size(), 3u) << buffered.err;
  EXPECT_EQ(lines[0], "MARK");
  EXPECT_NE(lines[2].find("] info"), std::string::npos);

  const auto flushed = kostest::RunProbe(
      Probe(), {"line:ASYNC:4:verbose", "mark:M1", "line:VVS:3:info", "mark:M2"}, {{"KOSAsyncTrace", "ASYNC VVS -v -f"}});
  ASSERT_TRUE(flushed.Exited(0)) << flushed.Describe();
  lines = Lines(flushed.err);
  ASSERT_EQ(lines.size(), 6u) << flushed.err;
  EXPECT_NE(lines[1].find("[V]"), std::string::npos);
  EXPECT_NE(lines[1].find("] verbose"), std::string::npos);
  EXPECT_EQ(lines[2], "M1");
  EXPECT_NE(lines[4].find("][VVS  ][MT] info"), std::string::npos);
  EXPECT_EQ(lines[5], "M2");
}

TEST(KOSAsyncTrace, LinesNeverOpenedOrUnnamedWriteNothing)
{
  const auto r = kostest::RunProbe(Probe(), {"unopened:ASYNC", "eot:ASYNC:shown"}, {{"KOSAsyncTrace", "ASYNC"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "unopened=[] unnamed=[]\neot=[shown]\n");
  const auto lines = Parse(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[1].text, "shown");
}

TEST(KOSAsyncTrace, FlagZeroWritesNoCreationLine)
{
  const auto r = kostest::RunProbe(Probe(), {"line0:PIO:3:quiet"}, {{"KOSAsyncTrace", "PIO"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const auto lines = Parse(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].text, "quiet");
}

TEST(KOSAsyncTrace, LongLineGrowsTheBufferAndIsFlushedAtOnce)
{
  const auto r = kostest::RunProbe(Probe(), {"big:ASYNC:12000", "mark:MARK"}, {{"KOSAsyncTrace", "ASYNC"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("] " + std::string(12000, 'x')), std::string::npos);
  EXPECT_EQ(lines[2], "MARK");
  const std::size_t capacity = std::stoul(r.out.substr(r.out.find('=') + 1));
  EXPECT_GT(capacity, 10000u + 2 * 12000u);
}

TEST(KOSAsyncTrace, TextThatDoesNotConvertIsReplaced)
{
  const auto r = kostest::RunProbe(Probe(), {"surrogate:ASYNC"}, {{"KOSAsyncTrace", "ASYNC"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.err.find("][MT] a\xEF\xBF\xBDz\n"), std::string::npos) << r.err;
}

TEST(KOSAsyncTrace, BufferedLinesSurviveAFatalCheck)
{
  const auto r = kostest::RunProbe(Probe(), {"line:ASYNC:1:last words", "fatal"}, {{"KOSAsyncTrace", "ASYNC"}});
  EXPECT_TRUE(r.KilledBy(SIGABRT)) << r.Describe();
  EXPECT_NE(r.err.find("] last words\n"), std::string::npos) << r.err;
}

TEST(KOSAsyncTrace, PlatformSink)
{
  // Verbose lines reach the platform's trace only with "HLMSysTrace_VERB".
  for (const bool verbose : {false, true}) {
    kostest::EnvChanges env = {{"KOS_TRACE_CHANNELS", "ASYNC"}, {"KOSAsyncTrace", std::nullopt}};
    env.push_back({"HLMSysTrace_VERB", verbose ? std::optional<std::string>("1") : std::nullopt});
    const auto r = kostest::RunProbe(Probe(), {"line:ASYNC:1:bad", "line:ASYNC:2:odd", "line:ASYNC:4:chatty"}, env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), verbose ? 4u : 3u) << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ASYNC \[I\] .*\(\d+\): LocalTime : .*)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(ASYNC \[E\] .*: bad)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(ASYNC \[W\] .*: odd)"))) << lines[2];
    if (verbose) EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(ASYNC \[I\] .*: chatty)"))) << lines[3];
  }
}

TEST(KOSAsyncTracerDeathTest, BrokenSinkArgumentsStopTheProcess)
{
  KOSPlxSR<KOSAsyncTracer> dumper(new KOSAsyncDumperTracer(KOSPlxKeyString("X"), 0, 0));
  EXPECT_DEATH(dumper->Write(KOSUnicodeString("x"), static_cast<KOSAsync::TracePriority>(5)), "iPriority >= ");
  EXPECT_DEATH(dumper->Write(KOSUnicodeString("x"), KOSAsync::TraceNone), "iPriority >= ");
  EXPECT_DEATH(KOSAsyncSysTracer(nullptr), "iHLMSysTraceHandle");
}

TEST(KOSAsyncTraceableUrl, CredentialsAreLeftOut)
{
  const struct {
    const char* url;
    const char* traced;
  } cases[] = {
      {"https://vault.example/a/b?x=1", "https://vault.example/a/b?x=1"},
      {"https://user:secret@vault.example:8443/a", "https://vault.example:8443/a"},
      {"https://user@vault.example/a@b", "https://vault.example/a@b"},
      {"https://h/p?access_token=abc&x=1&Ticket=t&sessionid=9", "https://h/p?x=1"},
      {"https://h/p?password=p#frag", "https://h/p#frag"},
      {"vvs://h/p?SIG=s&api_key=k&name=a", "vvs://h/p?name=a"},
      {"no url at all", "no url at all"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KOSAsyncTraceableUrl(KOSUnicodeString(c.url)).ConvertToUTF8(), c.traced) << c.url;
}
