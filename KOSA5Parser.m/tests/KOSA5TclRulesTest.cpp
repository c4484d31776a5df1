/*
 * Tests the rule table behind the answer parser without the parser itself. A state is a chain of
 * rules linked by alt and ending in the error rule; a rule that matches a closed list names the
 * next state in shift and the operation to run. Walker drives this automaton from TclScan's traps.
 * The tests check the table's shape, the rule descriptions, the operations each layout runs, and
 * where bad answers are rejected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "KOSA5Reader.h"
#include "KOSA5TclAnswers.h"
#include "KOSA5TclRules.h"
#include "KOSA5TclScan.h"

using KOSA5::TclRule;
using KOSA5::TclRules;

namespace {

// Runs the bare automaton over an answer: records each operation other than
// glob and keeps what glob keeps.
class Walker : public KOSA5::TclScan {
 public:
  bool trap(int iDepth, KOSA5::TclNode* iHead) override
  {
    // The scan goes on after a rejection, so later lists must not overwrite the first one
    // recorded.
    if (rejectedAt >= 0) return false;
    const std::uint8_t rule = KOSA5::FindTclRule(state, iDepth, *iHead);
    if (rule == KOSA5::TclErrorRule) {
      rejectedAt = iDepth;
      rejectedState = state;
      return false;
    }
    // A state is named by its first rule, so shift is stored as it is and FindTclRule starts there
    // for the next list.
    state = TclRules[rule].shift;
    if (TclRules[rule].operation != TclRule::Glob) ops.push_back(KOSA5::TclOperationName(TclRules[rule].operation));
    // A globbed list stays in the tree for the list around it; any other has been dealt with by
    // its operation and is refused, which releases its nodes.
    return TclRules[rule].operation == TclRule::Glob;
  }

  std::uint8_t state = KOSA5::TclInitialRule;
  std::vector<std::string> ops;
  // Holds -1 until something is rejected, since 0 is a real depth.
  int rejectedAt = -1;
  std::uint8_t rejectedState = 0;
};

void Walk(Walker& ioWalker, const char* iText)
{
  KOSA5::MappedMemoryReader reader(iText, static_cast<std::int64_t>(std::strlen(iText)));
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(ioWalker.scan(reader, true), S_OK);
}

}  // namespace

TEST(KOSA5TclRules, ShapeOfTheTable)
{
  // The first rules of all states: the initial one, Error and every shift.
  std::set<int> heads = {KOSA5::TclErrorRule, KOSA5::TclInitialRule};
  for (const TclRule& r : TclRules) heads.insert(r.shift);
  for (int head : heads) {
    // Each chain reaches Error without a loop and lists it last.
    std::set<int> seen;
    int at = head;
    while (at != KOSA5::TclErrorRule) {
      // insert() reports false for a rule already seen, which stops a circular alt chain from
      // hanging the test.
      ASSERT_TRUE(seen.insert(at).second) << "loop in the state of rule " << head;
      at = TclRules[at].alt;
    }
  }
  // Every rule belongs to some state.
  std::set<int> reached(heads);
  for (int head : heads)
    for (int at = head; at != KOSA5::TclErrorRule; at = TclRules[at].alt) reached.insert(at);
  // The set includes the error rule, so equality means the table has no rule that can never be
  // tried.
  EXPECT_EQ(reached.size(), static_cast<std::size_t>(KOSA5::TclRuleCount));

  // Only the three layouts leave the initial state; the three end states
  // accept nothing but the empty list at depth 0.
  std::vector<std::string> initial;
  for (int at = KOSA5::TclInitialRule; at != KOSA5::TclErrorRule; at = TclRules[at].alt) initial.push_back(TclRules[at].text);
  EXPECT_EQ(initial, (std::vector<std::string>{"jovq_response", "ZubExpandResponse", "Ox4Response"}));
  // These end the Ox4, Zub and jovq layouts in that order, as the walks below confirm.
  for (int end : {20, 27, 46}) {
    // Shifting to itself keeps the automaton in its end state.
    EXPECT_EQ(TclRules[end].shift, end);
    EXPECT_EQ(TclRules[end].alt, KOSA5::TclErrorRule);
    EXPECT_EQ(TclRules[end].maxDepth, 0);
  }
}

TEST(KOSA5TclRules, Descriptions)
{
  const struct {
    int rule;
    // Reads as text, depth or depth range, then operation: rule 5 covers depths 2 to 255, rule 51
    // depth 4 alone.
    const char* text;
  } cases[] = {
      {0, "<error>:0-255->glob()"},
      {1, "{jovq_response}:1->drop()"},
      {5, "<headerAttr>:2-255->glob()"},
      {20, "<>:0->glob()"},
      {21, "#{COLUMNS}:2->define_definition()"},
      {29, "<jovqAttributesEnd>:1->TclToKvb()"},
      {51, "{elapsed_ms}:4->drop()"},
      {52, "<elapsedMsValue>:0-255->elapsed()"},
      {54, "{global error}:4->drop()"},
  };
  for (const auto& c : cases) EXPECT_EQ(KOSA5::TclRuleDescription(c.rule), c.text) << c.rule;
  // Finish is taken as the last operation; one added after it would not be covered here.
  for (int op = 0; op <= TclRule::Finish; ++op) EXPECT_STRNE(KOSA5::TclOperationName(op), "") << op;
}

TEST(KOSA5TclRules, LayoutsWalkToTheirEnd)
{
  const struct {
    const char* answer;
    int endState;
    // Glob steps are left out. Lists close from the inside out, so in {{{version} {1.0}}} the
    // lists at depths 3 and 2 are globbed before TclToKvb takes the one at depth 1.
    std::vector<std::string> ops;
  } cases[] = {
      {KOSA5Test::JovqAnswer, 46,
       {"drop", "TclToKvb", "select_result_prototype", "drop", "handle", "drop", "drop", "elapsed", "finish"}},
      {KOSA5Test::JovqFullAnswer, 46,
       {"drop", "TclToKvb", "select_result_prototype", "drop", "handle", "handle", "drop", "set_label",
        "select_error_prototype", "error_part", "drop", "drop", "elapsed", "drop", "global_error", "finish"}},
      {KOSA5Test::ZubAnswer, 27,
       {"drop", "define_definition", "define_columns", "define_columns", "reset_count", "handle", "handle",
        "finish"}},
      {KOSA5Test::Ox4Answer, 20,
       {"drop", "drop", "add_prototype", "drop", "select_prototype", "handle", "handle", "flush", "drop", "finish"}},
  };
  for (const auto& c : cases) {
    Walker w;
    Walk(w, c.answer);
    EXPECT_EQ(w.rejectedAt, -1) << c.answer << "\nstate " << int(w.rejectedState);
    EXPECT_EQ(w.state, c.endState) << c.answer;
    EXPECT_EQ(w.ops, c.ops) << c.answer;
  }
}

TEST(KOSA5TclRules, HashOnlyNarrowsTheColumnsRule)
{
  // A plain list stands for the columns item; a "#{" list must be COLUMNS.
  Walker plain;
  Walk(plain, "{{ZubExpandResponse} {{anything} {name}} {{alpha}}}");
  EXPECT_EQ(plain.rejectedAt, -1);
  EXPECT_EQ(plain.state, 27);
  Walker hashed;
  Walk(hashed, "{{ZubExpandResponse} {#{OTHER} {name}} {{alpha}}}");
  // The answer is at depth 0, the columns item at 1 and {OTHER} at 2, where it closes first and
  // meets rule 21, the {COLUMNS} rule.
  EXPECT_EQ(hashed.rejectedAt, 2);
  EXPECT_EQ(hashed.rejectedState, 21);
}

TEST(KOSA5TclRules, FooterWithoutElapsedIsRejected)
{
  Walker w;
  Walk(w, "{{jovq_response} {{{version} {1.0}}} {{body} {{{result} {{{a}}}}}} {{footer} {{{other} {7}}}}}");
  // {other} lies inside the answer (0), the footer part (1), its list of pairs (2) and the pair
  // (3), so it closes at depth 4 in the state that starts with the {elapsed_ms} rule.
  EXPECT_EQ(w.rejectedAt, 4);
  EXPECT_EQ(w.rejectedState, 51);
  Walker unknown;
  Walk(unknown, "{{other_response} {x}}");
  // The layout name is the first list to close, so an unknown one is refused before the state has
  // moved.
  EXPECT_EQ(unknown.rejectedAt, 1);
  EXPECT_EQ(unknown.rejectedState, KOSA5::TclInitialRule);
}
