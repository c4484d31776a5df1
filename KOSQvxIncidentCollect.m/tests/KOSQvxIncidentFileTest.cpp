// The incident file record (outside a session) and critical-error records.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxErrLogWriter.h"
#include "KOSQvxIncidentTestUtil.h"
#include "KOSSysErrors.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

using namespace kosincidenttest;

namespace {

// Checks the text that ErrorToFile writes to a descriptor and returns, and what Dump sends to the
// error log and to stderr. Errors are built by hand here, without a collector, so an empty source
// stays unset and no source line is written. The caller owns the error that comes back and must
// release it. Output goes to real files that are read back after closing, and the last case puts
// the development stage back to 0.
KOSError* MakeError(const char* iKey, const char* iCatalog, int iType, const char* iSource,
                    KOSListValKOSUnicodeString iParameters = {})
{
  KOSError* e = new KOSError(iKey, iCatalog);
  e->SetInformationOnErrorType(static_cast<KOSErrorType>(iType));
  e->SetNLSParameters(iParameters);
  if (*iSource) KOSIQvxIncidentCell_var::Query(e)->SetSource(iSource);
  return e;
}

}  // namespace

TEST(KOSQvsXmlIncidentFile, RecordsOnACallersDescriptor)
{
  struct Row {
    const char* key;
    const char* catalog;
    int type;
    const char* source;
    KOSListValKOSUnicodeString parameters;
    const char* expected;  // the record and cell text written
  };
  // The type picks the letter: 1 gives F, 2 E, 3 W and 4 I, and 5 falls back to E. The solved
  // error shows a parameter in place of its key and catalog when it has three of them; with two it
  // prints its bare key without brackets.
  const Row rows[] = {
      {"", "", 2, "", {}, "[Unknown key Unknown catalog][E]\n\n"},
      {"K1", "C1", 1, "QVX|here", {}, "[K1 C1][F]\nQVX|here\nM1\n\n"},
      {"K1", "C1", 3, "", {}, "[K1 C1][W]\nM1\n\n"},
      {"K1", "C1", 4, "", {}, "[K1 C1][I]\nM1\n\n"},
      {"K1", "C1", 5, "", {}, "[K1 C1][E]\nM1\n\n"},
      // The second parameter twice.
      {"QVX_Solved_Error", "C1", 2, "", {"a", "b", "c"}, "[b b][E]\n\n"},
      {"QVX_Solved_Error", "C1", 2, "", {"a", "b"}, "QVX_Solved_Error[E]\n\n"},
  };
  kostest::TempDir tmp;
  for (const Row& row : rows) {
    const std::string path = tmp.File("incidents.txt");
    unsigned int fd = 0;
    // Mode "w" empties the file, so the rows can share one path without seeing each other's
    // records.
    ASSERT_EQ(KOSFOpen(path, "w", fd), S_OK);
    KOSError* e = MakeError(row.key, row.catalog, row.type, row.source, row.parameters);
    KOSUnicodeString text;
    EXPECT_EQ(KOSQvsXmlTraces::ErrorToFile(*e, fd, text), S_OK);
    e->Release();
    // No "-> Idx" line, and the descriptor stays open.
    EXPECT_EQ(KOSFWrite(fd, "!", 1), S_OK);
    EXPECT_EQ(KOSFClose(fd), S_OK);
    const std::string expected = row.expected;
    EXPECT_EQ(kostest::ReadFile(path), expected + "!") << row.key;
    // The text is the record line and the cell text, without the line's feed.
    const std::size_t lineEnd = expected.find('\n');
    // For "[K1 C1][W]\nM1\n\n" the first feed is at 10 and the size is 15. The parts are the first
    // 10 characters and the 3 from position 11, giving "[K1 C1][W]M1\n": the first feed and the
    // last one are gone.
    EXPECT_EQ(U8(text), expected.substr(0, lineEnd) + expected.substr(lineEnd + 1, expected.size() - lineEnd - 2))
        << row.key;
  }
}

TEST(KOSQvsXmlIncidentFile, FailedWriteAndNoSession)
{
  KOSError* e = MakeError("K1", "C1", 2, "");
  unsigned int fd = 0;
  // This Linux device opens normally but fails writes with ENOSPC, so the error code under test
  // comes from the write and not from the open.
  ASSERT_EQ(KOSFOpen("/dev/full", "a", fd), S_OK);
  KOSUnicodeString text;
  EXPECT_EQ(KOSQvsXmlTraces::ErrorToFile(*e, fd, text), KOSHRFromErrno(ENOSPC));
  KOSFClose(fd);
  // Descriptor 0 outside a session writes nothing, yet gives the text.
  text = KOSUnicodeString();
  EXPECT_EQ(KOSQvsXmlTraces::ErrorToFile(*e, 0, text), S_OK);
  EXPECT_EQ(U8(text), "[K1 C1][E]M1\n");
  e->Release();
}

TEST(KOSQvxErrLogWriter, OneRecordAndStderrOnlyInTheDevelopmentStage)
{
  KOSPutEnv("KOS_DEVELOPMENT_STAGE=0");
  testing::internal::CaptureStderr();
  // The leading feed must vanish and "\r\n" become one space, so that the record stays on a single
  // log line: "CODE-1 second line".
  KOSQvxErrLogWriter::Dump("\nCODE-1\r\nsecond line");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string log = kostest::ReadFile(KOSSysErrorLogPath());
  EXPECT_NE(log.find("ERRLOGEX [Infra Critical Error] severity 1 | Analysis: An critical error was encountered ! "
                     "Please look for the error code information into the documentation page. | Error Code: CODE-1 "
                     "second line\n"),
            std::string::npos)
      << log;

  KOSPutEnv("KOS_DEVELOPMENT_STAGE=1");
  testing::internal::CaptureStderr();
  KOSQvxErrLogWriter::Dump("CODE-2");
  // Fetching the text also ends the capture, which has to happen before the expectations so that
  // their own output is not swallowed.
  const std::string err = testing::internal::GetCapturedStderr();
  KOSPutEnv("KOS_DEVELOPMENT_STAGE=0");
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(err.rfind("[E] ", 0), 0u) << err;
  EXPECT_NE(err.find("KOSQvxErrLogWriter.cpp("), std::string::npos) << err;
  EXPECT_NE(err.find("documentation page. Error code : CODE-2\n"), std::string::npos) << err;
}
