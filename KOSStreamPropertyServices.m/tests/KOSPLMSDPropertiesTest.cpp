/*
 * Checks the text and binary forms of a stream descriptor, its stamps, comparison, hash, file name
 * and property block. Many tests build a descriptor with Make, turn it into text or bytes, or
 * start from a literal text, and compare seven properties joined by bars into one string. Cases
 * that depend on environment switches run in the probe program, because a process reads a switch
 * once and keeps it. Log checks share one global list that LogCapture empties when it starts, so
 * two captures must not be in use at once.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KOSPLMSDProperties.h"
#include "KOSPlxErrorStream.h"
#include "KOSPlxLogError.h"
#include "KOSTestProbe.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// Filled without a lock, so the code under a LogCapture has to log from one thread. The conversion
// test with eight threads runs in the probe instead. The order of arrival is kept, and the record
// tests compare it.
std::vector<std::string> gLogs;

void OnLog(int, const char*, int, const char* iKey, const std::string& iText)
{
  // Key and text are joined as "KEY: text", so a caller of Has can ask for the key alone or for
  // the key with the start of its text.
  gLogs.push_back(std::string(iKey) + ": " + iText);
}

// Captures the error log of the test's thread for its life.
class LogCapture {
 public:
  // Records of an earlier capture are dropped here, so each capture sees only what is logged
  // during its own life.
  LogCapture() : _old(KOSPlxLogErrorInXmlTraces.exchange(&OnLog)) { gLogs.clear(); }
  ~LogCapture() { KOSPlxLogErrorInXmlTraces.store(_old); }
  bool Has(const std::string& iPrefix) const
  {
    // With start position 0, rfind can match at the beginning only, which makes this a test for a
    // prefix and not a search through the whole record.
    for (const auto& l : gLogs)
      if (l.rfind(iPrefix, 0) == 0) return true;
    return false;
  }

 private:
  KOSPlx::LogErrorHook _old;
};

const KOSPLMStreamDescriptorKeys& K() { return sd_keys(); }

// An empty argument leaves its property unset, so the result never holds a property with empty
// text. Stamps are stored as text too; a test that needs an integer or a Boolean sets it
// afterwards with SetProperty.
KOSPLMSDProperties Make(const char* iFormat, const char* iRole, const char* iLateType, const char* iMark,
                        const char* iSynchro = "", const char* iPersType = "", const char* iPersName = "")
{
  KOSPLMSDProperties p;
  // Keys and values are paired by index, so both arrays must keep the same order. Fields prints in
  // this order as well.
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
  // The result is ignored and text starts empty, so an absent property gives an empty string and
  // cannot be told from an empty one.
  iProps.GetPropertyAsString(iKey, true, text);
  return text.ConvertToUTF8();
}

// Make("1", "R", "L", "5") gives "1|R|L|5|||": the last three parts are empty. IsLargeFile is not
// among the seven and has its own helper, LargeFile.
std::string Fields(const KOSPLMSDProperties& p)
{
  return Text(p, K().Format) + "|" + Text(p, K().Role) + "|" + Text(p, K().LateType) + "|" + Text(p, K().MarkStamp) +
         "|" + Text(p, K().SynchroStamp) + "|" + Text(p, K().PersistencyType) + "|" + Text(p, K().PersistencyName);
}

// A refusal becomes the word "fail", so that one string comparison covers both outcomes.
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

// Starts from all four switches without a value, so that settings in the environment of the test
// run do not change an answer. The changes of the case are added behind these entries and must win
// over an earlier entry of the same name.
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
  // The first "= " anywhere in the output counts, so a log text printed before the answer must not
  // hold one. For "= ok 42\n" the start is 0 and the line break is at 7, which leaves the 5
  // characters "ok 42".
  const auto pos = r.out.find("= ");
  if (pos == std::string::npos) return "";
  return r.out.substr(pos + 2, r.out.find('\n', pos) - pos - 2);
}

}  // namespace

// Written and read back in this process (default switches: streams on
// entities on, MD5 stamps on, no quote check).
TEST(SDTextForms, WriteAndReadBack)
{
  // The properties that are set decide the form. Stamp 5 alone gives SDV0, a PersistencyType and
  // PersistencyName give SDv1, and a SynchroStamp gives SDv2. Role Archive is the exception: its
  // SynchroStamp 6 is left out, and the form is chosen as if there were none.
  struct Case {
    KOSPLMSDProperties props;
    // SDv1 and SDv2 double a quote inside PersistencyName, so a'b is written 'a''b'. SDV0 writes
    // the quotes inside a Role as they are.
    std::string text;
    // Can differ from props. A SynchroStamp that was left out comes back empty, and Format 12 with
    // LateType ArchiveDocument turns an empty Role into Archive, while Format 2 leaves it empty.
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
  // Reading starts from the expected text and not from what Marshal returned, so a failure in one
  // direction does not hide the state of the other.
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.props), c.text);
    EXPECT_EQ(Unmarshal(c.text), c.readBack) << c.text;
  }
}

TEST(SDTextForms, ReadOnlyForms)
{
  // One object takes all three texts in turn, so each read also has to replace what the one before
  // it left behind.
  KOSPLMSDProperties p;
  ASSERT_EQ(p.UnmarshalSD(KOSUnicodeString("SDv3(1,'R',L,'5','6','T','N',TRUE)")), S_OK);
  bool large = false;
  ASSERT_EQ(p.GetProperty(K().IsLargeFile).TryGetBoolean(large), S_OK);
  EXPECT_TRUE(large);
  EXPECT_EQ(Fields(p), "1|R|L|5|6|T|N");
  // The comma in 'a,b' stands inside quotes and must not split the field. FALSE has to overwrite
  // the TRUE of the first text.
  ASSERT_EQ(p.UnmarshalSD(KOSUnicodeString("SDv3(1,'R',L,'5','6','T','a,b',FALSE)")), S_OK);
  ASSERT_EQ(p.GetProperty(K().IsLargeFile).TryGetBoolean(large), S_OK);
  EXPECT_FALSE(large);
  EXPECT_EQ(Text(p, K().PersistencyName), "a,b");

  ASSERT_EQ(p.UnmarshalSD(KOSUnicodeString("SDANDURL(SDV0(1,'R',L,5),vvs://key/path/x)")), S_OK);
  // SynchroStamp 6, T and a,b from the text before must be gone, since SDV0 carries none of them.
  EXPECT_EQ(Fields(p), "1|R|L|5|||");
  KOSUnicodeString url;
  EXPECT_EQ(p.GetUrl(url), S_OK);
  // Only the presence of a colon is checked; the exact form of the returned URL is left open.
  EXPECT_EQ(url.ConvertToUTF8().find(':') != std::string::npos, true) << url.ConvertToUTF8();

  // The unquoted version 1 Format with streams on entities.
  EXPECT_EQ(Unmarshal("SDv1(1,'R',L,5,'T','N')"), "1|R|L|5||T|N");
}

// Every refusal leaves the properties as they were and logs its key.
TEST(SDTextForms, RefusalsLeaveThePropertiesUnchanged)
{
  // The key tells the kind of refusal: QVSMARSH03 for the unknown prefix SDX9, QVSMARSH01 for a
  // wrong number of fields or wrong quoting of a field, QVSMARSH04 for a quote inside the Role
  // that leaves no proper end, and QVSMARSH02 for an empty body, a missing parenthesis or a URL
  // part without a colon.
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
    // These values occur in none of the case texts, so a read that stored some fields before it
    // was refused would show up in Fields.
    KOSPLMSDProperties p = Make("3", "Keep", "KOSPart", "9");
    // Created anew for each case; with one capture for the whole loop, a key logged by an earlier
    // case would satisfy the check of a later one.
    LogCapture logs;
    EXPECT_EQ(p.UnmarshalSD(KOSUnicodeString(c.text)), E_FAIL) << c.text;
    EXPECT_EQ(Fields(p), "3|Keep|KOSPart|9|||") << c.text;
    EXPECT_TRUE(logs.Has(c.key)) << c.text;
  }
}

TEST(SDTextForms, MarshalChecks)
{
  // All five refusals get the same string, so the single check after them proves that none of them
  // wrote to it.
  KOSUnicodeString sd("keep");
  EXPECT_EQ(Make("1", "R", "L", "abc").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("", "R", "L", "5").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("1", "R", "", "5").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("1", "R", "L", "").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(Make("1", "R", "L", "5", "x").MarshalSD(sd, false), E_FAIL);
  EXPECT_EQ(sd.ConvertToUTF8(), "keep");
  // A stamp needs only to begin with a number: 12ab passes where abc is refused, and it is written
  // unchanged, not as 12.
  EXPECT_EQ(Marshal(Make("1", "R", "L", "12ab")), "SDV0(1,'R',L,12ab)");
}

// Switches are read once per process: each case runs in a child of its own.
TEST(SDTextForms, SwitchCasesInChildProcesses)
{
  // The last marshal argument is the flag. With Format 7 and default switches, flag 1 writes the
  // Format without quotes, while 12 and 4294967296 keep theirs. With NO_NUX_STREAMS_ON_ENTITIES
  // set, flag 1 writes Format 1, an empty Role and NonZOLTADocument instead of the given values.
  struct Case {
    std::vector<std::string> args;
    kostest::EnvChanges env;
    // For an {MD5} stamp the last eight hexadecimal digits count. 89ABCDEF is 2309737967, which
    // does not fit a signed 32-bit integer and wraps to 2309737967 - 4294967296 = -1985229329.
    // Exactly eight digits after the prefix, as in {MD5}00000000, are refused.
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
    // The probe answers a refused descriptor with "= fail" and still exits with 0. Another exit
    // status means a crash or a wrong argument list, and the test stops there because the output
    // would mean nothing.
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
  // The last eight digits, 12345678, are read as a hexadecimal number; the 24 digits before them
  // have no effect on the value.
  EXPECT_TRUE(KOSPLMSDProperties::StampStringToInt(KOSUnicodeString("{MD5}0123456789abcdef0123456712345678"), v));
  EXPECT_EQ(v, 0x12345678);
  EXPECT_TRUE(KOSPLMSDProperties::StampStringToInt(KOSUnicodeString("{INT}42"), v));
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(KOSPLMSDProperties::StampStringToInt(KOSUnicodeString("-7"), v));
  EXPECT_EQ(v, -7);
  {
    LogCapture logs;
    // 2147483648 is one more than the largest 32-bit signed integer. The variable still holds -7
    // from the call above, so the 0 expected next shows that a refusal sets it.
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
  // Needs a fresh process, because warnings given earlier in this one would use up part of the
  // limit. Eight threads with ten conversions each make 80 calls, far more than the 15 warnings
  // allowed, and BAD is printed if one does not give 12.
  const auto r = Probe({"toint-threads"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out.find("BAD"), std::string::npos);
  std::size_t warnings = 0;
  // The search resumes one character after the start of each match; without that step it would
  // find the same warning forever.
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
  // The same pair as before with its sides exchanged, since equality must not depend on which side
  // is version 0.
  EXPECT_TRUE(Make("1", "R", "L", "5", "", "T", "N") == Make("1", "R", "L", "5"));
  EXPECT_TRUE(Make("1", "R", "L", "5", "", "T", "N") != Make("1", "R", "L", "5", "", "T", "M"));
  // A version-2 descriptor never equals a version-0 or 1 one with the same stamp.
  EXPECT_TRUE(Make("1", "R", "L", "5", "6") != Make("1", "R", "L", "5"));
  EXPECT_TRUE(Make("1", "R", "L", "5", "6", "T", "N") != Make("1", "R", "L", "5", "", "T", "N"));
  // Both are version 2 with MarkStamp 5, and the different SynchroStamps 6 and 7 do not make them
  // unequal.
  EXPECT_TRUE(Make("1", "R", "L", "5", "6") == Make("1", "R", "L", "5", "7"));
  EXPECT_TRUE(Make("1", "R", "L", "5") != Make("2", "R", "L", "5"));
  EXPECT_TRUE(Make("1", "R", "L", "5") != Make("1", "Q", "L", "5"));

  // LateType does not enter the hash, as L and X show, but MarkStamp does.
  EXPECT_EQ(Make("1", "R", "L", "5").Hash(), Make("1", "R", "X", "5").Hash());
  EXPECT_NE(Make("1", "R", "L", "5").Hash(), Make("1", "R", "L", "6").Hash());

  // Version 2 joins the given P, the quoted Role, the Format and, after an equals sign, the
  // PersistencyName: P_'R'.1=N. Version 0 has no name to add, and version 1 uses its
  // PersistencyName alone and ignores P.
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
  // Pairs of Format and LateType. Whichever way BuildSDBlock takes for a pair, its block must
  // match one filled entry by entry.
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
    // The call above passes no size, and the block must then hold -1 as a 64-bit integer. Its
    // argument 1 for the large file becomes the Boolean true.
    scratch.SetValueAndMask(K().Size, KOSPlxAny(-1LL), 0, 0);
    scratch.SetValueAndMask(K().IsLargeFile, KOSPlxAny(true), 0, 0);
    // Stops the test when the sizes differ, because the loop below uses one index for both blocks
    // and would run past the end of the shorter one.
    ASSERT_EQ(built.Size(), scratch.Size()) << pair[0] << pair[1];
    for (int i = 0; i < built.Size(); ++i) {
      // Entries are compared by position, so the order of the keys has to agree as well as their
      // values.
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
  // The fixed seed gives the same sequence of texts on each run, so a failure can be repeated.
  std::mt19937 rng(48);
  const std::vector<std::string> seeds = {"SDV0(1,'R',L,5)", "SDv2(1,'R',L,'5','6','','')",
                                          "SDv1('1','R',L,5,'T','a''b')", "SDv3(1,'R',L,'5','6','T','N',TRUE)",
                                          "SDANDURL(SDV0(1,'R',L,5),vvs://k/p)"};
  // Made of characters that the forms themselves use, so that inserted ones often hit a prefix, a
  // quote or a separator and reach deeper than random bytes would.
  const std::string alphabet = "SDVv0123(),'\"ANURL: \t\n{}MD5INTab";
  auto kept = KOSPlxLogErrorInXmlTraces.exchange(nullptr);
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position can equal the length. An insertion there appends, while erasing and replacing
      // need an existing character and are skipped.
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
      }
    }
    KOSPLMSDProperties p;
    const HRESULT hr = p.UnmarshalSD(KOSUnicodeString(text));
    // Either result is right, since an edited text may still be valid. What is tested is that the
    // call returns, and with no third code.
    EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << text;
  }
  // Large texts: a long body, a long run of quotes and a long text of parentheses.
  const std::vector<std::string> large = {
      "SDv1('1','R',L,5,'T','" + std::string(1 << 20, 'n') + "')", "SDV0(" + std::string(1 << 20, '\'') + ")",
      std::string(1 << 19, '(') + std::string(1 << 19, ')'), "SDANDURL(" + std::string(1 << 20, ',') + ")",
      "SDv2(" + std::string(1 << 20, ',') + ")"};
  // 1 << 20 is 1048576 characters. The text of parentheses nests 524288 levels deep, which would
  // exhaust the stack of a reader that calls itself once per level.
  for (const auto& text : large) {
    KOSPLMSDProperties p;
    const HRESULT hr = p.UnmarshalSD(KOSUnicodeString(text));
    EXPECT_TRUE(hr == S_OK || hr == E_FAIL);
  }
  // Reached even after failed checks, because EXPECT does not leave the function. An ASSERT above
  // would skip this line and keep logging switched off for later tests.
  KOSPlxLogErrorInXmlTraces.store(kept);
}

namespace {

// A growing memory stream in the byte order iOrder.
struct MemoryStream {
  explicit MemoryStream(KOSPlxEndianness iOrder = KOSPlxEndiannessExplicit)
  {
    KOSIPlxBinaryStream* raw = nullptr;
    // A constructor cannot use ASSERT, which returns from the function with a value-less return
    // inside an expression the compiler rejects there, so EXPECT is used.
    EXPECT_EQ(KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, raw), S_OK);
    stream.Reset(raw);
    stream.SetEndianness(iOrder);
  }
  std::string Bytes() const
  {
    const void* bytes = nullptr;
    std::int64_t length = 0;
    EXPECT_EQ(KOSWPlxBinaryStream::GetMemoryStreamBuffer(stream.Get(), bytes, length), S_OK);
    // Copies the bytes out, so the string can be used after the stream is gone, as the helper
    // named written does.
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  KOSWPlxBinaryStream stream;
};

// A stream reading iBytes in the byte order iOrder.
struct ReadStream {
  explicit ReadStream(const std::string& iBytes, KOSPlxEndianness iOrder = KOSPlxEndiannessExplicit)
  {
    KOSIPlxBinaryStream* raw = nullptr;
    EXPECT_EQ(KOSWPlxBinaryStream::CreateMemoryStream(iBytes.data(), static_cast<std::int64_t>(iBytes.size()), raw),
              S_OK);
    stream.Reset(raw);
    stream.SetEndianness(iOrder);
  }
  KOSWPlxBinaryStream stream;
};

// Keeps an unset value, the two Booleans and a value of another kind apart, which Text could not
// do for an absent property.
std::string LargeFile(const KOSPLMSDProperties& p)
{
  const KOSPlxAny value = p.GetProperty(K().IsLargeFile);
  unsigned char b = 0;
  if (value.IsUnset()) return "absent";
  return SUCCEEDED(value.TryGetBoolean(b)) ? (b ? "true" : "false") : "other";
}

}  // namespace

// Written and read back, in both byte orders: the count says whether a
// SynchroStamp follows, and the logs of null stamps are written on both sides.
TEST(SDRecord, WriteAndReadBack)
{
  struct Case {
    KOSPLMSDProperties props;
    std::int32_t count;
    std::string fields;  // read back
    // Keys from writing and then from reading, in that order. Two zero stamps give four of them,
    // two from each side.
    std::vector<std::string> logs;
  };
  KOSPLMSDProperties large = Make("1", "R", "L", "5");
  large.SetProperty(K().IsLargeFile, KOSPlxAny(true));
  // The {INT} prefix is lost on the way: the record holds the number 42, and "42" is read back.
  // Quote and comma need no escaping here, unlike in the text forms.
  KOSPLMSDProperties small = Make("2", "", "L", "{INT}42", "", "T", "a'b, c\u00e9");
  small.SetProperty(K().IsLargeFile, KOSPlxAny(false));
  // Make gets no MarkStamp, so both stamps can be stored as integers instead of text. -7 checks
  // that the sign survives.
  KOSPLMSDProperties intStamps = Make("3", "R", "L", "");
  intStamps.SetProperty(K().MarkStamp, KOSPlxAny(-7));
  intStamps.SetProperty(K().SynchroStamp, KOSPlxAny(9));
  intStamps.SetProperty(K().IsLargeFile, KOSPlxAny("yes"));  // not a Boolean: unknown
  const std::vector<Case> cases = {
      {Make("1", "R", "L", "5"), 7, "1|R|L|5||||absent", {"NUXxSPSS01"}},
      {Make("1", "R", "L", "5", "5"), 8, "1|R|L|5|5|||absent", {}},
      {Make("1", "R", "L", "0", "0"), 8, "1|R|L|0|0|||absent",
       {"NUXxSPWS03", "NUXxSPSS03", "NUXxUPWS01", "NUXxUPSS01"}},
      {large, 7, "1|R|L|5||||true", {"NUXxSPSS01"}},
      {small, 7, "2||L|42||T|a'b, c\u00e9|false", {"NUXxSPSS01"}},
      {intStamps, 8, "3|R|L|-7|9|||absent", {}},
  };
  for (const KOSPlxEndianness order : {KOSPlxEndiannessExplicit, KOSPlxEndiannessHost}) {
    for (const Case& c : cases) {
      // Lives through both Stream and Unstream, so the list holds the logs of both.
      LogCapture logs;
      MemoryStream out(order);
      ASSERT_EQ(c.props.Stream(out.stream), S_OK) << c.fields;
      // A second reader over the same bytes looks at the header, so that the one given to Unstream
      // still starts at the marker.
      ReadStream header(out.Bytes(), order);
      std::int32_t marker = 0, count = 0;
      header.stream.ReadInt(marker);
      header.stream.ReadInt(count);
      EXPECT_EQ(marker, 1);
      EXPECT_EQ(count, c.count) << c.fields;

      ReadStream in(out.Bytes(), order);
      KOSPLMSDProperties back;
      ASSERT_EQ(back.Unstream(in.stream), S_OK) << c.fields;
      EXPECT_EQ(Fields(back) + "|" + LargeFile(back), c.fields);
      std::vector<std::string> keys;
      for (const auto& l : gLogs) keys.push_back(l.substr(0, l.find(':')));
      EXPECT_EQ(keys, c.logs) << c.fields;
      // The record was read whole.
      std::int32_t more = 0;
      // A further read must fail; if it succeeded, Unstream would have left an item behind.
      EXPECT_TRUE(FAILED(in.stream.ReadInt(more))) << c.fields;
    }
  }
}

TEST(SDRecord, RefusedWritesWriteNothing)
{
  KOSPLMSDProperties otherKind = Make("1", "R", "L", "5");
  otherKind.SetProperty(K().PersistencyName, KOSPlxAny(1.5));
  struct Case {
    KOSPLMSDProperties props;
    const char* log;  // "" for none
  };
  const Case cases[] = {
      {Make("1", "R", "", "5"), ""},            // empty LateType
      {Make("", "R", "L", "5"), ""},            // no Format
      {otherKind, ""},                          // a value that is neither text nor integer
      {Make("1", "R", "L", ""), "NUXxSPWS01"},  // no MarkStamp
      {Make("1", "R", "L", "abc"), "NUXxSPWS02"},
      {Make("1", "R", "L", "5", "x"), "NUXxSPSS02: Failed getting numeric SynchroStamp at SD properties stream: x"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    MemoryStream out;
    EXPECT_EQ(c.props.Stream(out.stream), E_FAIL) << Fields(c.props);
    // Not even the marker may be there, which holds because Stream does all its checks before the
    // first write.
    EXPECT_TRUE(out.Bytes().empty()) << Fields(c.props);
    // An empty log means that no key is checked, not that nothing may be logged.
    if (*c.log) EXPECT_TRUE(logs.Has(c.log)) << Fields(c.props);
  }
  // A stream that fails is reported.
  KOSWPlxBinaryStream none;
  EXPECT_TRUE(FAILED(Make("1", "R", "L", "5").Stream(none)));
}

// Damaged records fail with E_FAIL and leave the properties as they were.
TEST(SDRecord, RefusedReadsChangeNothing)
{
  // This record has a SynchroStamp, so the cuts made below also fall inside the optional last
  // item.
  MemoryStream good;
  ASSERT_EQ(Make("1", "Role", "LateType", "5", "6", "T", "Name").Stream(good.stream), S_OK);
  const std::string record = good.Bytes();
  const KOSPLMSDProperties before = Make("9", "Old", "OldL", "1");
  const std::string kept = Fields(before);

  auto written = [](auto&& iWrite) {
    MemoryStream m;
    iWrite(m.stream);
    return m.Bytes();
  };
  // The seven items after the count, in the order Unstream reads them. They are valid, so a case
  // that uses them fails only for what was put before them.
  auto body = [](KOSWPlxBinaryStream& s) {
    s.WriteString(KOSUnicodeString("1"));
    s.WriteString(KOSUnicodeString("R"));
    s.WriteString(KOSUnicodeString("L"));
    s.WriteInt(5);
    s.WriteString(KOSUnicodeString("T"));
    s.WriteString(KOSUnicodeString("N"));
    s.WriteInt(0);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"marker 2", written([&](auto& s) { s.WriteInt(2); s.WriteInt(7); body(s); })},
      {"count 6", written([&](auto& s) { s.WriteInt(1); s.WriteInt(6); body(s); })},
      {"huge string length", written([&](auto& s) {
         s.WriteInt(1);
         s.WriteInt(7);
         // The length claims 4294967280 bytes and a single one follows, so the read has to fail
         // instead of trusting the number.
         s.WriteSize(0xFFFFFFF0u);
         s.WriteBytes("1", 1);
       })},
      {"not UTF-8", written([&](auto& s) {
         s.WriteInt(1);
         s.WriteInt(7);
         s.WriteSize(1);
         // The byte 0xFF cannot occur in UTF-8. The length is right and a full body follows, so
         // the record is not refused for being short.
         s.WriteBytes("\xff", 1);
         body(s);
       })},
  };
  // Tries each length from 0 up to one byte less than the whole record, which is left out because
  // it would be accepted.
  for (std::size_t cut = 0; cut < record.size(); ++cut)
    cases.push_back({"cut", record.substr(0, cut)});
  auto quiet = KOSPlxLogErrorInXmlTraces.exchange(nullptr);
  for (const Case& c : cases) {
    ReadStream in(c.bytes);
    KOSPLMSDProperties p = before;
    EXPECT_EQ(p.Unstream(in.stream), E_FAIL) << c.name << " " << c.bytes.size();
    EXPECT_EQ(Fields(p), kept) << c.name;
  }
  KOSPlxLogErrorInXmlTraces.store(quiet);

  // Marker 2 is refused before anything else is read.
  ReadStream marker(cases[0].bytes);
  KOSPLMSDProperties p;
  EXPECT_EQ(p.Unstream(marker.stream), E_FAIL);
  std::int32_t count = 0;
  // The next integer is still the count 7, so the refusal took only the marker from the stream.
  // This relies on the marker case staying first in the list.
  EXPECT_EQ(marker.stream.ReadInt(count), S_OK);
  EXPECT_EQ(count, 7);

  // A count above 8 reads no SynchroStamp.
  ReadStream nine(written([&](auto& s) { s.WriteInt(1); s.WriteInt(9); body(s); s.WriteInt(77); }));
  EXPECT_EQ(p.Unstream(nine.stream), S_OK);
  // The fifth part is empty although 77 follows in the stream, because only a count of exactly 8
  // announces a SynchroStamp.
  EXPECT_EQ(Fields(p), "1|R|L|5||T|N");
}
