#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSHResult.h"

class KOSAsyncHttpRequestRecord;

// How an HTTP request goes on the platform client, and how the status and
// headers of its answer are read back. Shared by the HTTP platforms; one
// request on one client at a time, on the thread that drives that client.
namespace KOSAsyncHLMSysHTTPCommunicationHelpers {

// Where the two platforms differ: the form flag, the form body for methods
// other than POST, and the custom-header log text.
enum Flavour { Adapter = 0, Pool = 1 };

// The header flag given with every header line.
inline constexpr std::uint32_t kHeaderFlag = 0x40000000;
inline constexpr const char* kFormContentType = "Content-Type: application/x-www-form-urlencoded\r\n";

// "POST", "GET", "PUT", "DELETE", "HEAD", "OPTIONS", "TRACE", "CONNECT" for
// 0..7; empty for anything else.
KOSUnicodeString MethodName(std::int32_t iType);
// "----HM_HTTP_MULTIPART_194qXfmAAAiuZMuh", built once.
const std::string& Boundary();

// The header lines: the multipart content-type line alone for a multipart
// request; otherwise the caller's lines (each + CR LF), the custom header
// of the next call, then the form content-type line while the form flag
// holds. Every added line also goes to ioRecord (when not null). The first
// failing add of a caller line is the result; a failing custom header is
// only logged (its value masked).
HRESULT AddRequestHeaders(HLMSysHTTPCommunication& ioClient, const KOSAsyncHttpRequest& iRequest, Flavour iFlavour,
                          KOSAsyncHttpRequestRecord* ioRecord);
// The form body: the post argument as it stands, else the pairs joined
// "name=value&..." as given (the caller encodes them).
KOSUnicodeString FormBody(const KOSAsyncHttpRequest& iRequest);
// The multipart body, part by part, then the closing boundary. A file that
// cannot be read gives E_FAIL after its part head went out, and nothing
// more is written; a part name or file name with a quote, CR or LF is
// refused (E_INVALIDARG) before anything of its part is written.
HRESULT WriteMultipart(HLMSysHTTPCommunication& ioClient, const KOSAsyncHttpRequest& iRequest);

// Steps between BeginRequest and the headers (compression), between the
// headers and the body (receive object, listener), and just before
// EndRequest (it ran: a failure after it is EndRequest's); each may fail the
// send.
struct Hooks {
  std::function<HRESULT(HLMSysHTTPCommunication&)> afterBegin;
  std::function<HRESULT(HLMSysHTTPCommunication&)> beforeBody;
  std::function<HRESULT(HLMSysHTTPCommunication&)> beforeEnd;
};
// The whole request in its fixed order: SetUrl(iUrl), SetMethod, BeginRequest,
// afterBegin, the headers, beforeBody, the form body (the pool writes one for
// POST only), the multipart body, EndRequest. Stops at the first failure and
// returns it. ioRecord (may be null) gets the request line, the headers and
// the body (written and moved with the code known then); oBodySize the form
// body's length.
HRESULT WriteRequest(HLMSysHTTPCommunication& ioClient, const KOSAsyncHttpRequest& iRequest, const KOSUnicodeString& iUrl,
                     Flavour iFlavour, const Hooks& iHooks, KOSAsyncHttpRequestRecord* ioRecord,
                     std::uint64_t* oBodySize = nullptr);

// Stores the headers of the raw header text: the text is cut at every CR and
// every LF, only pieces ended by one are read, and a piece "name: value"
// stores value under name, the name ending at the first ": ". Other pieces
// (the status line, empty ones) are skipped.
void ParseResponseHeaders(const std::string& iText, KOSAsyncHttpHeaders& ioHeaders);
// The client's answer headers into ioHeaders; the client's failure when it
// has none (nothing stored).
HRESULT ReadResponseHeaders(HLMSysHTTPCommunication& ioClient, KOSAsyncHttpHeaders& ioHeaders);
// The status as a number, 456 when it cannot be read (the adapter's rule).
std::uint32_t ReadStatusNumber(HLMSysHTTPCommunication& ioClient);
// The status read as text with "%ld", 0 when it cannot be read (the pool's rule).
std::uint32_t ReadStatusText(HLMSysHTTPCommunication& ioClient);

}  // namespace KOSAsyncHLMSysHTTPCommunicationHelpers
