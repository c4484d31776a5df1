/*
 * Runs one HTTP exchange at a time over a libcurl multi handle. BeginRequest creates an Exchange,
 * header and body calls fill it, and EndRequest freezes the settings into it and starts the
 * transfer. In Sync mode the calling thread drives libcurl inside EndRequest, up to the end of the
 * headers, and then inside Read; in Async mode a thread of the exchange drives it and passes body
 * blocks to the receiver. The libcurl callbacks run on the driving thread, and Finish records the
 * result under the exchange's lock. Cancel stops and joins that thread, which must happen before
 * an Exchange is destroyed.
 */
#include "HLMSysHTTPCommunication.h"

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "HLMSysCurl.h"
#include "HLMSysHTTPPerfInfoCB.h"
#include "KOSEnv.h"

// Clearing the pointer makes a second call harmless, so both the receiver and OnWrite may free the
// same block.
void HLMSysAsyncReceiveInfo::FreeBuffer()
{
  std::free(buffer);
  buffer = nullptr;
}

namespace {

// Headers beyond this are a broken answer, not something to keep in memory.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// Nanoseconds of the steady clock: only differences between two values mean something, not the
// value as a time of day.
std::uint64_t Now()
{
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Guards the process-wide override below; built on first use, so it is ready even for calls made
// during static initialisation.
std::mutex& TimeOutsLock()
{
  static std::mutex lock;
  return lock;
}

std::optional<HLMSysHTTPTimeOuts>& TimeOutsOverride()
{
  static std::optional<HLMSysHTTPTimeOuts> value;
  return value;
}

// The environment is read on the first call only; later changes to it have no effect. A variable
// that is missing, zero or negative leaves the default of its field.
HLMSysHTTPTimeOuts EnvTimeOuts()
{
  static const HLMSysHTTPTimeOuts value = [] {
    HLMSysHTTPTimeOuts t;
    auto read = [](const char* iName, std::uint32_t iDefault) {
      const int v = KOSPlxGetIntEnvValue(iName, 0);
      return v > 0 ? static_cast<std::uint32_t>(v) : iDefault;
    };
    t.connectMs = read("KOS_HTTP_CONNECT_TIMEOUT_MS", t.connectMs);
    t.idleMs = read("KOS_HTTP_IDLE_TIMEOUT_MS", t.idleMs);
    t.totalMs = read("KOS_HTTP_TIMEOUT_MS", t.totalMs);
    return t;
  }();
  return value;
}

bool Gzip(const std::string& iIn, std::string& oOut)
{
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones, matching the "Content-Encoding: gzip" that EndRequest sends.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Sized from zlib's upper bound so that one deflate call with Z_FINISH can end the stream; a
  // result other than Z_STREAM_END is reported as a failure.
  oOut.resize(deflateBound(&z, iIn.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(iIn.data()));
  z.avail_in = static_cast<uInt>(iIn.size());
  z.next_out = reinterpret_cast<Bytef*>(oOut.data());
  z.avail_out = static_cast<uInt>(oOut.size());
  const int rc = deflate(&z, Z_FINISH);
  oOut.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool StartsWithNoCase(const std::string& iText, const char* iPrefix)
{
  const std::size_t n = std::strlen(iPrefix);
  if (iText.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(iText[i])) != std::tolower(static_cast<unsigned char>(iPrefix[i])))
      return false;
  return true;
}

}  // namespace

// One exchange: the request being built, then the transfer and its answer.
// The answer fields are written by the thread that drives the transfer and
// read by GetResponseHeaders/GetError from others: _lock guards them.
struct HLMSysHTTPCommunication::Exchange {
  // The easy handle leaves the multi handle before either is cleaned up. The header list goes last
  // because libcurl uses the caller's list without copying it. The thread must have been joined by
  // Cancel before, since destroying a joinable std::thread ends the process.
  ~Exchange()
  {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  // Request.
  std::vector<std::string> headerLines;
  std::string body;
  // Bytes of body already handed to libcurl; never more than body.size().
  std::size_t sent = 0;
  // Set at the start of EndRequest; from then on headers and body can no longer be added.
  bool started = false;

  // Transfer.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::thread net;
  // Set by Cancel from another thread and polled by the callbacks and the drive loop, hence
  // atomic.
  std::atomic<bool> cancel{false};
  HLMSysAsyncObject* receiver = nullptr;  // not owned: the client holds it
  HLMSysHTTPPerfInfoCB* perf = nullptr;
  bool sidl = false;
  bool acceptCompressed = false;
  // Written and read on the driving thread only, so it needs no lock.
  std::uint32_t ownError = 0;  // a failure found by the callbacks themselves
  std::string pending;         // synchronous mode: body bytes not yet read

  // Performance bookkeeping (driving thread only).
  bool writeOpen = false;
  // Makes SendRequestSent report once, although three places call it.
  bool requestSent = false;
  bool sidlReadOpen = false;
  std::uint64_t writes = 0, sidlWrites = 0, reads = 0, sidlReads = 0;

  // Answer.
  mutable std::mutex lock;
  std::string rawHeaders;
  std::uint32_t status = 0;
  // Set once the final answer's header block is complete; the getters give nothing before that.
  bool headersDone = false;
  bool compressedAnswer = false;
  bool done = false;
  std::uint32_t error = 0;

  bool HeadersDone() const
  {
    std::lock_guard<std::mutex> guard(lock);
    return headersDone;
  }
  bool Done() const
  {
    std::lock_guard<std::mutex> guard(lock);
    return done;
  }

  // Closes the open write spans and reports the request as sent, once. OnRead calls it when the
  // body is used up; OnWrite and Finish call it too, for requests without a body or answers that
  // come before the body is fully sent. The inner write ends before the SIDL write that encloses
  // it.
  void SendRequestSent()
  {
    if (requestSent) return;
    requestSent = true;
    if (writeOpen) {
      writeOpen = false;
      if (perf) perf->WriteEnded(Now());
      if (perf && sidl) perf->SIDLWriteEnded(Now());
    }
    if (perf) perf->RequestSent(Now(), sidlWrites, writes);
  }

  // Ends the exchange: open spans are closed first, so that the listener gets them before
  // RequestEnded. A failure noted by a callback wins over libcurl's code, which would only say
  // that a callback refused data, and a cancellation wins over both.
  void Finish(CURLcode iResult)
  {
    SendRequestSent();
    if (sidlReadOpen) {
      sidlReadOpen = false;
      if (perf) perf->SIDLReadEnded(Now());
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
      if (iResult != CURLE_OK) error = ownError != 0 ? ownError : HLMSysCurl::ErrorCode(iResult);
      if (cancel.load()) error = HLMSysHTTPErrors::kCancelled;
    }
    if (perf) perf->RequestEnded(Now(), sidlReads, reads);
  }

  // Runs the transfer until it ends or iStop says so.
  template <class Stop>
  void Drive(Stop iStop)
  {
    while (!Done() && !iStop()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        Finish(CURLE_RECV_ERROR);
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE) Finish(msg->data.result);
      if (Done() || iStop()) return;
      // Waits at most 200 ms, so iStop is tested regularly even on a silent connection; Cancel
      // cuts the wait short with curl_multi_wakeup.
      curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
  }

  static std::size_t OnHeader(char* iData, std::size_t iSize, std::size_t iCount, void* iSelf)
  {
    auto* x = static_cast<Exchange*>(iSelf);
    const std::size_t n = iSize * iCount;
    // libcurl's data has no terminating zero; the copy supplies the one strtoul needs below.
    const std::string line(iData, n);
    std::lock_guard<std::mutex> guard(x->lock);
    if (line.compare(0, 5, "HTTP/") == 0) {
      // A new status line: an interim (1xx) block is replaced.
      x->rawHeaders = line;
      x->compressedAnswer = false;
      const std::size_t blank = line.find(' ');
      // For "HTTP/1.1 401 Unauthorized" the blank is at 8 and parsing from 9 gives 401. A line
      // without a blank gives 0.
      x->status = blank == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(line.c_str() + blank + 1, nullptr, 10));
      return n;
    }
    x->rawHeaders += line;
    if (x->rawHeaders.size() > kMaxHeaderBytes) {
      x->ownError = HLMSysHTTPErrors::kInvalidResponse;
      // Taking fewer bytes than offered makes libcurl abort the transfer; Finish then reports
      // ownError.
      return 0;
    }
    if (x->acceptCompressed && StartsWithNoCase(line, "content-encoding:")) x->compressedAnswer = true;
    // The empty line ends a header block, but after a 1xx status the real answer is still to come,
    // so headersDone stays false.
    if ((line == "\r\n" || line == "\n") && x->status >= 200) x->headersDone = true;
    return n;
  }

  // Hands out the next part of the body. With 100000 bytes and room for 65536, the first call
  // gives 65536 and the second 34464, which also triggers SendRequestSent. A return of 0 tells
  // libcurl that the upload is complete.
  static std::size_t OnRead(char* oBuffer, std::size_t iSize, std::size_t iCount, void* iSelf)
  {
    auto* x = static_cast<Exchange*>(iSelf);
    if (x->cancel.load()) return CURL_READFUNC_ABORT;
    const std::size_t room = iSize * iCount;
    const std::size_t n = std::min(room, x->body.size() - x->sent);
    // The write span opens with the first block only, so an upload counts as one write however
    // many calls it takes.
    if (n > 0 && !x->writeOpen && x->sent == 0) {
      x->writeOpen = true;
      if (x->perf && x->sidl) {
        x->perf->SIDLWriteStarted(Now());
        ++x->sidlWrites;
      }
      if (x->perf) x->perf->WriteStarted(Now());
      ++x->writes;
    }
    std::memcpy(oBuffer, x->body.data() + x->sent, n);
    x->sent += n;
    if (x->sent == x->body.size()) x->SendRequestSent();
    return n;
  }

  // Takes one block of the body, already decoded if libcurl was asked to decode. Sync mode keeps
  // it in pending for Read; Async mode gives the receiver a heap copy, as libcurl's buffer is
  // valid only during this call. Returning 0 for a non-empty block aborts the transfer.
  static std::size_t OnWrite(char* iData, std::size_t iSize, std::size_t iCount, void* iSelf)
  {
    auto* x = static_cast<Exchange*>(iSelf);
    const std::size_t n = iSize * iCount;
    if (x->cancel.load()) return 0;
    x->SendRequestSent();
    bool compressed;
    {
      std::lock_guard<std::mutex> guard(x->lock);
      // Body bytes prove that the headers are over, so a Sync EndRequest may return now.
      x->headersDone = true;
      compressed = x->compressedAnswer;
    }
    // The SIDL read opens at the first block of a compressed answer and stays open until Finish;
    // each block is a read of its own inside it.
    if (compressed && !x->sidlReadOpen) {
      x->sidlReadOpen = true;
      ++x->sidlReads;
      if (x->perf) x->perf->SIDLReadStarted(Now());
    }
    if (x->perf) x->perf->ReadStarted(Now());
    ++x->reads;
    if (x->receiver == nullptr) {
      x->pending.append(iData, n);
    } else {
      HLMSysAsyncReceiveInfo info;
      info.buffer = static_cast<char*>(std::malloc(n));
      if (info.buffer == nullptr) return 0;
      std::memcpy(info.buffer, iData, n);
      info.length = n;
      x->receiver->ReceiveCallBack(&info);
      // Does nothing if the receiver has already freed the block.
      info.FreeBuffer();
    }
    if (x->perf) x->perf->ReadEnded(Now());
    return n;
  }

  // A non-zero return makes libcurl end the transfer. libcurl also calls this while no data flows,
  // so a cancellation is noticed then too.
  static int OnProgress(void* iSelf, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
  {
    return static_cast<Exchange*>(iSelf)->cancel.load() ? 1 : 0;
  }
};

HLMSysHTTPCommunication::HLMSysHTTPCommunication(int iMode) : _mode(iMode == Async ? Async : Sync)
{
  HLMSysCurl::GlobalInit();
}

// The order matters: Cancel joins the network thread, the exchange with its unowned receiver
// pointer goes next, and only then is the reference to the receiver given up.
HLMSysHTTPCommunication::~HLMSysHTTPCommunication()
{
  Cancel();
  _exchange.reset();
  if (_receiver) _receiver->Release();
}

// An override replaces all three values together; the environment counts only while none has been
// set. EndRequest reads the result, so a change affects the next transfer and not a running one.
HLMSysHTTPTimeOuts HLMSysHTTPCommunication::GetTimeOuts()
{
  std::lock_guard<std::mutex> guard(TimeOutsLock());
  return TimeOutsOverride() ? *TimeOutsOverride() : EnvTimeOuts();
}

void HLMSysHTTPCommunication::SetTimeOuts(const HLMSysHTTPTimeOuts& iTimeOuts)
{
  std::lock_guard<std::mutex> guard(TimeOutsLock());
  TimeOutsOverride() = iTimeOuts;
}

// A Sync exchange whose body has not been read to the end still counts as running, so BeginRequest
// refuses until Read has reached the end or Cancel was called.
bool HLMSysHTTPCommunication::_IsRunning() const
{
  return _exchange && _exchange->started && !_exchange->Done();
}

HRESULT HLMSysHTTPCommunication::SetUrl(const KOSUnicodeString& iUrl)
{
  const std::string url = iUrl.ConvertToUTF8();
  if (!HLMSysCurl::IsAcceptedUrl(url)) return E_INVALIDARG;
  _url = url;
  return S_OK;
}

// Only the capitals A to Z pass, so "get" is refused and no blank or line break can enter the
// request line. A refused value leaves the former method in place.
HRESULT HLMSysHTTPCommunication::SetMethod(const KOSUnicodeString& iMethod)
{
  const std::string method = iMethod.ConvertToUTF8();
  if (method.empty()) return E_INVALIDARG;
  for (char c : method)
    if (c < 'A' || c > 'Z') return E_INVALIDARG;
  _method = method;
  return S_OK;
}

HRESULT HLMSysHTTPCommunication::BeginRequest()
{
  if (_url.empty() || _IsRunning()) return E_FAIL;
  // Even an exchange that is done may have a thread to join before the Exchange can be replaced.
  Cancel();
  _exchange = std::make_unique<Exchange>();
  return S_OK;
}

// Splits the text at CRLF and checks every line before adding any, so a bad line leaves the
// request unchanged. For "A: 1\r\nB: 2\r\n" the breaks are at 4 and 10, and pos goes 0, 6, 12, the
// end of the text.
HRESULT HLMSysHTTPCommunication::AddRequestHeaders(const KOSUnicodeString& iLines, std::uint32_t)
{
  if (!_exchange || _exchange->started) return E_FAIL;
  const std::string text = iLines.ConvertToUTF8();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(pos, stop - pos);
    // A lone CR or LF would let one entry smuggle a second header into the request.
    if (line.find_first_of("\r\n") != std::string::npos) return E_INVALIDARG;
    if (!line.empty()) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return E_INVALIDARG;
      lines.push_back(std::move(line));
    }
    pos = end == std::string::npos ? text.size() : end + 2;
  }
  for (auto& line : lines) _exchange->headerLines.push_back(std::move(line));
  return S_OK;
}

// Each option demands its exact size, and the bytes are copied out, so iValue needs no alignment.
// EndRequest copies the compression and listener settings into the exchange, so changing them
// later affects only the next request.
HRESULT HLMSysHTTPCommunication::SetOptions(std::uint32_t iOption, const void* iValue, std::uint32_t iSize)
{
  if (iValue == nullptr) return E_INVALIDARG;
  switch (iOption) {
    case kOptionAcceptCompressed: {
      if (iSize != 4) return E_INVALIDARG;
      std::uint32_t v;
      std::memcpy(&v, iValue, 4);
      _acceptCompressed = v != 0;
      return S_OK;
    }
    case kOptionPerfListener: {
      if (iSize != sizeof(void*)) return E_INVALIDARG;
      // iValue points to the listener pointer, not to the listener. No reference is taken: the
      // listener must outlive the exchanges that use it.
      std::memcpy(&_perf, iValue, sizeof(void*));
      return S_OK;
    }
    case kOptionKept: {
      if (iSize != 4) return E_INVALIDARG;
      std::memcpy(&_kept, iValue, 4);
      return S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

HRESULT HLMSysHTTPCommunication::SetSIDLMode(bool iOn)
{
  _sidl = iOn;
  return S_OK;
}

HRESULT HLMSysHTTPCommunication::SetAsyncObject(HLMSysAsyncObject* iObject)
{
  if (_mode != Async || _IsRunning()) return E_FAIL;
  // The new object gains its reference before the old one loses its own, so setting the same
  // object again cannot destroy it. Null just clears the receiver.
  if (iObject) iObject->AddRef();
  if (_receiver) _receiver->Release();
  _receiver = iObject;
  return S_OK;
}

HRESULT HLMSysHTTPCommunication::Write(const void* iData, std::uint32_t iLength)
{
  if (!_exchange || _exchange->started) return E_FAIL;
  if (iLength == 0) return S_OK;
  if (iData == nullptr) return E_INVALIDARG;
  // The body is collected in memory; nothing is sent before EndRequest.
  _exchange->body.append(static_cast<const char*>(iData), iLength);
  return S_OK;
}

HRESULT HLMSysHTTPCommunication::EndRequest()
{
  if (!_exchange || _exchange->started) return E_FAIL;
  if (_mode == Async && _receiver == nullptr) return E_FAIL;
  Exchange& x = *_exchange;
  x.started = true;
  x.perf = _perf;
  x.sidl = _sidl;
  x.acceptCompressed = _acceptCompressed;
  x.receiver = _mode == Async ? _receiver : nullptr;

  x.easy = curl_easy_init();
  x.multi = curl_multi_init();
  if (x.easy == nullptr || x.multi == nullptr) {
    std::lock_guard<std::mutex> guard(x.lock);
    // Marked as done directly rather than through Finish, so the listener hears nothing of a
    // request that never began.
    x.done = true;
    x.error = HLMSysHTTPErrors::kInvalidResponse;
    return HLMSysHTTPErrors::ToHResult(x.error);
  }
  HLMSysCurl::ApplyDefaults(x.easy, GetTimeOuts());
  curl_easy_setopt(x.easy, CURLOPT_URL, _url.c_str());

  bool hasContentType = false;
  for (const std::string& line : x.headerLines) {
    if (StartsWithNoCase(line, "content-type:")) hasContentType = true;
    x.headers = curl_slist_append(x.headers, line.c_str());
  }
  // The request carries exactly the headers given: no default content type,
  // no "Expect: 100-continue" round trip.
  x.headers = curl_slist_append(x.headers, "Expect:");
  // A header name with nothing after the colon tells libcurl to drop the header it would add
  // itself.
  if (!hasContentType) x.headers = curl_slist_append(x.headers, "Content-Type:");
  // Packing comes before the size is set below, so the announced length is that of the packed
  // bytes OnRead hands out.
  if (x.sidl && !x.body.empty()) {
    std::string packed;
    if (!Gzip(x.body, packed)) return E_FAIL;
    x.body.swap(packed);
    x.headers = curl_slist_append(x.headers, "Content-Encoding: gzip");
  }
  curl_easy_setopt(x.easy, CURLOPT_HTTPHEADER, x.headers);

  // POST and PUT take the upload path even when empty, so they announce a length of 0.
  const bool withBody = !x.body.empty() || _method == "POST" || _method == "PUT";
  if (_method == "HEAD") {
    curl_easy_setopt(x.easy, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(x.easy, CURLOPT_POST, 1L);
    curl_easy_setopt(x.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size()));
    curl_easy_setopt(x.easy, CURLOPT_READFUNCTION, &Exchange::OnRead);
    curl_easy_setopt(x.easy, CURLOPT_READDATA, &x);
    // CURLOPT_POST brings the upload machinery and the name POST; for other methods only the name
    // is replaced.
    if (_method != "POST") curl_easy_setopt(x.easy, CURLOPT_CUSTOMREQUEST, _method.c_str());
  } else if (_method != "GET") {
    curl_easy_setopt(x.easy, CURLOPT_CUSTOMREQUEST, _method.c_str());
  }
  if (x.acceptCompressed) curl_easy_setopt(x.easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(x.easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(x.easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(x.easy, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(x.easy, CURLOPT_WRITEDATA, &x);
  // libcurl calls the progress function only when this is 0; without it OnProgress would never
  // run.
  curl_easy_setopt(x.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(x.easy, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
  curl_easy_setopt(x.easy, CURLOPT_XFERINFODATA, &x);
  curl_multi_add_handle(x.multi, x.easy);

  if (_mode == Sync) {
    if (x.perf) x.perf->RequestStarted(Now());
    // Returns once the headers are in, or earlier on a failure. An HTTP status such as 401 is an
    // answer, not a failure, and gives S_OK.
    x.Drive([&x] { return x.HeadersDone(); });
    std::lock_guard<std::mutex> guard(x.lock);
    if (x.done && x.error != 0) return HLMSysHTTPErrors::ToHResult(x.error);
    return S_OK;
  }

  try {
    // The thread refers to the exchange by reference, which holds because Cancel joins it before
    // the exchange is destroyed.
    x.net = std::thread([&x] {
      if (x.perf) x.perf->RequestStarted(Now());
      x.Drive([&x] { return x.cancel.load(); });
      // After a cancellation the receiver gets no closing call.
      if (x.cancel.load()) return;
      HLMSysAsyncReceiveInfo last;
      {
        std::lock_guard<std::mutex> guard(x.lock);
        last.error = x.error;
      }
      // The closing call carries no data, only the error or 0. It is made without the lock, so the
      // receiver can ask for the headers from inside it.
      x.receiver->ReceiveCallBack(&last);
      last.FreeBuffer();
    });
  } catch (const std::exception&) {
    return E_FAIL;
  }
  return S_OK;
}

// Gives what has gathered in pending, driving the transfer only when that is empty. S_OK comes
// with a chunk, S_FALSE marks the proper end, and a failure code a broken transfer; bytes received
// before the failure are still delivered first.
HRESULT HLMSysHTTPCommunication::Read(std::string& oChunk)
{
  oChunk.clear();
  if (_mode != Sync || !_exchange || !_exchange->started) return E_FAIL;
  Exchange& x = *_exchange;
  if (x.pending.empty()) x.Drive([&x] { return !x.pending.empty(); });
  if (!x.pending.empty()) {
    oChunk.swap(x.pending);
    return S_OK;
  }
  std::lock_guard<std::mutex> guard(x.lock);
  if (!x.done) return E_FAIL;
  return x.error != 0 ? HLMSysHTTPErrors::ToHResult(x.error) : S_FALSE;
}

HRESULT HLMSysHTTPCommunication::GetResponseHeaders(std::uint32_t iInfoLevel, std::string& oText)
{
  oText.clear();
  if (iInfoLevel != kInfoRawHeaders && iInfoLevel != kInfoStatusText) return E_INVALIDARG;
  if (!_exchange) return E_FAIL;
  std::lock_guard<std::mutex> guard(_exchange->lock);
  if (!_exchange->headersDone) return E_FAIL;
  oText = iInfoLevel == kInfoRawHeaders ? _exchange->rawHeaders : std::to_string(_exchange->status);
  return S_OK;
}

HRESULT HLMSysHTTPCommunication::GetResponseHeaders(std::uint32_t iInfoLevel, std::uint32_t& oNumber)
{
  oNumber = 0;
  if (iInfoLevel != kInfoStatusNumber) return E_INVALIDARG;
  if (!_exchange) return E_FAIL;
  std::lock_guard<std::mutex> guard(_exchange->lock);
  if (!_exchange->headersDone) return E_FAIL;
  oNumber = _exchange->status;
  return S_OK;
}

// 0 means no exchange, one still running, or one that ended well.
std::uint32_t HLMSysHTTPCommunication::GetErrorCode() const
{
  if (!_exchange) return 0;
  std::lock_guard<std::mutex> guard(_exchange->lock);
  return _exchange->error;
}

HRESULT HLMSysHTTPCommunication::GetError(KOSUnicodeString& oMsgCatalog, KOSUnicodeString& oMsgId, bool& oHasError,
                                          bool& oIsWebLoginNeeded)
{
  oMsgCatalog = KOSUnicodeString();
  oMsgId = KOSUnicodeString();
  oHasError = false;
  oIsWebLoginNeeded = false;
  std::uint32_t code = 0, status = 0;
  if (_exchange) {
    std::lock_guard<std::mutex> guard(_exchange->lock);
    code = _exchange->error;
    status = _exchange->headersDone ? _exchange->status : 0;
  }
  // A transfer error takes precedence: a 401 whose body then breaks off is described by the
  // transfer error, not as unauthorized.
  if (code == 0 && status != 401) return S_OK;
  oHasError = true;
  oMsgCatalog = KOSUnicodeString(HLMSysHTTPErrors::kCatalog);
  oMsgId = KOSUnicodeString(code == 0 ? HLMSysHTTPErrors::kUnauthorizedId : HLMSysHTTPErrors::MessageId(code));
  oIsWebLoginNeeded = code == HLMSysHTTPErrors::kTimeout || (code == 0 && status == 401);
  return S_OK;
}

// The flag is set before the wake-up, so the woken thread is sure to see it. In Async mode no
// callback runs after the return, because the thread has been joined; a receiver must therefore
// not call this from its own callback. The exchange stays, and headers already received can still
// be read.
void HLMSysHTTPCommunication::Cancel()
{
  if (!_exchange) return;
  Exchange& x = *_exchange;
  x.cancel.store(true);
  if (x.net.joinable()) {
    if (x.multi) curl_multi_wakeup(x.multi);
    x.net.join();
  }
  std::lock_guard<std::mutex> guard(x.lock);
  // An exchange that ended by itself keeps its result; only an interrupted one is marked as
  // cancelled.
  if (x.started && !x.done) {
    x.done = true;
    x.error = HLMSysHTTPErrors::kCancelled;
  }
}
