#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"

// Timings and counts of one answer's parse, fed by a parser listener that
// forwards the four parser events. The handlers run on the parsing thread and
// the readers on the consumer's once the parse has finished; the fields are
// plain (no lock).
class KOSQVX_EXPORT KOSA5ParserStatistics : public KOSPlxSharable {
 public:
  using Clock = std::int64_t (*)();

  // iClock gives the time in milliseconds; null takes the wall clock.
  explicit KOSA5ParserStatistics(Clock iClock = nullptr);
  ~KOSA5ParserStatistics() override = default;

  void HandleAnswerParsingStarted();
  void HandleAnswerParsingFinished(std::int64_t& iServerElapsedMs, std::int64_t iRows, std::int32_t iChunks);
  void HandleParsingStartedChunck();
  // E_FAIL (nothing changed) without a chunk started; else S_OK.
  HRESULT HandleParsingFinishedChunck();
  void ResetChunckTime() { _timeInChunks = 0; }

  std::int64_t GetAnswerParsingStartedMS() const { return _started; }
  std::int64_t GetAnswerParsingFinishedMs() const { return _finished; }
  std::int64_t GetServerElapseMs() const { return _serverElapsed; }
  std::int64_t GetRowParsedCount() const { return _rows; }
  std::int64_t GetTimeInChunck() const { return _timeInChunks; }
  std::int32_t GetNbChunck() const { return _chunks; }

 private:
  Clock _clock;
  std::int64_t _started = 0;
  std::int64_t _finished = 0;
  std::int64_t _serverElapsed = 0;
  std::int64_t _rows = 0;
  std::int64_t _timeInChunks = 0;
  std::int64_t _chunkStart = 0;
  std::int32_t _chunks = 0;
  bool _inChunk = false;
};
