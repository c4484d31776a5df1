/*
 * Checks how a row is filled field by field against its column definition, closed with Finish(),
 * and then read back as values, error descriptions, keyed blocks and dumps. Fields come either as
 * scanned brace-list nodes or as ready variants, and a context carries extension definitions and
 * state between calls. The later tests cover data that processors attach to a row and the identity
 * by which it is found again. Most expectations compare text, so the exact dump and JSON layout is
 * part of what is pinned.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "KOSA5AbstractProcessor.h"
#include "KOSA5CsvContext.h"
#include "KOSA5CsvRow.h"
#include "KOSA5RowFixtures.h"
#include "KOSA5TclNode.h"
#include "KOSA5TestNodes.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"
#include "KOSTestProbe.h"

namespace {

using KOSA5::CsvContext;
using KOSA5::CsvRow;
using KOSA5::FieldDescription;

// Renders a value through an in-memory stream, so expectations can be written as compact JSON; a
// string comes out with its quotes.
std::string Text(const KOSPlxAny& iValue)
{
  KOSPlxTextStream stream;
  stream.StartMemory();
  stream << iValue;
  return stream.ToUTF8String().str();
}

std::string DumpOf(const CsvRow& iRow, bool iVerbose)
{
  KOSPlxTextStream stream;
  stream.StartMemory();
  iRow.DumpRow(stream, iVerbose ? 1 : 0, "| ");
  return stream.ToUTF8String().str();
}

// Feeds fields given as brace-list texts; "#{...}" texts pass the marked node.
class RowFeeder {
 public:
  RowFeeder(KOSA5::CsvRowDefinition* iDefinition) : row(KOSPlxSR<CsvRow>::Adopt(iDefinition->NewRow())) {}
  HRESULT Field(const std::string& iText)
  {
    // The scanned text owns the nodes handed to the row, so it is kept as long as the feeder.
    // Holding it by pointer leaves it in place when the vector grows.
    auto& scanned = _texts.emplace_back(std::make_unique<ScannedText>(iText));
    const KOSA5::TclNode* node = scanned->Top();
    // The top node merely owns the list; the marked node is its child, and that is what the row
    // has to receive.
    if (iText.rfind("#{", 0) == 0) node = node->child;
    return row->NextField(node, context);
  }
  CsvContext context;
  KOSPlxSR<CsvRow> row;

 private:
  std::vector<std::unique_ptr<ScannedText>> _texts;
};

TEST(KOSA5CsvRow, FieldsOfAThreeColumnDefinition)
{
  auto definition = MakeDefinition("T", {{"a", KOSPlxKind::String}, {"b", KOSPlxKind::Int}, {"c", KOSPlxKind::Boolean}});
  // The cases pin what each kind of ending gives. Finish() returns 1 when the row stops before its
  // third column, with or without the seen marker, E_FAIL once an error was recorded, and S_OK for
  // a complete row. A fourth field is refused with E_FAIL but records no error, so that row still
  // finishes with S_OK and its dump counts 4 fields. After a seen marker a further field is an
  // error, even a second marker.
  struct Case {
    std::vector<std::string> fields;
    std::vector<HRESULT> results;
    HRESULT finish;
    bool seen;
    int errors;
    std::string compact;
    std::string verboseTail;  // the last line of the verbose dump
  } cases[] = {
      {{"x", "12"}, {S_OK, S_OK}, 1, false, 0,
       "[ 2| \"x\"| 12| #Error missing data#\n| {\"a\":\"x\",\"b\":12} ]\n", "-- val : #Error missing data#\n"},
      {{"x", "12", "#{seen}"}, {S_OK, S_OK, S_OK}, 1, true, 0, "[ 2| \"x\"| 12| {\"a\":\"x\",\"b\":12} ]\n",
       "-- val : - Flagged as seen -\n"},
      {{"x", "#{seen}", "#{seen}"}, {S_OK, S_OK, E_FAIL}, E_FAIL, true, 1, "", ""},
      {{"x", "#{other}"}, {S_OK, E_FAIL}, E_FAIL, false, 1, "", ""},
      {{"x", "#{seen}", "1"}, {S_OK, S_OK, E_FAIL}, E_FAIL, true, 1, "", ""},
      {{"x", "12", "1", "d"}, {S_OK, S_OK, S_OK, E_FAIL}, S_OK, false, 0,
       "[ 4| \"x\"| 12| true| #Extraneous data#\"d\"\n| {\"a\":\"x\",\"b\":12,\"c\":true} ]\n", "-- val : true\n"},
      {{"x", "zz", "maybe"}, {S_OK, E_FAIL, E_FAIL}, E_FAIL, false, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.back());
    RowFeeder feeder(definition.get());
    for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(feeder.Field(c.fields[i]), c.results[i]) << i;
    EXPECT_EQ(feeder.row->Finish(), c.finish);
    EXPECT_EQ(feeder.row->IsSeen(), c.seen);
    EXPECT_EQ(static_cast<int>(feeder.row->GetErrorDescriptions().size()), c.errors);
    // An empty compact text marks a case whose dumps are not compared.
    if (!c.compact.empty()) {
      EXPECT_EQ(DumpOf(*feeder.row, false), c.compact);
      std::string verbose = DumpOf(*feeder.row, true);
      // Just the end of the verbose dump is compared, which shows how the last column was
      // reported.
      EXPECT_EQ(verbose.substr(verbose.size() - c.verboseTail.size()), c.verboseTail);
    }
  }
}

// A field that can't be converted doesn't stop the row: the next one is still read, and each
// failure is described with its column name, its number counted from 1 and its input text.
TEST(KOSA5CsvRow, FailureDescriptionsAndDump)
{
  auto definition = MakeDefinition("T", {{"a", KOSPlxKind::String}, {"b", KOSPlxKind::Int}, {"c", KOSPlxKind::Boolean}});
  RowFeeder feeder(definition.get());
  feeder.Field("x");
  feeder.Field("zz");
  feeder.Field("maybe");
  EXPECT_EQ(feeder.row->Finish(), E_FAIL);
  const auto& errors = feeder.row->GetErrorDescriptions();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(Text(errors[1]), R"({"error":"Error while processing field","attrName":"c","column":3,"input":"maybe"})");
  // The failed column keeps its place in the values, here as an unset value, so later columns stay
  // aligned.
  EXPECT_TRUE(feeder.row->GetValues()[2].IsUnset());
  // The errors come before the row, one to a line. The two failed columns differ: the integer
  // shows 0 and the boolean null.
  EXPECT_EQ(DumpOf(*feeder.row, false),
            "\n| {\"error\":\"Error while processing field\",\"attrName\":\"b\",\"column\":2,\"input\":\"zz\"}\n"
            "| {\"error\":\"Error while processing field\",\"attrName\":\"c\",\"column\":3,\"input\":\"maybe\"}\n"
            "[ 3| \"x\"| 0| null| {\"a\":\"x\",\"b\":0,\"c\":null} ]\n");
  EXPECT_EQ(DumpOf(*feeder.row, true).substr(0, 1), "\n");

  // The variant form records the compact JSON of its input.
  KOSPlxSR<CsvRow> row = KOSPlxSR<CsvRow>::Adopt(definition->NewRow());
  CsvContext context;
  // A number is not turned into text for a string column. The column is passed explicitly here,
  // and its number ends up in the error description.
  EXPECT_EQ(row->NextField(KOSPlxAny(1), context, *definition, definition->GetColumn(1)), E_FAIL);
  EXPECT_EQ(row->NextField(KOSPlxAny(2.5), context, *definition, definition->GetColumn(2)), E_FAIL);
  EXPECT_EQ(Text(row->GetErrorDescriptions()[0]),
            R"({"error":"Error while processing field","attrName":"a","column":1,"input":"1"})");
  EXPECT_EQ(Text(row->GetErrorDescriptions()[1]),
            R"({"error":"Error while processing field","attrName":"b","column":2,"input":"2.5"})");
}

// The second column has no key, so its heading lacks the name part, while its flags and extension
// type names are printed in words.
TEST(KOSA5CsvRow, VerboseDumpOfColumns)
{
  auto definition = MakeDefinition("T", {{"a", KOSPlxKind::String}});
  FieldDescription multi;
  multi.kind = KOSPlxKind::Int;
  multi.flags = FieldDescription::MultiValued | FieldDescription::WithoutSize;
  multi.SetIsSizeOfNextColumn(true);
  multi.extensionTypeNames.insert(KOSPlxKeyString("E1"));
  definition->AppendColumn(multi);
  definition->Configure();
  RowFeeder feeder(definition.get());
  feeder.Field("x");
  feeder.Field("{1}");
  feeder.row->Finish();
  EXPECT_EQ(DumpOf(*feeder.row, true),
            "------ Column #1 kvb : a\n-- def : string\n-- val : \"x\"\n"
            "------ Column #2\n-- def : int mv wosize snc\n-- typ : E1\n-- val : [1]\n");
}

// An extension set is a definition name followed by a list of values, matched by position to that
// definition's columns.
TEST(KOSA5CsvRow, ExtensionSets)
{
  auto extA = MakeDefinition("ExtA", {{"k1", KOSPlxKind::Int}, {"k2", KOSPlxKind::String}});
  auto definition = MakeDefinition("T", {{"ext", KOSPlxKind::Map}});
  // In "{ExtA} {{1} {x}}" the values become k1 = 1 and k2 = "x", and a third value is ignored. An
  // unreadable value, such as "z" for the integer k1, loses just that entry: k2 is kept and the
  // call still returns S_OK, though a message is recorded. An unknown name or a missing value list
  // fails the whole field and leaves an empty map.
  struct Case {
    std::string field;
    HRESULT rc;
    std::string value;
    std::vector<std::string> messages;
  } cases[] = {
      {"{ExtA} {{1} {x}}", S_OK, R"({"ExtA":{"k1":1,"k2":"x"}})", {}},
      {"{ExtA} {{1} {x} {ignored}} ", S_OK, R"({"ExtA":{"k1":1,"k2":"x"}})", {}},
      {"{Nope} {{1} {x}}", E_FAIL, "{}",
       {"Error while processing an extension set", "Error while processing field"}},
      {"{ExtA} {{z} {x}}", S_OK, R"({"ExtA":{"k2":"x"}})", {"Corrupted extension"}},
      {"{ExtA}", E_FAIL, "{}", {"Incorrect data layout", "Error while processing field"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    RowFeeder feeder(definition.get());
    // The extension's definition is looked up through the context, so it has to be there before
    // the field is read.
    feeder.context.AddDefinition(extA.get());
    EXPECT_EQ(feeder.Field(c.field), c.rc);
    ASSERT_EQ(feeder.row->GetValues().size(), 1u);
    EXPECT_EQ(Text(feeder.row->GetValues()[0]), c.value);
    std::vector<std::string> messages;
    for (const KOSPlxAny& error : feeder.row->GetErrorDescriptions()) {
      KOSPlxAny message;
      error.MapGetValue(KOSPlxKeyString("error"), message);
      messages.push_back(message.AsString()->ConvertToUTF8());
    }
    // The order matters: the specific cause is recorded before the general message about the
    // field.
    EXPECT_EQ(messages, c.messages);
  }
  // The variant form records the failure and reads on.
  KOSPlxSR<CsvRow> row = KOSPlxSR<CsvRow>::Adopt(definition->NewRow());
  CsvContext context;
  EXPECT_EQ(row->NextField(KOSPlxAny("x"), context, *definition, definition->GetColumn(1)), E_FAIL);
  EXPECT_EQ(row->GetStatus(), E_FAIL);
  // The failed field still takes up a value, so the row's positions hold.
  EXPECT_EQ(row->GetValues().size(), 1u);
}

// Finish() sorts the values by their column: plain keyed ones go to the row's block, extension
// attributes to one block for each extension type, and a column without a key to neither.
TEST(KOSA5CsvRow, FinishBuildsBlocks)
{
  KOSPlxSR<KOSA5::CsvRowDefinition> definition(new KOSA5::CsvRowDefinition);
  FieldDescription list;
  list.SetKey(KOSPlxKeyString("list"));
  list.kind = KOSPlxKind::Int;
  list.flags |= FieldDescription::MultiValued;
  definition->AppendColumn(list);
  FieldDescription masked;
  masked.SetKey(KOSPlxKeyString("masked"));
  masked.setMask = 6;
  definition->AppendColumn(masked);
  FieldDescription attr;
  attr.SetKey(KOSPlxKeyString("attr"));
  attr.classification = FieldDescription::ExtensionAttribute;
  attr.extensionTypeNames = {KOSPlxKeyString("E1"), KOSPlxKeyString("E2")};
  definition->AppendColumn(attr);
  FieldDescription unkeyed;
  definition->AppendColumn(unkeyed);
  definition->Configure();
  // The three are list, masked and attr; the extension attribute counts as keyed although its
  // value is stored elsewhere.
  EXPECT_EQ(definition->GetKeyedColumns(), 3);
  EXPECT_EQ(definition->GetExtensionTypes(), 2);

  RowFeeder feeder(definition.get());
  feeder.Field("{1} {2}");
  feeder.Field("m");
  feeder.Field("v");
  feeder.Field("u");
  EXPECT_EQ(feeder.row->Finish(), S_OK);
  const KOSPlxKeyValueBlock& block = feeder.row->GetKeyValueBlock();
  const KOSPlxAny* stored = block.Find(KOSPlxKeyString("list"));
  ASSERT_NE(stored, nullptr);
  // Rebuilt as a list of the list kind (string by default).
  EXPECT_EQ(stored->GetExtendedKind(), KOSPlxKind::String);
  EXPECT_EQ(Text(*stored), "[1,2]");
  std::uint32_t mask = 0;
  block.GetMask(KOSPlxKeyString("list"), mask);
  // The list column sets no mask, yet its entry carries 1; the masked column keeps the 6 from its
  // definition.
  EXPECT_EQ(mask, 1u);
  block.GetMask(KOSPlxKeyString("masked"), mask);
  EXPECT_EQ(mask, 6u);
  // Just list and masked are here, since attr went to the extension blocks.
  EXPECT_EQ(block.Size(), 2);
  // The single attr value is repeated under both E1 and E2.
  ASSERT_EQ(feeder.row->GetExtensions().size(), 2u);
  EXPECT_EQ(Text(feeder.row->GetExtensions().at(KOSPlxKeyString("E2")).ToAny()), R"({"attr":"v"})");
  std::string compact = DumpOf(*feeder.row, false);
  EXPECT_NE(compact.find(R"(| {"ext_name":"E1",{"attr":"v"}})"), std::string::npos) << compact;
}

// The block of plain keyed values is made from the row's values when asked
// for: the same entries, order and masks as one built at the row's end.
TEST(KOSA5CsvRow, BlockOfPlainValuesMadeWhenAskedFor)
{
  KOSPlxSR<KOSA5::CsvRowDefinition> definition(new KOSA5::CsvRowDefinition);
  FieldDescription list;  // a list already of its list kind is kept as it is
  list.SetKey(KOSPlxKeyString("list"));
  list.flags |= FieldDescription::MultiValued;
  definition->AppendColumn(list);
  FieldDescription masked;
  masked.SetKey(KOSPlxKeyString("masked"));
  masked.setMask = 6;
  definition->AppendColumn(masked);
  FieldDescription unkeyed;
  definition->AppendColumn(unkeyed);
  FieldDescription again;  // the key of column 2 again: its value wins, in column 2's place
  again.SetKey(KOSPlxKeyString("masked"));
  definition->AppendColumn(again);
  FieldDescription last;
  last.SetKey(KOSPlxKeyString("last"));
  definition->AppendColumn(last);
  definition->Configure();

  RowFeeder feeder(definition.get());
  // Columns 2 and 4 share the key masked, so "m" is replaced by "w".
  for (const char* field : {"{a} {b}", "m", "u", "w", "z"}) feeder.Field(field);
  EXPECT_EQ(feeder.row->Finish(), S_OK);
  const CsvRow& row = *feeder.row;
  EXPECT_EQ(row.FindKeyedValue(KOSPlxKeyString("nothing")), nullptr);
  // The direct lookup must follow the same rule as the block: the later column wins.
  EXPECT_EQ(Text(*row.FindKeyedValue(KOSPlxKeyString("masked"))), "\"w\"");

  // Several readers asking first all get the one block.
  std::vector<const KOSPlxKeyValueBlock*> seen(4);
  std::vector<std::thread> readers;
  // Each thread writes its own slot of a vector sized beforehand, so the threads share nothing but
  // the row. The join comes before the slots are compared.
  for (auto& block : seen) readers.emplace_back([&row, &block] { block = &row.GetKeyValueBlock(); });
  for (std::thread& reader : readers) reader.join();
  for (const KOSPlxKeyValueBlock* block : seen) EXPECT_EQ(block, seen[0]);
  const KOSPlxKeyValueBlock& block = row.GetKeyValueBlock();
  EXPECT_EQ(Text(block.ToAny()), R"({"list":["a","b"],"masked":"w","last":"z"})");
  std::uint32_t mask = 0;
  block.GetMask(KOSPlxKeyString("list"), mask);
  EXPECT_EQ(mask, 1u);
  block.GetMask(KOSPlxKeyString("masked"), mask);
  // The mask goes with the winning value: column 4 sets none, so the 6 of column 2 is gone.
  EXPECT_EQ(mask, 0u);
  for (const KOSPlxKeyValueBlock::Entry& entry : block.Entries())
    EXPECT_EQ(Text(*row.FindKeyedValue(entry.key)), Text(entry.value));

  KOSPlxKeyValueBlock copied;
  row.CopyKeyValueBlock(copied);
  EXPECT_EQ(Text(copied.ToAny()), Text(block.ToAny()));
  // A copied row has equal contents but a block of its own, so neither row depends on the other's
  // lifetime.
  KOSPlxSR<CsvRow> twin(new CsvRow(row));
  EXPECT_EQ(Text(twin->GetKeyValueBlock().ToAny()), Text(block.ToAny()));
  EXPECT_NE(&twin->GetKeyValueBlock(), &block);
  EXPECT_NE(DumpOf(row, false).find(R"(| {"list":["a","b"],"masked":"w","last":"z"} ])"), std::string::npos);

  // A row not finished has an empty block.
  RowFeeder open(definition.get());
  open.Field("{a}");
  EXPECT_TRUE(open.row->GetKeyValueBlock().IsEmpty());
  EXPECT_EQ(open.row->FindKeyedValue(KOSPlxKeyString("list")), nullptr);
}

// The size column is the last one, so the 2 it announces has no next column in its row. Were it
// kept in the shared context, the second row's list of three items would be checked against it.
TEST(KOSA5CsvRow, SizeAnnouncedAtARowEndDoesNotReachTheNextRow)
{
  KOSPlxSR<KOSA5::CsvRowDefinition> definition(new KOSA5::CsvRowDefinition);
  FieldDescription list;
  list.kind = KOSPlxKind::String;
  list.flags = FieldDescription::MultiValued;
  definition->AppendColumn(list);
  FieldDescription size;
  size.kind = KOSPlxKind::Int;
  size.SetIsSizeOfNextColumn(true);
  definition->AppendColumn(size);
  definition->Configure();
  // Both rows use this one context; with a context each, the test would prove nothing.
  CsvContext context;
  std::vector<std::unique_ptr<ScannedText>> texts;
  auto field = [&](CsvRow& ioRow, const char* iText) {
    texts.push_back(std::make_unique<ScannedText>(iText));
    return ioRow.NextField(texts.back()->Top(), context);
  };
  KOSPlxSR<CsvRow> first = KOSPlxSR<CsvRow>::Adopt(definition->NewRow());
  EXPECT_EQ(field(*first, "{x}"), S_OK);
  EXPECT_EQ(field(*first, "2"), S_OK);
  KOSPlxSR<CsvRow> second = KOSPlxSR<CsvRow>::Adopt(definition->NewRow());
  EXPECT_EQ(field(*second, "{x} {y} {z}"), S_OK);
  // The second row got its list but not its size column, hence 1 for an incomplete row.
  EXPECT_EQ(second->Finish(), 1);
}

// The variable is set for a child process, one for each case, so the test's own environment is
// left alone and no case sees what an earlier one read.
TEST(KOSA5CsvRow, ForceIsLastVersionInAChild)
{
  struct Case {
    std::optional<std::string> env;
    std::string out;
  } cases[] = {{"1", "true 1\n"}, {"0", "false 1\n"}, {"x", "null 1\n"}, {"", "false 0\n"}, {std::nullopt, "false 0\n"}};
  for (const Case& c : cases) {
    auto result = kostest::RunProbe(kostest::ProgramBeside("kos_a5_row_probe"), {},
                                    {{"InternalOnly_DoNotUse_ForceIsLastVersion", c.env}});
    ASSERT_TRUE(result.Exited(0)) << result.Describe();
    EXPECT_EQ(result.out, c.out) << c.env.value_or("(unset)");
  }
}

// The smallest concrete processor: it does no work and fills the inherited identity fields, which
// are what the comparison, the hash and the row's lookups use.
class Processor : public KOSA5AbstractProcessor {
 public:
  Processor(int iKind, int iFirst, int iSecond, const char* iName) : KOSA5AbstractProcessor(iKind)
  {
    _first = iFirst;
    _second = iSecond;
    _name = KOSPlxKeyString(iName);
  }
  HRESULT Process(CsvRow&) override { return S_OK; }
  HRESULT Reset() override { return S_OK; }
};

class AttrProcessor : public KOSA5AttrAbstractProcessor {
 public:
  using KOSA5AttrAbstractProcessor::KOSA5AttrAbstractProcessor;
  HRESULT Process(CsvRow&) override { return S_OK; }
  HRESULT Reset() override { return S_OK; }
  HRESULT Flush() override { return S_OK; }
};

// Processors are compared by value, so two separate objects with the same kind, numbers and name
// count as one key. The test then uses them to store and find data on a row.
TEST(KOSA5CsvRow, ProcessorsIdentityAndData)
{
  KOSPlxSR<Processor> p1(new Processor(1, 0, 0, "a")), p1b(new Processor(1, 0, 0, "b")),
      p2(new Processor(2, 3, 4, "a")), same(new Processor(1, 0, 0, "a"));
  EXPECT_EQ(p1->Cmp(p2.get()), -1);
  EXPECT_EQ(p2->Cmp(p1.get()), 1);
  EXPECT_EQ(p1->Cmp(same.get()), 0);
  // A null processor sorts before a real one.
  EXPECT_EQ(p1->Cmp(nullptr), 1);
  EXPECT_EQ(p1->Hash(), same->Hash());
  // The seed 1 is multiplied by 31 and each field added in turn: 33, then 1026, then 31810 for
  // kind 2 and numbers 3 and 4. The name's hash is folded in last.
  std::uint32_t expected = ((31u + 2u) * 31u + 3u) * 31u + 4u;
  EXPECT_EQ(p2->Hash(), expected * 31u + KOSPlxKeyString("a").GetHashKey());

  KOSPlxSR<AttrProcessor> a1(new AttrProcessor("T", "x", 1)), a2(new AttrProcessor("T", "x", 2));
  EXPECT_EQ(a1->Cmp(a2.get()), -1);
  EXPECT_EQ(a2->Cmp(a1.get()), 1);
  EXPECT_EQ(a1->Cmp(a1.get()), 0);
  // Unlike the other hash, this one starts from the first name itself, without a seed.
  EXPECT_EQ(a1->Hash(), (KOSPlxKeyString("T").GetHashKey() * 31u + KOSPlxKeyString("x").GetHashKey()) * 31u + 1u);

  auto definition = MakeDefinition("T", {{"level", KOSPlxKind::Int}});
  KOSPlxSR<CsvRow> row = KOSPlxSR<CsvRow>::Adopt(definition->NewRow());
  EXPECT_EQ(row->AddProcessedData(static_cast<KOSA5AbstractProcessor*>(nullptr), KOSPlxAny(1)), E_INVALIDARG);
  row->AddProcessedData(p1b.get(), KOSPlxAny(20));
  row->AddProcessedData(p1.get(), KOSPlxAny(10));
  row->AddProcessedData(p2.get(), KOSPlxAny(30));
  KOSPlxAny out;
  // Looked up by identity: an equal processor finds the entry.
  EXPECT_EQ(row->GetProcessedData(same.get(), out), S_OK);
  EXPECT_EQ(Text(out), "10");
  // Two entries have kind 1, so a lookup by kind alone is ambiguous and answers S_FALSE; kind 2
  // has one entry and gives S_OK.
  EXPECT_EQ(row->GetProcessedData(1, out), S_FALSE);
  EXPECT_EQ(Text(out), "10");
  EXPECT_EQ(row->GetProcessedData(2, out), S_OK);
  EXPECT_EQ(row->GetProcessedData(9, out), E_FAIL);
  EXPECT_EQ(row->GetProcessedData(2, 3, 4, out), S_OK);
  // The kind and both numbers must match: p2 holds 4 as its second, not 5.
  EXPECT_EQ(row->GetProcessedData(2, 3, 5, out), E_FAIL);

  p2->HandleError(*row, KOSUnicodeString("bad"));
  EXPECT_TRUE(row->HasProcessingError(p2.get(), out));
  EXPECT_EQ(Text(out), R"({"error":"bad"})");
  // An error belongs to the processor that reported it, so p1 is unaffected by the one from p2.
  EXPECT_FALSE(row->HasProcessingError(p1.get(), out));
  a1->HandleError(*row, KOSUnicodeString("attr"));
  EXPECT_TRUE(row->HasProcessingError(a1.get(), out));
  row->AddProcessedData(a1.get(), std::vector<KOSPlxAny>{KOSPlxAny(1)});
  std::vector<KOSPlxAny> values;
  // a2 differs from a1 just in its last argument, which is enough to make it another key.
  EXPECT_EQ(row->GetProcessedData(a2.get(), values), E_FAIL);
  EXPECT_EQ(row->GetProcessedData(a1.get(), values), S_OK);

  KOSPlxAny id;
  EXPECT_EQ(row->GetPhysicalId(id), E_FAIL);
  KOSUuid first, second;
  row->SetPhysicalId(KOSPlxAny(first));
  row->SetPhysicalId(KOSPlxAny(second));
  EXPECT_EQ(row->GetPhysicalId(id), S_OK);
  // The first physical identifier stays; setting a second one doesn't replace it.
  EXPECT_EQ(*id.AsUuid(), first);

  EXPECT_FALSE(KOSA5CsvRowUtils::IsRowRootFromAnExpandQuery(*row));
  CsvContext context;
  // A level of 0 in a finished row is what makes it count as a root; before this the row had no
  // level and the answer was false.
  row->NextField(KOSPlxAny(0), context, *definition, definition->GetColumn(1));
  row->Finish();
  EXPECT_TRUE(KOSA5CsvRowUtils::IsRowRootFromAnExpandQuery(*row));
  CsvRow copy(*row);
  EXPECT_EQ(copy.GetDefinition(), definition.get());
  // The three references are the local pointer, the row and its copy.
  EXPECT_EQ(definition->GetRefCount(), 3u);
}

}  // namespace
