#pragma once

#include <cstdint>

#include "KOSA5Parser.h"
#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxArray.h"
#include "KOSPlxKeyValueBlock.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

namespace KOSA5 {
class CsvRow;
class CsvRowChunk;
}  // namespace KOSA5

// Reads a parser's answer row by row from its chunk queue. One consumer
// thread; with iWait set a fetch blocks until the producer queues a chunk.
// Every fetch: E_FAIL once the parse failed; 1 when no row is there (the end
// of the answer, or without iWait none yet); S_OK with a row; the value forms
// give E_UNEXPECTED (0x8000FFFF) for a row with failure descriptions, after
// writing it to the abend log, with the row's data still delivered.
class KOSQVX_EXPORT KOSA5ParserResultsAccessor {
 public:
  KOSA5ParserResultsAccessor() = default;
  explicit KOSA5ParserResultsAccessor(KOSA5::Parser* iParser);
  // A copy shares the parser but owns no chunk: it reads on from the queue.
  KOSA5ParserResultsAccessor(const KOSA5ParserResultsAccessor& iOther);
  KOSA5ParserResultsAccessor& operator=(const KOSA5ParserResultsAccessor& iOther);
  virtual ~KOSA5ParserResultsAccessor();

  // Binds a parser; one only, and not null (fatal check).
  void Initialize(KOSA5::Parser* iParser);

  // Fetches without a bound parser are a fatal check.
  HRESULT GetNextRow(KOSPlxArray<KOSPlxAny>& oValues, KOSUnicodeString& oTag, unsigned char iWait);
  HRESULT GetNextRowAsKVB(KOSPlxKeyValueBlock& oBlock, KOSUnicodeString& oTag, unsigned char iWait);
  // The row itself; never logs.
  HRESULT GetNextRow(KOSPlxSR<KOSA5::CsvRow>& oRow, unsigned char iWait);

 private:
  // The row at the index (null for the end chunk's empty slot), or 1 / E_FAIL.
  HRESULT _Peek(unsigned char iWait, KOSA5::CsvRow*& oRow);
  // 0, or E_UNEXPECTED after logging a row with failure descriptions.
  static HRESULT _Check(const KOSA5::CsvRow& iRow);

  KOSA5::CsvRowChunk* _chunk = nullptr;
  std::int32_t _index = 0;
  KOSPlxSR<KOSA5::Parser> _parser;
};
