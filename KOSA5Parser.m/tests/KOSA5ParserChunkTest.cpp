/*
 * Tests the queue of row chunks between a parser that publishes rows and a consumer that takes
 * them. A small parser turns a decimal count into that many numbered rows, and a consumer loop
 * takes and deletes chunks until it gets null. The tests run the two sides on separate threads or
 * one after the other, then check chunk sizes, row order, the zero-row chunk that marks the end, a
 * failure, a reset and the listener events. The expected sizes rest on 256 rows to a full chunk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KOSA5CsvRow.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSA5Parser.h"
#include "KOSA5RowFixtures.h"
#include "KOSPlxAtoInt64.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"

namespace {

using KOSA5::CsvRowChunk;

// A parser whose answer is "<rows>" or "<rows>!" (a failure after the rows):
// it makes that many one-column rows and follows the chunk protocol.
class CountingParser : public KOSA5::Parser {
 public:
  CountingParser() : _definition(MakeDefinition("T", {{"n", KOSPlxKind::Int}})) {}
  HRESULT ScanChunk(const char* iData, std::int64_t iLength, bool) override
  {
    std::string text(iData, static_cast<std::size_t>(iLength));
    bool fail = !text.empty() && text.back() == '!';
    // The mark must go before the conversion, so "300!" is read as 300 and the failure is kept in
    // the flag alone.
    if (fail) text.pop_back();
    std::int64_t rows = 0;
    if (FAILED(omxatoint64(text.c_str(), rows))) return E_INVALIDARG;
    _HandleParsingStarted();
    for (std::int64_t i = 0; i < rows; ++i) {
      KOSPlxSR<KOSA5::CsvRow> row = KOSPlxSR<KOSA5::CsvRow>::Adopt(_definition->NewRow());
      // The row's value is its own index, which is what lets Consume check order; columns count
      // from 1, so 1 is the only column here.
      row->NextField(KOSPlxAny(static_cast<int>(i)), GetContext(), *_definition, _definition->GetColumn(1));
      row->Finish();
      // The local pointer lets go of the row at the end of each pass; from then on the chunk's own
      // counted pointer holds it.
      _PublishRow(row.get());
    }
    // By now the rows are already published; this path returns without _PublishEnd or the finished
    // event.
    if (fail) {
      _PublishFailure();
      return E_FAIL;
    }
    _PublishEnd();
    // The chunk count leaves out the end marker: 257 rows report 2 chunks, although a consumer
    // takes three, of 256, 1 and 0 rows.
    _HandleParsingFinished(0, _rowsPublished, _chunksPublished);
    return S_OK;
  }
  HRESULT Abort() override { return S_OK; }
  KOSA5::ParseStatus GetStatus() override { return KOSA5::ParseNotStarted; }
  KOSA5::ParseStatus GetErrorInfo(KOSA5::ErrorInfo& oInfo) override { return oInfo.status; }
  bool HasServerGlobalError() override { return false; }
  KOSPlxUTF8String GetServerGlobalError() override { return {}; }
  void PostError(const KOSUnicodeString&) override {}
  // Lets a test raise the chunk event directly, since ScanChunk above does not call it.
  void StartChunk() { _HandleParsingStartedChunck(); }

 private:
  KOSPlxSR<KOSA5::CsvRowDefinition> _definition;
};

// The sizes include the 0 of the end marker; ordered starts true and, once false, stays so.
struct Taken {
  std::vector<int> sizes;
  bool ordered = true;
};

// Consumer loop: every chunk until null, checking that rows arrive in order.
Taken Consume(KOSA5::Parser& ioParser)
{
  Taken taken;
  // Counts across chunks, not within one, so the first row of a second chunk must hold 256.
  int expected = 0;
  while (CsvRowChunk* chunk = ioParser.GetNextChunk()) {
    // The taker owns the chunk, so it is deleted at the end of each pass, even when a check has
    // failed.
    std::unique_ptr<CsvRowChunk> owned(chunk);
    taken.sizes.push_back(chunk->count);
    for (int i = 0; i < chunk->count; ++i) {
      const KOSPlxAny* value = chunk->rows[i]->GetKeyValueBlock().Find(KOSPlxKeyString("n"));
      int n = -1;
      // The tests run left to right, so expected moves on only when the value was found and read
      // as an int.
      if (!value || value->TryGetInt(n) != S_OK || n != expected++) taken.ordered = false;
    }
  }
  return taken;
}

TEST(KOSA5ParserChunks, ProducerAndConsumerThreads)
{
  struct Case {
    const char* answer;
    // An exactly full chunk is followed directly by the end marker, with no extra chunk between;
    // 600 splits as 256 + 256 + 88.
    std::vector<int> sizes;
  } cases[] = {{"0", {0}}, {"256", {256, 0}}, {"257", {256, 1, 0}}, {"600", {256, 256, 88, 0}}};
  for (const Case& c : cases) {
    KOSPlxSR<CountingParser> parser(new CountingParser);
    Taken taken;
    // The consumer is started first, so it may find the queue empty and have to wait for the
    // producer.
    std::thread consumer([&] { taken = Consume(*parser); });
    std::thread producer([&] { EXPECT_EQ(parser->ScanChunk(c.answer, std::strlen(c.answer), true), S_OK); });
    producer.join();
    // Both threads are joined before taken is read, so the main thread needs no lock for it.
    consumer.join();
    EXPECT_EQ(taken.sizes, c.sizes) << c.answer;
    EXPECT_TRUE(taken.ordered) << c.answer;
    // Once the end marker is taken, both calls must go on giving null; a GetNextChunk that waited
    // here would hang the test, as no producer is left.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(parser->GetNextChunk(), nullptr);
      EXPECT_EQ(parser->GetNextChunkNoWait(), nullptr);
    }
  }
}

// The 300 rows overfill one chunk before the failure, yet the consumer finds just the end marker,
// so the full chunk was dropped. The producer is joined before the consumer starts; side by side,
// the consumer could take the 256 rows before the failure.
TEST(KOSA5ParserChunks, FailureLeavesOnlyTheEndMarker)
{
  KOSPlxSR<CountingParser> parser(new CountingParser);
  std::thread producer([&] { EXPECT_EQ(parser->ScanChunk("300!", 4, true), E_FAIL); });
  producer.join();
  Taken taken;
  std::thread consumer([&] { taken = Consume(*parser); });
  consumer.join();
  EXPECT_EQ(taken.sizes, std::vector<int>{0});
}

TEST(KOSA5ParserChunks, NoWaitResetAndASecondAnswer)
{
  KOSPlxSR<CountingParser> parser(new CountingParser);
  EXPECT_EQ(parser->GetNextChunkNoWait(), nullptr);
  EXPECT_FALSE(parser->DataAreAvailable());
  // Runs on the test's own thread with nobody consuming, so publishing must not wait for a taker;
  // 256, 44 and 0 rows are queued.
  ASSERT_EQ(parser->ScanChunk("300", 3, true), S_OK);
  EXPECT_TRUE(parser->DataAreAvailable());
  std::unique_ptr<CsvRowChunk> first(parser->GetNextChunkNoWait());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->count, 256);
  CsvRowChunk copy(*first);
  EXPECT_EQ(copy.count, 256);
  // Copying a chunk shares its rows rather than cloning them: the last slot points to the same row
  // in both.
  EXPECT_EQ(copy.rows[255].get(), first->rows[255].get());
  // Reset drops the chunks still queued and forgets the end.
  EXPECT_EQ(parser->ResetContext(), S_OK);
  EXPECT_FALSE(parser->DataAreAvailable());
  std::thread producer([&] { parser->ScanChunk("2", 1, true); });
  producer.join();
  Taken taken;
  std::thread consumer([&] { taken = Consume(*parser); });
  consumer.join();
  // Neither the 44 rows nor the end marker of the first answer shows up, and the numbering starts
  // again from 0.
  EXPECT_EQ(taken.sizes, (std::vector<int>{2, 0}));
  EXPECT_TRUE(taken.ordered);
  EXPECT_EQ(parser->GetNextChunkNoWait(), nullptr);
  // Chunks left in the queue go with the parser.
  parser->ResetContext();
  parser->ScanChunk("700", 3, true);
}

// Writes each event with the listener's name into a log shared by reference, so the order between
// listeners can be checked. It can also add a second listener while the parser is still calling
// out the started event. Parser and second listener are plain pointers that the test must keep
// alive.
class RecordingListener : public KOSA5ParserListener {
 public:
  explicit RecordingListener(std::vector<std::string>& ioLog, const char* iName, KOSA5::Parser* iAddOnStart = nullptr,
                             KOSA5ParserListener* iToAdd = nullptr)
      : _log(ioLog), _name(iName), _parser(iAddOnStart), _toAdd(iToAdd)
  {
  }
  void ParsingStarted() override
  {
    _log.push_back(_name + ".started");
    if (_parser) {
      _parser->AddParserListener(_toAdd);
      // Cleared so that a later started event does not add the same listener again.
      _parser = nullptr;
    }
  }
  void ParsingFinished(std::int64_t, std::int64_t iRows, std::int32_t iChunks) override
  {
    _log.push_back(_name + ".finished " + std::to_string(iRows) + " " + std::to_string(iChunks));
  }
  void ChunkStarted() override { _log.push_back(_name + ".chunk"); }
  void ChunkFinished() override {}

 private:
  std::vector<std::string>& _log;
  std::string _name;
  KOSA5::Parser* _parser;
  KOSA5ParserListener* _toAdd;
};

TEST(KOSA5ParserChunks, ListenersAndPrototypes)
{
  KOSPlxSR<CountingParser> parser(new CountingParser);
  std::vector<std::string> log;
  KOSPlxSR<RecordingListener> late(new RecordingListener(log, "late"));
  KOSPlxSR<RecordingListener> first(new RecordingListener(log, "first", parser.get(), late.get()));
  // A null listener must be accepted and leave no trace in the calls that follow.
  parser->AddParserListener(nullptr);
  parser->AddParserListener(first.get());
  parser->ScanChunk("257", 3, true);
  parser->StartChunk();
  // The listener added during the started event still receives that same event, after the one that
  // added it.
  EXPECT_EQ(log, (std::vector<std::string>{"first.started", "late.started", "first.finished 257 2",
                                           "late.finished 257 2", "first.chunk", "late.chunk"}));

  // No definition is known yet, so the header stands alone; the second argument 1 adds an outer
  // pair of braces.
  for (bool framed : {false, true}) {
    KOSPlxTextStream stream;
    stream.StartMemory();
    parser->DumpPrototypes(stream, framed ? 1 : 0);
    EXPECT_EQ(stream.ToUTF8String().str(), framed ? "{{prototype}}" : "{prototype}");
  }
  KOSPlxList<KOSA5::CsvRowDefinition> definitions;
  auto definition = MakeDefinition("Obj", {{"k", KOSPlxKind::Int}});
  definitions.Append(definition.get());
  EXPECT_EQ(parser->Configure(definitions), S_OK);
  // Configure makes the very same definition object findable by name, not a copy.
  EXPECT_EQ(parser->GetContext().FindDefinition(KOSUnicodeString("Obj")), definition.get());
  KOSPlxTextStream stream;
  stream.StartMemory();
  parser->DumpPrototypes(stream, 1);
  EXPECT_EQ(stream.ToUTF8String().str(), "{{prototype}{Obj} {{ {{type} {integer}} {{key} {k}} } }\n}");
}

}  // namespace
