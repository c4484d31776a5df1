/*
 * Tests how a column description turns text into typed values. Descriptions are built from option
 * maps, from scanned brace lists or directly by Column, then handed with a node or a value to a
 * CsvContext, which converts by the column's kind number, flags and flatten depth. The context
 * also carries state from one call to the next: an announced size that the following list must
 * match, and the row definitions it was given or has loaded. Results are compared as JSON or as
 * dumped text, so one string covers a whole value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSA5CsvContext.h"
#include "KOSA5CsvKeywordTables.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSA5Dates.h"
#include "KOSA5DefinitionLoader.h"
#include "KOSA5FieldDescription.h"
#include "KOSA5Parser.h"
#include "KOSA5TestNodes.h"
#include "KOSPlxAtoInt64.h"
#include "KOSPlxEventController.h"
#include "KOSPlxHex.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"

namespace {

using KOSA5::CsvContext;
using KOSA5::FieldDescription;

// Builds the map form of a column description. The map is made before the pairs go in, so an empty
// list would still give a map.
KOSPlxAny Options(std::initializer_list<std::pair<const char*, KOSPlxAny>> iPairs)
{
  KOSPlxAny map;
  map.MakeEmptyMap();
  for (const auto& [key, value] : iPairs) map.MapSetValue(KOSPlxKeyString(key), value);
  return map;
}

KOSPlxAny Id(const char* iText)
{
  return KOSPlxAny(KOSPlxKeyString(iText));
}

std::string Dump(const FieldDescription& iColumn, bool iFramed)
{
  KOSPlxTextStream stream;
  stream.StartMemory();
  iColumn.TCLDump(stream, iFramed ? 1 : 0);
  return stream.ToUTF8String().str();
}

std::string Json(const KOSPlxAny& iValue)
{
  KOSPlxTextStream stream;
  stream.StartMemory();
  stream << iValue;
  return stream.ToUTF8String().str();
}

TEST(KOSA5Keywords, TablesAndEventSource)
{
  KOSA5::Parser::Init();
  const auto& tables = KOSA5::CsvKeywordTables::Get();
  // The index found is the kind number that a column carries, so integer at 0 matches Column(0)
  // below. Case counts: Int is unknown and gives -1.
  EXPECT_EQ(tables.FindType(KOSPlxKeyString("integer")), 0);
  EXPECT_EQ(tables.FindType(KOSPlxKeyString("extension_set")), 26);
  EXPECT_EQ(tables.FindType(KOSPlxKeyString("Int")), -1);
  EXPECT_EQ(tables.FindOption(KOSPlxKeyString("flatten")), 0);
  KOSPlxEventSource* source = KOSPlxEventController::get().FindSource("kosa5");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source, tables.GetEventSource());
  EXPECT_EQ(source->FindEvent("error"), 1);
  EXPECT_EQ(source->FindEvent("rejection"), 4);
}

// The whole text must be one number in range: an optional sign, then digits, with no blank before
// and no letter after. 9223372036854775808 is one too large and is refused, not clamped. The time
// reader of KOSA5Dates is looser and takes "  -42 s".
TEST(KOSA5Atoi64, SyntaxOfTheIntegerReader)
{
  struct Case {
    const char* text;
    HRESULT rc;
    std::int64_t value;
  } cases[] = {{"12", S_OK, 12},         {"-7", S_OK, -7},       {"+7", S_OK, 7},
               {"9223372036854775807", S_OK, INT64_MAX},
               {"9223372036854775808", E_FAIL, 0}, {"", E_FAIL, 0}, {"12a", E_FAIL, 0},
               {" 1", E_FAIL, 0},        {"+-1", E_FAIL, 0},     {"-", E_FAIL, 0}};
  for (const Case& c : cases) {
    std::int64_t value = 0;
    EXPECT_EQ(omxatoint64(c.text, value), c.rc) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(KOSA5FieldDescription, BuildFromAny)
{
  FieldDescription keyed;
  ASSERT_EQ(keyed.build_from_any(Options({{"key", Id("V_name")}, {"type", Id("string")}})), S_OK);
  EXPECT_EQ(keyed.key, KOSPlxKeyString("V_name"));
  EXPECT_TRUE(keyed.Has(FieldDescription::HasKey));
  EXPECT_FALSE(keyed.IsMultiValued());
  EXPECT_TRUE(keyed.IsConfigured());
  EXPECT_TRUE(keyed.mvDefault.IsUnset());

  // WithRank as the value of multivaluated sets both flags. The default becomes an empty list,
  // whose extended kind is void without mv_def_value.
  FieldDescription ranked;
  ASSERT_EQ(ranked.build_from_any(Options({{"type", Id("int")}, {"multivaluated", Id("WithRank")}})), S_OK);
  EXPECT_EQ(ranked.kind, 0);
  EXPECT_TRUE(ranked.IsMultiValued() && ranked.Has(FieldDescription::WithRank));
  EXPECT_TRUE(ranked.mvDefault.IsList());
  EXPECT_EQ(ranked.mvDefault.Size(), 0);
  EXPECT_EQ(ranked.mvDefault.GetExtendedKind(), KOSPlxKind::Void);

  // mv_def_value gives the extended kind of the default list. Flatten keeps the low byte of its
  // option: 0x102 is 258, and 258 - 256 leaves 2.
  FieldDescription typed;
  ASSERT_EQ(typed.build_from_any(Options({{"type", Id("string")}, {"multivaluated", Id("x")},
                                          {"mv_def_value", Id("int")}, {"flatten", KOSPlxAny(0x102)}})),
            S_OK);
  EXPECT_EQ(typed.mvDefault.GetExtendedKind(), KOSPlxKind::Int);
  EXPECT_EQ(typed.flatten, 2);

  for (const char* type : {"integer", "int"}) {
    FieldDescription column;
    EXPECT_EQ(column.build_from_any(Options({{"type", Id(type)}})), S_OK);
    EXPECT_EQ(column.kind, 0);
  }
  // An unknown type fails the build but does not stop it: the key is still read, and kind ends at
  // 4, the kind of a string column. The kind therefore does not show the failure, but IsConfigured
  // does.
  FieldDescription bad;
  EXPECT_EQ(bad.build_from_any(Options({{"type", Id("Int")}, {"key", Id("k")}})), E_FAIL);
  EXPECT_EQ(bad.kind, 4);
  EXPECT_EQ(bad.key, KOSPlxKeyString("k"));
  EXPECT_FALSE(bad.IsConfigured());
  FieldDescription missing;
  EXPECT_EQ(missing.build_from_any(Options({{"key", Id("k")}})), E_FAIL);
}

TEST(KOSA5FieldDescription, BuildFromTcl)
{
  {
    ScannedText text("{{type} {boolean}} {{select}} {{key} {a}}");
    FieldDescription column;
    ASSERT_EQ(column.build_from_tcl(text.Top()), S_OK);
    EXPECT_EQ(column.kind, 3);
    EXPECT_TRUE(column.Has(FieldDescription::Select));
    EXPECT_EQ(column.key, KOSPlxKeyString("a"));
  }
  // A flag accepts TRUE in capitals; the word yes is no error but leaves the flag off. An unknown
  // option name and an empty type do fail.
  struct Case {
    const char* text;
    HRESULT rc;
    bool select;
  } cases[] = {{"{{type} {string}} {{select} {TRUE}}", S_OK, true},
               {"{{type} {string}} {{select} {yes}}", S_OK, false},
               {"{{type} {string}} {{nosuchoption} {1}}", E_FAIL, false},
               {"{{type} {}}", E_FAIL, false}};
  for (const Case& c : cases) {
    ScannedText text(c.text);
    FieldDescription column;
    EXPECT_EQ(column.build_from_tcl(text.Top()), c.rc) << c.text;
    EXPECT_EQ(column.Has(FieldDescription::Select), c.select) << c.text;
  }
  // Without a value, multivaluated gives a plain list with neither of its two variants set.
  ScannedText multi("{{type} {int}} {{multivaluated}} {{flatten} {3}} {{set::mask} {5}}");
  FieldDescription column;
  ASSERT_EQ(column.build_from_tcl(multi.Top()), S_OK);
  EXPECT_TRUE(column.IsMultiValued());
  EXPECT_FALSE(column.Has(FieldDescription::WithRank) || column.Has(FieldDescription::WithoutSize));
  EXPECT_EQ(column.flatten, 3);
  EXPECT_EQ(column.setMask, 5u);
}

TEST(KOSA5FieldDescription, TclDump)
{
  FieldDescription column;
  ASSERT_EQ(column.build_from_any(Options({{"type", Id("string")}, {"key", Id("a")}, {"multivaluated", Id("WithoutSize")}})),
            S_OK);
  // The dump has an order of its own: multivaluated comes before key although it was given after
  // it. A multi-valued column also writes its default, empty here.
  EXPECT_EQ(Dump(column, true),
            "{ {{type} {string}} {{multivaluated} {WithoutSize}} {{key} {a}} {{mv_def_value} {}} }");
  // These types are accepted when read but are dumped with an empty name, a text that
  // build_from_tcl refuses.
  for (const char* type : {"int64", "identifier"}) {
    FieldDescription other;
    ASSERT_EQ(other.build_from_any(Options({{"type", Id(type)}})), S_OK);
    EXPECT_EQ(Dump(other, false), "{{type} {}}");
  }
  FieldDescription full;
  ASSERT_EQ(full.build_from_any(Options({{"type", Id("int")},
                                         {"multivaluated", Id("WithRank")},
                                         {"set::mask", KOSPlxAny(4)},
                                         {"multivaluated::mask", KOSPlxAny(8)},
                                         {"flatten", KOSPlxAny(1)},
                                         {"select", KOSPlxAny(true)},
                                         {"sizeofnextcolumn", KOSPlxAny(true)},
                                         {"accept_empty", KOSPlxAny(true)},
                                         {"mv_def_value", Id("double")}})),
            S_OK);
  EXPECT_EQ(Dump(full, false),
            "{{type} {integer}} {{multivaluated} {WithRank}} {{set::mask} {4}} {{multivaluated::mask} {8}}"
            " {{flatten} {1}} {{select} {true}} {{sizeofnextcolumn} {true}} {{accept_empty} {true}}"
            " {{mv_def_value} {}}");
}

// Ranks and a missing size exclude each other in a list, and a single value may have neither.
// Configure asserts both rules, so flags set by hand must be settled before it is called.
TEST(KOSA5FieldDescriptionDeathTest, RankWithSize)
{
  FieldDescription both;
  both.flags = FieldDescription::MultiValued | FieldDescription::WithRank | FieldDescription::WithoutSize;
  EXPECT_DEATH(both.Configure(), "without_size && with_rank");
  FieldDescription single;
  single.flags = FieldDescription::WithRank;
  EXPECT_DEATH(single.Configure(), "!without_size && !with_rank");
}

// Sets the kind by its number and skips the option parsing. Configure runs last because it checks
// the flags set above it, and it aborts on the mixes shown in RankWithSize.
FieldDescription Column(int iKind, std::uint8_t iFlags = 0, std::uint8_t iFlatten = 0)
{
  FieldDescription column;
  column.kind = static_cast<std::int16_t>(iKind);
  column.flags = iFlags;
  column.flatten = iFlatten;
  column.Configure();
  return column;
}

constexpr std::uint8_t MV = FieldDescription::MultiValued;

// Every conversion of a node text, as (column, text) -> (result, JSON).
TEST(KOSA5CsvContext, ConvertNodeTable)
{
  KOSUuid uuid;
  // Room for 32 hex digits and the closing NUL. The table also tries this text two digits short
  // and two digits long, and both must be refused.
  char hex[33];
  KOSPlx::UuidToHex(uuid, hex);
  std::string uuidText = hex;
  std::string uuidJson = Json(KOSPlxAny(uuid));
  std::int64_t time = KOSA5::convert_date_ISOA8601_WITH_SLASH_AROBASE("2020/01/02@03:04:05:GMT");
  // A refused date would give -1, and the table would then expect that as its value.
  ASSERT_GT(time, 0);

  // Kind 0 keeps the low 32 bits: 2147483648 - 4294967296 gives -2147483648 with S_OK, while kind
  // 14 keeps the number. What a failure leaves behind depends on the kind: a bad double leaves
  // 0.0, a bad boolean or uuid a void value. Of the kinds tried with the text t, 12 and 30 fail,
  // but 11 succeeds and gives null.
  struct Case {
    FieldDescription column;
    std::string text;
    HRESULT rc;
    std::string json;  // empty: not checked
    int kind = -1;     // -1: not checked
  } cases[] = {
      {Column(3), "True", S_OK, "true"},
      {Column(3), "FALSE", S_OK, "false"},
      {Column(3), "yes", E_FAIL, "null", KOSPlxKind::Void},
      {Column(0), "12", S_OK, "12"},
      {Column(0), "2147483648", S_OK, "-2147483648", KOSPlxKind::Int},
      {Column(0), "12x", E_FAIL, ""},
      {Column(14), "2147483648", S_OK, "2147483648", KOSPlxKind::Int64},
      {Column(1), "2.5", S_OK, "2.5"},
      {Column(1), "abc", E_FAIL, "0.0", KOSPlxKind::Double},
      {Column(16), uuidText, S_OK, uuidJson},
      {Column(16), uuidText.substr(0, 30), E_FAIL, "", KOSPlxKind::Void},
      {Column(16), uuidText + "00", E_FAIL, "", KOSPlxKind::Void},
      {Column(21), "0A0b", S_OK, "", KOSPlxKind::Bytes},
      {Column(21), "0G", E_FAIL, "", KOSPlxKind::Void},
      {Column(21, FieldDescription::AcceptEmpty), "", S_OK, "", KOSPlxKind::Void},
      {Column(17), "2020/01/02@03:04:05:GMT", S_OK, std::to_string(time)},
      {Column(17), "garbage", E_FAIL, ""},
      {Column(23), "abc", S_OK, "", KOSPlxKind::Identifier},
      {Column(4), "h\xC3\xA9", S_OK, "\"h\xC3\xA9\""},
      {Column(9), "t", S_OK, "\"t\""},
      {Column(12), "t", E_FAIL, ""},
      {Column(30), "t", E_FAIL, ""},
      {Column(11), "t", S_OK, "null"},
      // Lists.
      {Column(4, MV), "{x} {y} {z}", S_OK, R"(["x","y","z"])"},
      {Column(4), "{x} {y} {z}", S_OK, "\"z\""},
      {Column(0, MV), "{1} {b} {3}", E_FAIL, ""},
      // Ranked lists.
      {Column(4, MV | FieldDescription::WithRank, 1), "{b} {2} {a} {1}", S_OK, R"(["a","b"])"},
      {Column(4, MV | FieldDescription::WithRank, 1), "{b} {2} {a}", E_FAIL, "[]"},
      {Column(4, MV | FieldDescription::WithRank, 1), "{b} {2} {a} {1} ", S_OK, R"(["a","b"])"},
      {Column(4, MV | FieldDescription::WithRank, 1), "{b} {x}", E_FAIL, "[]"},
      // Flatten.
      {Column(4, 0, 1), "{{inner}}", S_OK, "\"inner\""},
      {Column(4, 0, 1), "{a} {b}", E_FAIL, ""},
      {Column(4, FieldDescription::AcceptEmpty, 1), "leaf", S_OK, "\"leaf\""},
      {Column(4, 0, 1), "leaf", E_FAIL, ""},
  };
  // In a ranked list each value is followed by its rank, and the result is sorted by rank: {b} {2}
  // {a} {1} gives a, b. A value without a rank, or a rank that is no number, fails and leaves an
  // empty list. A single-valued column given three items keeps the last, z. Flatten 1 takes off
  // one level of braces, so it fails on two items side by side, and on a bare leaf unless the
  // column accepts empty values.
  for (Case& c : cases) {
    CsvContext context;
    ScannedText text(c.text);
    KOSPlxAny out;
    SCOPED_TRACE(c.text + " kind " + std::to_string(c.column.kind));
    EXPECT_EQ(context.ConvertNode(c.column, text.Top(), out), c.rc);
    if (!c.json.empty()) {
      EXPECT_EQ(Json(out), c.json);
    }
    if (c.kind >= 0) {
      EXPECT_EQ(out.GetKind(), c.kind);
    }
  }
}

TEST(KOSA5CsvContext, BinaryBytesAndEmptyTargets)
{
  CsvContext context;
  KOSPlxAny out;
  ScannedText text("0A0B");
  ASSERT_EQ(context.ConvertNode(Column(21), text.Top(), out), S_OK);
  ASSERT_NE(out.AsBytes(), nullptr);
  EXPECT_EQ(out.AsBytes()->Bytes(), (std::vector<std::uint8_t>{0x0A, 0x0B}));
  ScannedText big(std::string(40, 'f'));
  ASSERT_EQ(context.ConvertNode(Column(21), big.Top(), out), S_OK);
  EXPECT_EQ(out.AsBytes()->GetLength(), 20u);

  // The empty value keeps the column's kind as its extended kind.
  ScannedText empty("");
  KOSPlxAny emptyOut;
  ASSERT_EQ(context.ConvertText(Column(0, FieldDescription::AcceptEmpty), empty.Top(), emptyOut), S_OK);
  EXPECT_TRUE(emptyOut.IsUnset());
  EXPECT_EQ(emptyOut.GetExtendedKind(), KOSPlxKind::Int);
}

// Texts longer than a node segment, one after the other and one read by a
// factory while another is being converted: each reads whole and alone.
class NestedFactory : public KOSA5::AnyFactory {
 public:
  // The inner conversion runs before iText is read, so iText must outlast it. If both conversions
  // wrote to one shared buffer, the outer text would be overwritten by the inner one.
  HRESULT BuildValue(const char* iText, std::int32_t iLength, const FieldDescription&, KOSPlxAny& oValue) override
  {
    KOSPlxAny inner;
    const HRESULT rc = context.ConvertText(Column(4), other->Top(), inner);
    const KOSUnicodeString* text = inner.AsString();
    oValue = KOSPlxAny(std::string(iText, static_cast<std::size_t>(iLength)) + "|" +
                       (text ? text->ConvertToUTF8() : std::string()));
    return rc;
  }
  CsvContext context;
  // Not owned; the test keeps the node alive during the conversion.
  const ScannedText* other = nullptr;
};

TEST(KOSA5CsvContext, TextsOverSeveralSegments)
{
  CsvContext context;
  // "\xC3\xA9" straddles the first segment's end.
  const std::string first = std::string(37, 'a') + "\xC3\xA9" + std::string(60, 'b');
  const std::string second = std::string(45, 'c');
  // One context takes the texts in turn, and bytes left over from a longer text would show up
  // behind a shorter one. In the first text 37 letters come before the accented one, so its two
  // bytes are bytes 38 and 39.
  for (const std::string& text : {first, second, std::string("short"), first}) {
    ScannedText node(text);
    KOSPlxAny out;
    ASSERT_EQ(context.ConvertText(Column(4), node.Top(), out), S_OK);
    ASSERT_NE(out.AsString(), nullptr);
    EXPECT_EQ(out.AsString()->ConvertToUTF8(), text);
  }
  KOSPlxSR<NestedFactory> factory(new NestedFactory);
  ScannedText outer(first), inner(second);
  factory->other = &inner;
  FieldDescription withFactory = Column(4);
  withFactory.factory = factory;
  KOSPlxAny out;
  ASSERT_EQ(context.ConvertText(withFactory, outer.Top(), out), S_OK);
  ASSERT_NE(out.AsString(), nullptr);
  EXPECT_EQ(out.AsString()->ConvertToUTF8(), first + "|" + second);
}

TEST(KOSA5CsvContext, SizeColumnBeforeLists)
{
  // This column's number is the count that the next list must have. Three items after a 2 fail,
  // and so does one item after a 3; {} counts as no items and fits a 0.
  FieldDescription size = Column(0);
  size.SetIsSizeOfNextColumn(true);
  FieldDescription list = Column(4, MV);
  struct Case {
    const char* count;
    const char* items;
    HRESULT rc;
  } cases[] = {{"2", "{x} {y}", S_OK}, {"2", "{x} {y} {z}", E_FAIL}, {"0", "{}", S_OK}, {"3", "{x}", E_FAIL}};
  for (const Case& c : cases) {
    CsvContext context;
    ScannedText count(c.count), items(c.items);
    KOSPlxAny n, out;
    ASSERT_EQ(context.ConvertNode(size, count.Top(), n), S_OK);
    EXPECT_TRUE(context.IsExpectingSize());
    EXPECT_EQ(context.ConvertNode(list, items.Top(), out), c.rc) << c.count << " " << c.items;
    // The list uses up the announcement even when the count was wrong, so a bad list does not
    // spoil the next one.
    EXPECT_FALSE(context.IsExpectingSize());
  }
  // A leaf of another column clears the announcement.
  CsvContext context;
  ScannedText count("2"), leaf("x"), items("{x} {y} {z}");
  KOSPlxAny n, out;
  context.ConvertNode(size, count.Top(), n);
  context.ConvertNode(Column(4), leaf.Top(), out);
  EXPECT_EQ(context.ConvertNode(list, items.Top(), out), S_OK);
}

class CountingFactory : public KOSA5::AnyFactory {
 public:
  // The factory gets UTF-8 text with its length in bytes: the two letters passed in ConvertAny
  // arrive as 3.
  HRESULT BuildValue(const char* iText, std::int32_t iLength, const FieldDescription&, KOSPlxAny& oValue) override
  {
    oValue = KOSPlxAny(static_cast<int>(iLength));
    seen = std::string(iText, static_cast<std::size_t>(iLength));
    return S_OK;
  }
  std::string seen;
};

TEST(KOSA5CsvContext, ConvertAny)
{
  CsvContext context;
  // A text is parsed by the column's kind, while a value that already fits passes through. 2.5
  // fails for an integer column and is not cut to 2. Without an owner name, an unset value and an
  // empty text both give null with S_OK.
  struct Case {
    FieldDescription column;
    KOSPlxAny input;
    HRESULT rc;
    std::string json;
  } cases[] = {
      {Column(0), KOSPlxAny(7), S_OK, "7"},
      {Column(0), KOSPlxAny("42"), S_OK, "42"},
      {Column(0), KOSPlxAny(2.5), E_FAIL, ""},
      {Column(3), KOSPlxAny("True"), S_OK, "true"},
      {Column(4), KOSPlxAny("s"), S_OK, "\"s\""},
      {Column(9), KOSPlxAny("s"), S_OK, "\"s\""},
      {Column(21), KOSPlxAny("0A0B"), S_OK, ""},
      {Column(0, MV), [] { KOSPlxAny l; l.Append(KOSPlxAny(1)); l.Append(KOSPlxAny(2)); return l; }(), S_OK, "[1,2]"},
      {Column(0), KOSPlxAny(), S_OK, "null"},
      {Column(0), KOSPlxAny(""), S_OK, "null"},
  };
  for (Case& c : cases) {
    KOSPlxAny out;
    EXPECT_EQ(context.ConvertAny(c.column, c.input, out), c.rc) << Json(c.input);
    if (!c.json.empty()) {
      EXPECT_EQ(Json(out), c.json) << Json(c.input);
    }
  }
  // An owner name makes an empty value an error unless empty is accepted.
  FieldDescription owned = Column(0);
  owned.ownerName = KOSPlxKeyString("Owner");
  KOSPlxAny out;
  EXPECT_EQ(context.ConvertAny(owned, KOSPlxAny(), out), E_FAIL);
  EXPECT_EQ(context.ConvertAny(owned, KOSPlxAny(""), out), E_FAIL);
  owned.flags |= FieldDescription::AcceptEmpty;
  EXPECT_EQ(context.ConvertAny(owned, KOSPlxAny(""), out), S_OK);

  FieldDescription withFactory = Column(4);
  KOSPlxSR<CountingFactory> factory(new CountingFactory);
  withFactory.factory = factory;
  EXPECT_EQ(context.ConvertAny(withFactory, KOSPlxAny("h\xC3\xA9"), out), S_OK);
  EXPECT_EQ(Json(out), "3");
  // A column with a factory takes a text here; the integer 1 is not turned into one.
  EXPECT_EQ(context.ConvertAny(withFactory, KOSPlxAny(1), out), E_UNEXPECTED);
  ScannedText text("abc");
  EXPECT_EQ(context.ConvertNode(withFactory, text.Top(), out), S_OK);
  EXPECT_EQ(factory->seen, "abc");
}

KOSPlxSR<KOSA5::CsvRowDefinition> Definition(const char* iTag)
{
  KOSPlxSR<KOSA5::CsvRowDefinition> definition(new KOSA5::CsvRowDefinition);
  definition->SetCsvTag(KOSUnicodeString(iTag));
  return definition;
}

// Answers one tag and counts the requests. Given an answer tag, it returns a definition under that
// tag instead, which breaks the rule that a loaded definition bears the requested tag. Both names
// are kept as pointers and must outlive the loader; the tests pass literals.
class Loader : public KOSA5::DefinitionLoader {
 public:
  explicit Loader(const char* iAnswerTag = nullptr, const char* iKnown = "Known")
      : _answerTag(iAnswerTag), _known(iKnown)
  {
  }
  KOSPlxSR<KOSA5::CsvRowDefinition> LoadDefinition(const KOSPlxKeyString& iTag) override
  {
    ++calls;
    if (iTag != KOSPlxKeyString(_known)) return nullptr;
    return Definition(_answerTag ? _answerTag : "Known");
  }
  int calls = 0;

 private:
  const char* _answerTag;
  const char* _known;
};

TEST(KOSA5CsvContext, DefinitionsAndLoaders)
{
  CsvContext context;
  EXPECT_EQ(context.AddDefinition(nullptr), E_FAIL);
  EXPECT_EQ(context.FindDefinition(KOSUnicodeString("Known")), nullptr);
  // Two definitions may share a tag. Both are kept, and the lookup returns the one added first.
  auto first = Definition("A");
  auto second = Definition("A");
  context.AddDefinition(first.get());
  context.AddDefinition(second.get());
  EXPECT_EQ(context.FindDefinition(KOSUnicodeString("A")), first.get());
  EXPECT_EQ(context.GetDefinitions().Size(), 2);

  // Loaders are asked in the order they were added: the first knows nothing, the second answers.
  // What was loaded joins the context, so the second lookup finds it without asking again and both
  // counts stay at 1.
  KOSPlxSR<Loader> unknowing(new Loader(nullptr, "Nothing")), loader(new Loader);
  context.AddDefinitionLoader(unknowing.get());
  context.AddDefinitionLoader(loader.get());
  KOSA5::CsvRowDefinition* found = context.FindDefinition(KOSUnicodeString("Known"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(context.FindDefinition(KOSUnicodeString("Known")), found);
  EXPECT_EQ(loader->calls, 1);
  EXPECT_EQ(unknowing->calls, 1);
  EXPECT_EQ(context.FindDefinition(KOSUnicodeString("Other")), nullptr);

  // The column is added after the definition went into the context and still shows in the dump, so
  // the context holds the same object and not a copy.
  FieldDescription column = Column(0);
  first->AppendColumn(column);
  KOSPlxTextStream stream;
  stream.StartMemory();
  context.DumpDefinitions(stream);
  EXPECT_EQ(stream.ToUTF8String().str(), "{A} {{ {{type} {integer}} } }\n{A} {}\n{Known} {}\n");
}

TEST(KOSA5CsvContextDeathTest, LoaderAnsweringAnotherTag)
{
  CsvContext context;
  KOSPlxSR<Loader> liar(new Loader("Wrong"));
  context.AddDefinitionLoader(liar.get());
  // A wrong tag is an assertion and not a null result, because the lookup would otherwise hand out
  // a row layout meant for other data.
  EXPECT_DEATH(context.FindDefinition(KOSUnicodeString("Known")), "pLoadedDefinition->GetCsvTag\\(\\) == iTag");
}

}  // namespace
