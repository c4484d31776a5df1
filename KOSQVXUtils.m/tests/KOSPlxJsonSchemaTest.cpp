// Schema validation, driven by the case files of fixtures/json_schema (schema,
// value, expected result or code, expected texts in order), and the
// extended resolver's ownership and call counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxJsonSchema.h"

namespace {

// Keeps the order of the errors, since the tests compare whole lists and not just membership.
std::vector<std::string> Texts(const KOSPlxJsonSchema& iSchema)
{
  KOSPlxArray<KOSUnicodeString> errors;
  iSchema.GetErrors(errors);
  std::vector<std::string> texts;
  for (const KOSUnicodeString& e : errors) texts.push_back(e.ConvertToUTF8());
  return texts;
}

// Written like the "code" strings of the case files, so E_INVALIDARG compares as "0x80070057" and
// a mismatch is readable.
std::string Code(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(iCode));
  return text;
}

TEST(KOSPlxJsonSchema, RuleCases)
{
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(KOS_JSON_SCHEMA_CASES))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // Directory order is unspecified; sorting makes runs and their failure output repeatable.
  std::sort(files.begin(), files.end());
  // Without this an empty or misplaced directory would pass with nothing checked.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const KOSPlxJsonObject kase{KOSPlxFilePath(KOSUnicodeString(file.string()))};
    ASSERT_TRUE(kase.IsValidJsonObject());
    KOSPlxJsonSchema schema(kase.OptJsonObject("schema"));
    bool valid = !kase.OptBoolean("valid");  // so an untouched flag shows
    const bool before = valid;
    const HRESULT hr = schema.Validate(kase.OptJsonItem("value"), valid);
    // A case without "code" expects success, so only refused schemas need to name one.
    EXPECT_EQ(Code(hr), kase.OptString("code", KOSUnicodeString("0x00000000")).ConvertToUTF8());
    if (hr == S_OK) EXPECT_EQ(valid, kase.OptBoolean("valid"));
    else EXPECT_EQ(valid, before) << "a refused schema leaves the flag alone";
    std::vector<std::string> expected;
    const KOSPlxJsonArray texts = kase.OptJsonArray("errors");
    // Positions start at 1, so the loop includes Length().
    for (int i = 1; i <= texts.Length(); ++i) expected.push_back(texts.OptGetString(i).ConvertToUTF8());
    EXPECT_EQ(Texts(schema), expected);
  }
}

TEST(KOSPlxJsonSchema, DocumentsThatAreNoObject)
{
  // An array text, a plain number and a file that does not exist. Construction raises nothing in
  // these cases; the refusal comes from Validate. Each schema is copied out of the list because
  // the list's elements are const.
  for (KOSPlxJsonSchema schema : {KOSPlxJsonSchema(KOSUnicodeString("[1]")), KOSPlxJsonSchema(KOSPlxAny(5)),
                                  KOSPlxJsonSchema(KOSPlxFilePath("/nonexistent/schema.json"))}) {
    bool valid = true;
    EXPECT_EQ(schema.Validate(KOSPlxJsonObject(), valid), E_INVALIDARG);
    EXPECT_EQ(Texts(schema), std::vector<std::string>{"Schema is not a valid Json Object"});
  }
}

// The meta-schema is a schema of its own dialect and accepts itself.
TEST(KOSPlxJsonSchema, MetaSchemaAcceptsItself)
{
  KOSPlxJsonSchema meta;
  ASSERT_EQ(KOSPlxJsonSchema::GetValidationSchema(meta), S_OK);
  // Built from the text rather than copied, so the comparison and hash checks below cover a
  // separately parsed document and not shared data.
  KOSPlxJsonSchema self{KOSUnicodeString(meta.ToString())};
  EXPECT_TRUE(self.IsValidJsonSchema()) << ::testing::PrintToString(Texts(self));
  EXPECT_EQ(self.CompareTo(&meta), 0);
  // Null is accepted by the static forms: it sorts before any schema and hashes to 0.
  EXPECT_EQ(KOSPlxJsonSchema::Compare(nullptr, &meta), -1);
  EXPECT_EQ(KOSPlxJsonSchema::Hash(nullptr), 0u);
  EXPECT_EQ(self.Hash(), meta.Hash());
}

// A resolver that serves "ext.json" and counts what happens to all resolvers.
struct Counts {
  // Equal made and destroyed counts at the end show that each resolver was deleted once.
  int made = 0, destroyed = 0, resolves = 0;
};
// Shared by all resolvers of the process, so a test resets it before creating its first one.
Counts gCounts;

class TestResolver : public KOSPlxJsonSchemaResolver {
 public:
  // eSchema delivers a schema, eOkWithText returns S_OK but adds an error text and sets no schema,
  // and eFailure returns E_FAIL without a text.
  enum Answer { eSchema, eOkWithText, eFailure };
  explicit TestResolver(Answer iAnswer) : _answer(iAnswer) { ++gCounts.made; }
  ~TestResolver() override { ++gCounts.destroyed; }
  bool CanResolve(const KOSUnicodeString& iRef) override { return iRef == KOSUnicodeString("ext.json"); }
  HRESULT Resolve(const KOSUnicodeString&, KOSPlxJsonObject& oSchema, KOSPlxArray<KOSUnicodeString>& oErrors) override
  {
    ++gCounts.resolves;
    if (_answer == eOkWithText) oErrors.Append(KOSUnicodeString("ext.json is not here"));
    if (_answer != eSchema) return _answer == eFailure ? E_FAIL : S_OK;
    oSchema = KOSPlxJsonObject(KOSUnicodeString(R"({"type":"string"})"));
    return S_OK;
  }
  // Goes through the counting constructor, so clones show up in made. The caller owns the result.
  KOSPlxJsonSchemaResolver* Clone() override { return new TestResolver(_answer); }

 private:
  Answer _answer;
};

// Both properties name the same reference, so a second Resolve call would show in the count.
const KOSUnicodeString kTwoUses(R"({"properties":{"x":{"$ref":"ext.json"},"y":{"$ref":"ext.json"}}})");

TEST(KOSPlxJsonSchema, ResolverServesEachReferenceOnceAndCopiesShareTheMap)
{
  gCounts = {};
  {
    KOSPlxJsonSchema schema(kTwoUses, new TestResolver(TestResolver::eSchema));
    // The reference is resolved during construction, before any Validate.
    EXPECT_EQ(gCounts.resolves, 1);
    bool valid = true;
    // "a" satisfies the string type and 2 does not, so y alone is reported.
    ASSERT_EQ(schema.Validate(KOSPlxJsonObject(KOSUnicodeString(R"({"x":"a","y":2})")), valid), S_OK);
    EXPECT_FALSE(valid);
    EXPECT_EQ(Texts(schema),
              std::vector<std::string>{"Invalid type for the following value: root.y -> actual type: integer / "
                                       "schema type: string"});

    KOSPlxJsonSchema copy(schema);  // clones the resolver, shares the resolved map
    EXPECT_EQ(gCounts.made, 2);
    // The copy starts without the errors its source has just collected.
    EXPECT_TRUE(Texts(copy).empty());
    ASSERT_EQ(copy.Validate(KOSPlxJsonObject(KOSUnicodeString(R"({"x":1})")), valid), S_OK);
    EXPECT_FALSE(valid);
    EXPECT_EQ(gCounts.resolves, 1);

    // This is the third resolver made; "{}" has no reference, so it is not asked to resolve
    // anything.
    KOSPlxJsonSchema assigned(KOSUnicodeString("{}"), new TestResolver(TestResolver::eSchema));
    assigned = schema;  // its own resolver goes, a clone comes
    EXPECT_EQ(gCounts.made, 4);
    EXPECT_EQ(gCounts.destroyed, 1);
    // Self-assignment must keep the resolver: deleting and cloning it would upset the counts
    // checked below.
    assigned = assigned;
    // The schema takes ownership of the new resolver and deletes its old one, the second
    // destroyed.
    schema.SetExtendedResolved(new TestResolver(TestResolver::eFailure));
    EXPECT_EQ(gCounts.destroyed, 2);
    schema.SetExtendedResolved(nullptr);
    KOSPlxJsonSchema plain(KOSUnicodeString("{}"));
    KOSPlxJsonSchema plainCopy(plain);  // null stays null
    EXPECT_TRUE(plainCopy.IsValidJsonSchema());
  }
  // Five are the three created with new in this test plus the clones made by the copy and by the
  // assignment. The inner block has ended, so the schemas have released theirs.
  EXPECT_EQ(gCounts.made, 5);
  EXPECT_EQ(gCounts.destroyed, gCounts.made);
}

TEST(KOSPlxJsonSchema, ResolverFailuresLeaveTheReferenceUnresolved)
{
  struct Case {
    TestResolver::Answer answer;
    std::vector<std::string> texts;
  };
  // This text comes first for both answers, with the resolver's own text, if there is one, right
  // after it.
  const std::string head = "Referenced schema ext.json cannot be resolved using extended resolver";
  const Case cases[] = {
      {TestResolver::eOkWithText, {head, "ext.json is not here", "Schema contains unresolved references"}},
      {TestResolver::eFailure, {head, "Schema contains unresolved references"}},
  };
  for (const Case& c : cases) {
    gCounts = {};
    KOSPlxJsonSchema schema(kTwoUses, new TestResolver(c.answer));
    EXPECT_EQ(gCounts.resolves, 1) << "the second use finds it in the unresolved set";
    bool valid = true;
    // The empty object uses neither property, yet validation is refused because the schema itself
    // still has open references.
    EXPECT_EQ(schema.Validate(KOSPlxJsonObject(), valid), E_INVALIDARG);
    EXPECT_EQ(Texts(schema), c.texts);
  }
}

}  // namespace
