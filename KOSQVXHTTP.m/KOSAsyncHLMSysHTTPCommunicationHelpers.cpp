/*
 * Sends one request through an HTTP client and reads back its headers and status. WriteRequest
 * sets the order: URL and method, begin, headers, body, multipart files, end, with optional hooks
 * in between, and the first failure skips the steps that follow. The flavour decides when the form
 * content type is added and which methods carry a body. An optional record follows the request as
 * it is written. The reading functions stand apart and share no state with the writing ones.
 */
#include "KOSAsyncHLMSysHTTPCommunicationHelpers.h"

#include <cstdio>
#include <vector>

#include "KOSAsyncHttpRecords.h"
#include "KOSHttpPlatformBehavior.h"
#include "KOSSysFile.h"
#include "KOSSysLog.h"

namespace KOSAsyncHLMSysHTTPCommunicationHelpers {

namespace {

HRESULT AddLine(HLMSysHTTPCommunication& ioClient, const KOSUnicodeString& iLine, bool iCustom,
                KOSAsyncHttpRequestRecord* ioRecord)
{
  const HRESULT hr = ioClient.AddRequestHeaders(iLine, kHeaderFlag);
  // Recorded only once the client has accepted the line.
  if (SUCCEEDED(hr) && ioRecord) ioRecord->AddHeaderLine(iLine, iCustom);
  return hr;
}

// Names go between quotes inside a header line: a quote would end the value early, and a CR or LF
// would end the line.
bool IsQuotable(const std::string& iText) { return iText.find_first_of("\"\r\n") == std::string::npos; }

HRESULT WriteText(HLMSysHTTPCommunication& ioClient, const std::string& iText)
{
  // The length is narrowed to 32 bits, which is why ReadWholeFile refuses files above 0xFFFFFFFF
  // bytes.
  return iText.empty() ? S_OK : ioClient.Write(iText.data(), static_cast<std::uint32_t>(iText.size()));
}

bool ReadWholeFile(const std::string& iPath, std::string& oBytes)
{
  int fd = -1;
  if (KOSSysFileOpen(iPath.c_str(), KOSSysFileMode::Read, fd) != 0) return false;
  std::int64_t size = 0;
  bool ok = KOSSysFileSize(fd, size) == 0 && size >= 0 && size <= 0xFFFFFFFFll;
  if (ok) {
    oBytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (ok && done < oBytes.size()) {
      const std::int64_t n = KOSSysFileRead(fd, oBytes.data() + done, oBytes.size() - done);
      // A read of 0 bytes before the expected size, as when the file has shrunk, counts as a
      // failure; otherwise the loop would never end.
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  KOSSysFileClose(fd);
  return ok;
}

}  // namespace

KOSUnicodeString MethodName(std::int32_t iType)
{
  static const char* const kNames[] = {"POST", "GET", "PUT", "DELETE", "HEAD", "OPTIONS", "TRACE", "CONNECT"};
  // The type number is the index, so the order of the names must not change: 0 gives POST, 3 gives
  // DELETE. A number outside 0 to 7 gives an empty string.
  return iType >= 0 && iType <= 7 ? KOSUnicodeString(kNames[iType]) : KOSUnicodeString();
}

const std::string& Boundary()
{
  // The Content-Type header and the part delimiters must carry the same text, so both take it from
  // here.
  static const std::string boundary = "----HM_HTTP_MULTIPART_194qXfmAAAiuZMuh";
  return boundary;
}

HRESULT AddRequestHeaders(HLMSysHTTPCommunication& ioClient, const KOSAsyncHttpRequest& iRequest, Flavour iFlavour,
                          KOSAsyncHttpRequestRecord* ioRecord)
{
  if (!iRequest.GetMultiPartInfo().empty())
    return AddLine(ioClient, KOSUnicodeString("Content-Type: multipart/form-data; boundary=" + Boundary() + "\r\n"),
                   false, ioRecord);
  // Pool asks the request itself. Otherwise the form type is inferred: a list of arguments with no
  // ready-made post argument means a form.
  bool form = iFlavour == Pool ? iRequest.NeedUrlEncoding()
                               : iRequest.GetPostArg().IsEmpty() && !iRequest.GetPostArgAsList().empty();
  const KOSUnicodeString formLine(kFormContentType);
  for (const KOSUnicodeString& line : iRequest.GetRequestHeaders()) {
    // A request header that already holds the form line turns the automatic one off, so it is not
    // sent twice.
    if (form && line.SearchSubString(formLine) >= 0) form = false;
    const HRESULT hr = AddLine(ioClient, line + KOSUnicodeString("\r\n"), false, ioRecord);
    if (FAILED(hr)) return hr;
  }
  KOSUnicodeString custom;
  // A custom header that cannot be added is only logged and the request goes on, whereas a failure
  // on the request's own headers stops it.
  if (SUCCEEDED(KOSHttpPlatformBehavior::httpBehavior().GetCustomHeaderForNextCall(custom)) &&
      FAILED(AddLine(ioClient, custom, true, ioRecord))) {
    const char* format = iFlavour == Pool ? "KOSAsyncHttpPlatformAdapter::AddHeaders FAILED to set custom headers %s"
                                          : "KOSAsyncHttpPlatformAdapter::_AddRequestHeaders FAILED to set custom headers %s";
    char text[512];
    // Masked before it is logged; the buffer cuts the text after 511 characters.
    std::snprintf(text, sizeof(text), format, KOSAsyncHttpRecords::MaskHeaderLine(custom.ConvertToUTF8(), true).c_str());
    KOSSysLogError(text);
  }
  if (form) return AddLine(ioClient, formLine, false, ioRecord);
  return S_OK;
}

KOSUnicodeString FormBody(const KOSAsyncHttpRequest& iRequest)
{
  KOSUnicodeString body = iRequest.GetPostArg();
  // A ready-made argument wins over the list. Without one, a=1 and b=2 become "a=1&b=2".
  if (!body.IsEmpty()) return body;
  bool first = true;
  for (const auto& [name, value] : iRequest.GetPostArgAsList()) {
    if (!first) body += KOSUnicodeString("&");
    body += name + KOSUnicodeString("=") + value;
    first = false;
  }
  return body;
}

HRESULT WriteMultipart(HLMSysHTTPCommunication& ioClient, const KOSAsyncHttpRequest& iRequest)
{
  for (const auto& [partName, filePath] : iRequest.GetMultiPartInfo()) {
    const std::string name = partName.ConvertToUTF8();
    const std::string path = filePath.ConvertToUTF8();
    // Keeps what follows the last slash or backslash: "/tmp/a.txt" gives "a.txt". A path with
    // neither is used whole.
    const std::string fileName = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    if (!IsQuotable(name) || !IsQuotable(fileName)) return E_INVALIDARG;
    const std::string head = "\r\n--" + Boundary() + "\r\nContent-Disposition: form-data; name=\"" + name +
                             "\"; filename=\"" + fileName + "\"; \r\nContent-Type: application/octet-stream\r\n\r\n";
    HRESULT hr = WriteText(ioClient, head);
    if (FAILED(hr)) return hr;
    std::string bytes;
    // The part's head has already been written here. The failure makes WriteRequest skip
    // EndRequest, so the request is not completed.
    if (!ReadWholeFile(path, bytes)) return E_FAIL;
    hr = WriteText(ioClient, bytes);
    if (FAILED(hr)) return hr;
  }
  // The two dashes after the boundary mark the end of the last part.
  return WriteText(ioClient, "\r\n--" + Boundary() + "--\r\n");
}

HRESULT WriteRequest(HLMSysHTTPCommunication& ioClient, const KOSAsyncHttpRequest& iRequest, const KOSUnicodeString& iUrl,
                     Flavour iFlavour, const Hooks& iHooks, KOSAsyncHttpRequestRecord* ioRecord,
                     std::uint64_t* oBodySize)
{
  // Set first, so that the caller has a defined value on every path. It counts the form body, not
  // multipart data.
  if (oBodySize) *oBodySize = 0;
  const KOSUnicodeString method = MethodName(iRequest.GetRequestType());
  HRESULT hr = ioClient.SetUrl(iUrl);
  if (SUCCEEDED(hr)) hr = ioClient.SetMethod(method);
  if (SUCCEEDED(hr) && ioRecord) ioRecord->AddRequestLine(method, iUrl);
  if (SUCCEEDED(hr)) hr = ioClient.BeginRequest();
  if (SUCCEEDED(hr) && iHooks.afterBegin) hr = iHooks.afterBegin(ioClient);
  if (SUCCEEDED(hr)) hr = AddRequestHeaders(ioClient, iRequest, iFlavour, ioRecord);
  if (SUCCEEDED(hr) && iHooks.beforeBody) hr = iHooks.beforeBody(ioClient);
  // With Pool only a POST carries this body; Adapter sends it for any method. A PUT with the
  // argument "x=1" thus writes 3 bytes with Adapter and none with Pool.
  if (SUCCEEDED(hr) && (iFlavour == Adapter || iRequest.GetRequestType() == KOSAsyncHttpRequest::POST)) {
    const std::string body = FormBody(iRequest).ConvertToUTF8();
    if (!body.empty()) {
      hr = WriteText(ioClient, body);
      // The record also gets the result, so a body whose write failed is passed on too.
      if (ioRecord) ioRecord->WriteBody(body, hr);
      if (oBodySize) *oBodySize = body.size();
    }
  }
  if (SUCCEEDED(hr) && !iRequest.GetMultiPartInfo().empty()) hr = WriteMultipart(ioClient, iRequest);
  if (SUCCEEDED(hr) && iHooks.beforeEnd) hr = iHooks.beforeEnd(ioClient);
  if (SUCCEEDED(hr)) hr = ioClient.EndRequest();
  return hr;
}

void ParseResponseHeaders(const std::string& iText, KOSAsyncHttpHeaders& ioHeaders)
{
  std::size_t start = 0;
  for (std::size_t i = 0; i < iText.size(); ++i) {
    // CR and LF each end a piece, so a CRLF pair yields an extra empty one. It has no ": " and is
    // skipped, as is a status line such as "HTTP/1.1 200 OK".
    if (iText[i] != '\r' && iText[i] != '\n') continue;
    const std::string piece = iText.substr(start, i - start);
    start = i + 1;
    const std::size_t sep = piece.find(": ");
    if (sep == std::string::npos) continue;
    // Split at the first separator only: "X: a: b" gives the name "X" and the value "a: b".
    ioHeaders.Put(KOSPlxKeyString(piece.substr(0, sep)), KOSUnicodeString(piece.substr(sep + 2)));
  }
}

HRESULT ReadResponseHeaders(HLMSysHTTPCommunication& ioClient, KOSAsyncHttpHeaders& ioHeaders)
{
  std::string text;
  const HRESULT hr = ioClient.GetResponseHeaders(HLMSysHTTPCommunication::kInfoRawHeaders, text);
  // Empty text is a failure even when the client reports success, so S_OK means that there was
  // text to parse.
  if (text.empty()) return FAILED(hr) ? hr : E_FAIL;
  ParseResponseHeaders(text, ioHeaders);
  return S_OK;
}

std::uint32_t ReadStatusNumber(HLMSysHTTPCommunication& ioClient)
{
  std::uint32_t status = 0;
  // A failed query and a status of 0 both become 456, so the caller never receives 0.
  if (FAILED(ioClient.GetResponseHeaders(HLMSysHTTPCommunication::kInfoStatusNumber, status)) || status == 0)
    return 456;
  return status;
}

std::uint32_t ReadStatusText(HLMSysHTTPCommunication& ioClient)
{
  std::string text;
  long status = 0;
  // Takes the leading number: "404 Not Found" gives 404. A failed query, text without a number or
  // a negative one gives 0, not the 456 of ReadStatusNumber.
  if (FAILED(ioClient.GetResponseHeaders(HLMSysHTTPCommunication::kInfoStatusText, text)) ||
      std::sscanf(text.c_str(), "%ld", &status) != 1 || status < 0)
    return 0;
  return static_cast<std::uint32_t>(status);
}

}  // namespace KOSAsyncHLMSysHTTPCommunicationHelpers
