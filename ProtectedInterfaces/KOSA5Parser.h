#pragma once

#include <cstdint>

#include "KOSA5CsvContext.h"
#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSPlxSQBaseList.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSPlxUTF8String.h"
#include "KOSPlxVector.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxTextStream;

namespace KOSA5 {

class CsvRow;
class CsvRowDefinition;

// A batch of up to 256 finished rows on the parser's queue; an empty one
// marks the end of an answer. Copies share the rows. Owned by the queue, then
// by the consumer that took it.
class KOSQVX_EXPORT CsvRowChunk : public KOSPlxSQBaseList::BaseNode {
 public:
  static constexpr int Capacity = 256;
  CsvRowChunk() = default;
  CsvRowChunk(const CsvRowChunk& iOther);
  CsvRowChunk& operator=(const CsvRowChunk& iOther);
  ~CsvRowChunk() override;

  bool IsFull() const { return count == Capacity; }
  // Appends iRow (a reference taken); the chunk must not be full.
  void Append(CsvRow* iRow);
  // The same, taking over the caller's reference.
  void Append(KOSPlxSR<CsvRow>&& iRow);

  std::int32_t count = 0;
  KOSPlxSR<CsvRow> rows[Capacity];
};

enum ParseStatus : std::int32_t {
  ParseNotStarted = 0,
  ParseFailed = 1,
  ParseFinished = 2,
  ParseInProgress = 3,
};

struct ErrorInfo {
  ParseStatus status = ParseNotStarted;
  std::int32_t line = 0;
  std::int32_t firstFailedRow = 0;
  std::int32_t rowInResult = 0;
  KOSPlxUTF8String message;
};

}  // namespace KOSA5

// Told on the parser's thread when parsing and each chunk start and finish.
class KOSQVX_EXPORT KOSA5ParserListener : public KOSPlxSharable {
 public:
  ~KOSA5ParserListener() override = default;
  virtual void ParsingStarted() = 0;
  virtual void ParsingFinished(std::int64_t iServerElapsedMs, std::int64_t iRows, std::int32_t iChunks) = 0;
  virtual void ChunkStarted() = 0;
  virtual void ChunkFinished() = 0;
};

namespace KOSA5 {

// Base of the answer parsers. The producer (the thread calling ScanChunk)
// publishes finished rows in chunks on a synchronized queue; one consumer
// thread takes them with GetNextChunk or GetNextChunkNoWait until the empty
// end chunk. The queue is the only shared structure; the end-seen flag
// belongs to the consumer. Configure, AddParserListener and loaders are set
// before the first ScanChunk.
class KOSQVX_EXPORT Parser : public KOSPlxSharable {
 public:
  Parser();
  ~Parser() override;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Builds the keyword tables ahead of use.
  static void Init();

  // Clears end seen, deletes the queued chunks and forgets an announced size: S_OK.
  virtual HRESULT ResetContext();
  // Adds the definitions to the context: S_OK.
  virtual HRESULT Configure(KOSPlxList<CsvRowDefinition>& iDefinitions);
  virtual HRESULT ScanChunk(const char* iData, std::int64_t iLength, bool iLast) = 0;
  virtual HRESULT Abort() = 0;
  virtual ParseStatus GetStatus() = 0;
  virtual ParseStatus GetErrorInfo(ErrorInfo& oInfo) = 0;
  virtual bool HasServerGlobalError() = 0;
  virtual KOSPlxUTF8String GetServerGlobalError() = 0;
  // "{prototype}" and the context's definitions, between braces when framed.
  virtual void DumpPrototypes(KOSPlxTextStream& ioStream, unsigned char iFramed) const;
  virtual void PostError(const KOSUnicodeString& iMessage) = 0;

  // Appends iListener (a reference taken); null is ignored.
  void AddParserListener(KOSA5ParserListener* iListener);
  // Whether a chunk is queued.
  bool DataAreAvailable() const { return _queue.IsFilled(); }
  // The next chunk, waiting for one; null after the end chunk was taken.
  // The caller owns and deletes the chunk. Consumer thread only.
  CsvRowChunk* GetNextChunk();
  // The same without waiting: null at once when the queue is empty.
  CsvRowChunk* GetNextChunkNoWait();
  CsvContext& GetContext() { return _context; }
  const CsvContext& GetContext() const { return _context; }

 protected:
  void _HandleParsingStarted();
  void _HandleParsingFinished(std::int64_t iServerElapsedMs, std::int64_t iRows, std::int32_t iChunks);
  void _HandleParsingStartedChunck();
  void _HandleParsingFinishedChunk();

  // Producer side of the chunk protocol (parser thread only).
  // Adds a finished row to the current chunk, queuing the current one first
  // when it is full.
  void _PublishRow(CsvRow* iRow);
  void _PublishRow(KOSPlxSR<CsvRow>&& iRow);
  // Queues the current chunk, if any; no chunk is current afterwards.
  void _PublishChunk();
  // Queues the current chunk, if any, then the empty end chunk.
  void _PublishEnd();
  // Drops everything not yet taken and the current chunk, then queues the
  // end chunk alone.
  void _PublishFailure();
  // Rows and chunks queued since the last reset (for the finished event).
  std::int64_t _rowsPublished = 0;
  std::int32_t _chunksPublished = 0;

 private:
  template <class Call>
  void _Dispatch(Call iCall);
  CsvRowChunk* _Take(CsvRowChunk* iChunk);

  bool _endSeen = false;
  KOSPlxSQBaseList _queue;
  CsvContext _context;
  KOSPlxVector<KOSA5ParserListener> _listeners;
  CsvRowChunk* _current = nullptr;
};

}  // namespace KOSA5
