// HTTP tasks against real local servers: the limiter, the reconnection, the
// answer and the trace files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncConcurrentLimiter.h"
#include "KOSAsyncHTTPTask.h"
#include "KOSAsyncLibrary.h"
#include "KOSHttpAdapterTestKit.h"
#include "KOSHttpTestParser.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSTestNginx.h"
#include "KOSTestSocketServer.h"
#include "KOSTestTempDir.h"

namespace {

using namespace std::chrono_literals;
using Result = KOSAsyncResult<KOSAsyncHTTPResult, HRESULT>;

// The "VVS" trace goes to a file of this process, read by the tests.
const std::string gTraceFile = "/tmp/kos_http_task_trace_" + std::to_string(getpid()) + ".log";
// Runs during static initialization, after gTraceFile above it has been built, so both variables
// are set before the first test starts.
const bool gSwitches = [] {
  return setenv("KOS_TRACE_CHANNELS", "VVS", 1) == 0 && setenv("KOS_TRACE_FILE", gTraceFile.c_str(), 1) == 0;
}();
// The trace module keeps the file open for the whole process: removed at its end.
const struct TraceFileRemover {
  // gTraceFile was constructed earlier in this file and is therefore destroyed later, so the path
  // is still valid here.
  ~TraceFileRemover() { unlink(gTraceFile.c_str()); }
} gTraceFileRemover;

// A missing file reads as empty text, which lets SetUp take 0 as the start when nothing has been
// traced yet. Binary mode keeps the length equal to the byte offset in the file.
std::string ReadFile(const std::string& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Count(const std::string& iText, const std::string& iNeedle)
{
  int n = 0;
  // Steps on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (std::size_t at = iText.find(iNeedle); at != std::string::npos; at = iText.find(iNeedle, at + 1)) ++n;
  return n;
}

// Content-Length is the body's byte count, 5 for "hello". Connection: close keeps the client from
// reusing the connection, so the tests can read the server's connection count as a count of
// requests.
std::string Answer(int iStatus, const std::string& iBody)
{
  return "HTTP/1.1 " + std::to_string(iStatus) + " X\r\nContent-Length: " + std::to_string(iBody.size()) +
         "\r\nConnection: close\r\n\r\n" + iBody;
}

// Gives each test a known start in process-wide state and a way to wait for tasks. Collect stores
// each result under an index chosen by the test, WaitUntil pumps the main-thread queue until a
// condition holds, and Outcome reads a stored result.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The second value is the short wait that the silent servers below run into; tests that hold
    // requests open on purpose have to raise it.
    HLMSysHTTPCommunication::SetTimeOuts({5000, 1000, 60000});
    // Reconnections are limited per minute across tasks, so one made by an earlier test would
    // suppress the one expected here.
    KOSAsyncHTTPTask::ForgetLastReconnection();
    // The trace file grows over the whole process; NewTrace cuts off what earlier tests wrote
    // before this offset.
    _traceStart = ReadFile(gTraceFile).size();
  }
  void TearDown() override
  {
    // Waits instead of checking once, because a result can be seen before its slot is given back.
    // A slot still held would also distort the counts of the next test.
    EXPECT_TRUE(WaitUntil([] { return KOSAsyncHTTPTask::GetLimiter().GetBusyCount() == 0; }))
        << "every settled task frees its slot";
  }

  static KOSAsyncHTTPParams Params(const std::string& iUrl)
  {
    KOSAsyncHTTPParams params;
    params.mainThreadExecutor = KOSAsyncLibrary::GetMainThreadExecutor();
    params.url = KOSUnicodeString(iUrl);
    return params;
  }

  // Keeps the outcome of iFuture at slot iIndex.
  void Collect(KOSAsyncHTTPTask::Future iFuture, std::size_t iIndex)
  {
    iFuture.OnResult("test", KOSAsyncLibrary::GetInlineExecutor(), [this, iIndex](Result&& iResult) {
      std::lock_guard<std::mutex> guard(_lock);
      // Results may come in any order: if index 5 settles first, the vector grows to 6 and the
      // other new entries stay empty until their own results arrive.
      if (_outcomes.size() <= iIndex) _outcomes.resize(iIndex + 1);
      _outcomes[iIndex].emplace(std::move(iResult));
      _settled.notify_all();
    });
  }
  std::size_t Settled()
  {
    std::lock_guard<std::mutex> guard(_lock);
    std::size_t n = 0;
    for (auto& o : _outcomes) n += o.has_value();
    return n;
  }
  // Call this only after the entry has settled, since an empty optional is dereferenced unchecked.
  // The reference outlives the lock, so no later result may resize the vector while it is in use.
  Result& Outcome(std::size_t iIndex)
  {
    std::lock_guard<std::mutex> guard(_lock);
    return *_outcomes.at(iIndex);
  }
  // Drains the main-thread queue while waiting (bounded) for iDone.
  bool WaitUntil(const std::function<bool()>& iDone)
  {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Work queued for the main thread runs only when it is drained here; blocking without this
      // would stall tasks that need that executor.
      adaptertest::DrainQueued();
      // Called without holding _lock, because conditions such as Settled lock it themselves and
      // the mutex is not recursive.
      if (iDone()) return true;
      std::unique_lock<std::mutex> guard(_lock);
      // The short limit lets the loop drain the queue again and notice conditions that change
      // without a notification, such as the server's counters.
      _settled.wait_for(guard, 10ms);
    }
    return iDone();
  }
  std::string NewTrace() { return ReadFile(gTraceFile).substr(_traceStart); }

  std::mutex _lock;
  std::condition_variable _settled;
  std::vector<std::optional<Result>> _outcomes;  // _lock
  std::size_t _traceStart = 0;
};

TEST_F(TaskTest, TwelveLaunchesFromFourThreadsSendFourAtATimeAndAllSettle)
{
  // Guards the counters shared by the server's handlers and the test body; it is separate from the
  // fixture's _lock, which guards the outcomes.
  std::mutex lock;
  std::condition_variable changed;
  int arrived = 0;
  int active = 0;  // requests read and not yet answered: a slot is freed only after its answer
  int peak = 0;
  bool release = false;
  // The four held requests wait for each other: an idle time-out must not end one meanwhile.
  HLMSysHTTPCommunication::SetTimeOuts({5000, 60000, 60000});
  kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
    if (s.ReadRequest(fd).empty()) return;
    std::unique_lock<std::mutex> guard(lock);
    ++arrived;
    peak = std::max(peak, ++active);
    changed.notify_all();
    // Waiting releases the lock, so the other held requests can arrive and be counted. Once
    // release is true it stays true, and the remaining eight requests pass straight through.
    changed.wait_for(guard, 60s, [&] { return release; });
    // Lowered before the answer is sent: the answer frees a slot, and the request that takes it
    // must not be counted together with this one.
    --active;
    guard.unlock();
    kostest::SocketServer::SendAll(fd, Answer(200, "hello"));
  });
  ASSERT_TRUE(server.IsListening());

  std::vector<std::thread> launchers;
  for (int t = 0; t < 4; ++t)
    launchers.emplace_back([&, t] {
      // Gives each launch its own index from 0 to 11: thread 2 with i = 1 stores at 7.
      for (int i = 0; i < 3; ++i) Collect(KOSAsyncHTTPTask::Launch(Params(server.Url("/" + std::to_string(i)))), t * 3 + i);
    });
  // All twelve launches have to be made before the queue length is checked below.
  for (auto& launcher : launchers) launcher.join();

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return arrived == 4;
  }));
  EXPECT_EQ(4, server.Connections()) << "the others wait for a slot";
  // Twelve launched minus four being served leaves eight waiting.
  EXPECT_EQ(8u, KOSAsyncHTTPTask::GetLimiter().GetQueuedCount());
  EXPECT_EQ(0u, Settled());
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();

  ASSERT_TRUE(WaitUntil([&] { return Settled() == 12; }));
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(Outcome(i).IsValue()) << i;
    EXPECT_EQ(200u, Outcome(i).GetValue().httpCode);
    EXPECT_EQ("hello", Outcome(i).GetValue().fullAnswer->ToString().ConvertToUTF8());
  }
  EXPECT_EQ(12, server.Connections());
  std::lock_guard<std::mutex> guard(lock);
  // Exactly 4 shows both that the limit held and that the slots were really used in parallel.
  EXPECT_EQ(4, peak);
}

// Counts its calls and where they ran.
class CountingReconnector : public KOSIAsyncHTTPTimeoutReconnector {
 public:
  HRESULT Reconnect() override
  {
    ++calls;
    // Counted instead of asserted, so a call on another thread shows up in the test body; the
    // counters are atomic for the same reason.
    if (std::this_thread::get_id() != mainThread) ++offMain;
    return answer;
  }
  // Taken when the object is built, so the reconnector has to be created on the test's main
  // thread.
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> calls{0};
  std::atomic<int> offMain{0};
  HRESULT answer = S_OK;
};

// What the server does with one request; Silent reads it and sends nothing, which drives the
// client into its time-out.
enum class Reply { Silent, Ok, NotFound, Unauthorized };

// One row of the table below. The connections include relaunches, so connections minus tasks is
// the number of relaunched requests.
struct ReconnectCase {
  const char* name;
  std::vector<Reply> replies;  // per connection, the last one repeated
  int tasks;                   // launched together
  bool reconnector;
  bool ok;
  int reconnects;
  int connections;
  const char* logLine;  // an error record holding this, or null
};

class Reconnection : public TaskTest, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(Reconnection, ReconnectsOncePerTaskAndOncePerMinute)
{
  const ReconnectCase& c = GetParam();
  adaptertest::Capture capture;
  std::atomic<int> accepted{0};
  kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
    if (s.ReadRequest(fd).empty()) return;
    // Numbered by the order in which requests are read, across all tasks, so a reply does not
    // belong to a particular task.
    const std::size_t n = static_cast<std::size_t>(accepted++);
    // The index is clamped to the last reply: with only Silent in the list, requests 0 and 1 both
    // get it.
    switch (c.replies[std::min(n, c.replies.size() - 1)]) {
      case Reply::Silent:
        // Keeps the connection open until the client gives up; returning at once could end it
        // before the time-out.
        s.WaitForClose(fd);
        break;
      case Reply::Ok:
        kostest::SocketServer::SendAll(fd, Answer(200, "fine"));
        break;
      case Reply::NotFound:
        kostest::SocketServer::SendAll(fd, Answer(404, "missing"));
        break;
      case Reply::Unauthorized:
        kostest::SocketServer::SendAll(fd, Answer(401, "log in first, please"));
        break;
    }
  });
  ASSERT_TRUE(server.IsListening());
  KOSPlxSR<CountingReconnector> reconnector(new CountingReconnector);

  for (int i = 0; i < c.tasks; ++i) {
    KOSAsyncHTTPParams params = Params(server.Url("/task"));
    if (c.reconnector) params.reconnector = reconnector;
    Collect(KOSAsyncHTTPTask::Launch(std::move(params)), i);
  }
  ASSERT_TRUE(WaitUntil([&] { return Settled() == static_cast<std::size_t>(c.tasks); }));
  // Runs whatever is still queued after the last result, so a surplus Reconnect call would be
  // counted as well.
  adaptertest::DrainQueued();

  for (int i = 0; i < c.tasks; ++i) {
    Result& r = Outcome(i);
    if (c.ok) {
      ASSERT_TRUE(r.IsValue()) << i;
      EXPECT_EQ(200u, r.GetValue().httpCode);
      EXPECT_EQ("fine", r.GetValue().fullAnswer->ToString().ConvertToUTF8());
    } else {
      ASSERT_TRUE(r.IsError()) << i;
      EXPECT_EQ(E_FAIL, r.GetError());
    }
  }
  EXPECT_EQ(c.reconnects, reconnector->calls.load());
  EXPECT_EQ(0, reconnector->offMain.load()) << "Reconnect runs on the main-thread executor";
  EXPECT_EQ(c.connections, server.Connections());
  const std::string trace = NewTrace();
  // Relaunches and reconnections differ when tasks share one: two tasks with four connections give
  // two relaunches but a single Reconnect call.
  EXPECT_EQ(c.connections - c.tasks, Count(trace, "Relaunching request after trying to reconnect..."))
      << "one relaunch per reconnection scheduled";
  if (c.logLine) {
    EXPECT_FALSE(capture.With(c.logLine).empty()) << c.logLine;
  }
}

// In the two-task row both first requests meet silence, one Reconnect serves both, and requests
// three and four get the 200. The 404 rows show that this code does not start a reconnection,
// while a 401 with a body does. A second failure after a relaunch is final.
INSTANTIATE_TEST_SUITE_P(
    HttpTask, Reconnection,
    ::testing::Values(
        ReconnectCase{"TimeOutThenSuccess", {Reply::Silent, Reply::Ok}, 1, true, true, 1, 2, nullptr},
        ReconnectCase{"SecondTimeOutFails", {Reply::Silent}, 1, true, false, 1, 2,
                      "and is not allowed to try to reconnect"},
        ReconnectCase{"TwoTasksWithinAMinuteReconnectOnce", {Reply::Silent, Reply::Silent, Reply::Ok}, 2, true, true,
                      1, 4, nullptr},
        ReconnectCase{"NotFoundNeedsNoReconnection", {Reply::NotFound}, 1, true, false, 0, 1,
                      "HTTP Request failed with code = 404 and it has no need to reconnect according to "
                      "HLMSysIsTimeout"},
        ReconnectCase{"NotFoundAfterReconnection", {Reply::Silent, Reply::NotFound}, 1, true, false, 1, 2,
                      "HTTP Request failed with code = 404 and is not allowed to try to reconnect"},
        ReconnectCase{"UnauthorizedWithABodyReconnectsOnce", {Reply::Unauthorized, Reply::Ok}, 1, true, true, 1, 2,
                      nullptr},
        ReconnectCase{"SilentServerWithoutReconnectorFailsInTheTimeOut", {Reply::Silent}, 1, false, false, 0, 1,
                      "KOSIAsyncHTTPTimeoutReconnector::Reconnect failed..."}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
  const char* name;
  bool parser;
};

class Answers : public TaskTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, GoToTheParserOrTheFullAnswer)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  std::string content(100 * 1024, 'x');
  // Puts a varying letter at every 97th byte, 'a' at 0, 't' at 97 and 'm' at 194, so a lost or
  // misplaced block changes the text instead of vanishing among equal characters.
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(nginx.Serve("big.txt", content));

  // Holds null in the case without a parser, and the same variable later selects which
  // expectations apply.
  KOSPlxSR<KOSHttpTestParser> parser(GetParam().parser ? new KOSHttpTestParser : nullptr);
  KOSAsyncHTTPParams params = Params(nginx.Url("/big.txt"));
  params.parser = parser.get();
  Collect(KOSAsyncHTTPTask::Launch(std::move(params)), 0);
  ASSERT_TRUE(WaitUntil([&] { return Settled() == 1; }));
  ASSERT_TRUE(Outcome(0).IsValue());
  KOSAsyncHTTPResult& result = Outcome(0).GetValue();
  EXPECT_EQ(200u, result.httpCode);
  EXPECT_EQ(0, result.headers.Size());
  // The full answer object exists in both cases; with a parser it is present but empty, because
  // the content went to the parser.
  ASSERT_TRUE(result.fullAnswer);
  if (parser) {
    EXPECT_EQ(parser.get(), result.parser.get());
    EXPECT_GT(parser->pieces.load(), 0);
    // The parser must also have received the closing call, not just the data.
    EXPECT_TRUE(parser->lastSeen.load());
    EXPECT_TRUE(result.fullAnswer->ToString().IsEmpty());
  } else {
    EXPECT_FALSE(result.parser);
    EXPECT_EQ(content, result.fullAnswer->ToString().ConvertToUTF8());
  }
  EXPECT_EQ(1, Count(NewTrace(), "Completing HTTP Request with success"));
}

INSTANTIATE_TEST_SUITE_P(HttpTask, Answers, ::testing::Values(AnswerCase{"WithoutParser", false}, AnswerCase{"WithParser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns only the permission bits. A file that cannot be examined gives 0, so a missing file
// fails the comparison with 0600 as well.
mode_t ModeOf(const std::string& iPath)
{
  struct stat st {};
  return stat(iPath.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Copies of the request and the answer: private, credentials masked, the
// answer as received; the server still gets the real values.
TEST_F(TaskTest, TraceFilesArePrivateAndMaskCredentials)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty()) kostest::SocketServer::SendAll(fd, Answer(200, "the answer"));
  });
  ASSERT_TRUE(server.IsListening());
  kostest::TempDir root;
  const std::string dir = root.File("traces/task1");

  // The query holds one value to be masked and one harmless value, so the test can tell masking
  // from dropping the whole query.
  KOSAsyncHTTPParams params = Params(server.Url("/login?token=t0ps3cret&page=2"));
  params.method = KOSAsyncHttpRequest::POST;
  params.headerLines = {KOSUnicodeString("Cookie: sid=c00kie"), KOSUnicodeString("X-Plain: visible")};
  params.body = KOSUnicodeString("user=me&password=hunter2");
  params.traceDirectory = KOSUnicodeString(dir);
  Collect(KOSAsyncHTTPTask::Launch(std::move(params)), 0);
  ASSERT_TRUE(WaitUntil([&] { return Settled() == 1; }));
  ASSERT_TRUE(Outcome(0).IsValue());

  ASSERT_EQ(1u, server.Requests().size());
  const std::string sent = server.Requests()[0];
  // Masking must touch only the copies on disk; the request on the wire keeps the cookie and the
  // password.
  EXPECT_NE(std::string::npos, sent.find("sid=c00kie"));
  EXPECT_NE(std::string::npos, sent.find("password=hunter2"));

  EXPECT_EQ(0700u, ModeOf(dir));
  const std::string head = ReadFile(dir + "/RequestLineAndHeaders.txt");
  const std::string body = ReadFile(dir + "/RequestBody.txt");
  for (const char* name : {"/RequestLineAndHeaders.txt", "/RequestBody.txt", "/Answer.txt"})
    EXPECT_EQ(0600u, ModeOf(dir + name)) << name;
  EXPECT_NE(std::string::npos, head.find("POST URL ")) << head;
  EXPECT_NE(std::string::npos, head.find("X-Plain: visible")) << head;
  EXPECT_NE(std::string::npos, head.find("page=2")) << head;
  for (const char* secret : {"c00kie", "t0ps3cret"}) EXPECT_EQ(std::string::npos, head.find(secret)) << head;
  // The harmless field has to survive in the body copy, which rules out an empty or wholly blanked
  // file.
  EXPECT_NE(std::string::npos, body.find("user=me")) << body;
  EXPECT_EQ(std::string::npos, body.find("hunter2")) << body;
  EXPECT_EQ("the answer", ReadFile(dir + "/Answer.txt"));
}

TEST_F(TaskTest, WithoutATraceDirectoryNoFileIsWritten)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty()) kostest::SocketServer::SendAll(fd, Answer(200, "ok"));
  });
  ASSERT_TRUE(server.IsListening());
  kostest::TempDir root;
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A file written under a relative name would land in this empty directory, where the check below
  // finds it.
  ASSERT_EQ(0, chdir(root.path().c_str()));
  Collect(KOSAsyncHTTPTask::Launch(Params(server.Url("/x"))), 0);
  ASSERT_TRUE(WaitUntil([&] { return Settled() == 1; }));
  EXPECT_TRUE(Outcome(0).IsValue());
  // The names with a leading slash cover an empty directory joined with "/Answer.txt", which would
  // point to the file system root.
  for (const char* name : {"RequestLineAndHeaders.txt", "Answer.txt", "/RequestLineAndHeaders.txt", "/Answer.txt"})
    EXPECT_NE(0, access(name, F_OK)) << name;
  // The working directory belongs to the whole process, so it is restored before the temporary
  // directory goes out of scope.
  std::filesystem::current_path(cwd);
}

TEST_F(TaskTest, MultipartSendsItsContentTypeAndTheBodyAsItStands)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty()) kostest::SocketServer::SendAll(fd, Answer(200, "ok"));
  });
  ASSERT_TRUE(server.IsListening());
  KOSAsyncHTTPParams params = Params(server.Url("/up"));
  params.method = KOSAsyncHttpRequest::POST;
  // The named file does not exist, yet the task must succeed: the entries select the multipart
  // content type, and the body is taken from params.body.
  params.multipartEntries = {{KOSUnicodeString("part"), KOSUnicodeString("/no/such/file")}};
  // Extra header lines are expected to be left out of a multipart request, as checked below.
  params.headerLines = {KOSUnicodeString("X-Dropped: yes")};
  params.body = KOSUnicodeString("raw body text");
  Collect(KOSAsyncHTTPTask::Launch(std::move(params)), 0);
  ASSERT_TRUE(WaitUntil([&] { return Settled() == 1; }));
  EXPECT_TRUE(Outcome(0).IsValue());
  ASSERT_EQ(1u, server.Requests().size());
  const std::string sent = server.Requests()[0];
  EXPECT_NE(std::string::npos, sent.find("Content-Type: multipart/form-data; boundary=----HM_HTTP_MULTIPART_194qXfmAAAiuZMuh\r\n"));
  EXPECT_EQ(std::string::npos, sent.find("X-Dropped"));
  // The blank line ends the headers, so this match shows that the body starts with the raw text
  // and no part header comes before it.
  EXPECT_NE(std::string::npos, sent.find("\r\n\r\nraw body text"));
}

TEST(HttpTaskDeath, LaunchWithoutMainThreadExecutorDies)
{
  // Default parameters carry no executor. The statement runs in a child process, and the text is
  // matched against what that process writes to standard error before dying.
  EXPECT_DEATH(KOSAsyncHTTPTask::Launch(KOSAsyncHTTPParams()), "iParams.mainThreadExecutor");
}

}  // namespace
