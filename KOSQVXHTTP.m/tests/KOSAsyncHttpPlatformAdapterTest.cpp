// The HTTP platform adapter against real local servers. This program is a
// process of its own with the performance-listener switch set before any
// switch is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncHttpPlatformAdapter.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncSysHttpListener.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSHttpAdapterTestKit.h"
#include "KOSHttpMyAsyncObject.h"
#include "KOSTestNginx.h"
#include "KOSTestSocketServer.h"
#include "KOSTestTempDir.h"
#include "KOSVVSUtils.h"

namespace {

using namespace adaptertest;

// Clearing matters as much as setting: an inherited value of one of the three removed variables
// could send the requests to another platform or change the client count the tests rely on.
const bool gSwitches = [] {
  return setenv("ENABLE_SYSHTTP_STATISTICS", "1", 1) == 0 && setenv("QVX_TIME_OUT", "30000", 1) == 0 &&
         unsetenv("QVX_NO_HTTP_ASYNC") == 0 && unsetenv("VORNA_ASYNC_HTTP_CLIENTS_POOL") == 0 &&
         unsetenv("QVX_HTTP_MAX") == 0;
}();

// Derives Content-Length from the body, so the two cannot disagree: Answer("200 OK", "late")
// announces 4. Connection: close announces that no further request will use the connection.
std::string Answer(const std::string& iStatus, const std::string& iBody)
{
  return "HTTP/1.1 " + iStatus + "\r\nContent-Length: " + std::to_string(iBody.size()) +
         "\r\nConnection: close\r\n\r\n" + iBody;
}

// Starts more tasks than there are clients, so most have to queue, and pumps the executor until
// each has completed once. Meanwhile it samples the client count, and at the end it compares each
// body with its own request.
TEST(KOSAsyncHttpPlatformAdapter, TwentyTasksCompleteOnTheMainThreadWithTheirBodiesOnFourClients)
{
  ASSERT_TRUE(gSwitches);
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  constexpr int kTasks = 20;
  // Each file differs in length and letter, from 20000 times 'a' to 20019 times 't', so a swapped,
  // mixed or shortened body cannot compare equal.
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(nginx.Serve("f" + std::to_string(i), std::string(20000 + i, static_cast<char>('a' + i))));

  // Declared before the requests and so destroyed after them, because the first request holds only
  // a plain pointer to it.
  auto listener = std::make_unique<KOSAsyncSysHttpListener>(nullptr);
  KOSAsyncTasksServices_NG services;
  std::vector<KOSPlxSR<TestRequest>> requests;
  std::vector<Recorder*> recorders;
  for (int i = 0; i < kTasks; ++i) {
    requests.push_back(NewRequest(nginx.Url("/f" + std::to_string(i))));
    if (i == 0) requests[0]->listener = listener.get();
    ASSERT_EQ(KOSAsyncPlatform_HttpAdapter, requests.back()->GetWorkablePlatform());
    recorders.push_back(new Recorder);
    KOSUuid id;
    ASSERT_EQ(S_OK, KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, requests.back().get(), *recorders.back(),
                                                                    KOSUuid::Null(), nullptr));
    ASSERT_EQ(S_OK, services.StartAsyncTask(id));
  }
  int most = 0;
  auto done = [&] {
    // Sampled between two readings, so a short peak can be missed. That is why the checks below
    // ask only for a value from 1 to 4 and not for exactly 4.
    most = std::max(most, KOSQvxHttpTaskInfo::GetAsyncClientCount());
    return std::all_of(recorders.begin(), recorders.end(), [](Recorder* r) { return r->completions == 1; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    bool read = false;
    // Reading the queue here delivers the completions and lets waiting tasks follow on freed
    // clients; without it the tasks beyond the first ones would not get their turn.
    KOSAsyncRequestsExecutor::GetInstance()->Wait(KOSAsyncPlatform_HttpAdapter, read);
  }
  ASSERT_TRUE(done());
  EXPECT_GE(4, most);
  EXPECT_LT(0, most);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(S_TASK_OK, recorders[i]->taskStatus) << i;
    EXPECT_EQ(KOSAsyncRequest::ENDED_OK, requests[i]->GetStatus()) << i;
    EXPECT_EQ(200u, recorders[i]->httpCode) << i;
    EXPECT_EQ(std::string(20000 + i, static_cast<char>('a' + i)), recorders[i]->body) << i;
    // The transfers may use other threads, but the callback has to come on the main one.
    EXPECT_TRUE(recorders[i]->onMain) << i;
    recorders[i]->Release();
  }
  const KOSPlxJsonObject& document = listener->GetDocument();
  for (const char* key : {"requestStarted", "requestSent", "requestEnded"})
    EXPECT_TRUE(document.Has(KOSPlxKeyString(key))) << key;
  // The listener notes an "errors" entry for callbacks in the wrong order, so the three keys above
  // are not enough on their own.
  EXPECT_FALSE(document.Has(KOSPlxKeyString("errors"))) << "callbacks out of order";
}

// Holds the server's answers back so that both requests are certainly under way when the test
// stops one and sends forged messages to the other. Completions are counted again after the queue
// is empty, to catch a message that arrives late.
TEST(KOSAsyncHttpPlatformAdapter, StoppedRequestEndsAtOnceAndNoStaleMessageCompletesAnything)
{
  ASSERT_TRUE(gSwitches);
  Gate release;
  kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
    if (s.ReadRequest(fd).empty()) return;
    // Both handlers wait for the same single release, so the stopped request's answer is also
    // attempted later, when it must no longer have an effect.
    if (release.WaitAtLeast(1)) kostest::SocketServer::SendAll(fd, Answer("200 OK", "late"));
  });
  ASSERT_TRUE(server.IsListening());
  KOSAsyncHttpPlatformAdapter adapter;
  EXPECT_STREQ("Http Platform Adapter", adapter.GetPlatformName());
  EXPECT_EQ(2u, adapter.GetWaitMode());

  KOSPlxSR<TestRequest> stopped = NewRequest(server.Url("/stopped"));
  auto* stoppedRecorder = new Recorder;
  ASSERT_EQ(S_OK, Execute(adapter, stopped.get(), stoppedRecorder));
  EXPECT_FALSE(adapter.IsIdle());
  // One of the four asynchronous units is taken.
  EXPECT_EQ(3, adapter.GetFreeAsyncUnits());
  EXPECT_EQ(S_OK, adapter.StopRequest(stopped.get()));
  // Checked before the queue is read: StopRequest itself calls the callback and does not leave it
  // to a later message.
  EXPECT_EQ(1, stoppedRecorder->completions) << "at once";
  EXPECT_EQ(KOSAsyncRequest::CANCELED_BY_USER, stoppedRecorder->requestStatus);
  EXPECT_TRUE(adapter.IsIdle());
  EXPECT_EQ(E_FAIL, adapter.StopRequest(stopped.get())) << "no longer registered";

  // A request in flight ignores messages of any other receive object under
  // its identifier, as a newer request at a stopped one's address would.
  KOSPlxSR<TestRequest> current = NewRequest(server.Url("/current"));
  auto* currentRecorder = new Recorder;
  ASSERT_EQ(S_OK, Execute(adapter, current.get(), currentRecorder));
  const std::uint64_t id = current->GetId();
  // A new serial belongs to no receive object in use, so it differs from that of the current
  // request although the identifier is right.
  const std::uint64_t stale = KOSHttpMyAsyncObject::NewSerial();
  // Both messages must be refused with E_FAIL and leave the request RUNNING; accepting the second
  // would complete it before the server has answered.
  EXPECT_EQ(E_FAIL, adapter.OnProgress(id, 10, stale));
  EXPECT_EQ(E_FAIL, adapter.onAsyncHttpCompleted(id, 200, S_OK, stale));
  EXPECT_EQ(0, currentRecorder->completions);
  EXPECT_EQ(0, currentRecorder->progressions);
  EXPECT_EQ(KOSAsyncRequest::RUNNING, current->GetStatus());

  release.Add();
  ASSERT_TRUE(DrainUntil([&] { return currentRecorder->completions == 1; }));
  EXPECT_EQ(KOSAsyncRequest::ENDED_OK, currentRecorder->requestStatus);
  EXPECT_EQ("late", currentRecorder->body);
  // Reads what is still queued before the counts are compared again; without this, a late second
  // completion would go unnoticed.
  DrainQueued();
  EXPECT_EQ(1, stoppedRecorder->completions);
  EXPECT_EQ(1, currentRecorder->completions);
  EXPECT_TRUE(adapter.IsIdle());
  stoppedRecorder->Release();
  currentRecorder->Release();
}

// A 401 leads to one reconnection and a synchronous second try, whose own status then decides the
// outcome. The server tells the first try from the second by counting requests per path.
TEST(KOSAsyncHttpPlatformAdapter, LoginFailureReconnectsOnceAndRetriesSynchronously)
{
  ASSERT_TRUE(gSwitches);
  // Per path, the answers in the order the requests arrive; "hold" waits for
  // the test before the answer.
  Gate holdOther;
  // Guards the counters, since requests for different paths can be handled at the same time.
  std::mutex lock;
  std::map<std::string, int> seen;
  kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
    const std::string raw = s.ReadRequest(fd);
    if (raw.empty()) return;
    // Skips the four characters of "GET " and stops at the next blank: for "GET /login HTTP/1.1"
    // that is position 10, so six characters, "/login". It fits only a method of three letters.
    const std::string path = raw.substr(4, raw.find(' ', 4) - 4);
    int n = 0;
    {
      std::lock_guard guard(lock);
      // Yields the count before this request: 0 for the first try, 1 for the retry.
      n = seen[path]++;
    }
    std::string answer;
    if (path == "/login") answer = n == 0 ? Answer("401 Unauthorized", "who") : Answer("200 OK", "in");
    if (path == "/other") {
      // Only the first try is held. The retry has n = 1 and skips the wait, which matters because
      // it runs synchronously while the test waits for it.
      if (n == 0 && !holdOther.WaitAtLeast(1)) return;
      answer = n == 0 ? Answer("500 Internal Server Error", "bad") : Answer("200 OK", "other");
    }
    if (path == "/missing") answer = n == 0 ? Answer("401 Unauthorized", "who") : Answer("404 Not Found", "gone");
    if (path == "/broken") answer = n == 0 ? Answer("401 Unauthorized", "who") : Answer("500 Internal Server Error", "x");
    kostest::SocketServer::SendAll(fd, answer);
  });
  ASSERT_TRUE(server.IsListening());
  KOSAsyncHttpPlatformAdapter adapter;
  Capture capture;

  KOSPlxSR<TestRequest> login = NewRequest(server.Url("/login"));
  KOSPlxSR<TestRequest> other = NewRequest(server.Url("/other"));
  auto* loginRecorder = new Recorder;
  auto* otherRecorder = new Recorder;
  // Sent before the login request, so it is already in flight when that one reconnects.
  ASSERT_EQ(S_OK, Execute(adapter, other.get(), otherRecorder));
  ASSERT_EQ(S_OK, Execute(adapter, login.get(), loginRecorder));
  ASSERT_TRUE(DrainUntil([&] { return loginRecorder->completions == 1; }));
  EXPECT_EQ(1, login->connects);
  EXPECT_EQ(KOSAsyncRequest::ENDED_OK, loginRecorder->requestStatus);
  // The result mixes both tries: the code is still the 401 of the first, the body "in" comes from
  // the second.
  EXPECT_EQ(401u, loginRecorder->httpCode) << "the code of the first answer";
  EXPECT_EQ("in", loginRecorder->body);

  // The other request was in flight: its failure retries without a
  // reconnection of its own.
  holdOther.Add();
  ASSERT_TRUE(DrainUntil([&] { return otherRecorder->completions == 1; }));
  // Its own 500 also leads to a retry, but the reconnection made meanwhile for the login request
  // already serves it.
  EXPECT_EQ(0, other->connects);
  EXPECT_EQ(KOSAsyncRequest::ENDED_OK, otherRecorder->requestStatus);
  EXPECT_EQ("other", otherRecorder->body);

  // A retry answered 404 or 500 is no success.
  for (const char* path : {"/missing", "/broken"}) {
    KOSPlxSR<TestRequest> request = NewRequest(server.Url(path));
    auto* recorder = new Recorder;
    ASSERT_EQ(S_OK, Execute(adapter, request.get(), recorder));
    ASSERT_TRUE(DrainUntil([&] { return recorder->completions == 1; })) << path;
    // One reconnection for each request, even though the retry fails as well; a failed retry does
    // not start another round.
    EXPECT_EQ(1, request->connects) << path;
    EXPECT_EQ(KOSAsyncRequest::SYSTEM_ERROR, recorder->requestStatus) << path;
    recorder->Release();
  }
  EXPECT_EQ(2u, capture.With("QVX_SYNC_HTTP2: Sync tentative on http request because of login failure").size());
  EXPECT_TRUE(adapter.IsIdle());
  loginRecorder->Release();
  otherRecorder->Release();
}

// Forces each asynchronous send to fail and follows the three possible ends: a synchronous retry
// that succeeds, one that fails too, and no retry at all because reconnecting is not allowed.
TEST(KOSAsyncHttpPlatformAdapter, FailedAsynchronousSendIsRetriedSynchronouslyUnderTheNextIdentifier)
{
  ASSERT_TRUE(gSwitches);
  kostest::TempDir records;
  // The directory is set only while the adapter is built and cleared before a request runs. The
  // records found further down show that the adapter keeps the path it had at construction.
  ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(records.path())));
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("page", "synchronous body"));
  // A static hook, so it acts on every adapter in the process until it is set back to null at the
  // end of the test.
  KOSAsyncHttpPlatformAdapter::AsyncSendFault.store([](KOSAsyncHttpRequest&) { return E_FAIL; });
  KOSAsyncHttpPlatformAdapter adapter;
  ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString()));
  Capture capture;

  KOSPlxSR<TestRequest> request = NewRequest(nginx.Url("/page"));
  auto* recorder = new Recorder;
  ASSERT_EQ(S_OK, Execute(adapter, request.get(), recorder));
  // The abandoned asynchronous attempt ran under this identifier; the retry is registered under
  // the next one, id + 1, so messages of the two can be told apart.
  const std::uint64_t id = request->GetId();
  EXPECT_EQ(0, recorder->completions) << "the fed answer is still queued";
  EXPECT_FALSE(adapter.HasAvailableExecutionUnits()) << "the synchronous unit is taken";
  // The failed send has given its asynchronous unit back; only the synchronous one is in use.
  EXPECT_EQ(4, adapter.GetFreeAsyncUnits());
  EXPECT_EQ(S_OK, adapter.onAsyncHttpCompleted(id, 200, S_OK, 0)) << "a late answer of the abandoned attempt";
  EXPECT_EQ(0, recorder->completions);
  ASSERT_TRUE(DrainUntil([&] { return recorder->completions == 1; }));
  EXPECT_EQ(KOSAsyncRequest::ENDED_OK, recorder->requestStatus);
  EXPECT_EQ("synchronous body", recorder->body);
  EXPECT_TRUE(adapter.IsIdle());
  // EndRequest failed; no reconnection was needed (0x80070005).
  EXPECT_EQ(1u, capture.With("monitor error: Cannot Send Async Request to server. rc is : -2147024891").size());
  EXPECT_EQ(1u, capture.With("QVX_SYNC_HTTP0: Sync tentative on http request after failure, async rc = -2147024891 ; "
                             "sync rc = 0")
                    .size());
  std::vector<std::string> names;
  // Searches all levels, because the records lie in folders below the directory that was set.
  for (const auto& e : std::filesystem::recursive_directory_iterator(records.path()))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // One set per attempt: the failed asynchronous request is kept as KO, the synchronous request
  // and its answer as OK.
  for (const char* kind : {"A_KO_Request", "C_OK_Request", "D_OK_Answer"})
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(kind) != std::string::npos; }))
        << kind;

  // A retry that fails too, without a byte, completes before ExecuteRequest
  // returns; its queued end message then finds nothing.
  capture.Clear();
  // Starts a server only to obtain a local address, which is read before Stop; afterwards a
  // connection to that port finds no listener.
  kostest::SocketServer closed([](kostest::SocketServer&, int) {});
  const std::string deadUrl = closed.Url("/dead");
  closed.Stop();
  KOSPlxSR<TestRequest> dead = NewRequest(deadUrl);
  auto* deadRecorder = new Recorder;
  ASSERT_EQ(S_OK, Execute(adapter, dead.get(), deadRecorder));
  // Compared without reading the queue, unlike the successful retry above, whose completion was
  // still 0 at this point.
  EXPECT_EQ(1, deadRecorder->completions);
  EXPECT_EQ(KOSAsyncRequest::SYSTEM_ERROR, deadRecorder->requestStatus);
  EXPECT_EQ(1u, capture.With("QVX_SYNC_HTTP1: Sync tentative on http request after failure, async rc = -2147024891 ; "
                             "sync rc =-")
                    .size());
  DrainQueued();
  EXPECT_EQ(1, deadRecorder->completions);
  // Under id + 1, the retry's identifier, nothing is registered any more, so a further end message
  // is refused.
  EXPECT_EQ(E_FAIL, adapter.onAsyncHttpCompleted(dead->GetId() + 1, 0, E_FAIL, 0));
  EXPECT_TRUE(adapter.IsIdle());

  // Without a way to reconnect, the failed send ends as disconnected.
  KOSPlxSR<TestRequest> lone = NewRequest(nginx.Url("/page"));
  lone->connectIfNecessary = false;
  auto* loneRecorder = new Recorder;
  // This failure is told by the return value alone. No completion follows, so the status has to be
  // read from the request and not from the recorder.
  EXPECT_EQ(E_FAIL, Execute(adapter, lone.get(), loneRecorder));
  EXPECT_EQ(KOSAsyncRequest::SERVER_DISCONNECTED, lone->GetStatus());
  EXPECT_EQ(0, loneRecorder->completions);
  EXPECT_TRUE(adapter.IsIdle());

  KOSAsyncHttpPlatformAdapter::AsyncSendFault.store(nullptr);
  recorder->Release();
  deadRecorder->Release();
  loneRecorder->Release();
}

// The contradiction between GET and a body is found before a client is taken: the call returns
// E_INVALIDARG, the request is marked FUNCTIONAL_ERROR and the adapter stays idle.
TEST(KOSAsyncHttpPlatformAdapter, InvalidRequestIsAFunctionalError)
{
  ASSERT_TRUE(gSwitches);
  KOSAsyncHttpPlatformAdapter adapter;
  KOSPlxSR<TestRequest> request = NewRequest("http://127.0.0.1:1/x", KOSAsyncHttpRequest::GET);
  request->SetPostArg("a=b");  // a body only goes with POST and PUT
  auto* recorder = new Recorder;
  EXPECT_EQ(E_INVALIDARG, Execute(adapter, request.get(), recorder));
  EXPECT_EQ(KOSAsyncRequest::FUNCTIONAL_ERROR, request->GetStatus());
  EXPECT_TRUE(adapter.IsIdle());
  recorder->Release();
}

}  // namespace
