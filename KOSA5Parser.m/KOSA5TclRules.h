#pragma once

#include <cstdint>
#include <string>

namespace KOSA5 {

class TclNode;

// One rule of the brace-list answer automaton. A state is named by its first
// rule; its rules are that one and those reached through `alt`, a chain that
// always ends at the Error rule (0), which is its own shift and alt.
struct TclRule {
  enum Match : std::uint8_t {
    Any = 0,         // any list
    Text = 1,        // the head's whole text equals `text`
    TextIfHash = 2,  // as Text for a head opened by "#{"; any other head matches
  };
  enum Operation : std::int8_t {
    TclToKvb = 0,
    Drop = 1,
    Glob = 2,  // the only operation that keeps the list
    Handle = 3,
    SelectPrototype = 4,
    SetLabel = 5,
    SelectResultPrototype = 6,
    SelectErrorPrototype = 7,
    DefineColumns = 8,
    DefineDefinition = 9,
    ResetCount = 10,
    Flush = 11,
    AddPrototype = 12,
    Finish = 13,
    Elapsed = 14,
    GlobalError = 15,
    ErrorPart = 16,
  };

  const char* text;
  Match match;
  std::uint8_t minDepth;
  std::uint8_t maxDepth;
  Operation operation;
  std::uint8_t shift;  // first rule of the next state
  std::uint8_t alt;    // next rule of the same state

  // True when a list closed at iDepth with head iHead satisfies the rule.
  bool Applies(int iDepth, const TclNode& iHead) const;
};

inline constexpr int TclRuleCount = 57;
inline constexpr std::uint8_t TclErrorRule = 0;
inline constexpr std::uint8_t TclInitialRule = 1;

// The fixed automaton over the "jovq_response", "ZubExpandResponse" and
// "Ox4Response" layouts. Read-only.
inline constexpr TclRule TclRules[TclRuleCount] = {
    {"error", TclRule::Any, 0, 255, TclRule::Glob, 0, 0},
    {"jovq_response", TclRule::Text, 1, 1, TclRule::Drop, 28, 2},
    {"ZubExpandResponse", TclRule::Text, 1, 1, TclRule::Drop, 21, 3},
    {"Ox4Response", TclRule::Text, 1, 1, TclRule::Drop, 4, 0},
    {"HEADER", TclRule::Text, 2, 2, TclRule::Drop, 5, 0},
    {"headerAttr", TclRule::Any, 2, 255, TclRule::Glob, 5, 6},
    {"headerEnd", TclRule::Any, 1, 1, TclRule::Glob, 7, 0},
    {"RESPONSE", TclRule::Text, 2, 2, TclRule::Drop, 8, 16},
    {"responseAttr", TclRule::Any, 2, 2, TclRule::SelectPrototype, 10, 9},
    {"responseAttrPayload", TclRule::Any, 3, 255, TclRule::Glob, 8, 12},
    {"responseData", TclRule::Any, 3, 255, TclRule::Glob, 10, 11},
    {"responseEndRow", TclRule::Any, 2, 2, TclRule::Handle, 10, 12},
    {"responseEnd", TclRule::Any, 1, 255, TclRule::Flush, 7, 0},
    {"FOOTER", TclRule::Text, 2, 2, TclRule::Drop, 14, 0},
    {"footerAttr", TclRule::Any, 2, 255, TclRule::Glob, 14, 15},
    {"footerEnd", TclRule::Any, 1, 1, TclRule::Glob, 19, 0},
    {"PROTOTYPE", TclRule::Text, 2, 2, TclRule::Glob, 17, 13},
    {"prototypeData", TclRule::Any, 2, 255, TclRule::Glob, 17, 18},
    {"prototypeEnd", TclRule::Any, 1, 255, TclRule::AddPrototype, 7, 0},
    {"finish", TclRule::Any, 0, 0, TclRule::Finish, 20, 0},
    {"", TclRule::Any, 0, 0, TclRule::Glob, 20, 0},
    {"COLUMNS", TclRule::TextIfHash, 2, 2, TclRule::DefineDefinition, 22, 0},
    {"ZubCOLUMNS", TclRule::Any, 2, 2, TclRule::DefineColumns, 22, 23},
    {"ZubCOLUMNSEnd", TclRule::Any, 1, 1, TclRule::ResetCount, 24, 0},
    {"ZubROWS", TclRule::Any, 2, 255, TclRule::Glob, 24, 25},
    {"ZubROWSEnd", TclRule::Any, 1, 1, TclRule::Handle, 24, 26},
    {"finish", TclRule::Any, 0, 0, TclRule::Finish, 27, 0},
    {"", TclRule::Any, 0, 0, TclRule::Glob, 27, 0},
    {"jovqAttributes", TclRule::Any, 2, 255, TclRule::Glob, 28, 29},
    {"jovqAttributesEnd", TclRule::Any, 1, 1, TclRule::TclToKvb, 30, 0},
    {"body", TclRule::Text, 2, 2, TclRule::SelectResultPrototype, 34, 0},
    {"footer", TclRule::Text, 2, 2, TclRule::Drop, 51, 0},
    {"footerAttr", TclRule::Any, 3, 255, TclRule::Glob, 32, 33},
    {"footerEnd", TclRule::Any, 2, 2, TclRule::Glob, 45, 0},
    {"result", TclRule::Text, 4, 4, TclRule::Drop, 44, 37},
    {"endResult", TclRule::Any, 3, 3, TclRule::Glob, 37, 0},
    {"endResult4", TclRule::Any, 4, 4, TclRule::Glob, 35, 0},
    {"error", TclRule::Text, 4, 4, TclRule::SelectErrorPrototype, 38, 40},
    {"errorData", TclRule::Any, 4, 255, TclRule::Glob, 38, 39},
    {"errorEnd", TclRule::Any, 3, 3, TclRule::ErrorPart, 34, 42},
    {"label", TclRule::Text, 4, 4, TclRule::Drop, 41, 47},
    {"labelState", TclRule::Any, 4, 4, TclRule::SetLabel, 34, 0},
    {"bodyEnd", TclRule::Any, 1, 1, TclRule::Glob, 31, 0},
    {"endRow", TclRule::Any, 5, 5, TclRule::Handle, 44, 36},
    {"row", TclRule::Any, 6, 255, TclRule::Glob, 44, 43},
    {"finish", TclRule::Any, 1, 1, TclRule::Finish, 46, 0},
    {"", TclRule::Any, 0, 0, TclRule::Glob, 46, 0},
    {"empty_2", TclRule::Any, 2, 2, TclRule::Glob, 34, 48},
    {"empty_3", TclRule::Any, 3, 3, TclRule::Glob, 34, 49},
    {"empty_4", TclRule::Any, 4, 4, TclRule::Glob, 34, 42},
    {"empty_5", TclRule::Any, 0, 255, TclRule::Glob, 54, 0},
    {"elapsed_ms", TclRule::Text, 4, 4, TclRule::Drop, 52, 0},
    {"elapsedMsValue", TclRule::Any, 0, 255, TclRule::Elapsed, 53, 0},
    {"elapsedMsEnd", TclRule::Any, 4, 255, TclRule::Glob, 53, 50},
    {"global error", TclRule::Text, 4, 4, TclRule::Drop, 55, 32},
    {"globalErrorValue", TclRule::Any, 0, 255, TclRule::GlobalError, 56, 0},
    {"globalErrorEnd", TclRule::Any, 4, 255, TclRule::Glob, 56, 32},
};

// The first rule of state iState that a list closed at iDepth with head iHead
// satisfies; TclErrorRule when none does.
// Inline, with the depth and "any list" tests first: every closing brace asks.
inline std::uint8_t FindTclRule(std::uint8_t iState, int iDepth, const TclNode& iHead)
{
  std::uint8_t at = iState;
  while (at != TclErrorRule) {
    const TclRule& r = TclRules[at];
    if (iDepth >= r.minDepth && iDepth <= r.maxDepth && (r.match == TclRule::Any || r.Applies(iDepth, iHead)))
      break;
    at = r.alt;
  }
  return at;
}

// "TclToKvb", "drop", ... "finish" for 0 to 13; "elapsed", "global_error" and
// "error_part" for the three unnamed operations.
const char* TclOperationName(int iOperation);

// The rule as rejection messages list it, e.g. "{jovq_response}:1->drop()",
// "#{COLUMNS}:2->define_definition()", "<headerAttr>:2-255->glob()". Built
// once per process; any thread.
const std::string& TclRuleDescription(std::uint8_t iRule);

}  // namespace KOSA5
