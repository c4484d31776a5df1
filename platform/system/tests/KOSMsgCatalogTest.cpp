/*
 * Looks up texts in fixture catalogs and compares them with literal expectations, first through
 * the static message and resource builders, then through error objects that carry a message id, a
 * catalog name and parameters. The search path is set during static initialization and begins with
 * a root that does not exist, so a lookup must go on to the second one. A failed lookup shows as
 * the caller's default or as an empty string, while malformed catalog lines show in the error log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KOSError.h"
#include "KOSMsgCatalog.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace {

// Catalogs are looked up once per process: point at the fixtures first.
const bool sRootsSet = [] {
  ::setenv("KOS_RESOURCE_ROOTS", "/nonexistent-root:" KOS_TEST_CATALOG_ROOT, 1);
  // Returning a value lets setenv run inside a namespace-scope initializer, ahead of the test
  // bodies.
  return true;
}();

KOSListValKOSUnicodeString List(std::initializer_list<const char*> iTexts)
{
  KOSListValKOSUnicodeString out;
  for (const char* t : iTexts) out.Append(KOSUnicodeString(t));
  return out;
}

TEST(KOSMsgCatalog, BuildMessageTable)
{
  struct Row {
    const char* catalog;
    const char* key;
    KOSListValKOSUnicodeString parameters;
    const char* expected;
  };
  // Markers count from 1 and may repeat: s1 and v2 turn "Stream {1} of {2} failed: {1}" into
  // "Stream s1 of v2 failed: s1". A marker without a matching parameter stays as text, as {3} does
  // when two are given. The rows that expect the default cover an absent key, an absent catalog, a
  // path, an empty name, a wildcard and null pointers.
  const Row rows[] = {
      {"KOSTestCatalog", "KOSTest_Plain", {}, "A plain message."},
      {"KOSTestCatalog", "KOSTest_Params", List({"s1", "v2"}), "Stream s1 of v2 failed: s1"},
      // A parameter that holds a marker is inserted literally.
      {"KOSTestCatalog", "KOSTest_Params", List({"{2}", "v{1}"}), "Stream {2} of v{1} failed: {2}"},
      {"KOSTestCatalog", "KOSTest_Params", {}, "Stream {1} of {2} failed: {1}"},
      {"KOSTestCatalog", "KOSTest_Literal", List({"a", "b"}), "Braces {0}, {3} and {x} stay; ba"},
      {"KOSTestCatalog", "KOSTest_Escapes", {}, "Line one\nLine\ttwo\\n"},
      {"KOSTestCatalog", "KOSTest_Composite.Advice", List({"soon"}), "Try again soon."},
      {"KOSTestCatalog", "KOSTest_Missing", {}, "<default>"},
      {"KOSTestNoSuchCatalog", "KOSTest_Plain", {}, "<default>"},
      {"../catalogs/msgcatalog/KOSTestCatalog", "KOSTest_Plain", {}, "<default>"},
      {"", "KOSTest_Plain", {}, "<default>"},
      {"KOSTest*", "KOSTest_Plain", {}, "<default>"},
      {nullptr, "KOSTest_Plain", {}, "<default>"},
      {"KOSTestCatalog", nullptr, {}, "<default>"},
  };
  for (const Row& row : rows) {
    // A std::string must not be built from a null pointer, so null names are spelled out for the
    // trace.
    SCOPED_TRACE(std::string(row.catalog ? row.catalog : "null") + " " + (row.key ? row.key : "null"));
    EXPECT_EQ(KOSMsgCatalog::BuildMessage(row.catalog, row.key, row.parameters, "<default>").ConvertToUTF8(),
              row.expected);
  }
  // Without a default argument, a missing key gives an empty string.
  EXPECT_TRUE(KOSMsgCatalog::BuildMessage("KOSTestCatalog", "KOSTest_Missing").IsEmpty());
}

TEST(KOSRscCatalog, BuildResourceWithDefault)
{
  EXPECT_EQ(KOSRscCatalog::BuildResource("KOSTestResources", "KOSBaseUnknownAttachment", "NO").ConvertToUTF8(),
            "KOSBaseUnknown");
  EXPECT_EQ(KOSRscCatalog::BuildResource("KOSTestResources", "Unlisted", "NO").ConvertToUTF8(), "NO");
  EXPECT_EQ(KOSRscCatalog::BuildResource("KOSNoResources", "KOSBaseUnknownAttachment", "NO").ConvertToUTF8(), "NO");
  // Message and resource catalogs are separate files.
  EXPECT_EQ(KOSRscCatalog::BuildResource("KOSTestCatalog", "KOSTest_Plain", "NO").ConvertToUTF8(), "NO");
}

TEST(KOSMsgCatalog, MalformedLinesAreLoggedWithTheirLineAndSkipped)
{
  // The log may already hold text from earlier tests, so its length at this point marks where the
  // output of the next lookup begins.
  const std::string before = kostest::ReadFile(KOSSysErrorLogPath());
  EXPECT_EQ(KOSMsgCatalog::BuildMessage("KOSTestMalformed", "KOSTest_Good").ConvertToUTF8(), "good");
  // Taken before the second lookup, so the reports must come from the first one.
  const std::string log = kostest::ReadFile(KOSSysErrorLogPath()).substr(before.size());
  EXPECT_EQ(KOSMsgCatalog::BuildMessage("KOSTestMalformed", "KOSTest_After").ConvertToUTF8(), "still read");
  for (const char* line : {"KOSTestMalformed.msgcat(3)", "KOSTestMalformed.msgcat(4)", "KOSTestMalformed.msgcat(5)"})
    EXPECT_NE(log.find(std::string("MSGCATALOG: malformed catalog line ") + KOS_TEST_CATALOG_ROOT +
                       "/msgcatalog/" + line),
              std::string::npos)
        << log;
  EXPECT_EQ(log.find("msgcat(2)"), std::string::npos) << log;
  EXPECT_EQ(log.find("msgcat(6)"), std::string::npos) << log;
}

TEST(KOSError, TextsComeFromItsCatalogWithItsParameters)
{
  KOSError* error = new KOSInternalError("KOSTest_Composite", "KOSTestCatalog");
  EXPECT_STREQ(error->GetMsgId(), "KOSTest_Composite");
  EXPECT_STREQ(error->GetMsgCatalog(), "KOSTestCatalog");
  // Before the setters are called, the type is error and the return code E_FAIL.
  EXPECT_EQ(error->GetInformationOnErrorType(), KOSErrorErrorType);
  EXPECT_EQ(error->GetReturnCode(), E_FAIL);
  EXPECT_STREQ(error->IsA(), "KOSInternalError");
  EXPECT_EQ(error->IsAKindOf("KOSError"), 1);

  // The three parts take separate lists, so file.txt, 404 and tomorrow each count as parameter 1
  // of their own text.
  KOSErrorParameterBlock block;
  block.request = List({"file.txt"});
  block.diagnostic = List({"404"});
  block.advice = List({"tomorrow"});
  error->SetParameterBlock(block);
  error->SetInformationOnErrorType(KOSWarningErrorType);
  error->SetReturnCode(E_ACCESSDENIED);
  EXPECT_TRUE(error->GetNLSMessage().IsEmpty());  // composite: no plain text
  EXPECT_EQ(error->GetNLSRequest().ConvertToUTF8(), "Loading file.txt was asked.");
  EXPECT_EQ(error->GetNLSDiagnostic().ConvertToUTF8(), "The vault answered 404.");
  EXPECT_EQ(error->GetNLSAdvice().ConvertToUTF8(), "Try again tomorrow.");
  EXPECT_EQ(error->GetInformationOnErrorType(), KOSWarningErrorType);
  EXPECT_EQ(error->GetReturnCode(), E_ACCESSDENIED);
  error->Release();

  KOSError* plain = new KOSError("KOSTest_Params", "KOSTestCatalog");
  plain->SetNLSParameters(List({"a", "b"}));
  ASSERT_EQ(plain->GetNLSParametersArray().Size(), 2);
  EXPECT_EQ(plain->GetNLSMessage().ConvertToUTF8(), "Stream a of b failed: a");
  EXPECT_TRUE(plain->GetNLSAdvice().IsEmpty());
  plain->Release();

  // Null names are accepted and read back as an empty string, not as a null pointer, which
  // EXPECT_STREQ would tell apart.
  KOSError* empty = new KOSError(nullptr, nullptr);
  EXPECT_STREQ(empty->GetMsgId(), "");
  EXPECT_TRUE(empty->GetNLSMessage().IsEmpty());
  empty->Release();
}

}  // namespace
