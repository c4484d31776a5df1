// The HTTP performance listener: recorded callback sequences and the
// documents they give.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "KOSAsyncSysHttpListener.h"
#include "KOSAsyncSysHttpStatistics.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxSR.h"

namespace {

using Calls = std::function<void(HLMSysHTTPPerfInfoCB&)>;

// Gives the object as one line of UTF-8 text, so the tests compare member order and number format
// as well as values.
std::string Text(const KOSPlxJsonObject& iObject) { return iObject.ToString().ConvertToUTF8(); }

// Reads the document back through GetJson, the way a consumer of the record would. A failed
// GetJson is reported by EXPECT_EQ but does not stop the test, so the caller still compares
// whatever text came back.
std::string RecordedDocument(KOSAsyncSysHttpStatistics& iRecord)
{
  KOSPlxJsonObject document;
  EXPECT_EQ(iRecord.GetJson(document), S_OK);
  return Text(document);
}

// Each row replays a fixed series of callbacks with small made-up timestamps and states the one
// document they must give. The same text is expected from the record and from the listener, so the
// two copies cannot drift apart.
TEST(KOSAsyncSysHttpListener, Documents)
{
  struct Row {
    const char* name;
    Calls calls;
    const char* document;
  } rows[] = {
      {"plain writes and reads",
       [](HLMSysHTTPPerfInfoCB& cb) {
         cb.RequestStarted(10);
         // Each start and end pair becomes one entry of "Write", in call order: 11 with 12, then
         // 13 with 14.
         cb.WriteStarted(11), cb.WriteEnded(12), cb.WriteStarted(13), cb.WriteEnded(14);
         // The two counts are passed in by the caller and copied to the document as sidlNBWrite 0
         // and nbWrite 2.
         cb.RequestSent(15, 0, 2);
         cb.ReadStarted(16), cb.ReadEnded(17);
         cb.RequestEnded(18, 0, 1);
       },
       R"({"requestStarted":{"timestamp":10},)"
       R"("Write":[{"WriteStarted":11,"WriteEnded":12},{"WriteStarted":13,"WriteEnded":14}],)"
       R"("requestSent":{"timestamp":15,"sidlNBWrite":0,"nbWrite":2},)"
       R"("Read":[{"ReadStarted":16,"ReadEnded":17}],)"
       R"("requestEnded":{"timestamp":18,"sidlNBRead":0,"nbRead":1}})"},
      {"SIDL writes and reads, each holding its own single ones",
       [](HLMSysHTTPPerfInfoCB& cb) {
         cb.RequestStarted(1);
         // The single write 3 to 4 falls between the SIDL start at 2 and its end at 5, so it is
         // nested in that entry and not listed at the top level.
         cb.SIDLWriteStarted(2), cb.WriteStarted(3), cb.WriteEnded(4), cb.SIDLWriteEnded(5);
         // A SIDL write with no single write inside still carries an empty "Write" array. It also
         // shows that the write 3 to 4 is not carried over into the next entry.
         cb.SIDLWriteStarted(6), cb.SIDLWriteEnded(7);
         cb.RequestSent(8, 2, 1);
         cb.SIDLReadStarted(9), cb.ReadStarted(10), cb.ReadEnded(11), cb.ReadStarted(12), cb.ReadEnded(13);
         cb.SIDLReadEnded(14);
         cb.RequestEnded(15, 1, 2);
       },
       R"({"requestStarted":{"timestamp":1},)"
       R"("SIDLWrite":[{"SIDLWriteStarted":2,"Write":[{"WriteStarted":3,"WriteEnded":4}],"SIDLWriteEnded":5},)"
       R"({"SIDLWriteStarted":6,"Write":[],"SIDLWriteEnded":7}],)"
       R"("requestSent":{"timestamp":8,"sidlNBWrite":2,"nbWrite":1},)"
       R"("SIDLRead":[{"SIDLReadStarted":9,"Read":[{"ReadStarted":10,"ReadEnded":11},)"
       R"({"ReadStarted":12,"ReadEnded":13}],"SIDLReadEnded":14}],)"
       R"("requestEnded":{"timestamp":15,"sidlNBRead":1,"nbRead":2}})"},
      {"starts and ends out of order: first stamps kept, one error each",
       [](HLMSysHTTPPerfInfoCB& cb) {
         cb.RequestStarted(1);
         // An end without a start gives an error and no entry, so the stamp 2 appears nowhere in
         // the document.
         cb.WriteEnded(2);
         // The second start is refused while a write is open. The stamp 3 stays, and the end at 5
         // closes the pair as 3 to 5.
         cb.WriteStarted(3), cb.WriteStarted(4), cb.WriteEnded(5);
         cb.SIDLWriteEnded(6);
         // The write 3 to 5 was finished before this SIDL write began at 7, yet it is expected
         // inside it: finished single writes wait until a SIDL write closes and takes them. The
         // start at 8 is refused, giving 7 to 9.
         cb.SIDLWriteStarted(7), cb.SIDLWriteStarted(8), cb.SIDLWriteEnded(9);
         cb.RequestSent(10, 1, 1);
         // The pair becomes 11 to 13. The start at 12 and the second end at 14 each add one error.
         cb.ReadStarted(11), cb.ReadStarted(12), cb.ReadEnded(13), cb.ReadEnded(14);
         cb.SIDLReadEnded(15);
         // This SIDL read is never ended, so it leaves no "SIDLRead" entry and the finished read
         // 11 to 13 is listed under a plain "Read".
         cb.SIDLReadStarted(16), cb.SIDLReadStarted(17);
         // The stamp is 2 to the power 40 minus 1, printed as 1099511627775, which a 32-bit
         // timestamp could not hold. The errors follow this member, in the order of the refused
         // calls.
         cb.RequestEnded(0xFFFFFFFFFFull, 0, 1);
       },
       R"({"requestStarted":{"timestamp":1},)"
       R"("SIDLWrite":[{"SIDLWriteStarted":7,"Write":[{"WriteStarted":3,"WriteEnded":5}],"SIDLWriteEnded":9}],)"
       R"("requestSent":{"timestamp":10,"sidlNBWrite":1,"nbWrite":1},)"
       R"("Read":[{"ReadStarted":11,"ReadEnded":13}],)"
       R"("requestEnded":{"timestamp":1099511627775,"sidlNBRead":0,"nbRead":1},)"
       R"("errors":[)"
       R"({"HLMSysHTTPPerfInfoCBError":"WriteEnded: _IsWriteStarted == false"},)"
       R"({"HLMSysHTTPPerfInfoCBError":"WriteStarted: _IsWriteStarted == true"},)"
       R"({"HLMSysHTTPPerfInfoCBError":"SIDLWriteEnded: _IsSIDLWriteStarted == false"},)"
       R"({"HLMSysHTTPPerfInfoCBError":"SIDLWriteStarted: _IsSIDLWriteStarted == true"},)"
       R"({"HLMSysHTTPPerfInfoCBError":"ReadStarted: _IsReadStarted == true"},)"
       R"({"HLMSysHTTPPerfInfoCBError":"ReadEnded: _IsReadStarted == false"},)"
       R"({"HLMSysHTTPPerfInfoCBError":"SIDLReadEnded: _IsSIDLReadStarted == false"},)"
       R"({"HLMSysHTTPPerfInfoCBError":"SIDLReadStarted: _IsSIDLReadStarted == true"}]})"},
      {"a request with no body",
       [](HLMSysHTTPPerfInfoCB& cb) {
         cb.RequestStarted(5);
         // With nothing written or read, "Write" and "Read" are still present as empty arrays.
         cb.RequestSent(6, 0, 0);
         cb.RequestEnded(7, 0, 0);
       },
       R"({"requestStarted":{"timestamp":5},"Write":[],"requestSent":{"timestamp":6,"sidlNBWrite":0,"nbWrite":0},)"
       R"("Read":[],"requestEnded":{"timestamp":7,"sidlNBRead":0,"nbRead":0}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KOSPlxSR<KOSAsyncSysHttpStatistics> record(new KOSAsyncSysHttpStatistics());
    KOSAsyncSysHttpListener listener(record.get());
    row.calls(listener);
    // The listener is still alive here, so the record must have its document as soon as
    // RequestEnded returns, not when the listener is destroyed.
    EXPECT_EQ(RecordedDocument(*record), row.document);
    EXPECT_EQ(Text(listener.GetDocument()), row.document);
  }
}

TEST(KOSAsyncSysHttpListener, EveryCallbackReturnsSOkEvenOutOfOrder)
{
  // With a null record the listener must still accept every callback and collect its errors.
  KOSAsyncSysHttpListener listener(nullptr);
  HLMSysHTTPPerfInfoCB& cb = listener;
  // A braced list is evaluated from left to right, so the call order is fixed. The four ends come
  // first, while nothing is open, and then each start is made twice.
  const HRESULT results[] = {cb.WriteEnded(1),     cb.SIDLWriteEnded(1), cb.ReadEnded(1),       cb.SIDLReadEnded(1),
                             cb.WriteStarted(1),   cb.WriteStarted(1),   cb.SIDLWriteStarted(1), cb.SIDLWriteStarted(1),
                             cb.ReadStarted(1),    cb.ReadStarted(1),    cb.SIDLReadStarted(1), cb.SIDLReadStarted(1),
                             cb.RequestStarted(1), cb.RequestSent(1, 0, 0), cb.RequestEnded(1, 0, 0)};
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
  // Four ends without a start and four repeated starts make eight errors. The three request
  // callbacks add none.
  EXPECT_EQ(listener.GetDocument().OptJsonArray("errors").Length(), 8);
}

TEST(KOSAsyncSysHttpListener, RecordLifetimeAndFixedName)
{
  // Without a record the listener keeps its document.
  KOSAsyncSysHttpListener alone(nullptr);
  alone.RequestStarted(1);
  // RequestSent was never called, so the document has neither "Write" nor "requestSent", while the
  // end of the request still adds an empty "Read".
  alone.RequestEnded(2, 0, 0);
  EXPECT_EQ(Text(alone.GetDocument()),
            R"({"requestStarted":{"timestamp":1},"Read":[],"requestEnded":{"timestamp":2,"sidlNBRead":0,"nbRead":0}})");

  // The listener holds the record; the record's document is set at the end only.
  auto* record = new KOSAsyncSysHttpStatistics();
  // This reference keeps the record alive after the listener is gone, so that the raw pointer can
  // still be used below.
  KOSPlxSR<KOSAsyncSysHttpStatistics> held(record);
  {
    KOSAsyncSysHttpListener listener(record);
    // One reference belongs to held and one to the listener. The count must fall back to 1 when
    // the listener leaves its scope.
    EXPECT_EQ(record->GetRefCount(), 2u);
    listener.RequestStarted(3);
    // A reader of the record sees an empty document, not a partial one, while the request is
    // running.
    EXPECT_EQ(RecordedDocument(*record), "{}");
    listener.RequestEnded(4, 0, 0);
  }
  EXPECT_EQ(record->GetRefCount(), 1u);
  EXPECT_EQ(RecordedDocument(*record),
            R"({"requestStarted":{"timestamp":3},"Read":[],"requestEnded":{"timestamp":4,"sidlNBRead":0,"nbRead":0}})");

  // The call is accepted but has no effect: the name of this record stays "SysHttp".
  record->SetName("Other");
  EXPECT_EQ(record->GetName(), KOSUnicodeString("SysHttp"));
  KOSPlxJsonObject replaced;
  replaced.PutInteger("k", 1);
  // SetJson replaces the whole document, so nothing of the recorded request remains beside the new
  // member.
  record->SetJson(replaced);
  EXPECT_EQ(RecordedDocument(*record), R"({"k":1})");
}

}  // namespace
