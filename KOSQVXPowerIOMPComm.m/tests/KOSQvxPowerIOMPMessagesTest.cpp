// The helper-process protocol messages: each made by its class name,
// streamed and read back field for field; damaged bodies fail cleanly; and
// every class crosses the real bus to another process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KOSCommunicatorFactory.h"
#include "KOSComponentRegistry.h"
#include "KOSICommunicator.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSMetaClass.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxPowerIOMPReportMsgs.h"
#include "KOSTestChild.h"
#include "KOSTestTaskMP.h"
#include "KOSTestProbe.h"



namespace {

// A reference to one interface of a message, released at the end of scope.
template <class I>
struct Ref {
  Ref(KOSBaseUnknown* iObject, const KOSIID& iIID)
  {
    void* p = nullptr;
    if (iObject && SUCCEEDED(iObject->QueryInterface(iIID, &p))) ptr = static_cast<I*>(p);
  }
  // Only the reference added by QueryInterface is released. The caller's own reference to the
  // object stays and needs its own Release.
  ~Ref()
  {
    if (ptr) ptr->Release();
  }
  // A copy would release the same reference a second time.
  Ref(const Ref&) = delete;
  I* operator->() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
  I* ptr = nullptr;
};

// The object comes back with one reference, which the caller must release. An unknown class fails
// the expectation and gives null, so the test goes on and callers have to cope with that.
KOSBaseUnknown* Make(const char* iClass)
{
  void* p = nullptr;
  EXPECT_EQ(KOSInstantiateComponent(iClass, IID_KOSIStreamMsg, &p), S_OK) << iClass;
  // The void* must first be cast to the interface that was asked for; only then can the compiler
  // convert it properly to the base.
  return p ? static_cast<KOSIStreamMsg*>(p) : nullptr;
}

// The bytes are copied out before FreeStreamData takes the buffer back, so the result outlives the
// message. An empty body leaves length at 0 and gives an empty vector.
std::vector<std::uint8_t> Body(KOSBaseUnknown* iMessage)
{
  Ref<KOSIStreamMsg> stream(iMessage, IID_KOSIStreamMsg);
  void* buffer = nullptr;
  unsigned int length = 0;
  EXPECT_EQ(stream->StreamData(&buffer, &length), S_OK);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  stream->FreeStreamData(buffer, length);
  return bytes;
}

// The bytes are taken by value, so trimming them leaves the caller's vector alone. The result is
// returned unchecked because some tests expect failure.
HRESULT Read(KOSBaseUnknown* iMessage, std::vector<std::uint8_t> iBytes)
{
  iBytes.shrink_to_fit();  // exactly the bytes, so ASan sees any read past them
  Ref<KOSIStreamMsg> stream(iMessage, IID_KOSIStreamMsg);
  return stream->UnstreamData(iBytes.data(), static_cast<unsigned int>(iBytes.size()));
}

// A body written item by item, for what a sender of ours never writes.
std::vector<std::uint8_t> Craft(const std::function<void(KOSIBBStreamer*)>& iWrite)
{
  // The acknowledgement only lends its streamer here; its class name does not enter the bytes.
  KOSBaseUnknown* scratch = Make("KOSQvxAsyncAckMsg");
  Ref<KOSIBBStreamer> s(scratch, IID_KOSIBBStreamer);
  s->BeginStream();
  // These are the values Header sets, transaction id 7 and message count 3, in the order the
  // messages read them. Crafted bodies therefore pass the same header check as streamed ones.
  s->StreamInt(7);
  s->StreamUnsignedInt(3);
  iWrite(s.ptr);
  void* buffer = nullptr;
  unsigned int length = 0;
  s->EndStream(&buffer, &length);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  // s still holds its own reference, so the object lives until s goes out of scope; the bytes were
  // copied before that.
  scratch->Release();
  return bytes;
}

// The acknowledgement has no transaction interface, so for it this does nothing.
void Header(KOSBaseUnknown* iMessage)
{
  Ref<KOSIQvxPowerIOMPTransactionMsg> t(iMessage, IID_KOSIQvxPowerIOMPTransactionMsg);
  if (!t) return;
  t->SetTransactionId(7);
  t->SetMessageCount(3);
}

std::string Text(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

// One case: a class, how to fill a message, the body to read (empty: the
// filled message's own) and what the copy must hold.
struct Case {
  std::string name;
  const char* className;
  // May be null where the body is crafted or the message is generic. Filled calls it for every
  // other class, and calling an empty std::function throws.
  std::function<void(KOSBaseUnknown*)> fill;
  // Runs on the copy that was read back. It is called without a test for null, so every case needs
  // one, even if it does nothing.
  std::function<void(KOSBaseUnknown*)> check;
  std::vector<std::uint8_t> body;
};

// Characters of two and three UTF-8 bytes show up any conversion on the way that would lose or
// alter non-ASCII text.
const char kRepository[] = "d\xc3\xa9p\xc3\xb4t";
const char kCookie[] = "s\xc3\xa9same=\xe2\x82\xac";

// The generic task must stay last, because GenericOrderMakesOnlyRegisteredTasks picks it with
// back().
std::vector<Case> Cases()
{
  std::vector<Case> cases;
  cases.push_back({"connect with bytes", "KOSQvxPowerIOMPConnectMsg",
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPConnectMsg> c(m, IID_KOSIQvxPowerIOMPConnectMsg);
                     // The zero in the middle proves that the length travels with the bytes: code
                     // that stopped at a terminator would deliver only one of the four.
                     const char bytes[] = {1, 0, 2, 3};
                     c->SetBuf(kRepository, bytes, 4);
                     c->SetTaskType(KOSUnicodeString("PLMQL"));
                     c->SetPrefetchConnection(1);
                     c->SetCookieInfo("https://h/\xc3\xa9", kCookie);
                   },
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPConnectMsg> c(m, IID_KOSIQvxPowerIOMPConnectMsg);
                     const char* repository = nullptr;
                     const char* bytes = nullptr;
                     int length = 0;
                     c->GetBuf(&repository, &bytes, length);
                     // A wrong length has to end the check here, before four bytes are read from
                     // the buffer. ASSERT returns from this lambda only, not from the test that
                     // called it.
                     ASSERT_EQ(length, 4);
                     EXPECT_STREQ(repository, kRepository);
                     EXPECT_EQ(std::string(bytes, 4), std::string("\x01\x00\x02\x03", 4));
                     KOSUnicodeString type;
                     c->GetTaskType(type);
                     EXPECT_EQ(Text(type), "PLMQL");
                     unsigned char prefetch = 0;
                     c->GetPrefetchConnection(prefetch);
                     EXPECT_EQ(prefetch, 1);
                     const char *url = nullptr, *content = nullptr;
                     c->GetCookieInfo(&url, &content);
                     EXPECT_STREQ(url, "https://h/\xc3\xa9");
                     EXPECT_STREQ(content, kCookie);
                   },
                   {}});
  cases.push_back({"connect without bytes", "KOSQvxPowerIOMPConnectMsg",
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPConnectMsg> c(m, IID_KOSIQvxPowerIOMPConnectMsg);
                     c->SetTaskType(KOSUnicodeString("VVS"));
                     c->SetCookieInfo("", "");
                   },
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPConnectMsg> c(m, IID_KOSIQvxPowerIOMPConnectMsg);
                     // GetBuf must report -1 and leave both pointers as they were when no bytes
                     // were set. The marker texts would reveal a write, and length starts at 0 so
                     // that -1 can only come from the call.
                     const char* repository = "untouched";
                     const char* bytes = "untouched";
                     int length = 0;
                     c->GetBuf(&repository, &bytes, length);
                     EXPECT_EQ(length, -1);
                     EXPECT_STREQ(repository, "untouched");
                     EXPECT_STREQ(bytes, "untouched");
                   },
                   {}});
  cases.push_back({"connect with prefetch 2", "KOSQvxPowerIOMPConnectMsg", nullptr,
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPConnectMsg> c(m, IID_KOSIQvxPowerIOMPConnectMsg);
                     // The crafted body carries 2 as its prefetch value, which must read back as
                     // 0. Starting from 9 shows that the getter really wrote the 0.
                     unsigned char prefetch = 9;
                     c->GetPrefetchConnection(prefetch);
                     EXPECT_EQ(prefetch, 0);
                   },
                   Craft([](KOSIBBStreamer* s) {
                     s->StreamInt(0);
                     s->StreamString("GENERIC");
                     s->StreamInt(2);
                     s->StreamString("");
                     s->StreamString("");
                   })});
  cases.push_back({"list of URLs", "KOSQvxPowerIOMPListUrlsMsg",
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPListUrlsMsg> l(m, IID_KOSIQvxPowerIOMPListUrlsMsg);
                     // The path mixes a doubled slash and a backslash on purpose. The check
                     // expects this source as "/data/in/a.bin" with "store" and "v=1" gone, while
                     // the target beside it keeps its "//".
                     l->SetUrls(KOSVVSUrl("PW", "store", "/data//in\\a.bin", "v=1"),
                                KOSVVSUrl("wpt", "", "/t//x", ""));
                     l->SetUrls(KOSVVSUrl("broda", "s2", "", ""), KOSVVSUrl("SFCP", "k", "p", "q"));
                     // Pushes a/av, b/bv and c/cv. Names and values come back as two parallel
                     // lists, so three entries are enough to show a lost or reordered pair.
                     for (const char* n : {"a", "b", "c"}) {
                       KOSUnicodeString name(n), value((std::string(n) + "v").c_str());
                       l->PushVVSTransactionParam(name, value);
                     }
                     KOSUnicodeString cache("/cache/\xc3\xa9");
                     l->SetCachePath(cache);
                     l->SetIsOnlyCheckOut(1);
                   },
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPListUrlsMsg> l(m, IID_KOSIQvxPowerIOMPListUrlsMsg);
                     KOSPlxArray<KOSVVSUrl> sources, targets;
                     l->GetListOfUrls(sources, targets);
                     ASSERT_EQ(sources.Size(), 2);
                     ASSERT_EQ(targets.Size(), 2);
                     // These arrays count from 1, so [1] is the first pair pushed and [2] the
                     // second. The parameter lists below count from 0.
                     EXPECT_TRUE(sources[1] == KOSVVSUrl("PW", "", "/data/in/a.bin"));  // normalised
                     EXPECT_TRUE(targets[1] == KOSVVSUrl("wpt", "", "/t//x", ""));      // untouched
                     EXPECT_TRUE(sources[2] == KOSVVSUrl("broda", "s2", "", ""));       // empty parts stay empty
                     EXPECT_TRUE(targets[2] == KOSVVSUrl("SFCP", "k", "p", "q"));
                     KOSListValKOSUnicodeString names, values;
                     l->GetListVVSTransactionParam(names, values);
                     ASSERT_EQ(names.Size(), 3);
                     ASSERT_EQ(values.Size(), 3);
                     EXPECT_EQ(Text(names[0]) + Text(names[1]) + Text(names[2]), "abc");
                     EXPECT_EQ(Text(values[2]), "cv");
                     KOSUnicodeString cache;
                     l->GetCachePath(cache);
                     EXPECT_EQ(Text(cache), "/cache/\xc3\xa9");
                     unsigned char only = 0;
                     l->GetIsOnlyCheckOut(only);
                     EXPECT_EQ(only, 1);
                   },
                   {}});
  cases.push_back({"query", "KOSQvxPowerIOMPPLMQLTransactionMsg",
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPPLMQLTransactionMsg> q(m, IID_KOSIQvxPowerIOMPPLMQLTransactionMsg);
                     // Quotes, angle brackets and a non-ASCII letter must come back unchanged,
                     // which shows that the filter is carried as plain text and not escaped.
                     KOSUnicodeString filter("<q a=\"\xc3\xa9\"/>");
                     q->SetXMLFilter(filter);
                     q->SetQueryType(1);
                   },
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPPLMQLTransactionMsg> q(m, IID_KOSIQvxPowerIOMPPLMQLTransactionMsg);
                     KOSUnicodeString filter;
                     q->GetXMLFilter(filter);
                     EXPECT_EQ(Text(filter), "<q a=\"\xc3\xa9\"/>");
                     unsigned char type = 0;
                     q->GetQueryType(type);
                     EXPECT_EQ(type, 1);
                   },
                   {}});
  cases.push_back({"ready", "KOSQvxPowerIOMPInstanciateAckMsg",
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPInstanciateAckMsg> r(m, IID_KOSIQvxPowerIOMPInstanciateAckMsg);
                     int pid = 0;
                     r->GetProcessPid(pid);
                     // Checked before the pid is set, since a new message must hold -1. A copy
                     // that lost the field would then not show 4242.
                     EXPECT_EQ(pid, -1);  // a new one
                     r->SetProcessPid(4242);
                   },
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPInstanciateAckMsg> r(m, IID_KOSIQvxPowerIOMPInstanciateAckMsg);
                     int pid = 0;
                     r->GetProcessPid(pid);
                     EXPECT_EQ(pid, 4242);
                   },
                   {}});
  cases.push_back({"connected with status 2", "KOSQvxPowerIOMPProcessIsConnectedMsg", nullptr,
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPProcessIsConnectedMsg> c(m, IID_KOSIQvxPowerIOMPProcessIsConnectedMsg);
                     // The crafted status 2 must read back as 0, and the initial 9 shows that the
                     // getter wrote it.
                     unsigned char status = 9;
                     c->GetConnectionStatus(status);
                     EXPECT_EQ(status, 0);
                     KOSUnicodeString type;
                     // The task type is read through the concrete class, so the interface pointer
                     // is cast across to it first.
                     dynamic_cast<KOSQvxPowerIOMPProcessIsConnectedMsg*>(c.ptr)->GetTaskType(type);
                     EXPECT_EQ(Text(type), "VVS");
                   },
                   Craft([](KOSIBBStreamer* s) {
                     s->StreamString("VVS");
                     s->StreamInt(2);
                   })});
  cases.push_back({"progress", "KOSQvxPowerIOMPUpdateNotifyMsg",
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPUpdateNotifyMsg> u(m, IID_KOSIQvxPowerIOMPUpdateNotifyMsg);
                     // Two different numbers, so that a swap of part and total between writing and
                     // reading would fail the check.
                     u->SetUpdateStats(3, 10);
                   },
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPUpdateNotifyMsg> u(m, IID_KOSIQvxPowerIOMPUpdateNotifyMsg);
                     int part = 0, total = 0;
                     u->GetUpdateStats(part, total);
                     EXPECT_EQ(part, 3);
                     EXPECT_EQ(total, 10);
                   },
                   {}});
  // Two pairs test the order of the list and zero tests an empty one. The lambdas capture pairs by
  // value because they run after this loop has ended.
  for (int pairs : {2, 0}) {
    cases.push_back({"end with " + std::to_string(pairs) + " parameters", "KOSQvxPowerIOMPEndTransactionMsg",
                     [pairs](KOSBaseUnknown* m) {
                       Ref<KOSIQvxPowerIOMPEndTransactionMsg> e(m, IID_KOSIQvxPowerIOMPEndTransactionMsg);
                       e->SetTransactionSuccess(1);
                       for (int i = 0; i < pairs; ++i) {
                         KOSUnicodeString name(i ? "b" : "a"), value(i ? "2" : "1");
                         e->PushVVSTransactionParam(name, value);
                       }
                     },
                     [pairs](KOSBaseUnknown* m) {
                       Ref<KOSIQvxPowerIOMPEndTransactionMsg> e(m, IID_KOSIQvxPowerIOMPEndTransactionMsg);
                       unsigned char success = 0;
                       e->GetTransactionSuccess(success);
                       EXPECT_EQ(success, 1);
                       KOSListValKOSUnicodeString names, values;
                       e->GetListVVSTransactionParam(names, values);
                       ASSERT_EQ(names.Size(), pairs);
                       // With no pairs the lists are empty and must not be indexed.
                       if (pairs) {
                         EXPECT_EQ(Text(names[0]) + Text(values[0]) + Text(names[1]) + Text(values[1]), "a1b2");
                       }
                     },
                     {}});
  }
  cases.push_back({"error", "KOSQvxPowerIOMPErrorMsg",
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPErrorMsg> e(m, IID_KOSIQvxPowerIOMPErrorMsg);
                     e->SetErrorMsg(3, KOSUnicodeString("x"));
                   },
                   [](KOSBaseUnknown* m) {
                     Ref<KOSIQvxPowerIOMPErrorMsg> e(m, IID_KOSIQvxPowerIOMPErrorMsg);
                     int type = 0;
                     KOSUnicodeString text;
                     e->GetErrorMsg(type, text);
                     EXPECT_EQ(type, 3);
                     EXPECT_EQ(Text(text), "x");
                   },
                   {}});
  // Size 0 covers a message without padding and 100 one with it. As above, size is captured by
  // value because the lambdas outlive the loop.
  for (unsigned int size : {0u, 100u}) {
    cases.push_back({"test of " + std::to_string(size) + " bytes", "KOSQvxPowerIOMPTestTransactionMsg",
                     [size](KOSBaseUnknown* m) {
                       Ref<KOSIQvxPowerIOMPTestTransactionMsg> t(m, IID_KOSIQvxPowerIOMPTestTransactionMsg);
                       t->SetMessageSize(size);
                     },
                     [size](KOSBaseUnknown* m) {
                       Ref<KOSIQvxPowerIOMPTestTransactionMsg> t(m, IID_KOSIQvxPowerIOMPTestTransactionMsg);
                       unsigned int got = 0;
                       t->GetMessageSize(got);
                       EXPECT_EQ(got, size);
                     },
                     {}});
  }
  // Both functions are empty rather than null because Filled and the round trip call them. The
  // empty body makes CaseBody stream the message itself, which for this class yields no bytes.
  cases.push_back({"acknowledgement", "KOSQvxAsyncAckMsg", [](KOSBaseUnknown*) {},
                   [](KOSBaseUnknown*) {}, {}});
  cases.push_back({"generic task", "KOSQvxPowerIOMPGenericTransactionMsg", nullptr,
                   [](KOSBaseUnknown* m) {
                     // The task is reached through two casts, from the message to its concrete
                     // class and from its task to the test task. A task of another class gives
                     // null and stops the check before its fields are read.
                     auto* task = dynamic_cast<KOSTestTaskMP*>(
                         dynamic_cast<KOSQvxPowerIOMPGenericTransactionMsg*>(m)->GetTask());
                     ASSERT_NE(task, nullptr);
                     EXPECT_EQ(task->number, 12);
                     EXPECT_EQ(task->word, "w\xc3\xb6rd");
                   },
                   {}});
  return cases;
}

// The message a case sends: filled, or (generic) made around a test task.
KOSBaseUnknown* Filled(const Case& iCase)
{
  KOSBaseUnknown* message = nullptr;
  // The task is passed to the constructor, so this class cannot go through Make and fill. The
  // values 12 and the word must match those in the check of the generic case.
  if (std::string(iCase.className) == "KOSQvxPowerIOMPGenericTransactionMsg") {
    auto* task = new KOSTestTaskMP;
    task->number = 12;
    task->word = "w\xc3\xb6rd";
    message = static_cast<KOSIStreamMsg*>(new KOSQvxPowerIOMPGenericTransactionMsg(task));
    // The message keeps the task for streaming, so only the reference from new is given back here.
    task->Release();
  } else {
    message = Make(iCase.className);
    iCase.fill(message);
  }
  // Set last and for every class, so that the id 7 and count 3 are there whatever fill did.
  Header(message);
  return message;
}

// A crafted body wins; an empty one means that the case has none and the filled message is
// streamed. The message is released before returning, as the bytes are a copy.
std::vector<std::uint8_t> CaseBody(const Case& iCase)
{
  if (!iCase.body.empty()) return iCase.body;
  KOSBaseUnknown* message = Filled(iCase);
  std::vector<std::uint8_t> body = Body(message);
  message->Release();
  return body;
}

// Each case goes through bytes alone: the sender is gone before a fresh object, made by class
// name, reads them. Whatever the check finds in the copy must have come from the body or from the
// defaults.
TEST(KOSQvxPowerIOMPMessages, EveryClassRoundTripsByName)
{
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> body = CaseBody(c);
    if (std::string(c.className) == "KOSQvxAsyncAckMsg") EXPECT_TRUE(body.empty());
    KOSBaseUnknown* copy = Make(c.className);
    ASSERT_EQ(Read(copy, body), S_OK);
    Ref<KOSIQvxPowerIOMPTransactionMsg> t(copy, IID_KOSIQvxPowerIOMPTransactionMsg);
    // The acknowledgement has no header, so it skips this part and passes on reading an empty body
    // with S_OK.
    if (t) {
      int id = 0, count = 0;
      t->GetTransactionId(id);
      t->GetMessageCount(count);
      EXPECT_EQ(id, 7);
      EXPECT_EQ(count, 3);
    }
    c.check(copy);
    copy->Release();
  }
}

struct ClassRow {
  const char* name;
  bool request;
  HRESULT handleOnIdle;  // S_OK or S_FALSE; 0x7FFF for the header-less acknowledgement
  // The one specific interface the class must answer to, or null if it must refuse all those
  // listed in owns. A new message class needs a row here and its interface in that list.
  const KOSIID* own;
};

TEST(KOSQvxPowerIOMPMessages, ClassesKnowTheirNameMarkAndInterfaces)
{
  const std::vector<ClassRow> table = {
      {"KOSQvxAsyncAckMsg", false, 0x7FFF, nullptr},
      {"KOSQvxPowerIOMPConnectMsg", true, S_OK, &IID_KOSIQvxPowerIOMPConnectMsg},
      {"KOSQvxPowerIOMPListUrlsMsg", true, S_OK, &IID_KOSIQvxPowerIOMPListUrlsMsg},
      {"KOSQvxPowerIOMPPLMQLTransactionMsg", true, S_OK, &IID_KOSIQvxPowerIOMPPLMQLTransactionMsg},
      {"KOSQvxPowerIOMPGenericTransactionMsg", true, S_OK, &IID_KOSIQvxPowerIOMPGenericTransactionMsg},
      {"KOSQvxPowerIOMPTestTransactionMsg", true, S_FALSE, &IID_KOSIQvxPowerIOMPTestTransactionMsg},
      {"KOSQvxPowerIOMPInstanciateAckMsg", false, S_FALSE, &IID_KOSIQvxPowerIOMPInstanciateAckMsg},
      {"KOSQvxPowerIOMPProcessIsConnectedMsg", false, S_FALSE, &IID_KOSIQvxPowerIOMPProcessIsConnectedMsg},
      {"KOSQvxPowerIOMPUpdateNotifyMsg", false, S_OK, &IID_KOSIQvxPowerIOMPUpdateNotifyMsg},
      {"KOSQvxPowerIOMPEndTransactionMsg", true, S_OK, &IID_KOSIQvxPowerIOMPEndTransactionMsg},
      {"KOSQvxPowerIOMPErrorMsg", false, S_OK, &IID_KOSIQvxPowerIOMPErrorMsg},
  };
  // Each class is asked for all ten interfaces, so the test also catches one that answers to
  // another message's interface, not just one that misses its own.
  const KOSIID* owns[] = {&IID_KOSIQvxPowerIOMPConnectMsg,        &IID_KOSIQvxPowerIOMPListUrlsMsg,
                          &IID_KOSIQvxPowerIOMPPLMQLTransactionMsg, &IID_KOSIQvxPowerIOMPGenericTransactionMsg,
                          &IID_KOSIQvxPowerIOMPTestTransactionMsg,  &IID_KOSIQvxPowerIOMPInstanciateAckMsg,
                          &IID_KOSIQvxPowerIOMPProcessIsConnectedMsg, &IID_KOSIQvxPowerIOMPUpdateNotifyMsg,
                          &IID_KOSIQvxPowerIOMPEndTransactionMsg,   &IID_KOSIQvxPowerIOMPErrorMsg};
  for (const ClassRow& row : table) {
    SCOPED_TRACE(row.name);
    KOSBaseUnknown* message = Make(row.name);
    ASSERT_NE(message, nullptr);
    Ref<KOSIQvxPowerIOMPTransactionMsg> t(message, IID_KOSIQvxPowerIOMPTransactionMsg);
    if (row.handleOnIdle == 0x7FFF) EXPECT_FALSE(t);
    else EXPECT_EQ(t->IsHandleOnIdle(), row.handleOnIdle);
    Ref<KOSIStreamMsg> stream(message, IID_KOSIStreamMsg);
    ASSERT_TRUE(stream);
    // The class name and the request bit are read from the message after this call, the same order
    // the bus test uses before sending.
    ASSERT_EQ(stream->SetMessageHeader(), S_OK);
    Ref<KOSICommMsg> comm(message, IID_KOSICommMsg);
    ASSERT_TRUE(comm);
    EXPECT_STREQ(comm->GetMessageClass(), row.name);
    EXPECT_EQ((comm->GetMessageType() & KOSBB_RequestType) != 0, row.request);
    // The temporary Ref releases its reference at the end of the statement.
    EXPECT_TRUE(Ref<KOSIBBStreamer>(message, IID_KOSIBBStreamer));
    for (const KOSIID* other : owns) {
      void* p = nullptr;
      const bool answered = SUCCEEDED(message->QueryInterface(*other, &p));
      if (answered) message->Release();  // the reference the query added
      // For the acknowledgement own is null and equals no entry, so every answer must be a
      // refusal.
      EXPECT_EQ(answered, other == row.own);
    }
    message->Release();
  }
}

TEST(KOSQvxPowerIOMPMessages, GenericOrderMakesOnlyRegisteredTasks)
{
  // Relies on the generic task being the last case.
  Case generic = Cases().back();
  const std::vector<std::uint8_t> body = CaseBody(generic);
  // The copy holds a new task, not the sender's.
  KOSBaseUnknown* copy = Make("KOSQvxPowerIOMPGenericTransactionMsg");
  ASSERT_EQ(Read(copy, body), S_OK);
  generic.check(copy);
  // A marker that is not null and is never dereferenced here: Run has to overwrite it with null,
  // which a pointer that started as null could not prove.
  KOSIPLMCompRecordReadSet* result = reinterpret_cast<KOSIPLMCompRecordReadSet*>(1);
  Ref<KOSIQvxPowerIOMPGenericTransactionMsg> g(copy, IID_KOSIQvxPowerIOMPGenericTransactionMsg);
  EXPECT_EQ(g->Run(result), S_OK);
  EXPECT_EQ(result, nullptr);
  copy->Release();

  // A class that is no task, or no class at all: nothing is held.
  for (const char* name : {"KOSQvxPowerIOMPErrorMsg", "NoSuchClass", ""}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> forged = Craft([&](KOSIBBStreamer* s) {
      s->StreamString(name);
      // The length is passed explicitly because the bytes contain zeros, where a text length would
      // stop.
      s->StreamVariableByteArray("\x0c\0\0\0\0\0\0\0", 8);
    });
    KOSBaseUnknown* message = Make("KOSQvxPowerIOMPGenericTransactionMsg");
    // Below 0 means a failing HRESULT. S_FALSE is positive and would not pass for a failure.
    EXPECT_LT(Read(message, forged), 0);
    EXPECT_EQ(dynamic_cast<KOSQvxPowerIOMPGenericTransactionMsg*>(message)->GetTask(), nullptr);
    message->Release();
  }

  // A task that cannot stream fails the message's streaming.
  auto* task = new KOSTestTaskMP;
  auto* message = new KOSQvxPowerIOMPGenericTransactionMsg(task);
  task->Release();
  // The flag is static and so acts on every test task. It is cleared straight after the call, and
  // EXPECT_LT does not leave the function on failure, so the reset is always reached and later
  // tests can stream.
  KOSTestTaskMP::failStream = true;
  void* buffer = nullptr;
  unsigned int length = 0;
  EXPECT_LT(message->StreamData(&buffer, &length), 0);
  KOSTestTaskMP::failStream = false;
  message->Release();
}

// Every prefix of every body, and random damage, fails or gives a whole
// message; nothing reads past the bytes or allocates beyond them (ASan).
TEST(KOSQvxPowerIOMPMessages, DamagedBodiesFailCleanly)
{
  // A fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(4242);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> body = CaseBody(c);
    // An empty body has no shorter prefix, and the modulo below would divide by zero.
    if (body.empty()) continue;
    // The cuts run from 0 to size - 1, so the whole body is left out and every length tried must
    // fail. Each cut gets a new object, so nothing read earlier can hide a missing field.
    for (std::size_t cut = 0; cut < body.size(); ++cut) {
      KOSBaseUnknown* copy = Make(c.className);
      EXPECT_LT(Read(copy, std::vector<std::uint8_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut))),
                0)
          << "cut at " << cut;
      copy->Release();
    }
    for (int round = 0; round < 300; ++round) {
      // Every round starts again from the intact body, so damage does not add up.
      std::vector<std::uint8_t> damaged = body;
      // Flips a single bit of one byte: 0x03 with bit 2 chosen becomes 0x07. The result may still
      // be a valid message, which is why the outcome is not checked.
      damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      KOSBaseUnknown* copy = Make(c.className);
      Read(copy, damaged);  // either outcome; the point is what ASan sees
      copy->Release();
    }
  }
  // A test message announcing 4,000,000,000 bytes.
  const std::vector<std::uint8_t> huge = Craft([](KOSIBBStreamer* s) { s->StreamUnsignedInt(4000000000u); });
  KOSBaseUnknown* message = Make("KOSQvxPowerIOMPTestTransactionMsg");
  // The body ends right after the announced size, which fits an unsigned int but is far beyond the
  // bytes supplied. Reading must fail on that mismatch.
  EXPECT_LT(Read(message, huge), 0);
  message->Release();
}

// Every class, sent from this process, reaches a receiver in another with
// the fields it was sent with: the probe streams what it received back as
// text, which must be the bytes this side streamed.
TEST(KOSQvxPowerIOMPMessages, EveryClassCrossesTheBus)
{
  kostest::Child probe(kostest::ProgramBeside("kosqvx_mpmessages_probe"), {});
  ASSERT_TRUE(probe.Started());
  std::string ready;
  // Waiting for "ready" ensures that the receiver has declared its name and handlers before the
  // first Send.
  ASSERT_TRUE(probe.ReadLine(ready));
  ASSERT_EQ(ready, "ready");
  KOSICommunicator* bus = KOSICommunicatorFactory::GetConnection(KOSGetDefaultBus());
  ASSERT_NE(bus, nullptr);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
  for (const Case& c : Cases()) {
    if (!c.body.empty()) continue;  // crafted bodies have no sender
    KOSBaseUnknown* message = Filled(c);
    Ref<KOSIStreamMsg> stream(message, IID_KOSIStreamMsg);
    // The header is set before the type is read and changed, and before the message goes to the
    // bus.
    stream->SetMessageHeader();
    Ref<KOSICommMsg> comm(message, IID_KOSICommMsg);
    comm->SetMessageType(comm->GetMessageType() & ~KOSBB_RequestType);  // no answer wanted here
    ASSERT_EQ(bus->Send("MessagesProbe", comm.ptr), S_OK) << c.name;
    // The expected bytes come from the same message object that was sent, so header and fields are
    // those the probe received.
    sent.emplace_back(c.className, Body(message));
    message->Release();
  }
  // Lines are matched to messages by position, so the probe must print them in the order they were
  // sent. A missing or extra line would shift every comparison after it.
  for (const auto& [className, body] : sent) {
    std::string line;
    ASSERT_TRUE(probe.ReadLine(line)) << className;
    std::string hex;
    for (std::uint8_t b : body) {
      char two[3];
      // Must give the same lower-case two-digit form as the probe, since whole lines are compared.
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    // For the acknowledgement hex is empty and the expected line is the class name with a trailing
    // space, just as the probe prints it.
    EXPECT_EQ(line, className + " " + hex);
  }
  bus->Release();
}

}  // namespace
