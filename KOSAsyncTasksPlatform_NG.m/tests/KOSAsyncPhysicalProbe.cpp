// Runs physical-task and service steps in a process of its own and prints one
// line per step. Steps:
//   "root"     the vault library's trace root and its answer;
//   "tools"    whether the component-services tools are found, then one
//              recorder round trip and the fixture's journal;
//   "task"     one task on the fake platform, made by the factory, started
//              by the services and ended by hand: its status and, when the
//              tools fixture is there, its journal;
//   "context"  GetAsyncTaskContext inside the callback on the context it got;
//   "atexit"   after the tasks manager's exit callback, every service and the
//              factory once: how many answered E_ACCESSDENIED, and the status.
#include <cstdio>
#include <string>

#include "KOSAsyncPhysicalTestKit.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksPrivateServices.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSExitCallback.h"
#include "KOSFunctionAddress.h"
#include "KOSQVXComponentServicesTB.h"
#include "KOSVVSUtils.h"

namespace {

const char* Journal()
{
  auto journal = reinterpret_cast<const char* (*)()>(KOSGetFunctionAddress("KOSPLMServicesItf", "KOSTestRecorderJournal"));
  return journal != nullptr ? journal() : "-";
}

// Runs one fake-platform task; iOnCompleted runs in its callback.
KOSAsyncTaskStatus RunTask(std::function<void(const KOSUuid&, KOSAsyncTaskContextBase_NG&)> iOnCompleted = nullptr)
{
  physkit::FakePlatform& platform = physkit::Platform();
  KOSPlxSR<physkit::FakeRequest> request(new physkit::FakeRequest);
  auto callBack = physkit::NewCallBack();
  KOSUuid id;
  if (iOnCompleted) callBack->onCompleted = [&](KOSAsyncTaskContextBase_NG& c) { iOnCompleted(id, c); };
  if (FAILED(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr)) ||
      FAILED(KOSAsyncTasksServices_NG().StartAsyncTask(id)))
    return E_TASK_NOT_EXISTING;
  platform.End(request.get(), KOSAsyncRequest::ENDED_OK);
  return callBack->statuses.size() == 1 ? callBack->statuses[0] : E_TASK_NOT_COMPLETED;
}

int AfterManagerExit(int)
{
  const KOSUuid id = KOSUuid::NewRandom();
  KOSAsyncTasksServices_NG s;
  KOSAsyncTasksPrivateServices p;
  KOSAsyncTasksFactory_NG f;
  KOSAsyncTaskContextBase_NG context;
  KOSPlxArray<KOSUuid> children;
  KOSUuid out;
  bool flag = false;
  KOSAsyncTask_Type type = AsyncTaskType_None;
  KOSPlxSR<physkit::FakeRequest> request(new physkit::FakeRequest);
  auto callBack = physkit::NewCallBack();
  const HRESULT answers[] = {
      s.StartAsyncTask(id), s.StartAsyncTaskAndWait(id), s.StartAsyncTaskAndWaitForTasks(id), s.WaitAsyncTask(id),
      s.WaitAllAsyncTasks(), s.WaitForTasks(id), s.KeepAliveUntilExplicitCallToTerminate(id), s.Terminate(id),
      s.AddAsyncTask(id, id), s.AddTaskListener(id, nullptr), s.CancelAsyncTask(id), s.FlushAllNonRunningTask(id),
      s.DeleteAsyncTask(id), s.SetNotifyProgression(id, true), s.IsProgressionNotified(id, flag),
      s.GetAsyncTaskContext(id, context), s.GetAsyncTaskInContext(out), s.GetChildrenAsyncTasks(id, children),
      s.GetParentLogicalTask(id, out, true), s.IsAsyncTaskExisting(id, type), s.IsAsyncTaskStarted(id, flag),
      s.IsLogicalTask(id), s.IsPhysicalTask(id), p.CancelAsyncTask(id, true), p.SetAsyncTaskLock(id, true),
      f.CreateAsyncTask(out), f._CreatePhysicalTask(out, request.get(), *callBack, KOSUuid::Null(), nullptr)};
  int denied = 0;
  for (HRESULT a : answers) denied += a == E_ACCESSDENIED;
  std::printf("denied %d of %d status %d destroyed %d\n", denied, static_cast<int>(std::size(answers)),
              static_cast<int>(s.GetAsyncTaskStatus(id)), KOSAsyncTasksManager::IsInstanceDestroyed() ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "root") {
      KOSUnicodeString path;
      const HRESULT rc = KOSVVSUtils::GetNewDirectoryPath(path);
      std::printf("%s [%s]\n", rc == S_OK ? "S_OK" : rc == E_FAIL ? "E_FAIL" : "other", path.ConvertToUTF8().c_str());
    } else if (step == "tools") {
      KOSIQvxComponentServices* tools = KOSQVXComponentServicesTB::GetToolsFactory();
      if (tools == nullptr) {
        std::printf("none\n");
        continue;
      }
      KOSIQvxOperationRecorder* recorder = nullptr;
      if (SUCCEEDED(tools->CreateOperationRecorder(recorder)) && recorder != nullptr) {
        recorder->SetOperationFlags(1);
        recorder->SetOperationResult(E_FAIL);
        recorder->Release();
      }
      std::printf("tools %s %s\n", tools == KOSQVXComponentServicesTB::GetToolsFactory() ? "same" : "changed", Journal());
    } else if (step == "task") {
      const KOSAsyncTaskStatus status = RunTask();
      std::printf("task %d %s\n", static_cast<int>(status), Journal());
    } else if (step == "context") {
      HRESULT answer = S_OK;
      RunTask([&](const KOSUuid& iId, KOSAsyncTaskContextBase_NG& iContext) {
        answer = KOSAsyncTasksServices_NG().GetAsyncTaskContext(iId, iContext);
      });
      std::printf("context 0x%08X\n", static_cast<unsigned>(answer));
    } else if (step == "atexit") {
      // Priority 2 runs after the manager's deletion (priority 1).
      hlm::internal::v1::exit_callback(&AfterManagerExit, 2);
      std::printf("registered\n");
    } else {
      std::printf("unknown step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
