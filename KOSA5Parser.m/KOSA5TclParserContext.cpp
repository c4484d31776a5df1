/*
 * Drives the answer automaton: a closing brace brings trap the finished list, FindTclRule picks
 * the first rule of the current state that fits, the state moves, and _Run carries out the rule's
 * operation. Operations choose or build a row definition in _currentPrototype, and _Handle fills
 * rows from it and publishes them through the parser. An error turns _state to the error rule,
 * where each later list is refused until Reset, though the scanner goes on reading braces.
 */
#include "KOSA5TclParserContext.h"

#include <string>

#include "KOSA5CsvKeywordTables.h"
#include "KOSA5CsvRow.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSA5FieldDescription.h"
#include "KOSA5TclParser.h"
#include "KOSPlxEventController.h"
#include "KOSPlxKeyString.h"

using KOSA5::TclNode;
using KOSA5::TclRule;
using KOSA5::TclRules;

namespace {

enum Event { ErrorEvent = 1, TransitionEvent = 2, ProcessingEvent = 3, RejectionEvent = 4 };

bool TextIs(const TclNode* iNode, const char* iText) { return iNode && iNode->flatten().str() == iText; }

}  // namespace

KOSA5TclParserContext::KOSA5TclParserContext(KOSA5TclParser& iParser)
    : _parser(iParser), _events(KOSA5::CsvKeywordTables::Get().GetEventSource())
{
  Reset();
}

KOSA5TclParserContext::~KOSA5TclParserContext() = default;

HRESULT KOSA5TclParserContext::Reset()
{
  _rowInResult = 0;
  _currentPrototype = nullptr;
  _beforeErrorPart = nullptr;
  _inErrorPart = false;
  _state = KOSA5::TclInitialRule;
  _status = KOSA5::ParseNotStarted;
  _finished = false;
  _errorMessage = KOSPlxUTF8String();
  _globalError = KOSPlxUTF8String();
  _elapsedText = KOSPlxUTF8String();
  _rows = 0;
  _firstFailedRow = -1;
  return TclScan::Reset();
}

bool KOSA5TclParserContext::trap(int iDepth, TclNode* iHead)
{
  // iDepth counts the lists still open after this one closed. In the initial state, {Ox4Response}
  // at depth 1 fails rules 1 and 2 on its text, fits rule 3 and moves the state to 4.
  const std::uint8_t rule = KOSA5::FindTclRule(_state, iDepth, *iHead);
  if (rule == KOSA5::TclErrorRule) {
    _Reject(iDepth, *iHead);
    return false;
  }
  const TclRule& r = TclRules[rule];
  if (_events) {
    if (r.shift != _state && _events->IsEnabled(TransitionEvent))
      _events->Emit(TransitionEvent)
          .Add(KOSPlxAny(KOSA5::TclRuleDescription(_state).c_str()))
          .Add(KOSPlxAny(KOSA5::TclRuleDescription(r.shift).c_str()))
          .Commit();
    if (_events->IsEnabled(ProcessingEvent))
      _events->Emit(ProcessingEvent)
          .Add(KOSPlxAny(KOSA5::TclRuleDescription(rule).c_str()))
          .Add(KOSPlxAny(iHead->flatten().c_str()))
          .Add(KOSPlxAny(iDepth))
          .Commit();
  }
  // The state moves before the operation runs: an operation that calls PostError sets the error
  // state, and a store after it would undo that.
  _state = r.shift;
  _Run(r.operation, *iHead);
  // After any other operation the scanner recycles the list, so an operation must copy out what is
  // needed later.
  return r.operation == TclRule::Glob;
}

void KOSA5TclParserContext::trap_error(int, const char* iMessage) { PostError(iMessage); }

void KOSA5TclParserContext::_Reject(int iDepth, const TclNode& iHead)
{
  // In the error state each closing brace comes here; this keeps the message from being built
  // again until ScanChunk sets the status back to ParseInProgress.
  if (_status == KOSA5::ParseFailed) return;
  _status = KOSA5::ParseFailed;
  std::string message = "cannot change state expecting:";
  std::uint8_t at = _state;
  // Lists the rules of the current state, error rule included. In the initial state, a list x
  // closed at depth 1 gives "expecting: {jovq_response}:1->drop() | {ZubExpandResponse}:1->drop()
  // | {Ox4Response}:1->drop() | <error>:0-255->glob() on node x: 1".
  for (bool first = true;; first = false) {
    message += first ? " " : " | ";
    message += KOSA5::TclRuleDescription(at);
    if (at == KOSA5::TclErrorRule) break;
    at = TclRules[at].alt;
  }
  message += " on node " + iHead.flatten().str() + ": " + std::to_string(iDepth);
  PostError(message.c_str());
  if (_events && _events->IsEnabled(RejectionEvent))
    _events->Emit(RejectionEvent).Add(KOSPlxAny(message.c_str())).Commit();
}

HRESULT KOSA5TclParserContext::PostError(const char* iMessage)
{
  if (_events && _events->IsEnabled(ErrorEvent))
    _events->Emit(ErrorEvent).Add(KOSPlxAny(iMessage)).Add(KOSPlxAny(getLine())).Commit();
  if (_state == KOSA5::TclErrorRule) return E_FAIL;
  // Stored before the state, so a thread that sees the error state through IsFailed also sees this
  // message.
  _errorMessage = KOSPlxUTF8String(iMessage);
  _state = KOSA5::TclErrorRule;
  _parser._PublishFailure();
  return E_FAIL;
}

void KOSA5TclParserContext::Finish()
{
  // Reached from the Finish rule and again from ScanChunk on the last chunk; only the first call
  // publishes the end.
  if (_finished) return;
  _finished = true;
  _parser._PublishEnd();
}

KOSA5::CsvRowDefinition* KOSA5TclParserContext::_Locate(const KOSUnicodeString& iTag)
{
  KOSA5::CsvRowDefinition* found = _parser.GetContext().FindDefinition(iTag);
  if (!found) PostError("cannot locate prototype");
  return found;
}

void KOSA5TclParserContext::_Run(TclRule::Operation iOperation, TclNode& iHead)
{
  switch (iOperation) {
    case TclRule::TclToKvb:
      _ReadAttributes(iHead);
      break;
    case TclRule::Drop:
    case TclRule::Glob:
      break;
    case TclRule::Handle:
      _Handle(iHead);
      break;
    case TclRule::SelectPrototype:
      _SelectPrototype(iHead);
      break;
    case TclRule::SetLabel:
      _SetLabel(iHead);
      break;
    case TclRule::SelectResultPrototype:
      _rowInResult = 0;
      _currentPrototype = _Locate(KOSUnicodeString("result"));
      break;
    case TclRule::SelectErrorPrototype:
      // With no "error" definition nothing changes here and _inErrorPart stays false, which makes
      // ErrorPart look for a global error text instead of a row.
      if (KOSA5::CsvRowDefinition* error = _parser.GetContext().FindDefinition(KOSUnicodeString("error"))) {
        _rowInResult = 0;
        _beforeErrorPart = _currentPrototype;
        _inErrorPart = true;
        _currentPrototype = error;
      }
      break;
    case TclRule::DefineColumns:
      if (_currentPrototype) {
        KOSA5::FieldDescription column;
        column.SetKey(KOSPlxKeyString(iHead.flattenAsString()));
        column.kind = 4;
        _currentPrototype->AppendColumn(column);
      }
      break;
    case TclRule::DefineDefinition: {
      KOSPlxSR<KOSA5::CsvRowDefinition> definition(new KOSA5::CsvRowDefinition);
      // The raw pointer outlives this block because the parser's context holds the definition; the
      // DefineColumns steps that follow add their columns to it.
      _currentPrototype = definition.get();
      _parser.GetContext().AddDefinition(definition.get());
      break;
    }
    case TclRule::ResetCount:
      _rowInResult = 0;
      break;
    case TclRule::Flush:
      _parser._PublishChunk();
      break;
    case TclRule::AddPrototype:
      _AddPrototype(iHead);
      break;
    case TclRule::Finish:
      Finish();
      break;
    case TclRule::Elapsed:
      _elapsedText = iHead.flatten();
      break;
    case TclRule::GlobalError:
      if (_globalError.str().empty()) _globalError = iHead.flatten();
      break;
    case TclRule::ErrorPart:
      if (_inErrorPart) {
        _Handle(iHead);
        // The error part's definition types its own rows only.
        _currentPrototype = _beforeErrorPart;
        _inErrorPart = false;
      } else if (_globalError.str().empty() && iHead.next && iHead.next->child) {
        _globalError = iHead.next->child->flatten();
      }
      break;
  }
}

void KOSA5TclParserContext::_ReadAttributes(const TclNode& iHead)
{
  bool versionOk = false;
  for (const TclNode* p = &iHead; p;) {
    const TclNode* a = p->child;
    const TclNode* b = a ? a->next : nullptr;
    // The walk ends at the first incomplete pair; if no version was found by then, the answer is
    // refused like one with a wrong version.
    if (!a || !a->child || !b || !b->child) break;
    // A repeated key keeps its last value.
    if (TextIs(a->child, "version")) versionOk = TextIs(b->child, "1.0");
    p = b->next;
  }
  if (!versionOk) PostError("incorrect protocol version");
}

void KOSA5TclParserContext::_Handle(TclNode& iHead)
{
  // Counted before the definition is looked at, so rows without one move _rowInResult but are
  // neither published nor added to _rows.
  ++_rowInResult;
  if (!_currentPrototype) return;
  KOSA5::CsvRow* row = _currentPrototype->NewRow();
  for (const TclNode* n = &iHead; n; n = n->next) {
    if (n->child) {
      row->NextField(n->child, _parser.GetContext());
    } else if (!n->isSpace()) {
      row->Release();
      PostError("unexpected non white space data");
      return;
    }
  }
  row->Finish();
  const bool failed = row->GetStatus() < 0;
  _parser._PublishRow(KOSPlxSR<KOSA5::CsvRow>::Adopt(row));  // the chunk takes this reference
  ++_rows;
  // Row numbers start at 1 and only the first failure is kept: if published rows 3 and 5 fail, the
  // value stays 3.
  if (_firstFailedRow < 0 && failed) _firstFailedRow = static_cast<std::int32_t>(_rows);
}

void KOSA5TclParserContext::_SelectPrototype(const TclNode& iHead)
{
  _rowInResult = 0;
  const TclNode* a = iHead.child;
  const TclNode* k = a ? a->child : nullptr;
  const TclNode* b = a ? a->next : nullptr;
  const TclNode* v = b ? b->child : nullptr;
  if (!v || !TextIs(k, "prototype")) {
    PostError("cannot select prototype");
    return;
  }
  _currentPrototype = _Locate(v->flattenAsString());
}

void KOSA5TclParserContext::_SetLabel(const TclNode& iHead)
{
  if (iHead.next || iHead.child) {
    PostError("unexpected sibling or subnode");
    return;
  }
  _currentPrototype = _Locate(iHead.flattenAsString());
}

void KOSA5TclParserContext::_AddPrototype(const TclNode& iHead)
{
  const TclNode* tag = iHead.next;
  if (!TextIs(iHead.child, "PROTOTYPE") || !tag || !tag->child) {
    PostError("cannot define prototype");
    return;
  }
  KOSPlxSR<KOSA5::CsvRowDefinition> definition(new KOSA5::CsvRowDefinition);
  definition->SetCsvTag(tag->child->flattenAsString());
  for (const TclNode* n = tag->next; n; n = n->next) {
    if (!n->child) continue;
    KOSA5::FieldDescription column;
    if (FAILED(column.build_from_tcl(n->child))) {
      PostError("incorrect field definition");
      return;
    }
    definition->AppendColumn(column);
  }
  // Registered only once all its fields have been read, so a bad field leaves no half-built
  // definition behind.
  _parser.GetContext().AddDefinition(definition.get());
}
