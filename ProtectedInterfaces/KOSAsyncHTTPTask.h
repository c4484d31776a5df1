#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "HLMSysIsTimeout.h"
#include "KOSA5Parser.h"
#include "KOSAsyncFuture.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSPlxTextStream.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSAsyncConcurrentLimiter;

// What a caller gives to renew its session after a server-side time-out.
// Called on the main-thread executor.
class KOSQVX_EXPORT KOSIAsyncHTTPTimeoutReconnector : public KOSPlxSharable {
 public:
  virtual HRESULT Reconnect() = 0;
};

// One HTTP exchange of an HTTP task. A value; copies share the parser, the
// executor and the reconnector.
struct KOSQVX_EXPORT KOSAsyncHTTPParams {
  KOSPlxSR<KOSIAsyncExecutor> mainThreadExecutor;  // required
  KOSUnicodeString url;                             // absolute
  KOSPlxSR<KOSA5::Parser> parser;                   // or none: the answer is kept whole
  KOSUnicodeString body;                            // sent as UTF-8; empty sends none
  std::int32_t method = 1;                          // KOSAsyncHttpRequest::RequestType numbers (1 GET)
  std::vector<KOSAsyncHttpPair> multipartEntries;   // not empty: announced as multipart, body sent as it stands
  std::vector<KOSUnicodeString> headerLines;        // complete lines without their line end
  HLMSysIsTimeoutService authenticationType = HLMSysIsTimeoutService_Default;
  KOSPlxSR<KOSIAsyncHTTPTimeoutReconnector> reconnector;
  unsigned char compression = 0;
  unsigned char clientOption = 0;                   // sets the client's option 10005 to 1
  std::optional<KOSUnicodeString> traceDirectory;   // the request and answer copies go there
};

// The answer of an HTTP task. The header map stays empty.
struct KOSQVX_EXPORT KOSAsyncHTTPResult {
  std::uint32_t httpCode = 0;
  KOSAsyncHttpHeaders headers;
  KOSPlxSR<KOSA5::Parser> parser;                 // the parameters' parser, or none
  std::shared_ptr<KOSPlxTextStream> fullAnswer;   // without a parser: the answer text
};

// Runs HTTP exchanges as futures, outside the task platform: at most four
// send at once in the process, the others wait their turn; a send that fails
// on a server-side time-out (or an answer 401) reconnects through the
// caller's reconnector, at most once per task and once a minute per process,
// and is sent once more.
class KOSQVX_EXPORT KOSAsyncHTTPTask {
 public:
  using Future = KOSAsyncFuture<KOSAsyncHTTPResult, HRESULT>;

  // Any thread; returns at once. The future settles with the answer (any
  // status up to 299 with a non-empty first record) or with E_FAIL; details
  // go to the error log (key "KOSAsyncHTTPTask") and the "VVS" trace. A
  // missing main-thread executor is a fatal check.
  static Future Launch(KOSAsyncHTTPParams&& iParams);

  // The process's limiter (4 slots), made on first use.
  static KOSAsyncConcurrentLimiter& GetLimiter();
  // Test seam: the process forgets its last reconnection.
  static void ForgetLastReconnection();
};
