/*
 * Creates tasks and registers them with the manager under an id. The paths that build a task for a
 * given id share one sequence: refuse if the manager is destroyed, settle the id and settings,
 * construct the task, apply the settings, register it and, for physical tasks and builders, attach
 * it to a parent. CreateAsyncTask only reserves an id with settings, and a later call can give
 * that id a real task. The id parameter of those later calls is therefore both input and output.
 */
#include "KOSAsyncTasksFactory_NG.h"

#include "KOSAsyncLogicalTask.h"
#include "KOSAsyncPhysicalTask.h"
#include "KOSAsyncTasksBuilder.h"
#include "KOSQvxAsyncMonitorString.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSFatalCheck.h"

KOSAsyncTasksFactory_NG::~KOSAsyncTasksFactory_NG() = default;

HRESULT KOSAsyncTasksFactory_NG::CreateAsyncTask(KOSUuid& oId)
{
  return CreateAsyncTask(oId, KOSUuid::Null());
}

// Only the owner differs from the default settings. Whatever oId held is replaced, and the
// settings wait in the manager until a creation call names this id.
HRESULT KOSAsyncTasksFactory_NG::CreateAsyncTask(KOSUuid& oId, const KOSUuid& iOwnerId)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  KOSAsyncTaskSettings settings = KOSAsyncTaskSettings::GetDefault();
  settings._OwnerId = iOwnerId;
  oId = KOSUuid::NewRandom();
  return KOSAsyncTasksManager::GetInstance().AddAsyncEmptyTask(oId, settings);
}

// Returns S_OK when ioId was reserved and is kept, S_FALSE when a new id took its place. Both are
// successes, and the callers read the outcome from ioId and the settings.
HRESULT KOSAsyncTasksFactory_NG::_ChooseIdAndSettings(KOSUuid& ioId, KOSAsyncTaskSettings& oSettings)
{
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  oSettings = KOSAsyncTaskSettings::GetDefault();
  // Only a reserved (empty) id has settings, and such an id is in no other
  // table: one look-up answers.
  if (SUCCEEDED(manager.GetSettingsFromEmptyTask(ioId, oSettings))) return S_OK;
  // Reset again in case the failed look-up wrote to oSettings.
  oSettings = KOSAsyncTaskSettings::GetDefault();
  // An id that was not reserved is dropped, even a non-null one, so the caller must use the value
  // it gets back.
  ioId = KOSUuid::NewRandom();
  return S_FALSE;
}

HRESULT KOSAsyncTasksFactory_NG::_ApplySettings(KOSAsyncTask& ioTask, const KOSAsyncTaskSettings& iSettings)
{
  HRESULT rc = ioTask.SetSettings(iSettings);
  // SetSettings carries the life cycle and the progression flag only; the
  // lock and the wait request stored on the reserved id come here.
  if (SUCCEEDED(rc) && iSettings._Locked) rc = ioTask.SetLock(true);
  if (SUCCEEDED(rc) && iSettings._WaitRequested) rc = ioTask.RequestWait();
  // Folds other success codes such as S_FALSE into S_OK, so callers see either S_OK or the
  // failure.
  return FAILED(rc) ? rc : S_OK;
}

HRESULT KOSAsyncTasksFactory_NG::_CreatePhysicalTask(KOSUuid& ioId, KOSAsyncRequest* ipAsyncRequest,
                                                     KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                     const KOSUuid& iParentId, const KOSUnicodeString* iName)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  KOS_NULL_CHECK(ipAsyncRequest);
  KOSAsyncTaskSettings settings;
  _ChooseIdAndSettings(ioId, settings);
  KOSAsyncTasksManager::GetInstance().PrefetchPhysicalRegistration(ioId);
  const KOSPlxSR<KOSAsyncPhysicalTask> task(new KOSAsyncPhysicalTask(
      ioId, ipAsyncRequest, &iCallBack, iName != nullptr ? *iName : KOSUnicodeString(), settings._OwnerId));
  // Applied before registration, so a lock or wait request is already on the task when
  // AddAsyncTask hands it to the manager.
  HRESULT rc = _ApplySettings(*task, settings);
  if (SUCCEEDED(rc)) rc = KOSAsyncTasksManager::GetInstance().AddAsyncTask(task.get());
  // Parent and child are given by id alone, so the new task has to be registered before it can be
  // attached. A null parent leaves it on its own.
  if (SUCCEEDED(rc) && !iParentId.IsNull()) rc = KOSAsyncTasksServices_NG().AddAsyncTask(iParentId, ioId);
  return rc;
}

// Matches the creator signature KOSAsyncTasksBuilder calls for each sub-request, with the
// builder's id as iOwnerId. It takes a new id and default settings without looking for a
// reservation. Failure is told by a null id, which the builder treats as fatal.
KOSUuid KOSAsyncTasksFactory_NG::_BasicTaskCreator(KOSAsyncRequest& iRequest,
                                                   KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                   const KOSUuid& iOwnerId)
{
  KOS_FATAL_CHECK(!KOSAsyncTasksManager::IsInstanceDestroyed());
  const KOSUuid id = KOSUuid::NewRandom();
  const KOSPlxSR<KOSAsyncPhysicalTask> task(
      new KOSAsyncPhysicalTask(id, &iRequest, &iCallBack, KOSUnicodeString(), iOwnerId));
  if (FAILED(_ApplySettings(*task, KOSAsyncTaskSettings::GetDefault())) ||
      FAILED(KOSAsyncTasksManager::GetInstance().AddAsyncTask(task.get())))
    return KOSUuid::Null();
  return id;
}

namespace {
const KOSUnicodeString& DefaultLogicalTaskName()
{
  // Built on first use and shared by the overloads that take no name.
  static const KOSUnicodeString name("NONAME");
  return name;
}
}  // namespace

// Common end of the logical task overloads. iParallel is 1 for parallel and 0 for sequential,
// iCallBack may be null, and the owner comes from the reserved id's settings, or from the defaults
// for a new id.
HRESULT KOSAsyncTasksFactory_NG::_CreateAsyncLogicalTask(KOSUuid& ioId, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                                         const KOSUnicodeString& iName,
                                                         const KOSUnicodeString& iRepositoryName,
                                                         unsigned int iParallel)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  KOSAsyncTaskSettings settings;
  _ChooseIdAndSettings(ioId, settings);
  const KOSPlxSR<KOSAsyncLogicalTask> task(
      new KOSAsyncLogicalTask(ioId, iParallel, iCallBack, iName, iRepositoryName, settings._OwnerId));
  // Composed after the id is settled, so the trace shows the final one and not necessarily the id
  // passed in.
  const KOSUnicodeString line = KOSUnicodeString("VORNA: ") +
                                (iParallel ? "New Async Parallel Logical Task with id: "
                                           : "New Async Sequential Logical Task with id: ") +
                                ioId.ConvertToString();
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(520, KOSQvxAsyncMonitorString(line), 0);
  task->InitTraceCounter(nullptr, true);
  HRESULT rc = _ApplySettings(*task, settings);
  if (SUCCEEDED(rc)) rc = KOSAsyncTasksManager::GetInstance().AddAsyncTask(task.get());
  return rc;
}

// Unnamed tasks get NONAME and an empty repository name.
HRESULT KOSAsyncTasksFactory_NG::CreateAsyncParallelLogicalTask(KOSUuid& ioId,
                                                                KOSIAsyncTaskCompletionCallBackBase& iCallBack)
{
  return _CreateAsyncLogicalTask(ioId, &iCallBack, DefaultLogicalTaskName(), KOSUnicodeString(), 1);
}

HRESULT KOSAsyncTasksFactory_NG::CreateAsyncParallelLogicalTask(KOSUuid& ioId,
                                                                KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                                const KOSUnicodeString& iName)
{
  return _CreateAsyncLogicalTask(ioId, &iCallBack, iName, KOSUnicodeString(), 1);
}

HRESULT KOSAsyncTasksFactory_NG::CreateAsyncParallelLogicalTask(KOSUuid& ioId,
                                                                KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                                const KOSUnicodeString& iName,
                                                                const KOSUnicodeString& iRepositoryName)
{
  return _CreateAsyncLogicalTask(ioId, &iCallBack, iName, iRepositoryName, 1);
}

// Passes a null callback, for tasks whose completion needs no notification of its own.
HRESULT KOSAsyncTasksFactory_NG::CreateAsyncParallelLogicalTask(KOSUuid& ioId, const KOSUnicodeString& iName)
{
  return _CreateAsyncLogicalTask(ioId, nullptr, iName, KOSUnicodeString(), 1);
}

HRESULT KOSAsyncTasksFactory_NG::CreateAsyncSequentialLogicalTask(KOSUuid& ioId,
                                                                  KOSIAsyncTaskCompletionCallBackBase& iCallBack)
{
  return _CreateAsyncLogicalTask(ioId, &iCallBack, DefaultLogicalTaskName(), KOSUnicodeString(), 0);
}

HRESULT KOSAsyncTasksFactory_NG::CreateAsyncSequentialLogicalTask(KOSUuid& ioId,
                                                                  KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                                  const KOSUnicodeString& iName)
{
  return _CreateAsyncLogicalTask(ioId, &iCallBack, iName, KOSUnicodeString(), 0);
}

HRESULT KOSAsyncTasksFactory_NG::CreateAsyncSequentialLogicalTask(KOSUuid& ioId,
                                                                  KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                                  const KOSUnicodeString& iName,
                                                                  const KOSUnicodeString& iRepositoryName)
{
  return _CreateAsyncLogicalTask(ioId, &iCallBack, iName, iRepositoryName, 0);
}

HRESULT KOSAsyncTasksFactory_NG::CreateAsyncSequentialLogicalTask(KOSUuid& ioId, const KOSUnicodeString& iName)
{
  return _CreateAsyncLogicalTask(ioId, nullptr, iName, KOSUnicodeString(), 0);
}

// Two kinds of settings meet here: iSettings governs how the builder treats duplicates, waits and
// cancels, while the local settings hold the lock, wait request and life cycle tied to the id.
// iTaskCreator is stored and called later, once per sub-request.
HRESULT KOSAsyncTasksFactory_NG::_CreateTasksBuilder(
    KOSUuid& ioId, const AsyncTasksBuilderSettings& iSettings,
    KOSUuid (KOSAsyncTasksFactory_NG::*iTaskCreator)(KOSAsyncRequest&, KOSIAsyncTaskCompletionCallBackBase&,
                                                     const KOSUuid&),
    KOSAsyncSplittableRequest& iRequest, KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParentId,
    const KOSUnicodeString* iName)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  KOSAsyncTaskSettings settings;
  _ChooseIdAndSettings(ioId, settings);
  const KOSPlxSR<KOSAsyncTasksBuilder> builder(new KOSAsyncTasksBuilder(
      ioId, iSettings, iTaskCreator, &iRequest, &iCallBack, iName != nullptr ? *iName : KOSUnicodeString()));
  HRESULT rc = _ApplySettings(*builder, settings);
  if (SUCCEEDED(rc)) rc = KOSAsyncTasksManager::GetInstance().AddAsyncTask(builder.get());
  // As for a physical task, attachment comes last because it names the builder by its id.
  if (SUCCEEDED(rc) && !iParentId.IsNull()) rc = KOSAsyncTasksServices_NG().AddAsyncTask(iParentId, ioId);
  return rc;
}
