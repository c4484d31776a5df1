#pragma once

#include <cstdint>

#include "KOSAsyncTaskStatistics.h"
#include "KOSPlxVector.h"
#include "KOSQvxExport.h"

// The timing record of a logical task: its own times, its execution mode and
// the records of its children, gathered as they complete. Main thread, like
// the task that owns it; no locking.
class KOSQVX_EXPORT KOSAsyncLogicalTaskStatistics : public KOSAsyncTaskStatistics {
 public:
  enum ExecutionMode : std::int32_t { Sequential = 0, Parallel = 1 };

  KOSAsyncLogicalTaskStatistics(const KOSUnicodeString& iName, const KOSPlxKeyString& iType,
                                std::int32_t iExecutionMode);
  ~KOSAsyncLogicalTaskStatistics() override;

  std::int32_t GetExecutionMode() const { return _executionMode; }
  int GetChildrenCount() const { return _children.Size(); }

  // The task statistics' object plus "executionMode" ("Sequential",
  // "Parallel", else "Undefined") and "tasks", the children's objects in the
  // order of their names. A failing print (the base's or a child's) is
  // reported and returned; a failing base print leaves ioObject as it was.
  HRESULT GetJson(KOSPlxJsonObject& ioObject) override;
  // Keeps one reference on iOther among the children's records; S_OK.
  HRESULT AddStatistics(KOSAsyncStatistics& iOther) override;

 private:
  std::int32_t _executionMode;
  KOSPlxVector<KOSAsyncStatistics> _children;
};
