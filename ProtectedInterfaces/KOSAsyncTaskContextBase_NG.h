#pragma once

#include "KOSAsyncTypes.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSAsyncStatistics;
struct KOSAsyncTaskContextBase_NG;

// A request family's own result data in a task context, owned by the context.
class KOSQVX_EXPORT KOSAsyncTaskContextExtension {
 public:
  virtual ~KOSAsyncTaskContextExtension() = default;
  // A copy for the new owning context iOwner (the caller owns it).
  virtual KOSAsyncTaskContextExtension* Clone(KOSAsyncTaskContextBase_NG& iOwner) const = 0;
};

// What a completion callback learns of its task. One thread at a time (the
// main thread once handed to a callback).
struct KOSQVX_EXPORT KOSAsyncTaskContextBase_NG {
  KOSAsyncTaskContextBase_NG();
  // Copies every field (the extension through its Clone); the copy starts
  // copy-locked. The source must not be copy-locked (fatal check "TRUE ==
  // iAsyncTaskContext._CopyAuthorized") and becomes so.
  KOSAsyncTaskContextBase_NG(const KOSAsyncTaskContextBase_NG& iAsyncTaskContext);
  KOSAsyncTaskContextBase_NG& operator=(const KOSAsyncTaskContextBase_NG&) = delete;
  virtual ~KOSAsyncTaskContextBase_NG();

  // Takes the label, flags, ids, request kind, status, counters, arrays,
  // owner and statistics of iSource; keeps its own answer kind, error text
  // and extension, and becomes copy-locked.
  void Copy(const KOSAsyncTaskContextBase_NG& iSource);

  bool IsCopyLocked() const { return !_CopyAuthorized; }
  void LockCopy() { _CopyAuthorized = false; }
  bool IsExtended() const { return _CtxExtension != nullptr; }

  KOSUnicodeString _TaskLabel;
  bool _IsPhysicalTask = true;
  bool _HasParent = false;
  KOSUuid _TaskId = KOSUuid::Null();
  KOSUuid _ParentTaskId = KOSUuid::Null();
  KOSAsyncRequest_Type _RequestType = KOSAsyncRequest_NoRequest;
  KOSAsyncAnswer_Type _AnswerType = KOSAsyncAnswer_Unset;
  KOSAsyncTaskStatus _TaskStatus = E_TASK_SYST_ERROR;
  KOSUnicodeString _ErrorText;
  KOSAsyncTaskContextExtension* _CtxExtension = nullptr;  // owned
  int _NbCompletedChildren = 0;
  int _NbRemainingChildren = 0;
  bool _IsTasksBuilder = false;
  KOSPlxArray<KOSUuid> _TaskIds;
  KOSPlxArray<KOSUuid> _BuiltTaskIds;
  bool _AllBuiltTasksCompleted = false;
  bool _HasOwner = false;
  KOSUuid _OwnerId = KOSUuid::Null();
  KOSAsyncStatistics* _Statistics = nullptr;  // not owned; valid while the task lives
  // Cleared when the context is handed to a callback or copied; the copy
  // constructor clears it on its source.
  mutable bool _CopyAuthorized = true;
};
