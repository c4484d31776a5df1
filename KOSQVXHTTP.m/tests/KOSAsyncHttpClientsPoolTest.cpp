// The HTTP clients pool against real local servers. This program is a
// process of its own with the pool switch and four clients, set before any
// switch is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncHttpClientsPoolPlatform.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSHttpTestParser.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSTestGate.h"
#include "KOSTestNginx.h"
#include "KOSTestSocketServer.h"

namespace {

using namespace std::chrono_literals;

// Runs during static initialisation, before main and so ahead of the tests. The last argument 1
// makes setenv overwrite an inherited value, and tests that depend on the switches assert the flag
// first, so a failed setenv is reported instead of silently running on another platform.
const bool gSwitches = [] {
  return setenv("VORNA_ASYNC_HTTP_CLIENTS_POOL", "1", 1) == 0 && setenv("QVX_HTTP_MAX", "4", 1) == 0 &&
         setenv("QVX_TIME_OUT", "30000", 1) == 0;
}();

using kostest::Gate;

// What one request's callback saw.
class Recorder : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  // Copies what the tests compare out of the result while the context is at hand, since nothing of
  // the context is kept afterwards. The tests wait until completions is exactly 1, so a second
  // callback would show as well. A part the result cannot deliver leaves its field at the initial
  // value: no full answer, for example, means an empty body.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++completions;
    status = iContext._TaskStatus;
    if (request) requestStatus = request->GetStatus();
    if (auto* result = KOSAsyncHttpRequest::GetResultOf(iContext)) {
      result->GetHTTPErrorCode(httpCode);
      result->GetHTTPFullHeaders(headers);
      KOSUnicodeString url, postArg;
      KOSPlxSR<KOSSysMultiBuffer> buffer;
      if (SUCCEEDED(result->GetHTTPFullAnswer(url, postArg, buffer))) body = buffer->ToString();
      KOSPlxSR<KOSA5::Parser> parser;
      hasParser = SUCCEEDED(result->GetKOSA5Parser(parser));
    }
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override
  {
    ++progressions;
    if (onProgress) onProgress();
    return S_OK;
  }

  // A plain pointer without ownership: the test's own smart pointer has to keep the request alive
  // until the completion has read its status. While it is null, requestStatus stays PENDING and
  // only the task status tells the outcome.
  KOSAsyncRequest* request = nullptr;  // set for runs without the task platform
  KOSAsyncRequest::Status requestStatus = KOSAsyncRequest::PENDING;
  int completions = 0;
  int progressions = 0;
  // Starts as an error, so S_TASK_OK can only have come from the callback.
  KOSAsyncTaskStatus status = E_TASK_SYST_ERROR;
  std::uint32_t httpCode = 0;
  KOSAsyncHttpHeaders headers;
  std::string body;
  bool hasParser = false;
  std::function<void()> onProgress;
};

// Builds a request with only its type, address and optional parser set. Progress reports are off
// unless iNotify is true, and tests whose server waits for a progression must turn them on.
KOSPlxSR<KOSAsyncHttpRequest> NewRequest(const std::string& iUrl, KOSAsyncHttpRequest::RequestType iType,
                                         KOSA5::Parser* iParser = nullptr, bool iNotify = false)
{
  KOSAsyncHttpRequest::Params params;
  params._RequestType = iType;
  params._Args._Url = KOSUnicodeString(iUrl);
  params._Args._InputParser = iParser;
  KOSPlxSR<KOSAsyncHttpRequest> request(new KOSAsyncHttpRequest(params));
  static_cast<KOSAsyncRequest&>(*request).SetNotifyProgress(iNotify);
  return request;
}

// Drains the main-thread queue until iDone holds (bounded).
template <class Predicate>
bool DrainUntil(Predicate iDone)
{
  // A steady clock keeps the limit valid when the system time is changed. The bound turns a
  // completion that never comes into a failed assertion instead of a hanging program.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!iDone() && std::chrono::steady_clock::now() < deadline) KOSQvxCommandAsyncBase::ForceReadingMessages(true);
  // Asks once more after the loop, so a condition met by the last reading counts even when the
  // deadline passed meanwhile.
  return iDone();
}

// Runs iRequest on ioPool directly, as the executor would.
void Execute(KOSAsyncHttpClientsPoolPlatform& ioPool, KOSAsyncHttpRequest* iRequest, Recorder* iRecorder)
{
  // A failing ASSERT in a helper leaves only the helper, not the calling test. The caller then
  // goes on to its DrainUntil, which gives up at its deadline because no completion arrives.
  ASSERT_TRUE(ioPool.HasAvailableExecutionUnits());
  iRecorder->request = iRequest;
  // No executor takes part here, so the change to RUNNING is made by hand, and before the pool
  // gets the request.
  iRequest->SetRequestStatus(KOSAsyncRequest::RUNNING);
  ASSERT_EQ(S_OK, ioPool.ExecuteRequest(iRequest, iRecorder));
}

// Gives no Content-Length: the reader learns the end of the body only from the zero-size chunk,
// which lets a test leave that chunk out.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Frames bytes as HTTP chunked encoding does: the size in hexadecimal, a line break, the bytes, a
// line break. "chunk0" has six bytes and becomes "6\r\nchunk0\r\n".
std::string Chunk(const std::string& iBytes)
{
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", iBytes.size());
  return size + iBytes + "\r\n";
}

// Goes through the task factory and the executor, so the limit is checked along the whole path.
// The server holds each answer back until the test releases it, which makes the number of requests
// under way at one time observable.
TEST(KOSAsyncHttpClientsPool, FiveSlowTasksReachTheServerFourAtATimeAndAllSucceed)
{
  ASSERT_TRUE(gSwitches);
  Gate arrived, released;
  // Several handlers are blocked at the same time, so both counters are touched from different
  // threads and need the lock.
  std::mutex peakLock;
  int waiting = 0, peak = 0;
  kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
    if (s.ReadRequest(fd).empty()) return;
    {
      std::lock_guard lock(peakLock);
      // Counts the arriving request itself before comparing: with three already waiting, the
      // fourth raises the peak to 4.
      peak = std::max(peak, ++waiting);
    }
    // The n-th arrival waits for n releases. One release therefore frees only the first arrival,
    // while the second still waits for a count of 2.
    released.WaitAtLeast(arrived.Add());
    {
      std::lock_guard lock(peakLock);
      // Taken off before the answer is sent. The fifth request can only follow an answer, so it
      // never overlaps in the count with the one it replaces; decrementing after the send could
      // show a peak of 5.
      --waiting;
    }
    kostest::SocketServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  });
  ASSERT_TRUE(server.IsListening());

  KOSAsyncTasksServices_NG services;
  std::vector<KOSPlxSR<KOSAsyncHttpRequest>> requests;
  std::vector<Recorder*> recorders;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(NewRequest(server.Url("/slow"), KOSAsyncHttpRequest::GET));
    // Confirms that the switch really routes the request to the pool; on another platform the
    // limit below would prove nothing.
    ASSERT_EQ(KOSAsyncPlatform_HttpClientsPool, requests.back()->GetWorkablePlatform());
    recorders.push_back(new Recorder);
    KOSUuid id;
    // Fills in the identifier that StartAsyncTask needs, so the creation has to come first.
    ASSERT_EQ(S_OK, KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, requests.back().get(), *recorders.back(),
                                                                    KOSUuid::Null(), nullptr));
    ASSERT_EQ(S_OK, services.StartAsyncTask(id));
  }
  // Reads completions through the executor, because a finished task must also lead to the start of
  // a queued one. The short sleep when nothing was read keeps the loop from spinning.
  auto pump = [&](auto iDone) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!iDone() && std::chrono::steady_clock::now() < deadline) {
      bool read = false;
      KOSAsyncRequestsExecutor::GetInstance()->Wait(KOSAsyncPlatform_HttpClientsPool, read);
      if (!read) std::this_thread::sleep_for(1ms);
    }
    return iDone();
  };
  // Nothing has been pumped yet: the first four requests must reach the server from StartAsyncTask
  // alone.
  ASSERT_TRUE(arrived.WaitAtLeast(4));
  EXPECT_EQ(4, std::count_if(requests.begin(), requests.end(),
                             [](auto& r) { return r->GetStatus() == KOSAsyncRequest::RUNNING; }));
  // One answer: its completion gives the client back, which takes the fifth.
  released.Add();
  // Adds up the first four because arrival order at the server need not match start order, so
  // which of them was answered is open. The sum must be exactly 1.
  ASSERT_TRUE(pump([&] { return recorders[0]->completions + recorders[1]->completions + recorders[2]->completions +
                                    recorders[3]->completions ==
                                1; }));
  ASSERT_TRUE(arrived.WaitAtLeast(5));
  // Brings the releases to five in total, which frees arrivals two to five.
  released.Add(4);
  ASSERT_TRUE(pump([&] {
    return std::all_of(recorders.begin(), recorders.end(), [](Recorder* r) { return r->completions == 1; });
  }));
  EXPECT_EQ(4, peak) << "four clients, never more";
  for (Recorder* r : recorders) {
    EXPECT_EQ(S_TASK_OK, r->status);
    EXPECT_EQ(200u, r->httpCode);
    EXPECT_EQ("body", r->body);
    r->Release();
  }
}

// Runs each case directly on one pool, without tasks. A failing HTTP status must still hand over
// its code, headers and body, and a request type the pool does not serve must end without a
// connection.
TEST(KOSAsyncHttpClientsPool, AnswersGiveTheirStatusCodeHeadersAndBody)
{
  ASSERT_TRUE(gSwitches);
  const struct {
    const char* name;
    std::string answer;  // empty: the server never answers
    KOSAsyncHttpRequest::RequestType type;
    KOSAsyncRequest::Status status;
    std::uint32_t code;
    std::string body;
    bool contacted;
  } cases[] = {
      {"404 keeps headers and body", "HTTP/1.1 404 Not Found\r\nX-Test: kept\r\nContent-Length: 7\r\n\r\nmissing",
       KOSAsyncHttpRequest::GET, KOSAsyncRequest::SYSTEM_ERROR, 404, "missing", true},
      {"POST with nothing to post", "HTTP/1.1 200 OK\r\nX-Test: kept\r\nContent-Length: 2\r\n\r\nok",
       KOSAsyncHttpRequest::POST, KOSAsyncRequest::ENDED_OK, 200, "ok", true},
      {"PUT is not served", "", KOSAsyncHttpRequest::PUT, KOSAsyncRequest::SYSTEM_ERROR, 0, "", false},
  };
  // One pool serves all cases, while each case has its own server. A unit not given back by one
  // case would show in the next, and the connection count starts afresh each time.
  KOSAsyncHttpClientsPoolPlatform pool(4);
  EXPECT_STREQ("Http Clients Pool Platform", pool.GetPlatformName());
  for (const auto& c : cases) {
    kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
      if (!s.ReadRequest(fd).empty()) kostest::SocketServer::SendAll(fd, c.answer);
    });
    ASSERT_TRUE(server.IsListening());
    KOSPlxSR<KOSAsyncHttpRequest> request = NewRequest(server.Url("/x"), c.type);
    auto* recorder = new Recorder;
    Execute(pool, request.get(), recorder);
    // Holds for PUT too: Execute expects S_OK for it, so the refusal arrives as a completion with
    // SYSTEM_ERROR and not as a failing return value.
    ASSERT_TRUE(DrainUntil([&] { return recorder->completions == 1; })) << c.name;
    EXPECT_EQ(c.status, recorder->requestStatus) << c.name;
    EXPECT_EQ(c.code, recorder->httpCode) << c.name;
    EXPECT_EQ(c.body, recorder->body) << c.name;
    EXPECT_EQ(c.contacted ? 1 : 0, server.Connections()) << c.name;
    if (c.contacted) {
      const KOSUnicodeString* header = recorder->headers.Get(KOSPlxKeyString("X-Test"));
      ASSERT_NE(nullptr, header) << c.name;
      EXPECT_EQ("kept", header->ConvertToUTF8()) << c.name;
      const std::vector<std::string> seen = server.Requests();
      ASSERT_EQ(1u, seen.size()) << c.name;
      const std::string& raw = seen[0];
      // The first blank line must be the end of the request. If there were none, npos + 4 would
      // wrap round to 3 and the comparison would fail for a real request.
      EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4) << c.name << ": no body bytes";
    }
    EXPECT_TRUE(pool.IsIdle()) << c.name;
    recorder->Release();
  }
  EXPECT_TRUE(pool.HasAvailableExecutionUnits());
}

// Server and client move in step: each progression opens a gate, and only then does the server go
// on. One pool runs a whole body, a cut one, a cancelled one and then parsed answers, so each
// stage also checks the state the stage before it left behind.
TEST(KOSAsyncHttpClientsPool, OneProgressionPerChunkAndACancelWhileReadingGivesCancelled)
{
  ASSERT_TRUE(gSwitches);
  // One gate per path, so the progressions of one request cannot free the handler of another.
  Gate progressedWhole, progressedCancel, progressedClose;
  kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
    const std::string raw = s.ReadRequest(fd);
    if (raw.empty()) return;
    const bool cancel = raw.find("/cancel") != std::string::npos;
    const bool close = raw.find("/close") != std::string::npos;
    Gate& progressed = cancel ? progressedCancel : close ? progressedClose : progressedWhole;
    kostest::SocketServer::SendAll(fd, kChunkedHead);
    for (int i = 0; i < 3; ++i) {
      // The next chunk only once the last one was reported: chunks never merge.
      kostest::SocketServer::SendAll(fd, Chunk("chunk" + std::to_string(i)));
      // After chunk 0 it waits for one progression, after chunk 1 for two, and so on. The body
      // therefore advances only as fast as the client reports it.
      if (!progressed.WaitAtLeast(i + 1)) return;
      if (close) return;  // the connection drops in the middle of the body
    }
    // The cancelled body never gets its closing zero chunk, so it cannot pass for a complete
    // answer.
    if (!cancel) kostest::SocketServer::SendAll(fd, "0\r\n\r\n");
  });
  ASSERT_TRUE(server.IsListening());
  KOSAsyncHttpClientsPoolPlatform pool(4);

  // The final true turns progress reports on; without them the gate would stay shut and the server
  // would stop after the first chunk.
  KOSPlxSR<KOSAsyncHttpRequest> request = NewRequest(server.Url("/chunks"), KOSAsyncHttpRequest::GET, nullptr, true);
  auto* recorder = new Recorder;
  recorder->onProgress = [&] { progressedWhole.Add(); };
  Execute(pool, request.get(), recorder);
  ASSERT_TRUE(DrainUntil([&] { return recorder->completions == 1; }));
  // Three data chunks, three reports: the closing zero-size chunk gives none.
  EXPECT_EQ(3, recorder->progressions);
  EXPECT_EQ(KOSAsyncRequest::ENDED_OK, recorder->requestStatus);
  EXPECT_EQ("chunk0chunk1chunk2", recorder->body);
  recorder->Release();

  // A 200 whose body is cut ends as a failure with what came.
  KOSPlxSR<KOSAsyncHttpRequest> cut = NewRequest(server.Url("/close"), KOSAsyncHttpRequest::GET, nullptr, true);
  auto* cutRecorder = new Recorder;
  cutRecorder->onProgress = [&] { progressedClose.Add(); };
  Execute(pool, cut.get(), cutRecorder);
  ASSERT_TRUE(DrainUntil([&] { return cutRecorder->completions == 1; }));
  // The status line had already said 200, so the code alone does not decide success; the missing
  // end of the body does.
  EXPECT_EQ(KOSAsyncRequest::SYSTEM_ERROR, cutRecorder->requestStatus);
  EXPECT_EQ(200u, cutRecorder->httpCode);
  EXPECT_EQ("chunk0", cutRecorder->body);
  cutRecorder->Release();

  // Cancelled after the first chunk; the second wakes the reading, which
  // stops there although the server answered 200.
  KOSPlxSR<KOSAsyncHttpRequest> cancelled =
      NewRequest(server.Url("/cancel"), KOSAsyncHttpRequest::GET, nullptr, true);
  auto* stopped = new Recorder;
  // Lets only the first progression ask for the stop. A later one could find the request no longer
  // running, and S_OK would be the wrong expectation.
  bool stopAsked = false;
  stopped->onProgress = [&] {
    if (!stopAsked) {
      stopAsked = true;
      EXPECT_EQ(S_OK, pool.StopRequest(cancelled.get()));
    }
    // Opened after StopRequest on purpose: the second chunk then cannot be sent before the stop
    // has been asked.
    progressedCancel.Add();
  };
  Execute(pool, cancelled.get(), stopped);
  ASSERT_TRUE(DrainUntil([&] { return stopped->completions == 1; }));
  EXPECT_EQ(KOSAsyncRequest::CANCELED_BY_USER, stopped->requestStatus);
  EXPECT_EQ(E_FAIL, pool.StopRequest(cancelled.get())) << "no longer runs here";
  stopped->Release();
  progressedCancel.Add(3);  // frees the handler if it still waits

  // The stopped client is reused at once for a parsed answer.
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("rows.txt", std::string(5000, 'r')));
  // The plain pointer is kept to read lastSeen, while parserRef holds the reference. The runs
  // share this parser one after the other, each starting once the last has completed.
  auto* parser = new KOSHttpTestParser;
  KOSPlxSR<KOSA5::Parser> parserRef(parser);
  for (int i = 0; i < 4; ++i) {
    KOSPlxSR<KOSAsyncHttpRequest> parsed = NewRequest(nginx.Url("/rows.txt"), KOSAsyncHttpRequest::GET, parser);
    auto* r = new Recorder;
    Execute(pool, parsed.get(), r);
    ASSERT_TRUE(DrainUntil([&] { return r->completions == 1; }));
    EXPECT_EQ(KOSAsyncRequest::ENDED_OK, r->requestStatus);
    EXPECT_TRUE(r->hasParser);
    EXPECT_TRUE(parser->lastSeen.load());
    r->Release();
  }
}

// Settings 0 and -2 fall back to 4, while 1 and 6 are taken as they are: four is a default, not an
// upper limit.
TEST(KOSAsyncHttpClientsPool, FewerThanOneClientGivesTheDefaultFour)
{
  const struct {
    int setting, clients;
  } cases[] = {{0, 4}, {-2, 4}, {1, 1}, {6, 6}};
  for (const auto& c : cases) EXPECT_EQ(c.clients, KOSAsyncHttpClientsPoolPlatform::ClientCount(c.setting));
  KOSAsyncHttpClientsPoolPlatform pool(0);
  EXPECT_TRUE(pool.HasAvailableExecutionUnits());
  // S_FALSE is itself a success code, so SUCCEEDED would not tell it from S_OK; the exact value
  // has to be compared.
  EXPECT_EQ(S_FALSE, pool.IsHandled(nullptr));
}

}  // namespace
