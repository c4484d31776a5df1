/*
 * Supports the rule table with a compile-time check, the match test that FindTclRule falls back
 * on, and the names and rule texts used in rejection messages and events. The table, the operation
 * enum and the name list depend on each other by index, so a change to one must be carried to the
 * others.
 */
#include "KOSA5TclRules.h"

#include <array>
#include <string_view>

#include "KOSA5TclNode.h"

namespace KOSA5 {

namespace {

// Every chain ends at Error, every target is in the table, depth ranges are
// ordered and operations known.
consteval bool WellFormed()
{
  if (TclRules[TclErrorRule].shift != TclErrorRule || TclRules[TclErrorRule].alt != TclErrorRule) return false;
  for (int i = 0; i < TclRuleCount; ++i) {
    const TclRule& r = TclRules[i];
    if (r.shift >= TclRuleCount || r.alt >= TclRuleCount || r.minDepth > r.maxDepth) return false;
    if (r.operation < TclRule::TclToKvb || r.operation > TclRule::ErrorPart) return false;
    // FindTclRule follows alt until a rule fits or it meets the error rule, so a loop in a chain
    // could keep it spinning. A chain without repeats has at most 57 rules; more steps than that
    // prove a loop.
    int at = i;
    for (int steps = 0; at != TclErrorRule; ++steps) {
      if (steps > TclRuleCount) return false;
      at = TclRules[at].alt;
    }
  }
  return true;
}
static_assert(WellFormed());

bool HeadTextIs(const TclNode& iHead, const char* iText)
{
  // Compared by length because a full text block has no closing zero.
  if (iHead.isFlat()) return std::string_view(iHead.text, iHead.length) == iText;
  return iHead.flatten().str() == iText;
}

}  // namespace

bool TclRule::Applies(int iDepth, const TclNode& iHead) const
{
  if (iDepth < minDepth || iDepth > maxDepth) return false;
  switch (match) {
    case Any:
      return true;
    case Text:
      return HeadTextIs(iHead, text);
    // For rule 21 at depth 2, {ROWS} and #{COLUMNS} both pass, but #{ROWS} fails and its alt leads
    // to the error rule.
    case TextIfHash:
      return !iHead.isHash() || HeadTextIs(iHead, text);
  }
  return false;
}

const char* TclOperationName(int iOperation)
{
  // Indexed by Operation, so the order must follow the enum.
  static const char* const kNames[] = {"TclToKvb",   "drop",           "glob",     "handle",
                                       "select_prototype", "set_label", "select_result_prototype",
                                       "select_error_prototype", "define_columns", "define_definition",
                                       "reset_count", "flush", "add_prototype", "finish",
                                       "elapsed", "global_error", "error_part"};
  if (iOperation < 0 || iOperation >= static_cast<int>(std::size(kNames))) return "";
  return kNames[iOperation];
}

const std::string& TclRuleDescription(std::uint8_t iRule)
{
  static const std::array<std::string, TclRuleCount> kDescriptions = [] {
    std::array<std::string, TclRuleCount> out;
    for (int i = 0; i < TclRuleCount; ++i) {
      const TclRule& r = TclRules[i];
      std::string& d = out[i];
      switch (r.match) {
        case TclRule::Text:
          d = std::string("{") + r.text + "}";
          break;
        case TclRule::TextIfHash:
          d = std::string("#{") + r.text + "}";
          break;
        case TclRule::Any:
          d = std::string("<") + r.text + ">";
          break;
      }
      d += ":" + std::to_string(r.minDepth);
      // Equal bounds are written once: rule 30 becomes "{body}:2->select_result_prototype()".
      if (r.minDepth != r.maxDepth) d += "-" + std::to_string(r.maxDepth);
      d += std::string("->") + TclOperationName(r.operation) + "()";
    }
    return out;
  }();
  return kDescriptions[iRule < TclRuleCount ? iRule : TclErrorRule];
}

}  // namespace KOSA5
