/*
 * Exercises the HTTP client against local servers: nginx for regular answers and a scripted socket
 * server for silent, broken or unfinished ones. SyncExchange runs a whole Sync request, while
 * Recorder collects the Async callbacks under its lock and lets the test wait for them. Bodies are
 * compared byte by byte, and failures are followed through to GetError and HLMSysIsTimeout.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HLMSysHTTPCommunication.h"
#include "HLMSysIsTimeout.h"
#include "KOSAsyncSysHttpListener.h"
#include "KOSTestNginx.h"
#include "KOSTestSocketServer.h"

namespace {

// Repeatable text that starts "aho". The term i / 991 shifts the 26-letter cycle every 991 bytes,
// so blocks that are lost or swapped are likely to show in a comparison.
std::string Pattern(std::size_t iSize)
{
  std::string s(iSize, '\0');
  for (std::size_t i = 0; i < iSize; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 991) % 26);
  return s;
}

// Gives an empty string for damaged or truncated input: when the input runs out early, inflate
// stops returning Z_OK and the loop ends without Z_STREAM_END.
std::string Gunzip(const std::string& iIn)
{
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(iIn.data()));
  z.avail_in = static_cast<uInt>(iIn.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// Expects a request with its blank line; the 4 skips that CRLF pair.
std::string BodyOf(const std::string& iRaw) { return iRaw.substr(iRaw.find("\r\n\r\n") + 4); }

// Sends a synchronous exchange and reads the whole body; the last Read code
// in oEnd.
HRESULT SyncExchange(HLMSysHTTPCommunication& ioClient, const std::string& iUrl, const char* iMethod,
                     const std::string& iBody, std::string& oBody, HRESULT& oEnd)
{
  oBody.clear();
  // Keeps this value when the exchange fails before the first Read.
  oEnd = E_FAIL;
  HRESULT hr = ioClient.SetUrl(KOSUnicodeString(iUrl));
  if (SUCCEEDED(hr)) hr = ioClient.SetMethod(KOSUnicodeString(iMethod));
  if (SUCCEEDED(hr)) hr = ioClient.BeginRequest();
  if (SUCCEEDED(hr) && !iBody.empty()) hr = ioClient.Write(iBody.data(), static_cast<std::uint32_t>(iBody.size()));
  if (SUCCEEDED(hr)) hr = ioClient.EndRequest();
  if (FAILED(hr)) return hr;
  std::string chunk;
  while ((oEnd = ioClient.Read(chunk)) == S_OK) oBody += chunk;
  // Still the S_OK of EndRequest: a failure in the middle of the body shows only in oEnd.
  return hr;
}

// Records every callback: bytes, error codes, threads.
class Recorder : public HLMSysAsyncObject {
 public:
  // Runs on the client's network thread while the test waits on another, so everything is recorded
  // under the lock. The bytes are copied before the block is freed; the client's own FreeBuffer
  // afterwards finds a null pointer.
  HRESULT ReceiveCallBack(HLMSysAsyncReceiveInfo* iInfo) override
  {
    std::lock_guard<std::mutex> guard(lock);
    threads.push_back(std::this_thread::get_id());
    errors.push_back(iInfo->error);
    lengths.push_back(iInfo->length);
    if (iInfo->buffer) body.append(iInfo->buffer, iInfo->length);
    iInfo->FreeBuffer();
    ++calls;
    changed.notify_all();
    return S_OK;
  }
  // Waits (bounded) until iPredicate holds under the lock.
  template <class P>
  bool WaitFor(P iPredicate)
  {
    std::unique_lock<std::mutex> guard(lock);
    // The limit turns a callback that never comes into a failed test instead of a hang.
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return iPredicate(); });
  }
  // The closing callback is known by its length of 0 or by an error. Call it with the lock held,
  // as WaitFor does.
  bool Ended() const { return !lengths.empty() && (lengths.back() == 0 || errors.back() != 0); }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;
  std::vector<std::uint32_t> errors;
  std::vector<std::uint64_t> lengths;
  std::string body;
  int calls = 0;
};

// Shortens the process-wide time-outs for one test and puts the earlier values back on leaving,
// even when an ASSERT returns early. The idle time is left as it was.
class TimeOutsGuard {
 public:
  explicit TimeOutsGuard(std::uint32_t iTotalMs) : _saved(HLMSysHTTPCommunication::GetTimeOuts())
  {
    HLMSysHTTPTimeOuts t = _saved;
    t.totalMs = iTotalMs;
    t.connectMs = iTotalMs;
    HLMSysHTTPCommunication::SetTimeOuts(t);
  }
  ~TimeOutsGuard() { HLMSysHTTPCommunication::SetTimeOuts(_saved); }

 private:
  HLMSysHTTPTimeOuts _saved;
};

}  // namespace

// Fetches the same file in both modes. The Sync half also checks the three forms of header
// information; the Async half checks that all callbacks come from one thread other than the
// test's, with data first and a single empty call at the end.
TEST(HLMSysHTTPCommunicationTest, SynchronousAndAsynchronousGetsOfOneMebibyte)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string content = Pattern(1 << 20);
  ASSERT_TRUE(nginx.Serve("big.bin", content));

  HLMSysHTTPCommunication sync(HLMSysHTTPCommunication::Sync);
  std::string body;
  HRESULT end;
  ASSERT_EQ(S_OK, SyncExchange(sync, nginx.Url("/big.bin"), "GET", "", body, end));
  // S_FALSE is the proper end of the body, as opposed to a failure code.
  EXPECT_EQ(S_FALSE, end);
  EXPECT_TRUE(body == content);
  std::uint32_t status = 0;
  EXPECT_EQ(S_OK, sync.GetResponseHeaders(HLMSysHTTPCommunication::kInfoStatusNumber, status));
  EXPECT_EQ(200u, status);
  std::string text;
  EXPECT_EQ(S_OK, sync.GetResponseHeaders(HLMSysHTTPCommunication::kInfoStatusText, text));
  EXPECT_EQ("200", text);
  EXPECT_EQ(S_OK, sync.GetResponseHeaders(HLMSysHTTPCommunication::kInfoRawHeaders, text));
  EXPECT_EQ(0u, text.find("HTTP/1.1 200"));
  // The raw headers include the blank line that closes them, and nothing after it.
  EXPECT_EQ(text.size() - 4, text.find("\r\n\r\n"));

  // The test holds its own reference, so the recorder outlives the client and can be released
  // after it.
  auto* recorder = new Recorder;
  {
    HLMSysHTTPCommunication async(HLMSysHTTPCommunication::Async);
    ASSERT_EQ(S_OK, async.SetUrl(KOSUnicodeString(nginx.Url("/big.bin"))));
    ASSERT_EQ(S_OK, async.SetMethod(KOSUnicodeString("GET")));
    ASSERT_EQ(S_OK, async.BeginRequest());
    ASSERT_EQ(S_OK, async.SetAsyncObject(recorder));
    ASSERT_EQ(S_OK, async.EndRequest());
    ASSERT_TRUE(recorder->WaitFor([&] { return recorder->Ended(); }));
    // Declared after the client, so the lock is released before the client's destructor joins the
    // network thread.
    std::lock_guard<std::mutex> guard(recorder->lock);
    // At least one call with data and the closing one.
    ASSERT_GE(recorder->calls, 2);
    for (const auto& id : recorder->threads) EXPECT_EQ(recorder->threads.front(), id);
    EXPECT_NE(std::this_thread::get_id(), recorder->threads.front());
    EXPECT_EQ(0u, recorder->errors.back());
    EXPECT_EQ(0u, recorder->lengths.back());
    for (std::size_t i = 0; i + 1 < recorder->lengths.size(); ++i) EXPECT_GT(recorder->lengths[i], 0u);
    EXPECT_TRUE(recorder->body == content);
  }
  recorder->Release();
  // One request for each client: neither sent its request twice.
  EXPECT_EQ(2, nginx.RequestCount());
}

// The body arrives decoded, while the raw headers keep the Content-Encoding line as the server
// sent it; that line also proves that the answer really was compressed.
TEST(HLMSysHTTPCommunicationTest, CompressedAnswerIsDecodedWithOption65)
{
  kostest::Nginx::Options options;
  options.gzip = true;
  kostest::Nginx nginx(options);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string content = Pattern(200000);
  ASSERT_TRUE(nginx.Serve("a.txt", content));

  HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
  const std::uint32_t on = 1;
  ASSERT_EQ(S_OK, client.SetOptions(HLMSysHTTPCommunication::kOptionAcceptCompressed, &on, 4));
  std::string body, headers;
  HRESULT end;
  ASSERT_EQ(S_OK, SyncExchange(client, nginx.Url("/a.txt"), "GET", "", body, end));
  EXPECT_EQ(S_FALSE, end);
  EXPECT_TRUE(body == content);
  ASSERT_EQ(S_OK, client.GetResponseHeaders(HLMSysHTTPCommunication::kInfoRawHeaders, headers));
  EXPECT_NE(std::string::npos, headers.find("Content-Encoding: gzip")) << headers;
}

// The request is captured by the server, so the test can unpack what actually went over the wire
// and compare it with the bytes passed to Write.
TEST(HLMSysHTTPCommunicationTest, UploadInSIDLModeArrivesGzippedAndListenerSeesEveryStep)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty()) s.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  ASSERT_TRUE(server.IsListening());
  const std::string content = Pattern(100000);
  KOSAsyncSysHttpListener listener(nullptr);
  // SetOptions copies the raw pointer bytes, so the variable must have exactly the base type; the
  // address of a derived pointer might differ.
  HLMSysHTTPPerfInfoCB* perf = &listener;

  HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
  ASSERT_EQ(S_OK, client.SetSIDLMode(true));
  ASSERT_EQ(S_OK, client.SetOptions(HLMSysHTTPCommunication::kOptionPerfListener, &perf, sizeof(perf)));
  std::string body;
  HRESULT end;
  ASSERT_EQ(S_OK, SyncExchange(client, server.Url("/up"), "POST", content, body, end));
  EXPECT_EQ(S_FALSE, end);
  EXPECT_EQ("hello", body);

  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].find("\r\nContent-Encoding: gzip\r\n"));
  EXPECT_TRUE(Gunzip(BodyOf(requests[0])) == content);

  const KOSPlxJsonObject& doc = listener.GetDocument();
  // Steps from the start to the end of the exchange must have left their entry in the listener's
  // document.
  for (const char* key : {"requestStarted", "SIDLWrite", "requestSent", "Read", "requestEnded"})
    EXPECT_TRUE(doc.Has(key)) << key;
  EXPECT_FALSE(doc.Has("errors"));
}

// Failures and what GetError and the time-out test make of them.
TEST(HLMSysHTTPCommunicationTest, FailuresGiveTheirCodeAndReconnectionAnswer)
{
  // The silent server never answers, so this limit of 800 ms is what ends that case.
  TimeOutsGuard small(800);
  // Reads the request and then holds the connection open without a word.
  kostest::SocketServer silent([](kostest::SocketServer& s, int fd) {
    s.ReadRequest(fd);
    s.WaitForClose(fd);
  });
  kostest::SocketServer unauthorized([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty())
      s.SendAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  int closedPort = 0;
  {
    kostest::SocketServer gone([](kostest::SocketServer&, int) {});
    // The server is destroyed at the end of this block, which leaves a port number on which nobody
    // listens, so the connection is refused.
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::string url;
    // What SyncExchange returns, not the last Read code. It is S_OK for the 401 case, because the
    // exchange itself succeeds and only GetError reports a problem.
    HRESULT end;
    const char* msgId;
    bool webLogin;
    int isTimeout;
  };
  const Case cases[] = {
      {"silent", silent.Url("/x"), HLMSysHTTPErrors::ToHResult(HLMSysHTTPErrors::kTimeout), "Timeout", true, 1},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
       HLMSysHTTPErrors::ToHResult(HLMSysHTTPErrors::kCannotConnect), "CannotConnect", false, 0},
      {"401", unauthorized.Url("/x"), S_OK, "Unauthorized", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
    std::string body;
    HRESULT end;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.end, SyncExchange(client, c.url, "GET", "", body, end));
    // Generous next to the 800 ms, so a slow machine passes but a lost time-out does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    KOSUnicodeString catalog, id;
    bool hasError = false, webLogin = false;
    ASSERT_EQ(S_OK, client.GetError(catalog, id, hasError, webLogin));
    EXPECT_TRUE(hasError);
    EXPECT_EQ(c.msgId, id.ConvertToUTF8());
    EXPECT_EQ(c.webLogin, webLogin);
    EXPECT_EQ(c.isTimeout, HLMSysIsTimeout(catalog, id, HLMSysIsTimeoutService_Default));
  }
}

// The certificate check fails during the handshake, before any HTTP data is exchanged, so the body
// must stay empty.
TEST(HLMSysHTTPCommunicationTest, SelfSignedCertificateIsRefused)
{
  kostest::Nginx::Options options;
  options.tls = true;
  kostest::Nginx nginx(options);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("a.txt", "secret"));
  HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
  std::string body;
  HRESULT end;
  EXPECT_EQ(HLMSysHTTPErrors::ToHResult(HLMSysHTTPErrors::kSecureFailure),
            SyncExchange(client, nginx.Url("/a.txt"), "GET", "", body, end));
  EXPECT_TRUE(body.empty());
}

// The server announces 1000000 bytes, sends 5 and holds the connection, so the transfer is certain
// to be unfinished when the client is deleted.
TEST(HLMSysHTTPCommunicationTest, ClientDestroyedMidTransferCallsBackNothingMore)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (s.ReadRequest(fd).empty()) return;
    s.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst");
    s.WaitForClose(fd);
  });
  auto* recorder = new Recorder;
  auto* client = new HLMSysHTTPCommunication(HLMSysHTTPCommunication::Async);
  ASSERT_EQ(S_OK, client->SetUrl(KOSUnicodeString(server.Url("/slow"))));
  ASSERT_EQ(S_OK, client->BeginRequest());
  ASSERT_EQ(S_OK, client->SetAsyncObject(recorder));
  ASSERT_EQ(S_OK, client->EndRequest());
  // Waits for the first block, so that deletion hits a running transfer and not one still
  // connecting.
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->calls >= 1; }));
  // The destructor joins the network thread; from here on the count must not change.
  delete client;
  int calls;
  {
    std::lock_guard<std::mutex> guard(recorder->lock);
    calls = recorder->calls;
    EXPECT_EQ("first", recorder->body);
  }
  server.Stop();  // the connection closes: a live client would report it
  {
    std::lock_guard<std::mutex> guard(recorder->lock);
    EXPECT_EQ(calls, recorder->calls);
    // Just the block with "first": a cancelled exchange makes no closing call.
    EXPECT_EQ(1, recorder->calls);
  }
  recorder->Release();
}

// Answers no server should give: each ends in a clear error, never in a
// complete answer.
TEST(HLMSysHTTPCommunicationTest, BrokenAnswersEndInAnError)
{
  struct Case {
    const char* name;
    std::string answer;
  };
  // The cut body, for instance, delivers 9 of 100 announced bytes, which libcurl reports as an
  // incomplete transfer. The header name of 400000 bytes exceeds the 262144 that OnHeader accepts
  // in total.
  const Case cases[] = {
      {"no status line", "Content-Length: 3\r\n\r\nabc"},
      {"huge header block", "HTTP/1.1 200 OK\r\n" + std::string(400000, 'X') + ": y\r\n\r\n"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"early close", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kostest::SocketServer server([&c](kostest::SocketServer& s, int fd) {
      if (!s.ReadRequest(fd).empty()) s.SendAll(fd, c.answer);
    });
    // Both modes share the callbacks but report differently: Sync through return codes, Async
    // through the closing callback.
    for (int mode : {HLMSysHTTPCommunication::Sync, HLMSysHTTPCommunication::Async}) {
      HLMSysHTTPCommunication client(mode);
      if (mode == HLMSysHTTPCommunication::Sync) {
        std::string body;
        HRESULT end;
        const HRESULT hr = SyncExchange(client, server.Url("/b"), "GET", "", body, end);
        // Depending on how much arrives before EndRequest returns, the failure comes from there or
        // from a later Read.
        EXPECT_TRUE(FAILED(hr) || FAILED(end)) << hr << " " << end;
      } else {
        auto* recorder = new Recorder;
        ASSERT_EQ(S_OK, client.SetUrl(KOSUnicodeString(server.Url("/b"))));
        ASSERT_EQ(S_OK, client.BeginRequest());
        ASSERT_EQ(S_OK, client.SetAsyncObject(recorder));
        ASSERT_EQ(S_OK, client.EndRequest());
        ASSERT_TRUE(recorder->WaitFor([&] { return recorder->Ended(); }));
        {
          std::lock_guard<std::mutex> guard(recorder->lock);
          EXPECT_NE(0u, recorder->errors.back());
        }
        // Joins the network thread, so no callback is under way when the test gives up its
        // reference.
        client.Cancel();
        recorder->Release();
      }
      // Holds after Cancel too, which leaves the error of a finished exchange alone.
      EXPECT_NE(0u, client.GetErrorCode());
    }
  }
}

// Checks the refusals that come before any network traffic; EndRequest is never called, so no
// server is needed.
TEST(HLMSysHTTPCommunicationTest, RequestsThatCannotBeSentAreRefused)
{
  HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
  // Two wrong schemes, one address without a scheme, and one with a blank.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", "http://127.0.0.1/a b"})
    EXPECT_EQ(E_INVALIDARG, client.SetUrl(KOSUnicodeString(url))) << url;
  // The refused URLs were not stored, so there is still nothing to request.
  EXPECT_EQ(E_FAIL, client.BeginRequest());
  // The scheme is compared without regard to case.
  ASSERT_EQ(S_OK, client.SetUrl(KOSUnicodeString("HTTP://127.0.0.1:1/x")));
  ASSERT_EQ(S_OK, client.BeginRequest());
  // A lone LF, a missing colon and a lone CR. In the first text even the valid "A: 1" is not
  // added.
  for (const char* line : {"A: 1\r\nB: 2\nEvil: 3", "NoColon", "A: 1\rB: 2"})
    EXPECT_EQ(E_INVALIDARG, client.AddRequestHeaders(KOSUnicodeString(line), 0x40000000)) << line;
  EXPECT_EQ(S_OK, client.AddRequestHeaders(KOSUnicodeString("A: 1\r\nB: 2\r\n"), 0x40000000));
  // A receiver belongs to Async mode only; a Sync client refuses even null.
  EXPECT_EQ(E_FAIL, client.SetAsyncObject(nullptr));
  std::string chunk;
  // Nothing can be read before EndRequest has started the exchange.
  EXPECT_EQ(E_FAIL, client.Read(chunk));
}
