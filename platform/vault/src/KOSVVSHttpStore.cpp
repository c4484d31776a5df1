// Requests of the server-kept vaults over one libcurl multi handle per call.
#include "KOSVVSHttpStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <unistd.h>

#include "HLMSysCurl.h"
#include "HLMSysHTTPCommunication.h"
#include "HLMSysHTTPErrors.h"
#include "KOSEnv.h"

namespace KOSVVSHttpStore {

namespace {

// Packs an errno into the low 16 bits under 0x80070000, so ENOENT (2) becomes 0x80070002.
HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }

// Idle multi handles and the connections they keep, so that successive calls
// to one server reuse them. A child after a fork forgets the parent's (their
// sockets and TLS state are the parent's) without closing them.
struct MultiPool {
  std::mutex lock;
  pid_t pid = 0;                // guarded by lock
  std::vector<CURLM*> idle;     // guarded by lock
};

MultiPool& Pool()
{
  static MultiPool* sPool = new MultiPool;  // never destroyed: calls may run during exit
  return *sPool;
}

// Gives the caller sole use of a multi handle: it leaves the pool while in use, so two concurrent
// calls never drive the same one. Null when libcurl cannot make one.
CURLM* TakeMulti()
{
  MultiPool& pool = Pool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    // pid starts at 0, so the first call of the process also passes here and records its pid.
    if (pool.pid != ::getpid()) pool.idle.clear(), pool.pid = ::getpid();
    if (!pool.idle.empty()) {
      CURLM* multi = pool.idle.back();
      pool.idle.pop_back();
      return multi;
    }
  }
  CURLM* multi = curl_multi_init();
  // The connection cache has room for one connection per parallel request, so a full batch can
  // leave them all open for the next call.
  if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(Parallelism()));
  return multi;
}

// iMulti must have no easy handle left in it. When eight handles are already idle, it is cleaned
// up with its connections, after the lock is released.
void GiveBack(CURLM* iMulti)
{
  constexpr std::size_t kMaxIdle = 8;
  MultiPool& pool = Pool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.pid == ::getpid() && pool.idle.size() < kMaxIdle) {
      pool.idle.push_back(iMulti);
      return;
    }
  }
  curl_multi_cleanup(iMulti);
}

// A request while it runs.
struct Running {
  Request* request = nullptr;
  CURL* easy = nullptr;
  // Errno of a failed write to fd, 0 if none; Settle looks at it before the curl code.
  int writeErrno = 0;
  // libcurl writes its message here during the transfer, so this struct must not move while easy
  // is in use.
  char errorText[CURL_ERROR_SIZE] = {};
};

// write may take only part of the data or be interrupted by a signal, hence the loop. After a
// failure some bytes may already be in the file.
bool WriteAll(int iFd, const char* iData, std::size_t iLength, int& oErrno)
{
  for (std::size_t done = 0; done < iLength;) {
    const ssize_t w = ::write(iFd, iData + done, iLength - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      oErrno = errno;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// libcurl calls this for each piece of the body. Returning anything but the piece's length fails
// the transfer, so dropped bytes are reported as taken too.
std::size_t OnBody(char* iData, std::size_t iSize, std::size_t iCount, void* iRunning)
{
  Running& r = *static_cast<Running*>(iRunning);
  const std::size_t length = iSize * iCount;
  long status = 0;
  curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return length;  // an error page is no stream
  Request& q = *r.request;
  // With limit 10 and 8 bytes already written, a piece of 5 has room 2: two bytes go to fd, three
  // are dropped and 5 is returned.
  const std::int64_t room = q.limit - static_cast<std::int64_t>(q.bytes);
  const std::size_t kept = room <= 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(length)));
  if (kept && !WriteAll(q.fd, iData, kept, r.writeErrno)) return 0;  // ends the transfer
  q.bytes += kept;
  return length;
}

// Passes the URL through Shown so that user information in it is hidden. A null or empty iDetail
// leaves out the colon and what follows.
std::string Describe(const char* iWhat, const Request& iRequest, const char* iDetail)
{
  std::string text = std::string(iWhat) + " " + Shown(iRequest.url);
  if (iDetail && *iDetail) text += std::string(": ") + iDetail;
  return text;
}

// Turns the end of one transfer into result and error. The easy handle must still be alive,
// because its status and sizes are read here.
void Settle(Running& ioRunning, CURLcode iCode)
{
  Request& q = *ioRunning.request;
  CURL* easy = ioRunning.easy;
  // A failed write also makes iCode an error, so this test comes first; otherwise a full disk
  // would be reported as a transport failure.
  if (ioRunning.writeErrno) {
    q.result = FromErrno(ioRunning.writeErrno);
    q.error = Describe("cannot write the copy of", q, std::strerror(ioRunning.writeErrno));
    return;
  }
  if (iCode != CURLE_OK) {
    const std::uint32_t code = HLMSysCurl::ErrorCode(iCode);
    q.result = HLMSysHTTPErrors::ToHResult(code);
    const char* detail = ioRunning.errorText[0] ? ioRunning.errorText : curl_easy_strerror(iCode);
    if (code == HLMSysHTTPErrors::kTimeout) {
      q.error = Describe("time-out reading", q, detail);
    } else if (code == HLMSysHTTPErrors::kSecureFailure) {
      q.error = Describe("TLS failure with", q, detail);
    } else if (iCode == CURLE_PARTIAL_FILE) {
      // Tells how much arrived, such as "connection closed after 500 of 2000 bytes from". An
      // expected size of -1 means that none was announced and shows as "?".
      curl_off_t expected = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      curl_off_t received = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
      const std::string counts = "connection closed after " + std::to_string(received) + " of " +
                                 (expected < 0 ? std::string("?") : std::to_string(expected)) + " bytes from";
      q.error = Describe(counts.c_str(), q, nullptr);
    } else if (code == HLMSysHTTPErrors::kConnectionAborted) {
      q.error = Describe("connection closed by", q, detail);
    } else if (code == HLMSysHTTPErrors::kCannotConnect || code == HLMSysHTTPErrors::kNameNotResolved) {
      q.error = Describe("cannot connect to", q, detail);
    } else {
      q.error = Describe("cannot read", q, detail);
    }
    return;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Only 200 counts as success, so even a 206 ends here. The last case keeps the status in the
    // low 16 bits: 503 gives 0x801901F7.
    if (status == 404 || status == 410) q.result = FromErrno(ENOENT);
    else if (status == 401 || status == 403) q.result = E_ACCESSDENIED;
    else q.result = KOSMakeHR(0x80190000u | (static_cast<std::uint32_t>(status) & 0xFFFFu));
    const std::string what = "HTTP " + std::to_string(status) + " from";
    q.error = Describe(what.c_str(), q, nullptr);
    return;
  }
  // A HEAD is sent to learn the size, so an answer without one (-1) fails despite its status 200.
  // An announced size of 0 is accepted.
  if (q.head) {
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) {
      q.result = E_FAIL;
      q.error = Describe("no size announced by", q, nullptr);
      return;
    }
    q.bytes = static_cast<std::uint64_t>(length);
  }
  // For a GET, bytes already holds what OnBody kept, which is less than the body when limit cut
  // it.
  q.result = S_OK;
  q.error.clear();
}

// Prepares an easy handle and attaches it to iMulti; the transfer itself advances in
// curl_multi_perform. On false no easy handle remains, so the caller has nothing to release.
bool Start(CURLM* iMulti, Running& ioRunning, const HLMSysHTTPTimeOuts& iTimeOuts)
{
  Request& q = *ioRunning.request;
  q.bytes = 0;
  ioRunning.easy = curl_easy_init();
  if (!ioRunning.easy) return false;
  CURL* easy = ioRunning.easy;
  // Comes first, so that the options set below override any default they share.
  HLMSysCurl::ApplyDefaults(easy, iTimeOuts);
  curl_easy_setopt(easy, CURLOPT_URL, q.url.c_str());
  // Lets RunAll get from a finished easy handle back to its Running.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &ioRunning);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ioRunning.errorText);
  if (q.head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ioRunning);
  if (curl_multi_add_handle(iMulti, easy) != CURLM_OK) {
    curl_easy_cleanup(easy);
    ioRunning.easy = nullptr;
    return false;
  }
  return true;
}

}  // namespace

bool IsBase(const std::string& iBase)
{
  // ServerUrl appends components at the end of the base, where a "?" or "#" would turn them into
  // query or fragment text.
  return HLMSysCurl::IsAcceptedUrl(iBase) && iBase.find_first_of("?#") == std::string::npos;
}

std::string ServerUrl(const std::string& iBase, const std::vector<std::string>& iComponents)
{
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = iBase;
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const std::string& component : iComponents) {
    url += '/';
    // The unsigned type keeps bytes above 127 valid for isalnum and for the table index: 0xE9 >> 4
    // is 14, not a negative number.
    for (unsigned char c : component) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') url += static_cast<char>(c);
      else url += '%', url += kHex[c >> 4], url += kHex[c & 15];
    }
  }
  return url;
}

std::string Shown(const std::string& iUrl)
{
  const std::size_t scheme = iUrl.find("://");
  if (scheme == std::string::npos) return iUrl;
  const std::size_t hostStart = scheme + 3;
  const std::size_t hostEnd = iUrl.find('/', hostStart);
  const std::size_t at = iUrl.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
  if (at == std::string::npos || at < hostStart) return iUrl;
  return iUrl.substr(0, hostStart) + "***@" + iUrl.substr(at + 1);
}

int Parallelism()
{
  static const int sValue = [] {
    const int v = KOSPlxGetIntEnvValue("KOS_VVS_HTTP_PARALLEL", 16);
    // The lower bound matters to RunAll, which with 0 would loop without ever starting a request.
    // A setting of 1000 becomes 256.
    return std::clamp(v, 1, 256);
  }();
  return sValue;
}

// Runs on the calling thread and returns once each request has its result: it fills the free
// places, lets libcurl work, settles what finished, then waits for activity. The pointers must be
// non-null and stay valid throughout.
void RunAll(std::vector<Request*>& ioRequests)
{
  if (ioRequests.empty()) return;
  HLMSysCurl::GlobalInit();
  CURLM* multi = TakeMulti();
  if (!multi) {
    for (Request* q : ioRequests) q->result = E_OUTOFMEMORY, q->error = "cannot start an HTTP transfer";
    return;
  }
  const HLMSysHTTPTimeOuts timeOuts = HLMSysHTTPCommunication::GetTimeOuts();
  const std::size_t parallel = static_cast<std::size_t>(Parallelism());
  // Sized once and never grown: libcurl holds pointers to these elements for the private data, the
  // error buffer and the callback, and a reallocation would leave them dangling.
  std::vector<Running> running(ioRequests.size());
  std::size_t next = 0, active = 0;
  while (next < ioRequests.size() || active > 0) {
    while (active < parallel && next < ioRequests.size()) {
      Running& r = running[next];
      r.request = ioRequests[next++];
      // A request that cannot start gets its result at once and takes no place, so the others go
      // on.
      if (Start(multi, r, timeOuts)) ++active;
      else r.request->result = E_OUTOFMEMORY, r.request->error = "cannot start an HTTP transfer";
    }
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Running* r = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
      // Copied before the handle is removed, because the message is no longer valid after
      // curl_multi_remove_handle.
      const CURLcode code = message->data.result;
      Settle(*r, code);
      // An easy handle must leave its multi handle before it is cleaned up. The connection can
      // stay in the multi handle's cache for later requests.
      curl_multi_remove_handle(multi, r->easy);
      curl_easy_cleanup(r->easy);
      r->easy = nullptr;
      // Frees a place; if requests are still waiting, the poll below is skipped and the next pass
      // starts one at once.
      --active;
    }
    // Every easy handle has its own time-outs, so the wait needs no bound of
    // its own; the second is only how long one poll may sleep.
    if (active > 0 && (next >= ioRequests.size() || active >= parallel))
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  GiveBack(multi);
}

}  // namespace KOSVVSHttpStore
