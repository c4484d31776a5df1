#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "HLMSysAsyncObject.h"
#include "HLMSysHTTPErrors.h"
#include "KOSHResult.h"
#include "KOSUnicodeString.h"

class HLMSysHTTPPerfInfoCB;

// The time-outs of every HTTP client of the process; none is ever off.
struct HLMSysHTTPTimeOuts {
  std::uint32_t connectMs = 30000;   // to open the connection (TLS included)
  std::uint32_t idleMs = 60000;      // without a received byte (rounded up to seconds)
  std::uint32_t totalMs = 600000;    // for the whole exchange
};

// The platform HTTP client: one exchange at a time, built in a fixed order
// (SetUrl, SetMethod, BeginRequest, options, AddRequestHeaders, Write...,
// EndRequest), then the answer.
//  - Synchronous mode (0): EndRequest sends the request and waits for the
//    status and headers; Read then gives the body piece by piece, on the
//    calling thread.
//  - Asynchronous mode (1): EndRequest starts the exchange on the client's
//    own network thread and returns; the receive object given with
//    SetAsyncObject gets the body pieces as records, then one empty record
//    (or one record with an error code), on that thread.
// Only http and https URLs are accepted; redirects are not followed; TLS
// certificates and host names are always verified. The client does not log
// anything. One thread drives a client; GetResponseHeaders and GetError may
// also be called from the receive object's callbacks. Destruction (or
// Cancel) stops a running exchange and waits for the network thread: no
// callback runs after it returns.
class HLMSysHTTPCommunication {
 public:
  enum Mode : int { Sync = 0, Async = 1 };
  // Option numbers of SetOptions.
  static constexpr std::uint32_t kOptionAcceptCompressed = 65;  // 4-byte value, not 0: ask for and decode compressed answers
  static constexpr std::uint32_t kOptionPerfListener = 10004;   // 8-byte HLMSysHTTPPerfInfoCB*, or null; not owned
  static constexpr std::uint32_t kOptionKept = 10005;           // 4-byte value, kept and otherwise unused
  // Query-info levels of GetResponseHeaders.
  static constexpr std::uint32_t kInfoRawHeaders = 22;            // status line and headers, CR LF each, then CR LF
  static constexpr std::uint32_t kInfoStatusText = 19;            // the status code in decimal
  static constexpr std::uint32_t kInfoStatusNumber = 0x20000013;  // the status code as a number

  explicit HLMSysHTTPCommunication(int iMode);
  ~HLMSysHTTPCommunication();
  HLMSysHTTPCommunication(const HLMSysHTTPCommunication&) = delete;
  HLMSysHTTPCommunication& operator=(const HLMSysHTTPCommunication&) = delete;

  int GetMode() const { return _mode; }

  // E_INVALIDARG for a URL that is not http or https (any case) or holds a
  // control character.
  HRESULT SetUrl(const KOSUnicodeString& iUrl);
  // A method name of capital letters; E_INVALIDARG otherwise.
  HRESULT SetMethod(const KOSUnicodeString& iMethod);
  // Starts a new exchange (headers and body of the last one are dropped;
  // URL, method, options and the receive object are kept). E_FAIL without a URL or while an
  // exchange runs.
  HRESULT BeginRequest();
  // Adds one or more header lines ("Name: value", each optionally ended by
  // CR LF). iFlags is accepted and has no effect. E_INVALIDARG for a line
  // without ": " or with a lone CR or LF inside; nothing is added then.
  HRESULT AddRequestHeaders(const KOSUnicodeString& iLines, std::uint32_t iFlags);
  // Options kOptionAcceptCompressed, kOptionPerfListener, kOptionKept, with
  // a value of the size given there; E_INVALIDARG otherwise.
  HRESULT SetOptions(std::uint32_t iOption, const void* iValue, std::uint32_t iSize);
  // With iOn the body is sent gzip-compressed ("Content-Encoding: gzip").
  HRESULT SetSIDLMode(bool iOn);
  // The receive object of the asynchronous mode (a reference is taken and
  // kept until the client dies or another one is set). E_FAIL in the
  // synchronous mode.
  HRESULT SetAsyncObject(HLMSysAsyncObject* iObject);
  // Appends bytes to the body. E_FAIL outside BeginRequest..EndRequest.
  HRESULT Write(const void* iData, std::uint32_t iLength);
  // Sends the request. Synchronous: S_OK once status and headers are in,
  // else ToHResult(code). Asynchronous: S_OK once the network thread runs
  // (E_FAIL without a receive object).
  HRESULT EndRequest();
  // Synchronous mode: the next piece of the body in oChunk: 0 more may
  // follow, 1 the answer is complete (oChunk may be empty), ToHResult(code)
  // on failure, E_FAIL before EndRequest.
  HRESULT Read(std::string& oChunk);

  // kInfoRawHeaders or kInfoStatusText into oText; E_FAIL (oText empty)
  // before the headers arrived, E_INVALIDARG for another level.
  HRESULT GetResponseHeaders(std::uint32_t iInfoLevel, std::string& oText);
  // kInfoStatusNumber into oNumber; E_FAIL (0) before the headers arrived.
  HRESULT GetResponseHeaders(std::uint32_t iInfoLevel, std::uint32_t& oNumber);
  // The last failure of this client: S_OK with oHasError false when there
  // was none; otherwise oHasError, the catalog HLMSysHTTPErrors::kCatalog
  // and the message identifier of the code (or "Unauthorized" for an answer
  // 401), and oIsWebLoginNeeded for a time-out or an answer 401.
  HRESULT GetError(KOSUnicodeString& oMsgCatalog, KOSUnicodeString& oMsgId, bool& oHasError,
                   bool& oIsWebLoginNeeded);
  // The client error code of the last exchange (0 when none).
  std::uint32_t GetErrorCode() const;

  // Stops a running exchange and waits for its network thread; its receive
  // object is not called again. Idempotent.
  void Cancel();

  // The time-outs of clients made from now on: those set here, else
  // "KOS_HTTP_CONNECT_TIMEOUT_MS", "KOS_HTTP_IDLE_TIMEOUT_MS" and
  // "KOS_HTTP_TIMEOUT_MS" (read once; a value of 0 or no number keeps the
  // default). Any thread.
  static HLMSysHTTPTimeOuts GetTimeOuts();
  static void SetTimeOuts(const HLMSysHTTPTimeOuts& iTimeOuts);

 private:
  struct Exchange;
  bool _IsRunning() const;

  int _mode;
  std::string _url;
  std::string _method = "GET";
  // Options and the receive object stay from one exchange to the next.
  bool _acceptCompressed = false;
  bool _sidl = false;
  HLMSysHTTPPerfInfoCB* _perf = nullptr;  // not owned
  std::uint32_t _kept = 0;
  HLMSysAsyncObject* _receiver = nullptr;  // one reference
  std::unique_ptr<Exchange> _exchange;
};
