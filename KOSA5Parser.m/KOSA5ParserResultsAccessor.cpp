/*
 * Reads a parser's rows one at a time by keeping one chunk and an index into it. The three row
 * getters call _Peek, which fetches another chunk when the current one is used up, and then
 * advance _index. They return S_OK with a row, 1 when there is none to hand over, or a failure
 * code.
 */
#include "KOSA5ParserResultsAccessor.h"

#include <string>

#include "KOSA5CsvRow.h"
#include "KOSFatalCheck.h"
#include "KOSPlxTextStream.h"
#include "KOSQVXToolboxEnv.h"
#include "KOSSysLog.h"

KOSA5ParserResultsAccessor::KOSA5ParserResultsAccessor(KOSA5::Parser* iParser) : _parser(iParser) {}

// The copy shares the parser but not the chunk in progress, so the two accessors then draw
// different chunks from the same queue.
KOSA5ParserResultsAccessor::KOSA5ParserResultsAccessor(const KOSA5ParserResultsAccessor& iOther)
    : _parser(iOther._parser)
{
}

KOSA5ParserResultsAccessor& KOSA5ParserResultsAccessor::operator=(const KOSA5ParserResultsAccessor& iOther)
{
  if (this == &iOther) return *this;
  delete _chunk;
  _chunk = nullptr;
  _index = 0;
  _parser = iOther._parser;
  return *this;
}

KOSA5ParserResultsAccessor::~KOSA5ParserResultsAccessor() { delete _chunk; }

void KOSA5ParserResultsAccessor::Initialize(KOSA5::Parser* iParser)
{
  KOS_FATAL_CHECK(!_parser && iParser);
  _parser = KOSPlxSR<KOSA5::Parser>(iParser);
}

HRESULT KOSA5ParserResultsAccessor::_Peek(unsigned char iWait, KOSA5::CsvRow*& oRow)
{
  KOS_FATAL_CHECK(_parser);
  oRow = nullptr;
  // Tested before the held chunk, so rows left in it are not delivered once parsing has failed.
  if (_parser->GetStatus() == KOSA5::ParseFailed) return E_FAIL;
  // With a chunk of 3 rows, _index 3 triggers the fetch. The empty end chunk triggers it on the
  // following call, when the parser returns null.
  if (!_chunk || _index >= _chunk->count) {
    delete _chunk;
    _chunk = nullptr;
    _index = 0;
    _chunk = iWait ? _parser->GetNextChunk() : _parser->GetNextChunkNoWait();
    if (!_chunk) return 1;
  }
  // oRow stays null for the end chunk, which the getters turn into 1. The chunk keeps its own
  // reference to the row.
  if (_index < _chunk->count) oRow = _chunk->rows[_index].get();
  return S_OK;
}

HRESULT KOSA5ParserResultsAccessor::_Check(const KOSA5::CsvRow& iRow)
{
  if (iRow.GetErrorDescriptions().empty()) return S_OK;
  KOSPlxTextStream dump;
  dump.StartMemory();
  dump.ActivateConsistentDoubleStream(KOSQVXToolboxEnv::s().GetConsistentDoubleFlag() != 0);
  iRow.DumpRow(dump, 1, "| ");
  const std::string record = "JOVQ Error Answer line Answer:  " + dump.ToUTF8String().str() + ":\n";
  KOSSysLogAbend(record.c_str());
  return E_UNEXPECTED;
}

HRESULT KOSA5ParserResultsAccessor::GetNextRow(KOSPlxArray<KOSPlxAny>& oValues, KOSUnicodeString& oTag,
                                               unsigned char iWait)
{
  oValues.RemoveAll();
  oTag = KOSUnicodeString();
  KOSA5::CsvRow* row = nullptr;
  const HRESULT hr = _Peek(iWait, row);
  if (hr != S_OK) return hr;
  if (!row) return 1;
  // Advancing before _Check means a row with errors is consumed too, and the outputs are already
  // filled when E_UNEXPECTED is returned.
  ++_index;
  oTag = row->GetCsvTag();
  for (const KOSPlxAny& value : row->GetValues()) oValues.Append(value);
  return _Check(*row);
}

HRESULT KOSA5ParserResultsAccessor::GetNextRowAsKVB(KOSPlxKeyValueBlock& oBlock, KOSUnicodeString& oTag,
                                                    unsigned char iWait)
{
  oTag = KOSUnicodeString();
  KOSA5::CsvRow* row = nullptr;
  const HRESULT hr = _Peek(iWait, row);
  if (hr != S_OK) return hr;
  if (!row) return 1;
  ++_index;
  oTag = row->GetCsvTag();
  row->CopyKeyValueBlock(oBlock);
  return _Check(*row);
}

HRESULT KOSA5ParserResultsAccessor::GetNextRow(KOSPlxSR<KOSA5::CsvRow>& oRow, unsigned char iWait)
{
  KOSA5::CsvRow* row = nullptr;
  const HRESULT hr = _Peek(iWait, row);
  if (hr != S_OK) return hr;
  if (!row) return 1;
  ++_index;
  // _Check is not run here, so S_OK says nothing about the row's error descriptions.
  oRow = KOSPlxSR<KOSA5::CsvRow>(row);
  return S_OK;
}
