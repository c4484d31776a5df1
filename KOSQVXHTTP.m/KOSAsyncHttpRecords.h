#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

class KOSAsyncHttpRequest;
class KOSAsyncRequest;

namespace KOSA5 {
class Parser;
}

// The record files of HTTP exchanges: the request line with its headers, the
// request body and the raw answer, each written under a "Pending" name and
// moved to an "OK" or "KO" name by its outcome. Files are 0600 in 0700
// directories; credentials (Authorization, Cookie and other secret-named
// headers, the custom header, secret-named URL and form parameters) are
// masked before anything is written. An empty record directory writes
// nothing. The free functions are stateless and safe from any thread.
namespace KOSAsyncHttpRecords {

using Clock = std::chrono::steady_clock;

// The path of one record file: iRecordDir / the request's trace directory
// as one plain component (a fresh UUID when it has none) / the execution
// number ("%-.8d" below 99999999, else "%d") + "_" + iKind + iExtension,
// + ".SyncTry" for the synchronous flavour. The folder is made (0700).
// Empty when iRecordDir is empty or the folder cannot be made.
std::string MakePath(const std::string& iRecordDir, const KOSAsyncRequest& iRequest, const std::string& iKind,
                     const KOSUnicodeString& iExtension, bool iSync);
// Moves iPath by outcome: in its file name "PendingAnswer" becomes
// "KO_Answer", then "PendingRequest" "KO_Request" for a negative iCode, else
// "OK_Answer" and "OK_Request". A file already at the new name stays, and
// iPath keeps its name. The path the file has afterwards.
std::string MoveByOutcome(const std::string& iPath, HRESULT iCode);
// "PENDING", "RUNNING", "OK", "CANCELED", "FAILED", "UNEXPECTED",
// "SERVER_DISCONNECTED" for 0..6, else "E_NOTIMPL".
const char* StatusName(int iStatus);

// Opens iPath for writing (0600, replacing a regular file, never following a
// link): the descriptor, or -1.
int OpenFile(const std::string& iPath);
void CloseFile(int& ioFd);
void Write(int iFd, const std::string& iText);
// The receive object's chunk writer: with "DUMP_CHUNK_IN_NRC", the line
// "\n//____HTTP chunk [n] Buffer after [ms] ms with size [size]\n"; then the
// bytes, or "Empty Chunk" (with the switch) when there are none.
void WriteChunk(int iFd, const char* iBytes, std::uint64_t iSize, std::uint32_t iNumber, Clock::time_point iStart);

// iLine with its value masked when its name is secret or iCustom is set.
std::string MaskHeaderLine(const std::string& iLine, bool iCustom);
// A form body with the values of secret-named parameters masked.
std::string MaskFormBody(const std::string& iBody);

}  // namespace KOSAsyncHttpRecords

// The request side of one exchange: the body file (written and moved at
// once) and the headers file (text gathered, written and moved at Close).
// One thread.
class KOSAsyncHttpRequestRecord {
 public:
  KOSAsyncHttpRequestRecord(const std::string& iRecordDir, const KOSAsyncHttpRequest& iRequest,
                            const std::string& iBodyKind, const std::string& iHeadersKind, bool iSync);
  // Closes files still open without moving them.
  ~KOSAsyncHttpRequestRecord();
  KOSAsyncHttpRequestRecord(const KOSAsyncHttpRequestRecord&) = delete;
  KOSAsyncHttpRequestRecord& operator=(const KOSAsyncHttpRequestRecord&) = delete;

  // iMethod " URL " iUrl "\n" (the URL as traces show it).
  void AddRequestLine(const KOSUnicodeString& iMethod, const KOSUnicodeString& iUrl);
  // One added header line (iCustom: the behaviour's custom header), then "\n".
  void AddHeaderLine(const KOSUnicodeString& iLine, bool iCustom);
  // "\n" + the parser's definitions + "\n", when there is a parser.
  void AddParserDescription(const KOSA5::Parser* iParser);
  // Writes the body (masked form parameters), closes and moves the body file.
  void WriteBody(const std::string& iUtf8, HRESULT iCode);
  // "<!--\n" + headers text + "-->" into the headers file, closed and moved.
  void Close(HRESULT iCode);

  const std::string& GetBodyPath() const { return _bodyPath; }
  const std::string& GetHeadersPath() const { return _headersPath; }

 private:
  std::string _bodyPath;
  std::string _headersPath;
  int _bodyFd = -1;
  int _headersFd = -1;
  std::string _headersText;
};

// The answer side. The synchronous flavour opens its file at once and is fed
// here; the asynchronous one only names the path that the receive object
// opens. One thread.
class KOSAsyncHttpAnswerRecord {
 public:
  KOSAsyncHttpAnswerRecord(const std::string& iRecordDir, const KOSAsyncHttpRequest& iRequest,
                           const std::string& iKind, bool iSync);
  ~KOSAsyncHttpAnswerRecord();
  KOSAsyncHttpAnswerRecord(const KOSAsyncHttpAnswerRecord&) = delete;
  KOSAsyncHttpAnswerRecord& operator=(const KOSAsyncHttpAnswerRecord&) = delete;

  // Synchronous flavour: the bytes, or "Empty Chunk" with "DUMP_CHUNK_IN_NRC".
  void AppendChunk(const char* iBytes, std::uint64_t iSize);
  // Synchronous flavour: the chunk line (with the switch), close, move.
  void Finish(HRESULT iCode, std::uint32_t iHttpStatus, KOSAsyncHttpRecords::Clock::time_point iStart,
              std::uint64_t iTotal);
  const std::string& GetPath() const { return _path; }

 private:
  std::string _path;
  int _fd = -1;
  bool _sync;
};
