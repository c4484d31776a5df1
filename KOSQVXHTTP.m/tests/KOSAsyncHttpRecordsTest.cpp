/*
 * Checks the record files that HTTP requests and answers leave on disk, from the choice of their
 * path to their final name and content. A record is written under a "Pending" name and renamed to
 * OK or KO once its outcome is known, so the tests look at paths, renaming and text separately and
 * then together. Most work on real files in a temporary directory and use a request that was set
 * to RUNNING, because the file names need its execution number. The dump switch is tested in child
 * processes, as its value cannot change within one process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "KOSAsyncHttpRecords.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace fs = std::filesystem;

namespace {

// A request with an execution number (it ran); ended before it goes.
struct RanRequest {
  // Setting RUNNING gives the request its execution number without sending anything; the address
  // is never contacted. The trace directory is set first, so it is in place when a path is built.
  explicit RanRequest(const KOSUnicodeString& iTraceDir = KOSUnicodeString())
  {
    KOSAsyncHttpRequest::Params params;
    params._Args._Url = KOSUnicodeString("http://127.0.0.1/x");
    request = KOSPlxSR<KOSAsyncHttpRequest>(new KOSAsyncHttpRequest(params));
    request->SetTraceDirectory(iTraceDir, KOSUnicodeString());
    request->SetRequestStatus(KOSAsyncRequest::RUNNING);
  }
  ~RanRequest() { request->SetRequestStatus(KOSAsyncRequest::ENDED_OK); }
  KOSPlxSR<KOSAsyncHttpRequest> request;
};

int Mode(const std::string& iPath)
{
  struct stat st;
  // The mask keeps only the permission bits and drops the file type. A path that cannot be read
  // gives -1, which no expected mode equals.
  return ::stat(iPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

}  // namespace

// A path has the form root, one folder, then a file name that begins with the execution number.
// The folder comes from the trace directory when there is one, otherwise from a fresh UUID.
TEST(KOSAsyncHttpRecordsTest, NamesStartWithTheExecutionNumberInThePlainTraceDirectory)
{
  // Pads to eight digits, so names sort by number, but a longer number such as 123456789 keeps all
  // nine.
  EXPECT_EQ(KOSUnicodeString("00000042"), KOSAsyncRequest::FormatExecutionNumber(42, true));
  EXPECT_EQ(KOSUnicodeString("123456789"), KOSAsyncRequest::FormatExecutionNumber(123456789, true));
  kostest::TempDir dir;
  const std::string root = dir.File("rec");
  for (const char* traceDir : {"../../escape", "/abs/path", "plain"}) {
    SCOPED_TRACE(traceDir);
    RanRequest ran{KOSUnicodeString(traceDir)};
    const std::string path = KOSAsyncHttpRecords::MakePath(root, *ran.request, "D_PendingAnswer", KOSUnicodeString(".txt"), true);
    ASSERT_FALSE(path.empty());
    const fs::path p(path);
    // Going up two levels must give the root exactly. Neither "../../escape" nor "/abs/path" may
    // lead outside it or add further levels.
    EXPECT_EQ(fs::path(root), p.parent_path().parent_path());
    // The final true marks a synchronous try and adds ".SyncTry" after the extension.
    EXPECT_EQ(ran.request->GetRequestExecutionNumberString(true).ConvertToUTF8() + "_D_PendingAnswer.txt.SyncTry",
              p.filename().string());
    // Building the path also creates the folder, open to its owner only.
    EXPECT_EQ(0700, Mode(p.parent_path().string()));
  }
  RanRequest noDir;
  const std::string a = KOSAsyncHttpRecords::MakePath(root, *noDir.request, "A_PendingRequest", KOSUnicodeString(".txt"), false);
  const std::string b = KOSAsyncHttpRecords::MakePath(root, *noDir.request, "A_PendingRequest", KOSUnicodeString(".txt"), false);
  EXPECT_NE(fs::path(a).parent_path(), fs::path(b).parent_path());  // a fresh UUID folder each time
  // An empty root means that recording is off, and the empty path says so to the caller.
  EXPECT_TRUE(KOSAsyncHttpRecords::MakePath("", *noDir.request, "A", KOSUnicodeString(".txt"), false).empty());
}

// Only the word "Pending" in the name changes, to OK or KO; number, letter and suffixes stay.
// S_FALSE counts as a success, since the choice follows the sign of the code and not equality with
// S_OK.
TEST(KOSAsyncHttpRecordsTest, FilesMoveByOutcomeUnlessTheTargetExists)
{
  kostest::TempDir dir;
  struct Case {
    const char* from;
    HRESULT code;
    const char* to;
  };
  const Case cases[] = {
      {"1_D_PendingAnswer.txt.SyncTry", S_OK, "1_D_OK_Answer.txt.SyncTry"},
      {"2_D_PendingAnswer.txt.SyncTry", E_FAIL, "2_D_KO_Answer.txt.SyncTry"},
      {"3_C_PendingRequest_RequestLineAndHeaders.txt", S_FALSE, "3_C_OK_Request_RequestLineAndHeaders.txt"},
      {"4_A_PendingRequest.txt", E_ABORT, "4_A_KO_Request.txt"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(kostest::WriteFile(dir.File(c.from), "x"));
    EXPECT_EQ(dir.File(c.to), KOSAsyncHttpRecords::MoveByOutcome(dir.File(c.from), c.code));
    EXPECT_EQ("x", kostest::ReadFile(dir.File(c.to)));
  }
  ASSERT_TRUE(kostest::WriteFile(dir.File("5_D_PendingAnswer.txt"), "new"));
  ASSERT_TRUE(kostest::WriteFile(dir.File("5_D_OK_Answer.txt"), "old"));
  // The old path is returned because the file is still there: an existing target is never
  // overwritten, and both files keep their content.
  EXPECT_EQ(dir.File("5_D_PendingAnswer.txt"), KOSAsyncHttpRecords::MoveByOutcome(dir.File("5_D_PendingAnswer.txt"), S_OK));
  EXPECT_EQ("old", kostest::ReadFile(dir.File("5_D_OK_Answer.txt")));
  EXPECT_EQ("new", kostest::ReadFile(dir.File("5_D_PendingAnswer.txt")));

  // The values 0 to 6 have names of their own; 7 and -1 lie outside that range and share
  // "E_NOTIMPL".
  const char* names[] = {"PENDING", "RUNNING", "OK", "CANCELED", "FAILED", "UNEXPECTED", "SERVER_DISCONNECTED", "E_NOTIMPL"};
  for (int i = 0; i <= 7; ++i) EXPECT_STREQ(names[i], KOSAsyncHttpRecords::StatusName(i));
  EXPECT_STREQ("E_NOTIMPL", KOSAsyncHttpRecords::StatusName(-1));
}

// Sends secrets through each way into a record, the address, the headers and the body, then reads
// both files back and searches them for every one of those values.
TEST(KOSAsyncHttpRecordsTest, RequestRecordHoldsNoCredential)
{
  kostest::TempDir dir;
  RanRequest ran{KOSUnicodeString("t")};
  // Declared outside the block, so the files are read only after the record object is gone.
  std::string bodyPath, headersPath;
  {
    KOSAsyncHttpRequestRecord record(dir.File("rec"), *ran.request, "A_PendingRequest",
                                     "A_PendingRequest_RequestLineAndHeaders", false);
    record.AddRequestLine(KOSUnicodeString("POST"), KOSUnicodeString("http://u:pw@srv/login?token=abc&page=2"));
    record.AddHeaderLine(KOSUnicodeString("Authorization: Basic dTpwdw==\r\n"), false);
    record.AddHeaderLine(KOSUnicodeString("Cookie: JSESSIONID=s3cr3t\r\n"), false);
    record.AddHeaderLine(KOSUnicodeString("X-Session-Token: s3cr3t\r\n"), false);
    // The name gives no hint of a secret. This is the only header passed with true, and its value
    // must be missing from the file all the same.
    record.AddHeaderLine(KOSUnicodeString("X-Custom: s3cr3t\r\n"), true);
    record.AddHeaderLine(KOSUnicodeString("Accept: text/plain\r\n"), false);
    record.WriteBody("user=me&password=s3cr3t&x=1", S_OK);
    // Headers and body are judged separately: the body was written with S_OK and becomes OK, while
    // the headers take E_FAIL from here and become KO.
    record.Close(E_FAIL);
    bodyPath = record.GetBodyPath();
    headersPath = record.GetHeadersPath();
  }
  EXPECT_NE(std::string::npos, bodyPath.find("_A_OK_Request.txt"));
  EXPECT_NE(std::string::npos, headersPath.find("_A_KO_Request_RequestLineAndHeaders.txt"));
  const std::string headers = kostest::ReadFile(headersPath);
  const std::string body = kostest::ReadFile(bodyPath);
  EXPECT_EQ(0u, headers.find("<!--\nPOST URL http://srv/login?page=2\n"));
  // The closing mark must be the last three characters, so nothing may be written after it.
  EXPECT_EQ(headers.size() - 3, headers.rfind("-->"));
  EXPECT_NE(std::string::npos, headers.find("Accept: text/plain\r\n\n"));
  EXPECT_EQ("user=me&password=***&x=1", body);
  // "s3cr3t" covers two headers, the cookie and the password, "dTpwdw" the Basic credentials and
  // "abc" the token in the address.
  for (const std::string& text : {headers, body}) {
    EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
    EXPECT_EQ(std::string::npos, text.find("dTpwdw")) << text;
    EXPECT_EQ(std::string::npos, text.find("abc")) << text;
  }
  EXPECT_EQ(0600, Mode(bodyPath));
  EXPECT_EQ(0600, Mode(headersPath));
}

// With an empty directory the calls stay allowed and simply leave no file, so callers need not ask
// first whether recording is on.
TEST(KOSAsyncHttpRecordsTest, NoRecordDirectoryWritesNothing)
{
  RanRequest ran;
  KOSAsyncHttpRequestRecord record("", *ran.request, "C_PendingRequest", "C_PendingRequest_RequestLineAndHeaders", true);
  record.AddRequestLine(KOSUnicodeString("GET"), KOSUnicodeString("http://srv/x"));
  record.WriteBody("a=1", S_OK);
  record.Close(S_OK);
  EXPECT_TRUE(record.GetBodyPath().empty());
  EXPECT_TRUE(record.GetHeadersPath().empty());
  KOSAsyncHttpAnswerRecord answer("", *ran.request, "D_PendingAnswer", true);
  answer.AppendChunk("abc", 3);
  answer.Finish(S_OK, 200, KOSAsyncHttpRecords::Clock::now(), 3);
  EXPECT_TRUE(answer.GetPath().empty());
}

// "DUMP_CHUNK_IN_NRC" is read once per process: each case runs in a child
// that writes "abc", then an empty chunk, with the receive object's writer.
TEST(KOSAsyncHttpRecordsTest, ChunkLinesOnlyWithTheDumpSwitch)
{
  kostest::TempDir dir;
  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump);
    const std::string path = dir.File(dump ? "dump.txt" : "plain.txt");
    // The child gets the variable only in the dump case; nullopt stands for a run without it.
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_http_probe"), {"chunks", path},
                                     {{"DUMP_CHUNK_IN_NRC", dump ? std::optional<std::string>("") : std::nullopt}});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::string text = kostest::ReadFile(path);
    if (!dump) {
      // Without the switch the file holds the bare bytes, and the empty chunk leaves no trace.
      EXPECT_EQ("abc", text);
      continue;
    }
    const std::string head = "\n//____HTTP chunk [200] Buffer after [";
    EXPECT_EQ(0u, text.find(head)) << text;
    // The elapsed time differs from run to run, so only the text around it is compared. The second
    // heading must follow "abc" directly, its own leading line break being the only separator.
    const std::size_t second = text.find(" ms with size [3]\nabc" + head);
    ASSERT_NE(std::string::npos, second) << text;
    // The position found must equal the text length minus the length of this ending, so the note
    // for the empty chunk is the last thing in the file.
    EXPECT_EQ(text.size() - std::string(" ms with size [0]\nEmpty Chunk").size(), text.find(" ms with size [0]\nEmpty Chunk"))
        << text;
  }
}
