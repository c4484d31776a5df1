#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KOSA5Parser.h"
#include "KOSAsyncTrace.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"

class KOSA5TclParserContext;

namespace KOSA5 {
class DefinitionLoader;
class Reader;
}  // namespace KOSA5

// Replaces the reader of each piece when set: given the piece's own reader,
// it returns the reader to scan; one other than the given is deleted after
// the scan.
using KOSA5TclReaderHook = KOSA5::Reader* (*)(KOSA5::Reader* iChunkReader);
extern "C" KOSQVX_EXPORT std::atomic<KOSA5TclReaderHook> __KOSA5HookTCLReader;

// The answer parser of the brace-list syntax. The producer (the HTTP receive
// thread) calls ScanChunk for each piece; the consumer takes rows from the
// base's queue on its own thread. ScanChunk, Abort, PostError and
// ResetContext change the scanner context and must not overlap one another;
// the queue is the only structure shared with the consumer.
class KOSQVX_EXPORT KOSA5TclParser : public KOSA5::Parser {
 public:
  KOSA5TclParser();
  ~KOSA5TclParser() override;

  // Clears the base and the context; the definitions stay. S_OK.
  HRESULT ResetContext() override;
  // Scans one piece. Not last: S_OK, 1 (lists still open) or E_FAIL. Last:
  // E_FAIL when the answer failed, else S_OK. E_FAIL at once after the last.
  // E_INVALIDARG for null data with a positive length, which changes nothing.
  HRESULT ScanChunk(const char* iData, std::int64_t iLength, bool iLast) override;
  // 1 once finished, 0 once failed; otherwise fails the parse and returns 0.
  HRESULT Abort() override;
  KOSA5::ParseStatus GetStatus() override;
  KOSA5::ParseStatus GetErrorInfo(KOSA5::ErrorInfo& oInfo) override;
  // The server's global error is there and is none of the filtered ones.
  bool HasServerGlobalError() override;
  KOSPlxUTF8String GetServerGlobalError() override;
  // Fails the parse with iMessage unless it failed already.
  void PostError(const KOSUnicodeString& iMessage) override;
  // Appends a loader (a reference taken) to the context's loaders.
  void AddDefinitionLoader(KOSA5::DefinitionLoader* iLoader);

 private:
  friend class KOSA5TclParserContext;

  std::uint32_t _chunks = 0;  // ScanChunk calls since construction or reset
  KOSAsync::Trace _trace;
  std::unique_ptr<KOSA5TclParserContext> _scanner;
};
