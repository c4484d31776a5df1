/*
 * Checks which component and operation pairs are refused while restrictions are stacked, what a
 * refusal logs, and which release lifts a restriction. DeniedBits asks about the twelve pairs and
 * folds the refusals into one mask per component, while DeniedLog swaps the process-wide log hook
 * and collects the records. The stack outlives any single call, so a test has to release its
 * guards in reverse order to leave it empty. Cases that upset the stack, silence the log or abort
 * run in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KOSPlxLogError.h"
#include "KOSQvxLimitedAccessCtrl.h"

namespace {

constexpr QvxSystemComponent kComponents[] = {QvxSystemComponent0, QvxSystemComponent1, QvxSystemComponent2,
                                              QvxSystemComponent3};
constexpr QvxSystemOperation kOperations[] = {QvxSystemOperation4, QvxSystemOperation16, QvxSystemOperation256};

// The "QVXACCESSDENIED" records logged while it lives.
class DeniedLog {
 public:
  // The exchange installs the hook and keeps the former one for the destructor to put back. The
  // records are static and outlast each instance, so a new one starts by emptying them.
  DeniedLog() : _old(KOSPlxLogErrorInXmlTraces.exchange(&OnLog)) { Records().clear(); }
  ~DeniedLog() { KOSPlxLogErrorInXmlTraces.store(_old); }
  static std::vector<std::string>& Records()
  {
    static std::vector<std::string> records;
    return records;
  }

 private:
  static void OnLog(int iSeverity, const char*, int, const char* iKey, const std::string& iText)
  {
    // Other keys are dropped. A kept record is the severity, a space and the text, as in "2
    // Operation (2256) is not allowed".
    if (std::string(iKey) == "QVXACCESSDENIED") Records().push_back(std::to_string(iSeverity) + " " + iText);
  }
  KOSPlx::LogErrorHook _old;
};

// The bits of kOperations refused to each component now.
std::vector<int> DeniedBits()
{
  std::vector<int> denied;
  for (const QvxSystemComponent c : kComponents) {
    // The operations are distinct bits, so the sum of refusals fits one number: a component
    // refused 16 and 256 would show 272.
    int bits = 0;
    for (const QvxSystemOperation o : kOperations)
      if (KOSQvxLimitedAccessCtrl::IsOperationAllowed(c, o) != S_OK) bits |= o;
    denied.push_back(bits);
  }
  return denied;
}

}  // namespace

TEST(KOSQvxLimitedAccessCtrl, StackedOperationsDenyTheirRows)
{
  DeniedLog log;
  EXPECT_EQ(DeniedBits(), (std::vector<int>{0, 0, 0, 0}));
  struct Case {
    std::vector<QvxApplicationOperation> stack;
    std::vector<int> denied;
  };
  // Position i of denied belongs to component i: an import refuses 4 to the first, 16 to the
  // second and 256 to the last two. With several operations stacked, a pair refused by one of them
  // stays refused, whatever the top one allows.
  for (const Case& c : {Case{{QvxImportNotification}, {4, 16, 256, 256}},
                        Case{{QvxRedrawListenerNotification}, {0, 0, 256, 256}},
                        Case{{QvxReplaceNotification}, {4, 16, 256, 256}},
                        Case{{QvxRedrawListenerNotification, QvxImportNotification}, {4, 16, 256, 256}},
                        Case{{QvxRedrawListenerNotification, QvxRedrawListenerNotification}, {0, 0, 256, 256}}}) {
    SCOPED_TRACE(testing::PrintToString(c.stack));
    std::vector<IUnknown*> guards;
    // Each call pushes one operation and returns a guard whose reference the caller must release.
    for (const QvxApplicationOperation o : c.stack) guards.push_back(KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(o));
    EXPECT_EQ(DeniedBits(), c.denied);
    // An operation made of several bits is refused when any of them is.
    EXPECT_EQ(KOSQvxLimitedAccessCtrl::IsOperationAllowed(QvxSystemComponent1, static_cast<QvxSystemOperation>(1 | 2 | 16)),
              c.denied[1] != 0 ? E_FAIL : S_OK);
    for (auto it = guards.rbegin(); it != guards.rend(); ++it) (*it)->Release();
    EXPECT_EQ(DeniedBits(), (std::vector<int>{0, 0, 0, 0}));  // reverse releases empty the stack
  }
}

TEST(KOSQvxLimitedAccessCtrl, RefusalDuringARedrawIsLogged)
{
  DeniedLog log;
  IUnknown* guard = KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(QvxRedrawListenerNotification);
  EXPECT_EQ(KOSQvxLimitedAccessCtrl::IsOperationAllowed(QvxSystemComponent0, QvxSystemOperation4), S_OK);
  EXPECT_EQ(KOSQvxLimitedAccessCtrl::IsOperationAllowed(QvxSystemComponent2, QvxSystemOperation256), E_FAIL);
  guard->AddRef();  // the last reference pops it, not the first release
  guard->Release();
  EXPECT_EQ(KOSQvxLimitedAccessCtrl::IsOperationAllowed(QvxSystemComponent3, QvxSystemOperation256), E_FAIL);
  guard->Release();
  EXPECT_EQ(KOSQvxLimitedAccessCtrl::IsOperationAllowed(QvxSystemComponent3, QvxSystemOperation256), S_OK);
  // The number in the text is the component followed by the operation, so 2256 is component 2 with
  // 256. The two allowed questions leave no record.
  EXPECT_EQ(DeniedLog::Records(), (std::vector<std::string>{"2 Operation (2256) is not allowed",
                                                            "2 Operation (3256) is not allowed"}));
}

// These leave the process changed for good, so each runs in a child.
using KOSQvxLimitedAccessCtrlDeathTest = testing::Test;

// Exits 0 when the outer operation stays on the stack, with and after the
// inner one.
[[noreturn]] void ReleaseOuterFirst()
{
  // The import is the outer operation, and its row differs from the redraw's {0, 0, 256, 256}.
  // Finding it again after the inner release proves that the outer entry is still there; had it
  // been popped, the row would be all zero.
  const std::vector<int> importRow{4, 16, 256, 256};
  IUnknown* outer = KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(QvxImportNotification);
  IUnknown* inner = KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(QvxRedrawListenerNotification);
  outer->Release();  // reports, pops nothing
  const bool both = DeniedBits() == importRow;
  inner->Release();  // pops its own
  std::_Exit(both && DeniedBits() == importRow ? 0 : 1);
}

TEST_F(KOSQvxLimitedAccessCtrlDeathTest, OuterGuardReleasedFirstPopsNothing)
{
  // Both parts must hold: exit code 0 from the stack checks, and the failed condition of the outer
  // release matched in the child's stderr.
  EXPECT_EXIT(ReleaseOuterFirst(), testing::ExitedWithCode(0),
              R"(s_operations\.Size\(\) && s_operations\[s_operations\.Size\(\)\] == m_operation)");
}

TEST_F(KOSQvxLimitedAccessCtrlDeathTest, NoAssertSilencesRefusals)
{
  // The block runs in the child, so the log has to be set up inside it and the result can leave
  // only through the exit code. NoAssert removes the record, not the refusal.
  EXPECT_EXIT(
      {
        DeniedLog log;
        KOSQvxLimitedAccessCtrl::NoAssert();
        IUnknown* guard = KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(QvxReplaceNotification);
        const bool refused =
            KOSQvxLimitedAccessCtrl::IsOperationAllowed(QvxSystemComponent0, QvxSystemOperation4) == E_FAIL;
        guard->Release();
        std::_Exit(refused && DeniedLog::Records().empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(KOSQvxLimitedAccessCtrlDeathTest, BadValuesAreProgrammingErrors)
{
  // A value past the end and a negative one are tried for each argument, so a check of one bound
  // alone would not pass.
  EXPECT_DEATH(KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(static_cast<QvxApplicationOperation>(3)),
               "Fatal check failed");
  EXPECT_DEATH(KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(static_cast<QvxApplicationOperation>(-1)),
               "Fatal check failed");
  EXPECT_DEATH(KOSQvxLimitedAccessCtrl::IsOperationAllowed(static_cast<QvxSystemComponent>(4), QvxSystemOperation4),
               "Fatal check failed");
  EXPECT_DEATH(KOSQvxLimitedAccessCtrl::IsOperationAllowed(static_cast<QvxSystemComponent>(-1), QvxSystemOperation4),
               "Fatal check failed");
}
