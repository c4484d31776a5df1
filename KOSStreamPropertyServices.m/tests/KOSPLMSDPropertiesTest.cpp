#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KOSPLMSDProperties.h"
#include "KOSPlxErrorStream.h"
#include "KOSPlxLogError.h"
#include "KOSTestProbe.h"

namespace {

std::vector<std::string> gLogs;

void OnLog(int, const char*, int, const char* iKey, const std::string& iText)
{
  gLogs.push_back(std::string(iKey) + ": " + iText);
}

// Captures the error log of the test's thread for its life.
class LogCapture {
 public:
  LogCapture() : _old(KOSPlxLogErrorInXmlTraces.exchange(&OnLog)) { gLogs.clear(); }
  ~LogCapture() { KOSPlxLogErrorInXmlTraces.store(_old); }
  bool Has(const std::string& iPrefix) const
  {
    for (const auto& l : gLogs)
      if (l.rfind(iPrefix, 0) == 0) return true;
    return false;
  }

 private:
  KOSPlx::LogErrorHook _old;
};

const KOSPLMStreamDescriptorKeys& K() { return sd_keys(); }

KOSPLMSDProperties Make(const char* iFormat, const char* iRole, const char* iLateType, const char* iMark,
                        const char* iSynchro = "", const char* iPersType = "", const char* iPersName = "")
{
  KOSPLMSDProperties p;
  const KOSPlxKeyString keys[] = {K().Format, K().Role, K().LateType, K().MarkStamp, K().SynchroStamp,
                                  K().PersistencyType, K().PersistencyName};
  const char* values[] = {iFormat, iRole, iLateType, iMark, iSynchro, iPersType, iPersName};
  for (int i = 0; i < 7; ++i)
    if (*values[i]) p.SetProperty(keys[i], KOSPlxAny(values[i]));
  return p;
}

std::string Text(const KOSPLMSDProperties& iProps, const KOSPlxKeyString& iKey)
{
  KOSUnicodeString text;
  iProps.GetPropertyAsString(iKey, true, text);
  return text.ConvertToUTF8();
}

std::string Fields(const KOSPLMSDProperties& p)
{
  return Text(p, K().Format) + "|" + Text(p, K().Role) + "|" + Text(p, K().LateType) + "|" + Text(p, K().MarkStamp) +
         "|" + Text(p, K().SynchroStamp) + "|" + Text(p, K().PersistencyType) + "|" + Text(p, K().PersistencyName);
}

std::string Marshal(const KOSPLMSDProperties& p, bool iFlag = false)
{
  KOSUnicodeString sd;
  return SUCCEEDED(p.MarshalSD(sd, iFlag)) ? sd.ConvertToUTF8() : "fail";
}

std::string Unmarshal(const std::string& iText)
{
  KOSPLMSDProperties p;
  return SUCCEEDED(p.UnmarshalSD(KOSUnicodeString(iText))) ? Fields(p) : "fail";
}

kostest::ProbeResult Probe(const std::vector<std::string>& iArgs, const kostest::EnvChanges& iEnv = {})
{
  kostest::EnvChanges env = {{"NO_NUX_STREAMS_ON_ENTITIES", std::nullopt},
                             {"NO_NUX_MD5OnStamp", std::nullopt},
                             {"ENABLE_SD_UNMARSHALLING_QUOTE_CHECK", std::nullopt},
                             {"NO_NUX_TMP_SOE_ACTIVATION", std::nullopt}};
  env.insert(env.end(), iEnv.begin(), iEnv.end());
  return kostest::RunProbe(kostest::ProgramBeside("kos_sdproperties_probe"), iArgs, env);
}

std::string Answer(const kostest::ProbeResult& r)
{
  const auto pos = r.out.find("= ");
  if (pos == std::string::npos) return "";
  return r.out.substr(pos + 2, r.out.find('\n', pos) - pos - 2);
}

}  // namespace

// Written and read back in this process (default switches: streams on
// entities on, MD5 stamps on, no quote check).
TEST(SDTextForms, WriteAndReadBack)
{
  struct Case {
    KOSPLMSDProperties props;
    std::string text;
    std::string readBack;
  } cases[] = {
      {Make("1", "R", "L", "5"), "SDV0(1,'R',L,5)", "1|R|L|5|||"},
      {Make("1", "R", "L", "5", "6"), "SDv2(1,'R',L,'5','6','','')", "1|R|L|5|6||"},
      {Make("1", "Archive", "L", "5", "6"), "SDV0(1,'Archive',L,5)", "1|Archive|L|5|||"},
      {Make("1", "Archive", "L", "5", "6", "T", "N"), "SDv1('1','Archive',L,5,'T','N')", "1|Archive|L|5||T|N"},
      {Make("1", "R", "L", "5", "", "T", "a'b"), "SDv1('1','R',L,5,'T','a''b')", "1|R|L|5||T|a'b"},
      {Make("1", "R", "L", "5", "7", "T", "x,y,,z"), "SDv2(1,'R',L,'5','7','T','x,y,,z')", "1|R|L|5|7|T|x,y,,z"},
      {Make("1", "a'b'c", "L", "5"), "SDV0(1,'a'b'c',L,5)", "1|a'b'c|L|5|||"},
      {Make("2", "", "ArchiveDocument", "5", "", "T", "N"), "SDv1('2','',ArchiveDocument,5,'T','N')",
       "2||ArchiveDocument|5||T|N"},
      {Make("12", "", "ArchiveDocument", "5", "", "T", "N"), "SDv1('12','',ArchiveDocument,5,'T','N')",
       "12|Archive|ArchiveDocument|5||T|N"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.props), c.text);
    EXPECT_EQ(Unmarshal(c.text), c.readBack) << c.text;
  }
}

TEST(SDTextForms, ReadOnlyForms)
{
  KOSPLMSDProperties p;
  ASSERT_EQ(p.UnmarshalSD(KOSUnicodeString("SDv3(1,'R',L,'5','6','T','N',TRUE)")), S_OK);
  bool large = false;
  ASSERT_EQ(p.GetProperty(K().IsLargeFile).TryGetBoolean(large), S_OK);
  EXPECT_TRUE(large);
  EXPECT_EQ(Fields(p), "1|R|L|5|6|T|N");
  ASSERT_EQ(p.UnmarshalSD(KOSUnicodeString("SDv3(1,'R',L,'5','6','T','a,b',FALSE)")), S_OK);
  ASSERT_EQ(p.GetProperty(K().IsLargeFile).TryGetBoolean(large), S_OK);
  EXPECT_FALSE(large);
  EXPECT_EQ(Text(p, K().PersistencyName), "a,b");

  ASSERT_EQ(p.UnmarshalSD(KOSUnicodeString("SDANDURL(SDV0(1,'R',L,5),vvs://key/path/x)")), S_OK);
  EXPECT_EQ(Fields(p), "1|R|L|5|||");
  KOSUnicodeString url;
  EXPECT_EQ(p.GetUrl(url), S_OK);
  EXPECT_EQ(url.ConvertToUTF8().find(':') != std::string::npos, true) << url.ConvertToUTF8();

  // The unquoted version 1 Format with streams on entities.
  EXPECT_EQ(Unmarshal("SDv1(1,'R',L,5,'T','N')"), "1|R|L|5||T|N");
}

// Every refusal leaves the properties as they were and logs its key.
TEST(SDTextForms, RefusalsLeaveThePropertiesUnchanged)
{
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"SDX9(1,'R',L,5)", "QVSMARSH03"},
      {"SDV0(1,'R',L)", "QVSMARSH01"},
      {"SDV0(1,'R',L,5,6)", "QVSMARSH01"},
      {"SDv2(1,'R',L,'5','6','')", "QVSMARSH01"},
      {"SDV0(1,R,L,5)", "QVSMARSH01"},
      {"SDv2(1,'R',L,5,'6','','')", "QVSMARSH01"},
      {"SDV0(1,'a'b',L,5)", "QVSMARSH04"},
      {"SDANDURL(SDV0(1,'R',L,5),nocolon)", "QVSMARSH02"},
      {"SDV0(1,'R',L,5", "QVSMARSH02"},
      {"", "QVSMARSH02"},
      {"SDV0()", "QVSMARSH02"},
      {"SDv1(1,'R',L,5,'T',\"N')", "QVSMARSH01"},
  };
  for (const auto& c : cases) {
    KOSPLMSDProperties p = Make("3", "Keep", "KOSPart", "9");
    LogCapture logs;
    EXPECT_EQ(p.UnmarshalSD(KOSUnicodeString(c.text)), E_FAIL) << c.text;
    EXPECT_EQ(Fields(p), "3|Keep|KOSPart|9|||") << c.text;
    EXPECT_TRUE(logs.Has(c.key)) << c.text;
  }
}

TEST(SDTextForms, MarshalChecks)
{
  KOSUnicodeString sd("keep");
  EXPECT_EQ(Make("1", "R", "L", "abc").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("", "R", "L", "5").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("1", "R", "", "5").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("1", "R", "L", "").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("1", "R", "L", "5", "x").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(sd.ConvertToUTF8(), "keep");
  EXPECT_EQ(Marshal(Make("1", "R", "L", "12ab")), "SDV0(1,'R',L,12ab)");
}

// Switches are read once per process: each case runs in a child of its own.
TEST(SDTextForms, SwitchCasesInChildProcesses)
{
  struct Case {
    std::vector<std::string> args;
    kostest::EnvChanges env;
    std::string answer;
    std::string line;  // a line the output must hold, when not empty
  } cases[] = {
      {{"marshal", "7", "R", "KOSPart", "5", "", "T", "N", "1"},
       {{"NO_NUX_STREAMS_ON_ENTITIES", "1"}},
       "SDv1(1,'',NonZOLTADocument,5,'T','N')",
       ""},
      {{"marshal", "7", "R", "KOSPart", "5", "", "T", "N", "0"},
       {{"NO_NUX_STREAMS_ON_ENTITIES", "1"}},
       "SDv1(7,'R',KOSPart,5,'T','N')",
       ""},
      {{"marshal", "7", "R", "KOSPart", "5", "", "T", "N", "1"}, {}, "SDv1(7,'R',KOSPart,5,'T','N')", ""},
      {{"marshal", "12", "R", "KOSPart", "5", "", "T", "N", "1"}, {}, "SDv1('12','R',KOSPart,5,'T','N')", ""},
      {{"marshal", "7", "R", "KOSPart", "5", "", "T", "N", "1"},
       {{"NO_NUX_TMP_SOE_ACTIVATION", ""}},
       "SDv1('7','R',KOSPart,5,'T','N')",
       ""},
      {{"marshal", "4294967296", "R", "KOSPart", "5", "", "T", "N", "1"},
       {},
       "SDv1('4294967296','R',KOSPart,5,'T','N')",
       "LOG QVSMARSH01: Invalid SD property int range: 4294967296"},
      {{"unmarshal", "SDV0(1,'a'b'c',L,5)"}, {}, "1|a'b'c|L|5|||", ""},
      {{"unmarshal", "SDV0(1,'a'b'c',L,5)"},
       {{"ENABLE_SD_UNMARSHALLING_QUOTE_CHECK", "1"}},
       "fail",
       "LOG QVSMARSH04: Cannot find end parenthesis"},
      {{"unmarshal", "SDV0(1,'a'b',L,5)"}, {{"ENABLE_SD_UNMARSHALLING_QUOTE_CHECK", "1"}}, "fail", ""},
      {{"unmarshal", "SDV0(1,'a'b',L,5)"}, {}, "fail", ""},
      {{"unmarshal", "SDv1('1','R',L,5,'T','N')"}, {{"NO_NUX_STREAMS_ON_ENTITIES", "1"}}, "'1'|R|L|5||T|N", ""},
      {{"stamp", "{MD5}0123456789abcdef0123456789ABCDEF"}, {}, "ok -1985229329", ""},
      {{"stamp", "{MD5}0123456789abcdef0123456789ABCDEF"},
       {{"NO_NUX_MD5OnStamp", "1"}},
       "fail 0",
       "LOG QVSMARSH01: Invalid SD attribute int conversion: {MD5}"},
      {{"stamp", "{MD5}00000000"}, {}, "fail 0", ""},
      {{"stamp", "{MD5}12x4"}, {}, "fail 0", ""},
  };
  for (const auto& c : cases) {
    const auto r = Probe(c.args, c.env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(Answer(r), c.answer) << r.Describe();
    if (!c.line.empty()) EXPECT_NE(r.out.find(c.line), std::string::npos) << r.Describe();
  }
  // The quote check also sends the refusal's summary line.
  const auto r = Probe({"unmarshal", "SDV0(1,'a'b'c',L,5)"}, {{"ENABLE_SD_UNMARSHALLING_QUOTE_CHECK", "1"}});
  EXPECT_NE(r.out.find("LOG QVSMARSH01: UnMarshal SD FAILED"), std::string::npos) << r.Describe();
}

TEST(SDStamps, Conversions)
{
  int v = -1;
  EXPECT_TRUE(KOSPLMSDProperties::StampStringToInt(KOSUnicodeString("{MD5}0123456789abcdef0123456712345678"), v));
  EXPECT_EQ(v, 0x12345678);
  EXPECT_TRUE(KOSPLMSDProperties::StampStringToInt(KOSUnicodeString("{INT}42"), v));
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(KOSPLMSDProperties::StampStringToInt(KOSUnicodeString("-7"), v));
  EXPECT_EQ(v, -7);
  {
    LogCapture logs;
    EXPECT_FALSE(KOSPLMSDProperties::StampStringToInt(KOSUnicodeString("2147483648"), v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(logs.Has("QVSMARSH01: Invalid SD property int range: 2147483648"));
    EXPECT_FALSE(KOSPLMSDProperties::ToInt(KOSUnicodeString("2147483648"), v));
    EXPECT_FALSE(KOSPLMSDProperties::ToInt(KOSUnicodeString("abc"), v));
  }
}

// At most 15 warnings per process, also when eight threads convert at once.
TEST(SDStamps, ToIntWarnsAtMostFifteenTimes)
{
  const auto r = Probe({"toint-threads"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out.find("BAD"), std::string::npos);
  std::size_t warnings = 0;
  for (std::size_t pos = 0; (pos = r.out.find("ES W Invalid stamp 12ab should be an integer, result is 12", pos)) !=
                            std::string::npos;
       ++pos)
    ++warnings;
  EXPECT_EQ(warnings, 15u) << r.out;
}

TEST(SDProperties, CmpHashAndFileName)
{
  // Differ only in PersistencyName: equal when either is version 0.
  EXPECT_TRUE(Make("1", "R", "L", "5") == Make("1", "R", "L", "5", "", "T", "N"));
  EXPECT_TRUE(Make("1", "R", "L", "5", "", "T", "N") == Make("1", "R", "L", "5"));
  EXPECT_TRUE(Make("1", "R", "L", "5", "", "T", "N") != Make("1", "R", "L", "5", "", "T", "M"));
  // A version-2 descriptor never equals a version-0 or 1 one with the same stamp.
  EXPECT_TRUE(Make("1", "R", "L", "5", "6") != Make("1", "R", "L", "5"));
  EXPECT_TRUE(Make("1", "R", "L", "5", "6", "T", "N") != Make("1", "R", "L", "5", "", "T", "N"));
  EXPECT_TRUE(Make("1", "R", "L", "5", "6") == Make("1", "R", "L", "5", "7"));
  EXPECT_TRUE(Make("1", "R", "L", "5") != Make("2", "R", "L", "5"));
  EXPECT_TRUE(Make("1", "R", "L", "5") != Make("1", "Q", "L", "5"));

  EXPECT_EQ(Make("1", "R", "L", "5").Hash(), Make("1", "R", "X", "5").Hash());
  EXPECT_NE(Make("1", "R", "L", "5").Hash(), Make("1", "R", "L", "6").Hash());

  struct Case {
    KOSPLMSDProperties props;
    const char* name;
  } cases[] = {
      {Make("1", "R", "L", "5", "6", "", "N"), "P_'R'.1=N"},
      {Make("1", "R", "L", "5"), "P_'R'.1"},
      {Make("1", "R", "L", "5", "", "T", "N"), "N"},
  };
  for (const auto& c : cases) {
    KOSUnicodeString name;
    EXPECT_EQ(c.props.GetWPTFileName(KOSUnicodeString("P"), name), S_OK);
    EXPECT_EQ(name.ConvertToUTF8(), c.name);
  }
}

TEST(SDProperties, TemplateBlocksEqualBlocksBuiltFromScratch)
{
  const char* pairs[][2] = {{"1", "KOSPart"}, {"2", "cgr"}, {"1", "cgr"}, {"1", "KOSData"}, {"3", "KOSPart"}};
  for (const auto& pair : pairs) {
    KOSPlxKeyValueBlock built;
    const KOSPlxAny mark(KOSUnicodeString("5"));
    ASSERT_EQ(KOSPLMSDProperties::BuildSDBlock(KOSPlxKeyString(pair[0]), KOSUnicodeString("R"), KOSUnicodeString("N"),
                                               KOSUnicodeString(pair[1]), KOSUnicodeString("T"), mark,
                                               KOSPlxAny(KOSUnicodeString("5")), 1, built),
              S_OK);
    KOSPlxKeyValueBlock scratch;
    scratch.SetValueAndMask(K().Format, KOSPlxAny(KOSPlxKeyString(pair[0])), 0, 0);
    scratch.SetValueAndMask(K().LateType, KOSPlxAny(KOSUnicodeString(pair[1])), 0, 0);
    scratch.SetValueAndMask(K().Role, KOSPlxAny("R"), 0, 0);
    scratch.SetValueAndMask(K().PersistencyName, KOSPlxAny("N"), 0, 0);
    scratch.SetValueAndMask(K().PersistencyType, KOSPlxAny("T"), 0, 0);
    scratch.SetValueAndMask(K().MarkStamp, mark, 0, 0);
    scratch.SetValueAndMask(K().SynchroStamp, KOSPlxAny("5"), 0, 0);
    scratch.SetValueAndMask(K().Size, KOSPlxAny(-1LL), 0, 0);
    scratch.SetValueAndMask(K().IsLargeFile, KOSPlxAny(true), 0, 0);
    ASSERT_EQ(built.Size(), scratch.Size()) << pair[0] << pair[1];
    for (int i = 0; i < built.Size(); ++i) {
      EXPECT_EQ(built.Entries()[i].key, scratch.Entries()[i].key);
      EXPECT_TRUE(built.Entries()[i].value == scratch.Entries()[i].value) << built.Entries()[i].key.c_str();
    }
  }
  EXPECT_EQ(KOSPLMSDProperties::BuildFormat(4), KOSPlxKeyString("4"));
  EXPECT_EQ(KOSPLMSDProperties::BuildFormat(42), KOSPlxKeyString("42"));
}

// Random and mutated texts up to 1 MB: each is accepted or refused, never a
// crash or a hang.
TEST(SDTextForms, FuzzedTextsAreAcceptedOrRefused)
{
  std::mt19937 rng(48);
  const std::vector<std::string> seeds = {"SDV0(1,'R',L,5)", "SDv2(1,'R',L,'5','6','','')",
                                          "SDv1('1','R',L,5,'T','a''b')", "SDv3(1,'R',L,'5','6','T','N',TRUE)",
                                          "SDANDURL(SDV0(1,'R',L,5),vvs://k/p)"};
  const std::string alphabet = "SDVv0123(),'\"ANURL: \t\n{}MD5INTab";
  auto kept = KOSPlxLogErrorInXmlTraces.exchange(nullptr);
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
      }
    }
    KOSPLMSDProperties p;
    const HRESULT hr = p.UnmarshalSD(KOSUnicodeString(text));
    EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << text;
  }
  // Large texts: a long body, a long run of quotes and a long text of parentheses.
  const std::vector<std::string> large = {
      "SDv1('1','R',L,5,'T','" + std::string(1 << 20, 'n') + "')", "SDV0(" + std::string(1 << 20, '\'') + ")",
      std::string(1 << 19, '(') + std::string(1 << 19, ')'), "SDANDURL(" + std::string(1 << 20, ',') + ")",
      "SDv2(" + std::string(1 << 20, ',') + ")"};
  for (const auto& text : large) {
    KOSPLMSDProperties p;
    const HRESULT hr = p.UnmarshalSD(KOSUnicodeString(text));
    EXPECT_TRUE(hr == S_OK || hr == E_FAIL);
  }
  KOSPlxLogErrorInXmlTraces.store(kept);
}
