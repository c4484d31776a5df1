/*
 * Follows an HTTP answer through KOSHttpMyAsyncObject, from the received pieces to the messages on
 * the main thread. Some tests connect the object to an asynchronous client and a local server;
 * others use no client and pass it records by hand through Feed. The object gives the bytes to a
 * buffer or a parser and reports through the command, and Target sees those reports only when the
 * test drains the message queue. However an answer ends, exactly one final message must arrive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "HLMSysHTTPCommunication.h"
#include "KOSHttpMyAsyncObject.h"
#include "KOSHttpTestParser.h"
#include "KOSQvxHttpCommandAsync.h"
#include "KOSTestNginx.h"
#include "KOSTestSocketServer.h"
#include "KOSTestTempDir.h"

namespace {

// Collects what reaches the main thread.
class Target : public KOSQvxHttpCommandTarget {
 public:
  HRESULT OnProgress(std::uint64_t iRequestId, std::uint64_t iChunkLength, std::uint64_t) override
  {
    progress.push_back({iRequestId, iChunkLength});
    return S_OK;
  }
  HRESULT onAsyncHttpCompleted(std::uint64_t iRequestId, std::uint32_t iHttpCode, HRESULT iRc, std::uint64_t) override
  {
    finals.push_back({iRequestId, iHttpCode, iRc});
    return S_OK;
  }
  struct Progress {
    std::uint64_t id, length;
  };
  struct Final {
    std::uint64_t id;
    std::uint32_t code;
    HRESULT rc;
  };
  // Filled while the test itself drains the queue, so the vectors need no lock.
  std::vector<Progress> progress;
  std::vector<Final> finals;
};

// A command for one test; released at the end.
struct Command {
  Target target;
  KOSQvxHttpCommandAsync* command = new KOSQvxHttpCommandAsync(&target);
  ~Command()
  {
    // Queued messages are delivered before the command is released, while target, which they
    // report to, still exists.
    while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK) {
    }
    command->Release();
  }
  // Drains the queue until the final message came (bounded).
  bool DrainUntilFinal()
  {
    // The time limit turns a final message that never comes into a false result, which the caller
    // asserts on, instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (target.finals.empty() && std::chrono::steady_clock::now() < deadline)
      KOSQvxCommandAsyncBase::ForceReadingMessages(true);
    return !target.finals.empty();
  }
  void Drain()
  {
    while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK) {
    }
  }
};

// Feeds one record as a client would.
void Feed(HLMSysAsyncObject& ioObject, const std::string& iBytes, std::uint32_t iError = 0)
{
  HLMSysAsyncReceiveInfo info;
  info.error = iError;
  // Empty bytes leave the record without a buffer and with length 0, which is how the end of an
  // answer is announced; with an error code it announces a failed one.
  if (!iBytes.empty()) {
    // The record gets its own heap copy, released through FreeBuffer once the callback has
    // returned.
    info.buffer = static_cast<char*>(std::malloc(iBytes.size()));
    std::memcpy(info.buffer, iBytes.data(), iBytes.size());
    info.length = iBytes.size();
  }
  ioObject.ReceiveCallBack(&info);
  info.FreeBuffer();
}

}  // namespace

TEST(KOSHttpMyAsyncObjectTest, ChunkedAnswerGivesProgressThenOneFinalMessageWithTheBody)
{
  kostest::SocketServer server([](kostest::SocketServer& s, int fd) {
    if (s.ReadRequest(fd).empty()) return;
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Chunk sizes are hexadecimal, so "a" announces ten bytes; five chunks give the 50 bytes
    // summed up below.
    for (int i = 0; i < 5; ++i) answer += "a\r\n" + std::string(10, static_cast<char>('0' + i)) + "\r\n";
    s.SendAll(fd, answer + "0\r\n\r\n");
  });
  Command c;
  KOSPlxSR<KOSSysMultiBuffer> buffer(new KOSSysMultiBuffer(100));
  {
    HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Async);
    auto* object = new KOSHttpMyAsyncObject(c.command, 42, true, nullptr, buffer.get(), "", &client);
    ASSERT_EQ(S_OK, client.SetUrl(KOSUnicodeString(server.Url("/c"))));
    ASSERT_EQ(S_OK, client.BeginRequest());
    ASSERT_EQ(S_OK, client.SetAsyncObject(object));
    // The test gives up its own reference once the client has the object, which from then on lives
    // through the client.
    object->Release();
    ASSERT_EQ(S_OK, client.EndRequest());
    ASSERT_TRUE(c.DrainUntilFinal());
  }
  // Drained again after the client is gone, so that a late or second final message would be
  // counted too.
  c.Drain();
  // How many progress messages come depends on how the bytes arrive, so only their total length is
  // fixed.
  EXPECT_GE(c.target.progress.size(), 1u);
  std::uint64_t sum = 0;
  for (const auto& p : c.target.progress) {
    EXPECT_EQ(42u, p.id);
    sum += p.length;
  }
  EXPECT_EQ(50u, sum);
  ASSERT_EQ(1u, c.target.finals.size());
  EXPECT_EQ(200u, c.target.finals[0].code);
  EXPECT_EQ(S_OK, c.target.finals[0].rc);
  EXPECT_EQ("00000000001111111111222222222233333333334444444444", buffer->ToString());
}

TEST(KOSHttpMyAsyncObjectTest, UndrainedParserGetsOneProgressMessageForTenChunks)
{
  Command c;
  KOSPlxSR<KOSHttpTestParser> parser(new KOSHttpTestParser);
  auto* object = new KOSHttpMyAsyncObject(c.command, 8, true, parser.get(), nullptr, "", nullptr);
  // With no client to ask for the status, the code is set by hand before the first record.
  object->SetHttpCode(200);
  for (int i = 0; i < 10; ++i) Feed(*object, "row\n");
  c.Drain();
  // Rows already waiting in the parser have been announced once, so the nine later pieces add no
  // message.
  EXPECT_EQ(1u, c.target.progress.size());
  EXPECT_TRUE(c.target.finals.empty());
  // The consumer drains the parser: the next piece may announce more.
  while (KOSA5::CsvRowChunk* chunk = parser->GetNextChunkNoWait()) delete chunk;
  Feed(*object, "row\n");
  Feed(*object, "");
  c.Drain();
  // Still one in all: the row fed after the parser was emptied and the end record lead to no
  // further progress message, only to the final one.
  EXPECT_EQ(1u, c.target.progress.size());
  ASSERT_EQ(1u, c.target.finals.size());
  EXPECT_EQ(S_OK, c.target.finals[0].rc);
  EXPECT_TRUE(parser->lastSeen.load());
  object->Release();
}

// Records fed by hand: what each answer ends with.
TEST(KOSHttpMyAsyncObjectTest, FailedAnswersEndWithOneFinalMessage)
{
  struct Case {
    const char* name;
    std::uint32_t code;
    // Bytes and client error of each record, in the order they are fed.
    std::vector<std::pair<std::string, std::uint32_t>> records;
    std::uint32_t finalCode;
    HRESULT finalRc;
  };
  // A client error becomes the negated result, 12002 giving -12002, while the HTTP code stays 200.
  // A 200 without a single byte of body counts as a failure too, and a 404 fails once, however
  // many pieces its body has.
  const Case cases[] = {
      {"404", 404, {{"not found", 0}, {"more", 0}, {"", 0}}, 404, E_FAIL},
      {"client error", 200, {{"part", 0}, {"", 12002}}, 200, static_cast<HRESULT>(-12002)},
      {"empty 200", 200, {{"", 0}}, 200, E_FAIL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Command c;
    KOSPlxSR<KOSSysMultiBuffer> buffer(new KOSSysMultiBuffer(10));
    // The third argument is false here, and no progress message may come even when a 200 answer
    // brings bytes.
    auto* object = new KOSHttpMyAsyncObject(c.command, 4, false, nullptr, buffer.get(), "", nullptr);
    object->SetHttpCode(k.code);
    for (const auto& [bytes, error] : k.records) Feed(*object, bytes, error);
    c.Drain();
    EXPECT_TRUE(c.target.progress.empty());
    ASSERT_EQ(1u, c.target.finals.size());
    EXPECT_EQ(k.finalCode, c.target.finals[0].code);
    EXPECT_EQ(k.finalRc, c.target.finals[0].rc);
    object->Release();
  }
}

TEST(KOSHttpMyAsyncObjectTest, StatusIsReadFromTheClientAndFailuresLandInTheAnswerRecord)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  ASSERT_TRUE(nginx.Serve("big.txt", std::string(600000, 'r')));
  kostest::TempDir records;
  struct Case {
    const char* name;
    const char* path;
    // With 2 the parser gives up during the answer; with 0 it accepts everything.
    int failAt;
    std::uint32_t code;
    const char* recordName;
    bool parsingError;
  };
  // The final HTTP code and the result are separate: when the parser fails, the code is still 200
  // but the result is E_FAIL and the record gets the KO name.
  const Case cases[] = {
      {"404", "/missing", 0, 404, "B_KO_Answer.txt", false},
      {"parser fails", "/big.txt", 2, 200, "B_KO_Answer.txt", true},
      {"ok", "/big.txt", 0, 200, "B_OK_Answer.txt", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Command c;
    KOSPlxSR<KOSHttpTestParser> parser(new KOSHttpTestParser(k.failAt));
    // The record is written under the pending name and ends under one that tells the outcome:
    // "ok_B_PendingAnswer.txt" becomes "ok_B_OK_Answer.txt".
    const std::string pending = records.File(std::string(k.name) + "_B_PendingAnswer.txt");
    {
      HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Async);
      auto* object = new KOSHttpMyAsyncObject(c.command, 6, false, parser.get(), nullptr, pending, &client);
      ASSERT_EQ(S_OK, client.SetUrl(KOSUnicodeString(nginx.Url(k.path))));
      ASSERT_EQ(S_OK, client.BeginRequest());
      ASSERT_EQ(S_OK, client.SetAsyncObject(object));
      object->Release();
      ASSERT_EQ(S_OK, client.EndRequest());
      ASSERT_TRUE(c.DrainUntilFinal());
    }
    c.Drain();
    ASSERT_EQ(1u, c.target.finals.size());
    EXPECT_EQ(k.code, c.target.finals[0].code);
    EXPECT_EQ(k.code == 200 && k.failAt == 0 ? S_OK : E_FAIL, c.target.finals[0].rc);
    const std::string record = kostest::ReadFile(records.File(std::string(k.name) + "_" + k.recordName));
    EXPECT_FALSE(record.empty());
    // The parser's error text, with its line counts, is in the record only if the parser failed;
    // the 404 record is a KO one without it.
    EXPECT_EQ(k.parsingError, record.find("\nPARSING ERROR :bad row Number of processed line(s) 7 First Error at line 3") !=
                                  std::string::npos);
  }
}

// Answers no server should give: a failed final message and a KO record.
TEST(KOSHttpMyAsyncObjectTest, BrokenAnswersEndInAFailedFinalMessage)
{
  struct Case {
    const char* name;
    std::string answer;
  };
  // Each answer breaks off or breaks the protocol at a different point. "body cut short" promises
  // 100 bytes and sends 9, and "bad chunk size" follows a valid three-byte chunk with "zz", which
  // is no hexadecimal number.
  const Case cases[] = {
      {"no status line", "Content-Length: 3\r\n\r\nabc"},
      {"line without separator", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nBroken\r\n\r\nshort"},
      {"huge header block", "HTTP/1.1 200 OK\r\n" + std::string(400000, 'X') + ": y\r\n\r\n"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"early close", ""},
  };
  kostest::TempDir records;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kostest::SocketServer server([&k](kostest::SocketServer& s, int fd) {
      if (!s.ReadRequest(fd).empty()) s.SendAll(fd, k.answer);
    });
    Command c;
    KOSPlxSR<KOSSysMultiBuffer> buffer(new KOSSysMultiBuffer(10));
    const std::string pending = records.File(std::string(k.name) + "_B_PendingAnswer.txt");
    {
      HLMSysHTTPCommunication client(HLMSysHTTPCommunication::Async);
      auto* object = new KOSHttpMyAsyncObject(c.command, 2, true, nullptr, buffer.get(), pending, &client);
      ASSERT_EQ(S_OK, client.SetUrl(KOSUnicodeString(server.Url("/b"))));
      ASSERT_EQ(S_OK, client.BeginRequest());
      ASSERT_EQ(S_OK, client.SetAsyncObject(object));
      object->Release();
      ASSERT_EQ(S_OK, client.EndRequest());
      ASSERT_TRUE(c.DrainUntilFinal());
    }
    c.Drain();
    ASSERT_EQ(1u, c.target.finals.size());
    // The failure code may differ from case to case, so any failing result is accepted and printed
    // if the check does not hold.
    EXPECT_TRUE(FAILED(c.target.finals[0].rc)) << c.target.finals[0].rc;
    // A broken answer must not leave its record under the pending name once the final message is
    // out.
    EXPECT_FALSE(std::filesystem::exists(pending));
  }
}
