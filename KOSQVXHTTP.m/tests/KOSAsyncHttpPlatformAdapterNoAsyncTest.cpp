// The HTTP platform adapter with asynchronous HTTP switched off: a process of
// its own with "QVX_NO_HTTP_ASYNC" set before any switch is read.
#include <gtest/gtest.h>

#include <string>

#include "KOSAsyncHttpPlatformAdapter.h"
#include "KOSHttpAdapterTestKit.h"
#include "KOSTestSocketServer.h"

namespace {

using namespace adaptertest;

// Set during static initialisation, before main; the test asserts the result so that it cannot
// pass on the asynchronous path by mistake.
const bool gSwitches = [] {
  return setenv("QVX_NO_HTTP_ASYNC", "1", 1) == 0 && setenv("QVX_TIME_OUT", "30000", 1) == 0;
}();

// Each case goes through the synchronous client, and its outcome still arrives as a queued
// completion. A 200 is not enough for success: with an empty body it ends as SYSTEM_ERROR.
TEST(KOSAsyncHttpPlatformAdapterNoAsync, EveryRequestRunsSynchronouslyAndIsJudgedByItsStatus)
{
  ASSERT_TRUE(gSwitches);
  const struct {
    const char* name;
    std::string answer;
    KOSAsyncRequest::Status status;
    std::uint32_t code;
    std::string body;
  } cases[] = {
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", KOSAsyncRequest::ENDED_OK, 200, "hello"},
      {"404 read in full", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", KOSAsyncRequest::SYSTEM_ERROR, 404,
       ""},
      {"500 read in full", "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad", KOSAsyncRequest::SYSTEM_ERROR, 500, ""},
      {"empty 200, as an empty asynchronous one", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       KOSAsyncRequest::SYSTEM_ERROR, 200, ""},
  };
  // Shared by the cases, so the idle check that ends one is also the precondition of the next.
  KOSAsyncHttpPlatformAdapter adapter;
  for (const auto& c : cases) {
    Capture capture;
    kostest::SocketServer server([&](kostest::SocketServer& s, int fd) {
      if (!s.ReadRequest(fd).empty()) kostest::SocketServer::SendAll(fd, c.answer);
    });
    ASSERT_TRUE(server.IsListening());
    KOSPlxSR<TestRequest> request = NewRequest(server.Url("/x"));
    auto* recorder = new Recorder;
    ASSERT_EQ(S_OK, Execute(adapter, request.get(), recorder)) << c.name;
    // The request holds the synchronous unit until its completion is read from the queue, even
    // though Execute has returned.
    EXPECT_FALSE(adapter.HasAvailableExecutionUnits()) << c.name << ": registered under the next identifier";
    EXPECT_EQ(E_FAIL, adapter.StopRequest(nullptr));
    ASSERT_TRUE(DrainUntil([&] { return recorder->completions == 1; })) << c.name;
    EXPECT_EQ(c.status, recorder->requestStatus) << c.name;
    EXPECT_EQ(c.code, recorder->httpCode) << c.name;
    // Only a successful case compares the body; for the failing ones the table's empty body is a
    // placeholder.
    if (c.status == KOSAsyncRequest::ENDED_OK) {
      EXPECT_EQ(c.body, recorder->body) << c.name;
    }
    EXPECT_EQ(0, request->connects) << c.name;
    EXPECT_EQ(1, server.Connections()) << c.name;
    EXPECT_TRUE(adapter.IsIdle()) << c.name;
    // -2147467259 is 0x80004005, E_FAIL, printed as a signed number. It is logged once per
    // request, before the synchronous client takes over with rc 0.
    EXPECT_EQ(1u, capture.With("monitor error: Cannot Send Async Request to server. rc is : -2147467259").size())
        << c.name;
    EXPECT_EQ(1u, capture.With("monitor: Using synchronous http client with rc : 0").size()) << c.name;
    EXPECT_TRUE(capture.With("QVX_SYNC_HTTP").empty()) << c.name;
    recorder->Release();
  }
}

}  // namespace
