/*
 * Feeds an answer chunk by chunk to a KOSA5TclParserContext and turns that scanner's state into
 * the parser's status, error report and return codes. ScanChunk wraps each block in a reader, and
 * on the last chunk it closes the answer, after which it returns E_FAIL until ResetContext. A
 * failure is kept in the scanner's state, so GetStatus asks that before the status field.
 */
#include "KOSA5TclParser.h"

#include <string>

#include "KOSA5Reader.h"
#include "KOSA5TclParserContext.h"

std::atomic<KOSA5TclReaderHook> __KOSA5HookTCLReader{nullptr};

namespace {

// Server errors that callers need not be told about.
const char* const kFilteredErrors[] = {
    "System Error: #1500178",
    "Error: #4000036",
    "Error: #5000001",
    "Error: #1900068: expand business object failed",
};

}  // namespace

KOSA5TclParser::KOSA5TclParser() : _trace("QRW", 1), _scanner(std::make_unique<KOSA5TclParserContext>(*this)) {}

KOSA5TclParser::~KOSA5TclParser() = default;

HRESULT KOSA5TclParser::ResetContext()
{
  KOSA5::Parser::ResetContext();
  _chunks = 0;
  return _scanner->Reset();
}

HRESULT KOSA5TclParser::ScanChunk(const char* iData, std::int64_t iLength, bool iLast)
{
  if (!iData && iLength > 0) return E_INVALIDARG;  // refused before anything counts or changes
  if (_scanner->GetStatusField() == KOSA5::ParseFinished) return E_FAIL;
  ++_chunks;
  if (_scanner->GetStatusField() == KOSA5::ParseNotStarted) _HandleParsingStarted();
  _HandleParsingStartedChunck();
  _scanner->SetStatusField(KOSA5::ParseInProgress);

  KOSA5::MappedMemoryReader own(iData, iLength);
  KOSA5::Reader* reader = &own;
  // A hook may hand back another reader, which this method then deletes, so it must come from new;
  // null or the reader it was given keeps the stack one.
  if (KOSA5TclReaderHook hook = __KOSA5HookTCLReader.load(std::memory_order_acquire)) {
    if (KOSA5::Reader* replaced = hook(&own)) reader = replaced;
  }
  const HRESULT scanned = _scanner->scan(*reader, iLast);
  _HandleParsingFinishedChunk();
  if (reader != &own) delete reader;
  // Before the last chunk the caller gets only the brace result: S_OK, 1 while a list is open, or
  // E_FAIL. A list refused by the rules shows in GetStatus instead.
  if (!iLast) return scanned;

  _scanner->SetStatusField(KOSA5::ParseFinished);
  _scanner->Finish();
  std::int64_t elapsed = 0;
  if (FAILED(KOSUnicodeString(_scanner->GetElapsedText().c_str()).ConvertToNum(elapsed, "%I64d"))) elapsed = 0;
  _HandleParsingFinished(elapsed, _scanner->GetRows(), static_cast<std::int32_t>(_chunks));
  return GetStatus() == KOSA5::ParseFailed ? E_FAIL : S_OK;
}

HRESULT KOSA5TclParser::Abort()
{
  if (GetStatus() == KOSA5::ParseFailed) return 0;
  if (_scanner->GetStatusField() == KOSA5::ParseFinished) return 1;
  _scanner->PostError("parse abort requested");
  return 0;
}

KOSA5::ParseStatus KOSA5TclParser::GetStatus()
{
  if (_scanner->IsFailed()) return KOSA5::ParseFailed;
  // Finished while still in the initial state means that no list was accepted: without a hook,
  // ScanChunk(nullptr, 0, true) on a new parser ends here and returns E_FAIL.
  if (_scanner->GetStatusField() == KOSA5::ParseFinished && _scanner->GetState() == KOSA5::TclInitialRule)
    return KOSA5::ParseFailed;
  return _scanner->GetStatusField();
}

KOSA5::ParseStatus KOSA5TclParser::GetErrorInfo(KOSA5::ErrorInfo& oInfo)
{
  oInfo.line = _scanner->getLine();
  oInfo.firstFailedRow = _scanner->GetFirstFailedRow();
  oInfo.status = GetStatus();
  oInfo.message = _scanner->GetErrorMessage();
  oInfo.rowInResult = _scanner->GetRowInResult();
  return oInfo.status;
}

bool KOSA5TclParser::HasServerGlobalError()
{
  const std::string& text = _scanner->GetGlobalError().str();
  if (text.empty()) return false;
  // One listed code anywhere in the text hides the whole error here; GetServerGlobalError still
  // returns it.
  for (const char* filtered : kFilteredErrors)
    if (text.find(filtered) != std::string::npos) return false;
  return true;
}

KOSPlxUTF8String KOSA5TclParser::GetServerGlobalError() { return _scanner->GetGlobalError(); }

void KOSA5TclParser::PostError(const KOSUnicodeString& iMessage)
{
  _scanner->PostError(iMessage.ConvertToUTF8().c_str());
}

void KOSA5TclParser::AddDefinitionLoader(KOSA5::DefinitionLoader* iLoader)
{
  GetContext().AddDefinitionLoader(iLoader);
}
