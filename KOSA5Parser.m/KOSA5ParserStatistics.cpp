/*
 * Records the start and finish times, row count and chunk count of a parse, and sums the time
 * spent between paired chunk start and finish calls.
 */
#include "KOSA5ParserStatistics.h"

#include "KOSPlxTime.h"

KOSA5ParserStatistics::KOSA5ParserStatistics(Clock iClock) : _clock(iClock ? iClock : &KOSPlxTime::CurrentTimeMillis)
{
}

void KOSA5ParserStatistics::HandleAnswerParsingStarted() { _started = _clock(); }

void KOSA5ParserStatistics::HandleAnswerParsingFinished(std::int64_t& iServerElapsedMs, std::int64_t iRows,
                                                        std::int32_t iChunks)
{
  _chunks = iChunks;
  _finished = _clock();
  _rows = iRows;
  _serverElapsed = iServerElapsedMs;
}

void KOSA5ParserStatistics::HandleParsingStartedChunck()
{
  _inChunk = true;
  _chunkStart = _clock();
}

HRESULT KOSA5ParserStatistics::HandleParsingFinishedChunck()
{
  if (!_inChunk) return E_FAIL;
  // Chunks running from 100 to 130 and from 150 to 170 add 30 and 20, giving 50; the gap is left
  // out.
  _timeInChunks += _clock() - _chunkStart;
  _inChunk = false;
  return S_OK;
}
