#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSAsyncRequest;
class KOSAsyncSplittableRequest;
struct AsyncTasksBuilderSettings;
class KOSAsyncTask;
class KOSIAsyncTaskCompletionCallBackBase;
struct KOSAsyncTaskSettings;

// Makes the tasks of the task platform and registers them with the tasks
// manager. An id reserved with CreateAsyncTask keeps the settings that the
// services store on it (lock, progression, life cycle, wait request, owner)
// until a task is made under it, which starts from them; any other id given
// to a creation is replaced by a new one. Holds no data: make one on the
// stack for a call. Main thread only. Once the manager was deleted at exit
// every operation answers E_ACCESSDENIED and changes nothing.
class KOSQVX_EXPORT KOSAsyncTasksFactory_NG {
 public:
  KOSAsyncTasksFactory_NG() = default;
  virtual ~KOSAsyncTasksFactory_NG();

  // oId becomes a new id, reserved with the default settings; the
  // manager's AddAsyncEmptyTask answer.
  HRESULT CreateAsyncTask(KOSUuid& oId);

  // A physical task for ipAsyncRequest (null: fatal check "NULL !=
  // ipAsyncRequest"; the task takes its own reference), named *iName (empty
  // without), under ioId when reserved (else ioId gets a new id), then
  // registered. With a non-null iParentId the task is attached to that
  // logical task through the services' AddAsyncTask, whose answer is
  // returned; otherwise the registration's. A task whose settings or
  // registration fail is released and not registered.
  HRESULT _CreatePhysicalTask(KOSUuid& ioId, KOSAsyncRequest* ipAsyncRequest,
                              KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParentId,
                              const KOSUnicodeString* iName);

  // Logical tasks (parallel: children all at once; sequential: one after
  // the other), under ioId when reserved (else ioId gets a new id), named
  // "NONAME" unless a name is given, with the callback when one is given;
  // then registered. The registration's answer (E_ACCESSDENIED once the
  // manager was deleted at exit).
  HRESULT CreateAsyncParallelLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase& iCallBack);
  HRESULT CreateAsyncParallelLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                         const KOSUnicodeString& iName);
  HRESULT CreateAsyncParallelLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                         const KOSUnicodeString& iName, const KOSUnicodeString& iRepositoryName);
  HRESULT CreateAsyncParallelLogicalTask(KOSUuid& ioId, const KOSUnicodeString& iName);
  HRESULT CreateAsyncSequentialLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase& iCallBack);
  HRESULT CreateAsyncSequentialLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                           const KOSUnicodeString& iName);
  HRESULT CreateAsyncSequentialLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                           const KOSUnicodeString& iName, const KOSUnicodeString& iRepositoryName);
  HRESULT CreateAsyncSequentialLogicalTask(KOSUuid& ioId, const KOSUnicodeString& iName);

  // Behind the logical-task overloads: iCallBack may be null; iParallel 1
  // parallel, 0 sequential.
  HRESULT _CreateAsyncLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                  const KOSUnicodeString& iName, const KOSUnicodeString& iRepositoryName,
                                  unsigned int iParallel);

  // A tasks builder over iRequest (see KOSAsyncTasksBuilder) with
  // iTaskCreator (normally _BasicTaskCreator), made like a physical task:
  // under ioId when reserved (else ioId gets a new id), registered, then
  // attached to iParentId when that is not null, whose answer is returned.
  HRESULT _CreateTasksBuilder(KOSUuid& ioId, const AsyncTasksBuilderSettings& iSettings,
                              KOSUuid (KOSAsyncTasksFactory_NG::*iTaskCreator)(KOSAsyncRequest&,
                                                                               KOSIAsyncTaskCompletionCallBackBase&,
                                                                               const KOSUuid&),
                              KOSAsyncSplittableRequest& iRequest, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                              const KOSUuid& iParentId, const KOSUnicodeString* iName);

  // The task creator a tasks builder gets: a new physical task with default
  // settings, owned by iOwnerId (the builder), registered; its id (the null
  // id when it could not be registered). A deleted manager is the fatal
  // check "!KOSAsyncTasksManager::IsInstanceDestroyed()".
  KOSUuid _BasicTaskCreator(KOSAsyncRequest& iRequest, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                            const KOSUuid& iOwnerId);

  // Choosing the id and settings of a new task of any kind: a reserved ioId
  // is kept with its settings (S_OK); any other is replaced by a new id with
  // the default settings (S_FALSE).
  static HRESULT _ChooseIdAndSettings(KOSUuid& ioId, KOSAsyncTaskSettings& oSettings);
  // Gives a new task its settings: SetSettings, then the reserved lock and
  // wait request. The first failure, else S_OK.
  static HRESULT _ApplySettings(KOSAsyncTask& ioTask, const KOSAsyncTaskSettings& iSettings);

 protected:
  // CreateAsyncTask with iOwnerId in the reserved settings, for the
  // factories of request families.
  HRESULT CreateAsyncTask(KOSUuid& oId, const KOSUuid& iOwnerId);
};
