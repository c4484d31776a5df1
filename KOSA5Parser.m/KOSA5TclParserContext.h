#pragma once

#include <atomic>
#include <cstdint>

#include "KOSA5Parser.h"
#include "KOSA5TclRules.h"
#include "KOSA5TclScan.h"
#include "KOSHResult.h"
#include "KOSPlxUTF8String.h"

class KOSA5TclParser;
class KOSPlxEventSource;

namespace KOSA5 {
class CsvRowDefinition;
}

// The scanner context of KOSA5TclParser: each closed list runs one step of
// the answer automaton and its operation, publishing rows on the parser's
// queue. Every error goes through PostError, which keeps the first message
// and leaves the consumer one end chunk. Producer thread only.
class KOSA5TclParserContext : public KOSA5::TclScan {
 public:
  explicit KOSA5TclParserContext(KOSA5TclParser& iParser);
  ~KOSA5TclParserContext() override;

  // Back to the start of an answer (state, status, texts, counters, scanner).
  HRESULT Reset() override;
  bool trap(int iDepth, KOSA5::TclNode* iHead) override;
  void trap_error(int iDepth, const char* iMessage) override;

  // The first error fails the parse (E_FAIL); later ones only emit "error".
  HRESULT PostError(const char* iMessage);
  // The end of the answer, once.
  void Finish();

  // State and status are atomic: the consumer asks GetStatus while the
  // producer scans.
  bool IsFailed() const { return _state.load(std::memory_order_acquire) == KOSA5::TclErrorRule; }
  std::uint8_t GetState() const { return _state.load(std::memory_order_acquire); }
  KOSA5::ParseStatus GetStatusField() const { return _status.load(std::memory_order_acquire); }
  void SetStatusField(KOSA5::ParseStatus iStatus) { _status.store(iStatus, std::memory_order_release); }
  bool IsFinished() const { return _finished; }
  const KOSPlxUTF8String& GetErrorMessage() const { return _errorMessage; }
  const KOSPlxUTF8String& GetGlobalError() const { return _globalError; }
  const KOSPlxUTF8String& GetElapsedText() const { return _elapsedText; }
  std::int64_t GetRows() const { return _rows; }
  std::int32_t GetFirstFailedRow() const { return _firstFailedRow; }
  std::int32_t GetRowInResult() const { return _rowInResult; }

 private:
  void _Reject(int iDepth, const KOSA5::TclNode& iHead);
  void _Run(KOSA5::TclRule::Operation iOperation, KOSA5::TclNode& iHead);
  void _Handle(KOSA5::TclNode& iHead);
  void _SelectPrototype(const KOSA5::TclNode& iHead);
  void _SetLabel(const KOSA5::TclNode& iHead);
  void _AddPrototype(const KOSA5::TclNode& iHead);
  void _ReadAttributes(const KOSA5::TclNode& iHead);
  // The definition of iTag, or null after "cannot locate prototype".
  KOSA5::CsvRowDefinition* _Locate(const KOSUnicodeString& iTag);

  KOSA5TclParser& _parser;
  KOSPlxEventSource* _events;
  std::int32_t _firstFailedRow = -1;
  std::int32_t _rowInResult = 0;
  bool _finished = false;
  std::atomic<std::uint8_t> _state{KOSA5::TclInitialRule};
  std::atomic<KOSA5::ParseStatus> _status{KOSA5::ParseNotStarted};
  KOSA5::CsvRowDefinition* _currentPrototype = nullptr;  // not owned; held by the parser's context
  // The definition current before an error part, restored at its end.
  KOSA5::CsvRowDefinition* _beforeErrorPart = nullptr;
  bool _inErrorPart = false;
  KOSPlxUTF8String _errorMessage;
  KOSPlxUTF8String _globalError;
  KOSPlxUTF8String _elapsedText;
  std::int64_t _rows = 0;
};
