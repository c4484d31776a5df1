/*
 * Holds the copying rules of a task context, the record of ids, states, types and child counts
 * that describes one task. The copy constructor demands a one-time authorization on its source and
 * clones the extension, while Copy overwrites an existing context without asking for one. Either
 * way the result starts unauthorized, so it does not pass the copy constructor's check until
 * something authorizes it.
 */
#include "KOSAsyncTaskContextBase_NG.h"

#include "KOSFatalCheck.h"

KOSAsyncTaskContextBase_NG::KOSAsyncTaskContextBase_NG() = default;

KOSAsyncTaskContextBase_NG::KOSAsyncTaskContextBase_NG(const KOSAsyncTaskContextBase_NG& iAsyncTaskContext)
    : _TaskLabel(iAsyncTaskContext._TaskLabel),
      _IsPhysicalTask(iAsyncTaskContext._IsPhysicalTask),
      _HasParent(iAsyncTaskContext._HasParent),
      _TaskId(iAsyncTaskContext._TaskId),
      _ParentTaskId(iAsyncTaskContext._ParentTaskId),
      _RequestType(iAsyncTaskContext._RequestType),
      _AnswerType(iAsyncTaskContext._AnswerType),
      _TaskStatus(iAsyncTaskContext._TaskStatus),
      _ErrorText(iAsyncTaskContext._ErrorText),
      _NbCompletedChildren(iAsyncTaskContext._NbCompletedChildren),
      _NbRemainingChildren(iAsyncTaskContext._NbRemainingChildren),
      _IsTasksBuilder(iAsyncTaskContext._IsTasksBuilder),
      _TaskIds(iAsyncTaskContext._TaskIds),
      _BuiltTaskIds(iAsyncTaskContext._BuiltTaskIds),
      _AllBuiltTasksCompleted(iAsyncTaskContext._AllBuiltTasksCompleted),
      _HasOwner(iAsyncTaskContext._HasOwner),
      _OwnerId(iAsyncTaskContext._OwnerId),
      _Statistics(iAsyncTaskContext._Statistics),
      _CopyAuthorized(false)
{
  if (!iAsyncTaskContext._CopyAuthorized)
    KOSFatalCheckFailed("TRUE == iAsyncTaskContext._CopyAuthorized", __FILE__, __LINE__);
  // Uses up the source's permission, even through a const reference: two copies from one context
  // need two authorizations.
  iAsyncTaskContext._CopyAuthorized = false;
  // The clone is given the new context and belongs to it, because the destructor deletes
  // _CtxExtension; sharing the pointer would delete it twice.
  if (iAsyncTaskContext._CtxExtension) _CtxExtension = iAsyncTaskContext._CtxExtension->Clone(*this);
}

KOSAsyncTaskContextBase_NG::~KOSAsyncTaskContextBase_NG() { delete _CtxExtension; }

void KOSAsyncTaskContextBase_NG::Copy(const KOSAsyncTaskContextBase_NG& iSource)
{
  _TaskLabel = iSource._TaskLabel;
  _IsPhysicalTask = iSource._IsPhysicalTask;
  _HasParent = iSource._HasParent;
  _TaskId = iSource._TaskId;
  _ParentTaskId = iSource._ParentTaskId;
  _RequestType = iSource._RequestType;
  _TaskStatus = iSource._TaskStatus;
  _NbCompletedChildren = iSource._NbCompletedChildren;
  _NbRemainingChildren = iSource._NbRemainingChildren;
  _IsTasksBuilder = iSource._IsTasksBuilder;
  _TaskIds = iSource._TaskIds;
  _BuiltTaskIds = iSource._BuiltTaskIds;
  _AllBuiltTasksCompleted = iSource._AllBuiltTasksCompleted;
  _HasOwner = iSource._HasOwner;
  _OwnerId = iSource._OwnerId;
  _Statistics = iSource._Statistics;
  _CopyAuthorized = false;
}
