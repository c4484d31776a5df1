/*
 * Checks a request object on its own and then the bytes it becomes when a synchronous client
 * writes it. The first tests build requests from Params and ask for their joined URL, validity and
 * results, without a server. The later ones pass a request to H::WriteRequest against a recording
 * socket server and compare the raw text with an expected body and header lines. The cookie URL
 * and the custom header are reached through static accessors and outlive a single test, so
 * leftovers can change what a later request sends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HLMSysHTTPCommunication.h"
#include "KOSAsyncHLMSysHTTPCommunicationHelpers.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSHttpPlatformBehavior.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSTestProbe.h"
#include "KOSTestSocketServer.h"
#include "KOSTestTempDir.h"

namespace H = KOSAsyncHLMSysHTTPCommunicationHelpers;

namespace {

KOSPlxSR<KOSAsyncHttpRequest> MakeRequest(const KOSAsyncHttpRequest::Params& iParams)
{
  return KOSPlxSR<KOSAsyncHttpRequest>(new KOSAsyncHttpRequest(iParams));
}

// The value stays in the shared constants object until the next call, so a test that depends on it
// sets it first.
void SetCookieUrl(const char* iUrl) { KOSQvxAsyncMPConstants::GetAsyncMPConstants()->SetCookieUrl(KOSUnicodeString(iUrl)); }

// The text must contain the blank line that ends the headers: without it, find gives npos, and
// npos + 4 wraps round to 3.
std::string Body(const std::string& iRaw) { return iRaw.substr(iRaw.find("\r\n\r\n") + 4); }
// Keeps the line end of the last header, so a search for "\r\nName: value\r\n" also matches when
// that header comes last.
std::string Head(const std::string& iRaw) { return iRaw.substr(0, iRaw.find("\r\n\r\n") + 2); }
// Resumes one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
int Count(const std::string& iText, const std::string& iPart)
{
  int n = 0;
  for (std::size_t pos = iText.find(iPart); pos != std::string::npos; pos = iText.find(iPart, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(KOSAsyncHttpRequestTest, ActualUrlJoinsRelativeUrlsToTheCookieUrlOnce)
{
  struct Case {
    const char* url;
    const char* cookie;
    const char* actual;
  };
  const Case cases[] = {
      {"/app/q?x=1", "http://srv:8/base", "http://srv:8/base/app/q?x=1"},
      {"q", "http://srv/base/", "http://srv/base/q"},
      {"/files/http/list?next=http://x", "http://srv", "http://srv/files/http/list?next=http://x"},
      {"HTTPS://other/x", "http://srv", "HTTPS://other/x"},
      {"http://other/x", "http://srv", "http://other/x"},
      {"/rel", "", "/rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    SetCookieUrl(c.cookie);
    KOSAsyncHttpRequest::Params params;
    params._Args._Url = KOSUnicodeString(c.url);
    auto request = MakeRequest(params);
    EXPECT_EQ(c.actual, request->GetActualUrl().ConvertToUTF8());
    EXPECT_EQ(S_OK, request->IsHandled());
    // The base changes after the URL was read once. Getting the old answer again shows that the
    // joined URL is kept and not worked out anew on each call, so a request keeps its target.
    SetCookieUrl("http://changed");
    EXPECT_EQ(c.actual, request->GetActualUrl().ConvertToUTF8());
  }
  SetCookieUrl("");
}

// A body can come from the post argument, the name/value pairs or the multipart list. One of them
// is enough to make a GET invalid, while POST and PUT accept all three at once.
TEST(KOSAsyncHttpRequestTest, OnlyPostAndPutMayCarryABody)
{
  SetCookieUrl("");
  struct Case {
    KOSAsyncHttpRequest::RequestType type;
    const char* postArg;
    bool pair;
    bool part;
    bool valid;
  };
  using R = KOSAsyncHttpRequest;
  const Case cases[] = {
      {R::GET, "", false, false, true},  {R::GET, "a=1", false, false, false}, {R::GET, "", true, false, false},
      {R::GET, "", false, true, false},  {R::DELETE_, "a", false, false, false}, {R::POST, "a=1", true, true, true},
      {R::PUT, "a=1", true, true, true}, {R::HEAD, "", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.postArg << c.pair << c.part);
    KOSAsyncHttpRequest::Params params;
    params._RequestType = c.type;
    params._Args._Url = KOSUnicodeString("http://127.0.0.1/x");
    params._Args._PostArg = KOSUnicodeString(c.postArg);
    if (c.pair) params._Args._PostArgs.emplace_back(KOSUnicodeString("n"), KOSUnicodeString("v"));
    if (c.part) params._Args._MultiPart.emplace_back(KOSUnicodeString("f"), KOSUnicodeString("/x.bin"));
    EXPECT_EQ(c.valid, MakeRequest(params)->CheckValidity());
  }
  KOSAsyncHttpRequest::Params empty;
  auto request = MakeRequest(empty);
  // S_FALSE is a success code in the COM convention, so a caller must compare with S_OK; SUCCEEDED
  // would not tell a request without a URL from a handled one.
  EXPECT_EQ(S_FALSE, request->IsHandled());
  EXPECT_FALSE(request->CheckValidity());
  // The base class offers no reconnection of its own; a request that can reconnect has to override
  // Connect.
  EXPECT_EQ(E_NOTIMPL, request->Connect());
  EXPECT_EQ(KOSUnicodeString("HTTP"), request->GetRequestName());
}

// Each case runs the probe program as a separate process with its own environment, so a setting
// read in one case cannot carry over into the next. A numeric QVX_HTTP_MAX is taken as given (7
// gives max=7), but the text "many" gives max=0 and not the default of 4.
TEST(KOSAsyncHttpRequestTest, SwitchesChooseThePlatformAndTheClientCount)
{
  struct Case {
    kostest::EnvChanges env;
    const char* out;
  };
  const Case cases[] = {
      {{{"VORNA_ASYNC_HTTP_CLIENTS_POOL", std::nullopt}, {"QVX_HTTP_MAX", std::nullopt}}, "platform=4 max=4\n"},
      {{{"VORNA_ASYNC_HTTP_CLIENTS_POOL", ""}, {"QVX_HTTP_MAX", "7"}}, "platform=8 max=7\n"},
      {{{"VORNA_ASYNC_HTTP_CLIENTS_POOL", std::nullopt}, {"QVX_HTTP_MAX", "many"}}, "platform=4 max=0\n"},
  };
  for (const Case& c : cases) {
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_http_probe"), {}, c.env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(c.out, r.out);
  }
}

// EXPECT_DEATH runs the second call in a child process, so the abort does not end the test run.
// GoogleTest runs suites whose name ends in DeathTest before the others.
TEST(KOSAsyncHttpRequestDeathTest, HeadersSetTwiceIsAFatalCheck)
{
  KOSAsyncHttpRequest::Result result;
  KOSAsyncHttpHeaders headers;
  // The check looks at the size of the stored headers, so at least one entry is needed here: after
  // storing an empty set, a second call would still find size 0 and pass.
  headers.Put(KOSPlxKeyString("A"), KOSUnicodeString("1"));
  result.SetHTTPFullHeaders(headers);
  EXPECT_DEATH(result.SetHTTPFullHeaders(headers), "_FullHeaders.Size\\(\\) *== *0");
}

TEST(KOSAsyncHttpRequestTest, ResultHandsOutReferencesAndRefusesAMissingBuffer)
{
  KOSAsyncHttpRequest::Result result;
  KOSPlxSR<KOSA5::Parser> parser;
  EXPECT_EQ(E_FAIL, result.GetKOSA5Parser(parser));
  KOSUnicodeString url, post;
  KOSPlxSR<KOSSysMultiBuffer> buffer;
  EXPECT_EQ(E_FAIL, result.GetHTTPFullAnswer(url, post, buffer));
  EXPECT_EQ(E_INVALIDARG, result.SetHTTPFullAnswer(KOSUnicodeString("u"), KOSUnicodeString("p"), nullptr));
  KOSPlxSR<KOSSysMultiBuffer> held(new KOSSysMultiBuffer(8));
  EXPECT_EQ(S_OK, result.SetHTTPFullAnswer(KOSUnicodeString("u"), KOSUnicodeString("p"), held.get()));
  // Copying a result shares the buffer instead of duplicating its bytes: the pointer read back
  // from the copy is the one given to the original. A change to the buffer is therefore seen
  // through both results.
  KOSAsyncHttpRequest::Result copy = result;
  ASSERT_EQ(S_OK, copy.GetHTTPFullAnswer(url, post, buffer));
  EXPECT_EQ(held.get(), buffer.get());
  EXPECT_EQ(KOSUnicodeString("u"), url);
}

TEST(KOSAsyncHttpRequestTest, MethodNamesAndResponseHeaders)
{
  const char* names[] = {"POST", "GET", "PUT", "DELETE", "HEAD", "OPTIONS", "TRACE", "CONNECT", ""};
  // Indexes 0 to 7 are the request types in their numeric order; 8 and -1 lie just outside on
  // either side and must be answered without reading past the names.
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(names[i], H::MethodName(i).ConvertToUTF8());
  EXPECT_EQ("", H::MethodName(-1).ConvertToUTF8());

  KOSAsyncHttpHeaders headers;
  // Values are split at the first ": " only, so "B: x: y" gives "x: y". The status line is not
  // counted, and nothing is taken from the line without a separator or from what follows it, which
  // leaves two entries.
  H::ParseResponseHeaders("HTTP/1.1 200 OK\r\nA: 1\r\nB: x: y\r\nNoSeparator\r\nC: 3", headers);
  EXPECT_EQ(2, headers.Size());
  ASSERT_NE(nullptr, headers.Get(KOSPlxKeyString("A")));
  EXPECT_EQ(KOSUnicodeString("1"), *headers.Get(KOSPlxKeyString("A")));
  ASSERT_NE(nullptr, headers.Get(KOSPlxKeyString("B")));
  EXPECT_EQ(KOSUnicodeString("x: y"), *headers.Get(KOSPlxKeyString("B")));
  EXPECT_EQ(nullptr, headers.Get(KOSPlxKeyString("C")));

  // No request was begun on this client. The number reader then falls back to 456 and the text
  // reader to 0, while reading the headers fails and leaves the map untouched.
  HLMSysHTTPCommunication idle(HLMSysHTTPCommunication::Sync);
  EXPECT_EQ(456u, H::ReadStatusNumber(idle));
  EXPECT_EQ(0u, H::ReadStatusText(idle));
  KOSAsyncHttpHeaders none;
  EXPECT_TRUE(FAILED(H::ReadResponseHeaders(idle, none)));
  EXPECT_EQ(0, none.Size());
}

// The bytes each request puts on the wire, read by a recording server.
TEST(KOSAsyncHttpRequestTest, WireBytes)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty()) s.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  kostest::TempDir dir;
  // The length is passed explicitly because the content starts with a NUL, where a plain literal
  // would end. The CR LF at its end shows that file bytes are copied unchanged, even next to a
  // boundary.
  ASSERT_TRUE(kostest::WriteFile(dir.File("x.bin"), std::string("\0\1\2\r\n", 5)));
  const std::string b = H::Boundary();
  ASSERT_EQ(38u, b.size());
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  using R = KOSAsyncHttpRequest;
  struct Case {
    const char* name;
    R::RequestType type;
    std::string postArg;
    std::vector<KOSAsyncHttpPair> pairs;
    std::vector<KOSUnicodeString> headers;
    std::vector<KOSAsyncHttpPair> parts;
    const char* custom;
    H::Flavour flavour;
    std::string body;
    // Header lines that must appear in this order; other lines may stand between them.
    std::vector<std::string> linesInOrder;
    int formLines;
  };
  // A caller's header without its line end. The case using it expects the form line twice, so the
  // writer adds the missing end and still writes its own line.
  const KOSUnicodeString formNoEnd("Content-Type: application/x-www-form-urlencoded");
  // In the multipart case the post argument comes before the first boundary, and only the last
  // part of the file path is sent as filename. The two "a=b" cases differ only in flavour: the
  // body is the post argument both times and the pair is not sent, but Adapter leaves out the form
  // line and Pool keeps it. Pool also sends a PUT with an empty body although it has a post
  // argument.
  const Case cases[] = {
      {"multipart", R::POST, "abc", {}, {KOSUnicodeString("X-A: 1")},
       {{KOSUnicodeString("file"), KOSUnicodeString(dir.File("x.bin"))}}, "X-Custom: c\r\n", H::Adapter,
       "abc\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"; \r\n"
       "Content-Type: application/octet-stream\r\n\r\n" + std::string("\0\1\2\r\n", 5) + "\r\n--" + b + "--\r\n",
       {"\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\n"}, 0},
      {"pairs", R::POST, "", {{KOSUnicodeString("q"), KOSUnicodeString("1")}, {KOSUnicodeString("r"), KOSUnicodeString("2")}},
       {KOSUnicodeString("X-A: 1"), KOSUnicodeString("X-B: 2")}, {}, "X-Custom: c\r\n", H::Adapter, "q=1&r=2",
       {"\r\nX-A: 1\r\n", "\r\nX-B: 2\r\n", "\r\nX-Custom: c\r\n", "\r\n" + form}, 1},
      {"caller line without its end", R::POST, "", {{KOSUnicodeString("q"), KOSUnicodeString("1")}}, {formNoEnd}, {},
       nullptr, H::Adapter, "q=1", {"\r\n" + form, "\r\n" + form}, 2},
      {"adapter: a post argument drops the form line", R::POST, "a=b", {{KOSUnicodeString("q"), KOSUnicodeString("1")}},
       {}, {}, nullptr, H::Adapter, "a=b", {}, 0},
      {"pool: pairs keep the form line", R::POST, "a=b", {{KOSUnicodeString("q"), KOSUnicodeString("1")}}, {}, {},
       nullptr, H::Pool, "a=b", {"\r\n" + form}, 1},
      {"pool: no body but for POST", R::PUT, "a=b", {}, {}, {}, nullptr, H::Pool, "", {"\r\nContent-Length: 0\r\n"}, 0},
      {"method name", R::DELETE_, "", {}, {}, {}, nullptr, H::Adapter, "", {"DELETE /w HTTP/1.1\r\n"}, 0},
  };
  // The server's list grows over all cases, so each one must add exactly one request, and back()
  // is then the one just written.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOSAsyncHttpRequest::Params params;
    params._RequestType = c.type;
    params._Args._Url = KOSUnicodeString(server.Url("/w"));
    params._Args._PostArg = KOSUnicodeString(c.postArg);
    params._Args._PostArgs = c.pairs;
    params._Args._Headers = c.headers;
    params._Args._MultiPart = c.parts;
    auto request = MakeRequest(params);
    if (c.custom) KOSHttpPlatformBehavior::httpBehavior().SetCustomHeaderForNextCall(KOSUnicodeString(c.custom), false);
    HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
    ASSERT_EQ(S_OK, H::WriteRequest(client, *request, request->GetActualUrl(), c.flavour, {}, nullptr));
    const auto requests = server.Requests();
    ASSERT_EQ(++seen, requests.size());
    const std::string& raw = requests.back();
    EXPECT_EQ(c.body, Body(raw));
    const std::string head = Head(raw);
    std::size_t at = 0;
    for (const std::string& line : c.linesInOrder) {
      const std::size_t found = head.find(line, at == 0 ? 0 : at);
      EXPECT_NE(std::string::npos, found) << line << "\n" << head;
      // Moves on by one character only, so the line end that closes this match can also open the
      // next one, as with adjacent "\r\nX-A: 1\r\n" and "\r\nX-B: 2\r\n".
      if (found != std::string::npos) at = found + 1;
    }
    EXPECT_EQ(c.formLines, Count(head, form)) << head;
    // The custom header goes with this request only; a multipart request
    // drops it unsent.
    EXPECT_EQ(c.custom && c.parts.empty() ? 1 : 0, Count(head, "X-Custom")) << head;
    KOSUnicodeString left;
    // S_OK means a custom header is still waiting, as after the multipart case; E_FAIL means none
    // is, because it was sent or never set.
    EXPECT_EQ(c.custom && !c.parts.empty() ? S_OK : E_FAIL,
              KOSHttpPlatformBehavior::httpBehavior().GetCustomHeaderForNextCall(left));
    if (!c.parts.empty()) {
      // Multipart requests leave out the caller's own header lines as well.
      EXPECT_EQ(0, Count(head, "X-A")) << head;
    }
  }
}

TEST(KOSAsyncHttpRequestTest, KeptCustomHeaderGoesWithEveryRequest)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty()) s.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  KOSAsyncHttpRequest::Params params;
  params._Args._Url = KOSUnicodeString(server.Url("/k"));
  auto request = MakeRequest(params);
  // The true flag keeps the header after use, so both writes below carry it; with false it would
  // go with the first one only.
  KOSHttpPlatformBehavior::httpBehavior().SetCustomHeaderForNextCall(KOSUnicodeString("X-Keep: 1\r\n"), true);
  for (int i = 0; i < 2; ++i) {
    HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
    ASSERT_EQ(S_OK, H::WriteRequest(client, *request, request->GetActualUrl(), H::Adapter, {}, nullptr));
  }
  // Replaces the kept header, which would otherwise go with requests written by later tests in
  // this process.
  KOSHttpPlatformBehavior::httpBehavior().SetCustomHeaderForNextCall(KOSUnicodeString(), false);
  const auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  for (const auto& raw : requests) EXPECT_EQ(1, Count(raw, "\r\nX-Keep: 1\r\n"));
}

TEST(KOSAsyncHttpRequestTest, MissingMultipartFileStopsAfterItsHead)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (!s.ReadRequest(fd).empty()) s.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  kostest::TempDir dir;
  KOSAsyncHttpRequest::Params params;
  params._RequestType = KOSAsyncHttpRequest::POST;
  params._Args._Url = KOSUnicodeString(server.Url("/m"));
  params._Args._MultiPart.emplace_back(KOSUnicodeString("f"), KOSUnicodeString(dir.File("missing.bin")));
  auto request = MakeRequest(params);
  HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Sync);
  EXPECT_EQ(E_FAIL, H::WriteRequest(client, *request, request->GetActualUrl(), H::Adapter, {}, nullptr));
  // The failed write left the request open on the client, so nothing has reached the server yet.
  // EndRequest then sends the part's head without file bytes or closing boundary.
  EXPECT_TRUE(server.Requests().empty());
  // What was written up to the failure, sent as it stands.
  ASSERT_EQ(S_OK, client.EndRequest());
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("\r\n--" + H::Boundary() + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"missing.bin\"; \r\n"
            "Content-Type: application/octet-stream\r\n\r\n",
            Body(requests[0]));

  KOSAsyncHttpRequest::Params quoted = params;
  // A quote or line break in the field name would end the quoted value and start a header of its
  // own, so the name is refused. f.bin was never created either, yet the answer is E_INVALIDARG
  // and not the E_FAIL of a missing file, so the name is checked first.
  quoted._Args._MultiPart = {{KOSUnicodeString("a\"\r\nX: y"), KOSUnicodeString(dir.File("f.bin"))}};
  HLMSysHTTPCommunication other(HLMSysHTTPCommunication::Sync);
  EXPECT_EQ(E_INVALIDARG, H::WriteRequest(other, *MakeRequest(quoted), KOSUnicodeString(server.Url("/m")), H::Adapter, {}, nullptr));
}
