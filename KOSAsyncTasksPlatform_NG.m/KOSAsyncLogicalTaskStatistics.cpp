/*
 * Extends a task's statistics with an execution mode and the records of its children, and prints
 * them as one nested JSON object. AddStatistics collects the records, and GetJson sorts them by
 * name and calls GetJson on each, so a group inside the group prints its own children in turn.
 */
#include "KOSAsyncLogicalTaskStatistics.h"

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSQvxAsserts.h"

namespace {

const char* ExecutionModeText(std::int32_t iMode)
{
  switch (iMode) {
    case KOSAsyncLogicalTaskStatistics::Sequential: return "Sequential";
    case KOSAsyncLogicalTaskStatistics::Parallel: return "Parallel";
  }
  return "Undefined";
}

// Orders records by name; a record without name comes first.
bool SortCompare(const KOSPlxSR<KOSAsyncStatistics>& a, const KOSPlxSR<KOSAsyncStatistics>& b)
{
  // Two empty entries compare as equal, which keeps the strict ordering a sort relies on, and no
  // name is asked of an empty entry.
  if (!a || !b) return !a && b;
  return a->GetName().Compare(b->GetName()) < 0;
}

}  // namespace

KOSAsyncLogicalTaskStatistics::KOSAsyncLogicalTaskStatistics(const KOSUnicodeString& iName,
                                                             const KOSPlxKeyString& iType,
                                                             std::int32_t iExecutionMode)
    : KOSAsyncTaskStatistics(iName, iType), _executionMode(iExecutionMode)
{
}

KOSAsyncLogicalTaskStatistics::~KOSAsyncLogicalTaskStatistics() = default;

HRESULT KOSAsyncLogicalTaskStatistics::AddStatistics(KOSAsyncStatistics& iOther)
{
  _children.Append(&iOther);
  return S_OK;
}

// If the task's own record fails, ioObject stays untouched. If a child fails, ioObject still
// receives the children printed before it, together with the failure code.
HRESULT KOSAsyncLogicalTaskStatistics::GetJson(KOSPlxJsonObject& ioObject)
{
  KOSPlxJsonObject json;
  HRESULT RC = KOSAsyncTaskStatistics::GetJson(json);
  if (FAILED(RC)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "KOSAsyncLogicalTaskStatistics::GetJson: the task record failed to print");
    return RC;
  }
  json.PutString("executionMode", ExecutionModeText(_executionMode));

  // Sorting a copy leaves _children in order of arrival.
  KOSPlxVector<KOSAsyncStatistics> sorted = _children;
  sorted.Sort(SortCompare);
  KOSPlxJsonArray tasks;
  for (const KOSPlxSR<KOSAsyncStatistics>& child : sorted) {
    if (!child) continue;
    KOSPlxJsonObject childJson;
    RC = child->GetJson(childJson);
    if (FAILED(RC)) {
      __QvxAssertionFailed(__FILE__, __LINE__,
                           "KOSAsyncLogicalTaskStatistics::GetJson: a child record failed to print");
      break;
    }
    tasks.PutJsonObject(childJson);
  }
  json.PutJsonArray("tasks", tasks);
  ioObject = json;
  return FAILED(RC) ? RC : S_OK;
}
