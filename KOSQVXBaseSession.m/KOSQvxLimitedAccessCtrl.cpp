/*
 * Holds a stack of the restricted operations in progress and, per component, a mask of the bits
 * they deny. Starting a restriction pushes its operation and returns a guard whose destruction
 * pops it; both then rebuild the masks, so a permission query is a single bit test.
 */
#include "KOSQvxLimitedAccessCtrl.h"

#include <string>
#include <vector>

#include "KOSFatalCheck.h"
#include "KOSPlxLogError.h"

namespace {

constexpr int kComponents = 4;
// Rows are indexed by the operation's numeric value, columns by component. A new operation needs a
// row here, or ComputeMasks reads past the table.
constexpr std::int32_t kDenied[3][kComponents] = {{4, 16, 256, 256}, {0, 0, 256, 256}, {4, 16, 256, 256}};

// Main thread only. Never destroyed: a guard may go after the statics.
struct AccessState {
  std::vector<std::int32_t> operations;  // top last
  std::int32_t masks[kComponents] = {0, 0, 0, 0};
  bool quiet = false;
};

AccessState& State()
{
  static AccessState* const state = new AccessState;
  return *state;
}

// Rebuilds from zero because a bit may be denied by several stacked operations: with 0 and 2
// stacked, component 0 has mask 4, and popping 2 must leave it at 4.
void ComputeMasks()
{
  AccessState& state = State();
  for (std::int32_t& mask : state.masks) mask = 0;
  for (const std::int32_t operation : state.operations)
    for (int c = 0; c < kComponents; ++c) state.masks[c] |= kDenied[operation][c];
}

// Pops its operation when its last reference goes.
class Guard : public KOSBaseUnknown {
 public:
  explicit Guard(std::int32_t iOperation) : _operation(iOperation) {}
  ~Guard() override
  {
    std::vector<std::int32_t>& operations = State().operations;
    // Guards have to go in reverse order of creation; one whose operation is not on top pops
    // nothing and is reported.
    if (!operations.empty() && operations.back() == _operation)
      operations.pop_back();
    else
      KOSCheckFailureReport("s_operations.Size() && s_operations[s_operations.Size()] == m_operation", __FILE__,
                            __LINE__);
    ComputeMasks();
  }

 private:
  const std::int32_t _operation;
};

}  // namespace

IUnknown* KOSQvxLimitedAccessCtrl::UnsafeStartRestrictedAccess(QvxApplicationOperation iOperation)
{
  KOS_FATAL_CHECK(iOperation == QvxImportNotification || iOperation == QvxRedrawListenerNotification ||
                  iOperation == QvxReplaceNotification);
  State().operations.push_back(iOperation);
  ComputeMasks();
  return new Guard(iOperation);
}

HRESULT KOSQvxLimitedAccessCtrl::IsOperationAllowed(QvxSystemComponent iComponent, QvxSystemOperation iOperation)
{
  KOS_FATAL_CHECK(iComponent >= 0 && iComponent < kComponents);
  if ((State().masks[iComponent] & iOperation) == 0) return S_OK;
  if (!State().quiet)
    KOSPlx::LogError(2, __FILE__, __LINE__, "QVXACCESSDENIED", [&] {
      return "Operation (" + std::to_string(static_cast<int>(iComponent)) +
             std::to_string(static_cast<int>(iOperation)) + ") is not allowed";
    });
  return E_FAIL;
}

void KOSQvxLimitedAccessCtrl::NoAssert()
{
  State().quiet = true;
}
