#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "KOSA5Parser.h"
#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxUTF8String.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonObject;

namespace KOSA5 {
class CsvRowDefinition;
class FieldDescription;
}  // namespace KOSA5

// The answer parser of the JSON syntax. ScanChunk appends every piece to one
// buffer and parses the joined text at the last one, on the producer's thread (the
// HTTP receive thread); the consumer takes the rows from the base's queue on
// its own thread. Records become rows as the reader completes them; the rows
// are published by the walk of the parsed answer, so nothing is queued for a
// text that is no JSON. The status is atomic, since the results accessor reads it
// while the producer parses; the other fields are the producer's and are read
// once the parse has ended. ScanChunk, Abort, PostError and ResetContext must
// not overlap one another.
class KOSQVX_EXPORT KOSA5JsonParser : public KOSA5::Parser {
 public:
  // Heap copies of the pieces, each NUL-terminated, with their sizes.
  using Pieces = std::vector<std::pair<std::unique_ptr<char[]>, std::uint64_t>>;

  KOSA5JsonParser();
  ~KOSA5JsonParser() override;

  // Clears the base and this parser's state, frees the kept pieces; the
  // definitions stay. S_OK.
  HRESULT ResetContext() override;
  // Keeps the piece; at the last one parses and publishes the whole answer,
  // then one end chunk. Not last: S_OK. Last: the load's code for text that is
  // no JSON object, E_FAIL for any other failure, else S_OK.
  HRESULT ScanChunk(const char* iData, std::int64_t iLength, bool iLast) override;
  // 0 once failed; 1 once the last piece was handled (nothing changes);
  // otherwise fails the parse with "Parse abort requested" and returns 0.
  HRESULT Abort() override;
  // ParseNotStarted (also after a successful parse) or ParseFailed. Any thread.
  KOSA5::ParseStatus GetStatus() override;
  // Status, message and rows published; line 0; the first failed row is left
  // as it was.
  KOSA5::ParseStatus GetErrorInfo(KOSA5::ErrorInfo& ioInfo) override;
  bool HasServerGlobalError() override;
  KOSPlxUTF8String GetServerGlobalError() override;
  // Takes iMessage as the server's global error; the status is unchanged.
  void PostError(const KOSUnicodeString& iMessage) override;

  // Appends a copy of the piece; null or empty is ignored. S_OK.
  static HRESULT AppendData(Pieces& ioPieces, const char* iData, std::uint64_t iSize);
  // All pieces joined, NUL-terminated; null when they hold no byte.
  static std::unique_ptr<char[]> ConcatenateChuncks(const Pieces& iPieces);
  static void FreeChunks(Pieces& ioPieces) { ioPieces.clear(); }
  // iFirst (null as empty) then the first iCount bytes of iSecond (none when
  // iCount <= 0), NUL-terminated.
  static std::unique_ptr<char[]> AddCharacters(const char* iFirst, const char* iSecond, std::int64_t iCount);

 private:
  class _Feeder;
  // A record read by the feeder that gave no row.
  struct _Failure {
    bool object = false;     // the record was a JSON object
    KOSPlxUTF8String error;  // then why its row failed
  };
  // The records of one result's output, in their order; fed is false for a
  // result the feeder left in the tree.
  struct _Output {
    bool fed = false;
    bool decided = false;  // whether the result is fed is known
    KOSA5::CsvRowDefinition* definition = nullptr;
    std::vector<KOSPlxSR<KOSA5::CsvRow>> rows;  // by record; null for one that failed
    std::vector<_Failure> failures;             // of the null rows, in their order
  };

  void _FreeChunks() { FreeChunks(_pieces); }
  void _ProcessJOVQResponse(const KOSPlxJsonObject& iResponse);
  void _ProcessBody(const KOSPlxJsonObject& iBody);
  void _ProcessResult(const KOSPlxJsonObject& iResult, _Output* iFed);
  // A fed output, as _ProcessOutput would have handled its records.
  void _PublishFed(_Output& ioFed);
  // One row built and finished from a record: null with the reason when the
  // record fails.
  KOSPlxSR<KOSA5::CsvRow> _BuildRow(const KOSPlxJsonObject& iRecord, KOSA5::CsvRowDefinition& iDefinition,
                                    KOSPlxUTF8String& oError);
  void _ProcessFooter(const KOSPlxJsonObject& iFooter);
  // Builds one row from a record and publishes it unless the record fails.
  void _ProcessOutput(const KOSPlxJsonObject& iRecord, KOSA5::CsvRowDefinition& iDefinition);
  HRESULT _ProcessCsvRowData(const KOSPlxJsonObject& iRecord, KOSA5::CsvRowDefinition& iDefinition,
                             KOSA5::CsvRow& ioRow, KOSPlxUTF8String& oError);
  static HRESULT _GetData(const KOSPlxJsonObject& iObject, const KOSA5::FieldDescription& iColumn, KOSPlxAny& oValue);
  // Keeps the first failure: fails the parse and leaves the end chunk alone
  // on the queue.
  void _HandleParsingError(const KOSPlxUTF8String& iMessage);

  // The answer so far, NUL-terminated. Grown with realloc, which moves large
  // blocks by remapping pages rather than copying them.
  class Text {
   public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { Clear(); }
    void Append(const char* iData, std::size_t iSize);
    const char* c_str() const { return _data ? _data : ""; }
    // The length up to the first NUL.
    std::size_t Length() const { return _zero < _size ? _zero : _size; }
    void Clear();

   private:
    char* _data = nullptr;
    std::size_t _size = 0;
    std::size_t _capacity = 0;
    std::size_t _zero = ~std::size_t(0);  // the first NUL, found as the pieces come
  };

  Pieces _pieces;
  Text _text;
  std::vector<_Output> _fed;  // by position in the result array, during the last piece
  std::atomic<KOSA5::ParseStatus> _status{KOSA5::ParseNotStarted};
  bool _finished = false;  // the last piece was handled
  KOSPlxUTF8String _errorMessage;
  KOSPlxUTF8String _globalError;
  std::int64_t _elapsedMs = 0;
  std::int64_t _rows = 0;    // rows built since the last reset
  std::int32_t _chunks = 0;  // ScanChunk calls since the last reset
};
