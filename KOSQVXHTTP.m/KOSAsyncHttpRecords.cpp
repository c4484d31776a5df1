/*
 * Writes HTTP requests and answers to trace files, with secret values masked, and renames each
 * file once its outcome is known. MakePath builds the folder and name, OpenFile turns the name
 * into a descriptor, and MoveByOutcome swaps the pending marker after the descriptor is closed. A
 * descriptor of -1 is the shared "no record" state: an empty path leads to it, and the writers
 * then do nothing. The request record gathers header text in memory until Close, while the answer
 * record writes its chunks as they come, in the synchronous flavour only.
 */
#include "KOSAsyncHttpRecords.h"

#include <cinttypes>
#include <cstdio>

#include "KOSA5Parser.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSAsyncTrace.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSFile.h"
#include "KOSHttpPlatformBehavior.h"
#include "KOSPlxTextStream.h"
#include "KOSSysFile.h"
#include "KOSUuid.h"

namespace KOSAsyncHttpRecords {

namespace {

const char* const kMask = "***";

// Compares whole names without regard to case: "Set-Cookie" matches, "cookie2" does not.
bool IsAlwaysSecretHeader(const std::string& iName)
{
  std::string name;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char c : iName) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "authorization" || name == "proxy-authorization" || name == "cookie" || name == "set-cookie";
}

// Text without iFrom stays as it is, so MoveByOutcome can try both markers on any name.
void ReplaceFirst(std::string& ioText, const std::string& iFrom, const std::string& iTo)
{
  const std::size_t pos = ioText.find(iFrom);
  if (pos != std::string::npos) ioText.replace(pos, iFrom.size(), iTo);
}

}  // namespace

std::string MakePath(const std::string& iRecordDir, const KOSAsyncRequest& iRequest, const std::string& iKind,
                     const KOSUnicodeString& iExtension, bool iSync)
{
  if (iRecordDir.empty()) return std::string();
  const KOSUnicodeString& traceDir = iRequest.GetTraceDirectory();
  // A request without a trace directory gets a new UUID on each call, so two paths made for it lie
  // in different folders.
  const std::string folder =
      iRecordDir + "/" +
      KOSAsyncTraceDirectory::Component(traceDir.IsEmpty() ? KOSUuid::NewRandom().ConvertToString() : traceDir);
  if (FAILED(KOSMakeDirectoryTree(iRecordDir)) || FAILED(KOSMakePrivateDirectory(folder))) return std::string();
  // Execution number 12, kind "PendingAnswer" and extension ".txt" give
  // "00000012_PendingAnswer.txt", with ".SyncTry" added last for the synchronous flavour.
  std::string path = folder + "/" + iRequest.GetRequestExecutionNumberString(true).ConvertToUTF8() + "_" + iKind +
                     iExtension.ConvertToUTF8();
  if (iSync) path += ".SyncTry";
  return path;
}

std::string MoveByOutcome(const std::string& iPath, HRESULT iCode)
{
  if (iPath.empty()) return iPath;
  const std::size_t slash = iPath.rfind('/');
  // Only the file name is searched, so a marker in a folder name is left alone. Without a slash,
  // npos + 1 wraps to 0 and the whole path is the name.
  std::string name = iPath.substr(slash + 1);
  // FAILED is true for negative codes only, so S_FALSE counts as OK.
  const bool ko = FAILED(iCode);
  ReplaceFirst(name, "PendingAnswer", ko ? "KO_Answer" : "OK_Answer");
  ReplaceFirst(name, "PendingRequest", ko ? "KO_Request" : "OK_Request");
  const std::string target = iPath.substr(0, slash + 1) + name;
  if (target == iPath) return iPath;
  // When the rename fails the old path is returned, so the caller's stored path still names the
  // file.
  return KOSSysFileRename(iPath.c_str(), target.c_str(), false) == 0 ? target : iPath;
}

const char* StatusName(int iStatus)
{
  static const char* const kNames[] = {"PENDING", "RUNNING",    "OK", "CANCELED",
                                       "FAILED",  "UNEXPECTED", "SERVER_DISCONNECTED"};
  // The bound 6 is the last index of kNames and must change together with the table.
  return iStatus >= 0 && iStatus <= 6 ? kNames[iStatus] : "E_NOTIMPL";
}

int OpenFile(const std::string& iPath)
{
  if (iPath.empty()) return -1;
  int fd = -1;
  KOSSysFileOpen(iPath.c_str(), KOSSysFileMode::PrivateWriteTruncate, fd);
  return fd;
}

void CloseFile(int& ioFd)
{
  if (ioFd >= 0) KOSSysFileClose(ioFd);
  // The reset to -1 makes a second call harmless, as when a destructor runs after Close or Finish.
  ioFd = -1;
}

void Write(int iFd, const std::string& iText)
{
  if (iFd >= 0 && !iText.empty()) KOSSysFileWrite(iFd, iText.data(), iText.size());
}

void WriteChunk(int iFd, const char* iBytes, std::uint64_t iSize, std::uint32_t iNumber, Clock::time_point iStart)
{
  if (iFd < 0) return;
  const bool dump = KOSHttpPlatformBehavior::httpBehavior().IsDumpChunkInNrc();
  if (dump) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - iStart).count();
    // The line has 53 fixed characters and at most 10 + 20 + 20 digits, 103 in all, so it fits
    // with its terminator.
    char line[160];
    std::snprintf(line, sizeof(line), "\n//____HTTP chunk [%u] Buffer after [%llu] ms with size [%llu]\n", iNumber,
                  static_cast<unsigned long long>(ms), static_cast<unsigned long long>(iSize));
    Write(iFd, line);
  }
  if (iBytes != nullptr && iSize > 0) KOSSysFileWrite(iFd, iBytes, iSize);
  else if (dump) Write(iFd, "Empty Chunk");
}

std::string MaskHeaderLine(const std::string& iLine, bool iCustom)
{
  const std::size_t colon = iLine.find(':');
  // Without a colon there is no name to keep, so a custom line is masked whole and another line
  // passes unchanged.
  if (colon == std::string::npos) return iCustom ? std::string(kMask) : iLine;
  const std::string name = iLine.substr(0, colon);
  if (!iCustom && !IsAlwaysSecretHeader(name) && !KOSAsyncIsSecretName(name)) return iLine;
  std::string end;
  // "Cookie: a=b\r\n" becomes "Cookie: ***\r\n". The size test keeps size() - 2 from wrapping on a
  // shorter line.
  if (iLine.size() >= 2 && iLine.compare(iLine.size() - 2, 2, "\r\n") == 0) end = "\r\n";
  return name + ": " + kMask + end;
}

std::string MaskFormBody(const std::string& iBody)
{
  std::string out;
  std::size_t pos = 0;
  // The "<=" gives one more round after a trailing '&', so "a=1&" keeps its last separator. An
  // empty body takes one round and stays empty.
  while (pos <= iBody.size()) {
    const std::size_t amp = std::min(iBody.find('&', pos), iBody.size());
    std::string parameter = iBody.substr(pos, amp - pos);
    const std::size_t eq = parameter.find('=');
    // The split is at the first '=', so a value that itself contains '=' is masked whole. A
    // parameter without '=' passes unchanged.
    if (eq != std::string::npos && KOSAsyncIsSecretName(parameter.substr(0, eq)))
      parameter = parameter.substr(0, eq + 1) + kMask;
    if (pos != 0) out += '&';
    out += parameter;
    pos = amp + 1;
  }
  return out;
}

}  // namespace KOSAsyncHttpRecords

using namespace KOSAsyncHttpRecords;

KOSAsyncHttpRequestRecord::KOSAsyncHttpRequestRecord(const std::string& iRecordDir, const KOSAsyncHttpRequest& iRequest,
                                                     const std::string& iBodyKind, const std::string& iHeadersKind,
                                                     bool iSync)
    : _bodyPath(MakePath(iRecordDir, iRequest, iBodyKind, iRequest.GetRequestExtType(), iSync)),
      _headersPath(MakePath(iRecordDir, iRequest, iHeadersKind, KOSUnicodeString(".txt"), iSync))
{
  // Both files are opened at construction, so they exist under their pending names before there is
  // any content.
  _bodyFd = OpenFile(_bodyPath);
  _headersFd = OpenFile(_headersPath);
}

KOSAsyncHttpRequestRecord::~KOSAsyncHttpRequestRecord()
{
  // Header text that Close has not written is dropped here.
  CloseFile(_bodyFd);
  CloseFile(_headersFd);
}

void KOSAsyncHttpRequestRecord::AddRequestLine(const KOSUnicodeString& iMethod, const KOSUnicodeString& iUrl)
{
  if (_headersFd < 0) return;
  _headersText += iMethod.ConvertToUTF8() + " URL " + KOSAsyncTraceableUrl(iUrl).ConvertToUTF8() + "\n";
}

void KOSAsyncHttpRequestRecord::AddHeaderLine(const KOSUnicodeString& iLine, bool iCustom)
{
  if (_headersFd < 0) return;
  _headersText += MaskHeaderLine(iLine.ConvertToUTF8(), iCustom) + "\n";
}

void KOSAsyncHttpRequestRecord::AddParserDescription(const KOSA5::Parser* iParser)
{
  if (_headersFd < 0 || iParser == nullptr) return;
  KOSPlxTextStream stream;
  stream.StartMemory();
  iParser->DumpPrototypes(stream, 1);
  _headersText += "\n" + stream.ToString().ConvertToUTF8() + "\n";
}

// Works once: closing sets the descriptor to -1, so a second call returns at the guard and neither
// writes nor renames.
void KOSAsyncHttpRequestRecord::WriteBody(const std::string& iUtf8, HRESULT iCode)
{
  if (_bodyFd < 0) return;
  Write(_bodyFd, MaskFormBody(iUtf8));
  CloseFile(_bodyFd);
  _bodyPath = MoveByOutcome(_bodyPath, iCode);
}

void KOSAsyncHttpRequestRecord::Close(HRESULT iCode)
{
  if (_headersFd < 0) return;
  // The gathered lines were masked when they were added, so they go out as they are. Lines added
  // after Close are ignored.
  Write(_headersFd, "<!--\n" + _headersText + "-->");
  CloseFile(_headersFd);
  _headersPath = MoveByOutcome(_headersPath, iCode);
}

KOSAsyncHttpAnswerRecord::KOSAsyncHttpAnswerRecord(const std::string& iRecordDir, const KOSAsyncHttpRequest& iRequest,
                                                   const std::string& iKind, bool iSync)
    : _path(MakePath(iRecordDir, iRequest, iKind, iRequest.GetAnswerExtType(), iSync)), _sync(iSync)
{
  // In the asynchronous flavour _fd stays -1 and the path keeps its pending name here.
  if (_sync) _fd = OpenFile(_path);
}

KOSAsyncHttpAnswerRecord::~KOSAsyncHttpAnswerRecord() { CloseFile(_fd); }

void KOSAsyncHttpAnswerRecord::AppendChunk(const char* iBytes, std::uint64_t iSize)
{
  if (!_sync || _fd < 0) return;
  if (iBytes != nullptr && iSize > 0) KOSSysFileWrite(_fd, iBytes, iSize);
  else if (KOSHttpPlatformBehavior::httpBehavior().IsDumpChunkInNrc()) Write(_fd, "Empty Chunk");
}

void KOSAsyncHttpAnswerRecord::Finish(HRESULT iCode, std::uint32_t iHttpStatus, Clock::time_point iStart,
                                      std::uint64_t iTotal)
{
  if (!_sync || _fd < 0) return;
  if (KOSHttpPlatformBehavior::httpBehavior().IsDumpChunkInNrc()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - iStart).count();
    char line[160];
    // The first bracket holds the HTTP status here, not a chunk number as in WriteChunk, and the
    // size is the total passed in.
    std::snprintf(line, sizeof(line), "\n//____HTTP chunk [%u] Buffer after [%llu] ms with size [%llu]\n", iHttpStatus,
                  static_cast<unsigned long long>(ms), static_cast<unsigned long long>(iTotal));
    Write(_fd, line);
  }
  CloseFile(_fd);
  _path = MoveByOutcome(_path, iCode);
}
