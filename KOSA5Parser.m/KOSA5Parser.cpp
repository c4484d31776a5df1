/*
 * Hands parsed rows from a producer to a consumer through a queue of fixed-capacity chunks.
 * _PublishRow fills _current and queues it when a further row finds it full, while _PublishChunk
 * and _PublishEnd queue a partly filled one. A chunk with no rows marks the end: _PublishEnd and
 * _PublishFailure send it, and _Take records it in _endSeen, after which the getters return null
 * until ResetContext. Listeners are called separately, through _Dispatch.
 */
#include "KOSA5Parser.h"

#include "KOSA5CsvKeywordTables.h"
#include "KOSA5CsvRow.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSPlxTextStream.h"

namespace KOSA5 {

namespace {
constexpr int kTakeThreshold = 16;
constexpr int kProducerBound = 10000000;  // in practice the producer never waits
constexpr int kFailureBound = 32;
}  // namespace

CsvRowChunk::CsvRowChunk(const CsvRowChunk& iOther) : KOSPlxSQBaseList::BaseNode(iOther), count(iOther.count)
{
  for (int i = 0; i < Capacity; ++i) rows[i] = iOther.rows[i];
}

CsvRowChunk& CsvRowChunk::operator=(const CsvRowChunk& iOther)
{
  if (this == &iOther) return *this;
  count = iOther.count;
  // Slots past count are copied too, so the target keeps none of the rows it held before.
  for (int i = 0; i < Capacity; ++i) rows[i] = iOther.rows[i];
  return *this;
}

CsvRowChunk::~CsvRowChunk()
{
  // Rows are freed in bursts, long after they were made, and are out of the
  // cache by then: each row, then its values' parts, are fetched a few rows
  // ahead of their release.
  constexpr int kRowsAhead = 8, kPartsAhead = 4;
  for (int i = 0; i < count && i < kRowsAhead; ++i) __builtin_prefetch(rows[i].get());
  for (int i = 0; i < count; ++i) {
    if (i + kRowsAhead < count) __builtin_prefetch(rows[i + kRowsAhead].get());
    if (i + kPartsAhead < count && rows[i + kPartsAhead]) rows[i + kPartsAhead]->PrefetchValues();
    rows[i].Reset();
  }
}

void CsvRowChunk::Append(CsvRow* iRow)
{
  // The caller must test IsFull first, since count is not checked against Capacity here.
  rows[count++] = KOSPlxSR<CsvRow>(iRow);
}

void CsvRowChunk::Append(KOSPlxSR<CsvRow>&& iRow) { rows[count++] = std::move(iRow); }

Parser::Parser() = default;

Parser::~Parser()
{
  _queue._DeleteAll();
  delete _current;
  _listeners.RemoveAll();
  _context.Clear();
}

void Parser::Init()
{
  CsvKeywordTables::Get();
}

HRESULT Parser::ResetContext()
{
  _endSeen = false;
  // Unread chunks are discarded along with the pending one; registered listeners stay.
  _queue._DeleteAll();
  delete _current;
  _current = nullptr;
  _rowsPublished = 0;
  _chunksPublished = 0;
  _context.ResetExpectedSize();
  return S_OK;
}

HRESULT Parser::Configure(KOSPlxList<CsvRowDefinition>& iDefinitions)
{
  _context.AddDefinitions(iDefinitions);
  return S_OK;
}

void Parser::DumpPrototypes(KOSPlxTextStream& ioStream, unsigned char iFramed) const
{
  if (iFramed) ioStream << "{";
  ioStream << "{prototype}";
  _context.DumpDefinitions(ioStream);
  if (iFramed) ioStream << "}";
}

void Parser::AddParserListener(KOSA5ParserListener* iListener)
{
  if (iListener) _listeners.Append(iListener);
}

CsvRowChunk* Parser::_Take(CsvRowChunk* iChunk)
{
  // The marker itself is still returned, so the caller receives one empty chunk, which it must
  // delete, before the getters start returning null.
  if (iChunk && iChunk->count == 0) _endSeen = true;
  return iChunk;
}

CsvRowChunk* Parser::GetNextChunk()
{
  if (_endSeen) return nullptr;
  return _Take(static_cast<CsvRowChunk*>(_queue._Get(kTakeThreshold)));
}

CsvRowChunk* Parser::GetNextChunkNoWait()
{
  if (_endSeen) return nullptr;
  return _Take(static_cast<CsvRowChunk*>(_queue._GetNoWait(kTakeThreshold)));
}

template <class Call>
void Parser::_Dispatch(Call iCall)
{
  // The count is read again after each call: a listener added meanwhile is
  // called in this dispatch too.
  for (int i = 1; i <= _listeners.Size(); ++i) {
    KOSPlxSR<KOSA5ParserListener> listener = _listeners[i];
    if (listener) iCall(*listener);
  }
}

void Parser::_HandleParsingStarted()
{
  _Dispatch([](KOSA5ParserListener& l) { l.ParsingStarted(); });
}

void Parser::_HandleParsingFinished(std::int64_t iServerElapsedMs, std::int64_t iRows, std::int32_t iChunks)
{
  _Dispatch([&](KOSA5ParserListener& l) { l.ParsingFinished(iServerElapsedMs, iRows, iChunks); });
}

void Parser::_HandleParsingStartedChunck()
{
  _Dispatch([](KOSA5ParserListener& l) { l.ChunkStarted(); });
}

void Parser::_HandleParsingFinishedChunk()
{
  _Dispatch([](KOSA5ParserListener& l) { l.ChunkFinished(); });
}

void Parser::_PublishRow(CsvRow* iRow) { _PublishRow(KOSPlxSR<CsvRow>(iRow)); }

void Parser::_PublishRow(KOSPlxSR<CsvRow>&& iRow)
{
  // A full chunk waits here until another row comes: after Capacity rows nothing has been queued,
  // and row Capacity + 1 sends the first chunk and opens the second.
  if (_current && _current->IsFull()) {
    _queue._PutWait(_current, kProducerBound);
    ++_chunksPublished;
    _current = nullptr;
  }
  if (!_current) _current = new CsvRowChunk;
  _current->Append(std::move(iRow));
  ++_rowsPublished;
}

void Parser::_PublishChunk()
{
  // _current exists only once it has a row, so this return keeps an empty chunk, which would read
  // as the end, out of the queue.
  if (!_current) return;
  _queue._PutWait(_current, kProducerBound);
  ++_chunksPublished;
  _current = nullptr;
}

void Parser::_PublishEnd()
{
  if (_current) {
    _queue._PutWait(_current, kProducerBound);
    ++_chunksPublished;
    _current = nullptr;
  }
  // Pending rows must go first because the consumer stops at this marker, which _chunksPublished
  // leaves out.
  _queue._PutWait(new CsvRowChunk, kProducerBound);
}

void Parser::_PublishFailure()
{
  // Chunks not yet taken are dropped, so the consumer meets the marker instead of them; both
  // counters keep their values.
  _queue._DeleteAll();
  delete _current;
  _current = nullptr;
  _queue._PutWait(new CsvRowChunk, kFailureBound);
}

}  // namespace KOSA5
