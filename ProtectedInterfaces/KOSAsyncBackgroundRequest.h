#pragma once

#include "KOSAsyncRequest.h"
#include "KOSIAsyncBGTask.h"
#include "KOSIUnknown.h"

// Runs a function of the caller on the thread pool (platform bit 16), or
// synchronously. The request lives on the main thread; a worker only reads
// its parameters while the work runs.
class KOSQVX_EXPORT KOSAsyncBackgroundRequest : public KOSAsyncRequest {
 public:
  using RunFct = KOSAsyncBGTask_EndValue (IUnknown::*)();
  using CancelFct = void (IUnknown::*)();
  using StaticRunFct = KOSAsyncBGTask_EndValue (*)();
  using StaticCancelFct = void (*)();

  // The work: an object with member functions, static functions, or a task
  // object. Object and Task each hold one reference that the parameters own
  // (a caller stores a reference it hands over); copies take their own.
  struct KOSQVX_EXPORT Params : KOSAsyncRequest::Params {
    Params() = default;
    Params(const Params& iOther);
    Params& operator=(const Params& iOther);
    virtual ~Params();

    IUnknown* Object = nullptr;
    RunFct Run = nullptr;
    CancelFct Cancel = nullptr;
    StaticRunFct StaticRun = nullptr;
    StaticCancelFct StaticCancel = nullptr;
    KOSIAsyncBGTask* Task = nullptr;
  };
  enum kind : std::int32_t { kObject = 0, kStatic = 1, kTask = 2 };

  // Kind 13, answer kind 2. An object needs a run member function (fatal
  // check "NULL != _params.Run"); parameters with neither an object, a static
  // run function nor a task are a fatal check ("NULL != _params.Task").
  explicit KOSAsyncBackgroundRequest(const Params& iParams);

  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("Background"); }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return KOSAsyncPlatform_ThreadPool; }
  bool HandleSyncRun() override { return true; }
  // The thread pool for bit 16 with the worker count of
  // GetWorkerCountSetting(); null for any other bit.
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) override;
  // Runs the work in the calling thread (the request is RUNNING), sets the
  // end status from its end value, then completes iCallBack (when not null)
  // with a background context. Progress reaches iCallBack at once.
  void RunSync(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  // A background context (its extension carries nothing) to iCallBack.
  void ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;

  // Kind 2 always; kinds 0 and 1 when their cancel function is there.
  bool HasCancel() const;
  kind Kind() const { return _kind; }
  RunFct GetRunFct() const { return _params.Run; }
  CancelFct GetCancelFct() const { return _params.Cancel; }
  StaticRunFct GetStaticRunFct() const { return _params.StaticRun; }
  StaticCancelFct GetStaticCancelFct() const { return _params.StaticCancel; }
  // A missing object or task is a fatal check.
  IUnknown& GetObjectAsRef() const;
  KOSIAsyncBGTask& GetTaskAsRef() const;

  // Runs the work once in the calling thread and gives its end value; the
  // thread pool's workers and RunSync share it.
  KOSAsyncBGTask_EndValue RunWork(KOSAsyncBGTaskNotifier& iNotifier) const;
  // The status of an end value: 0 ENDED_OK, 1 CANCELED_BY_USER, 2
  // FUNCTIONAL_ERROR, else SYSTEM_ERROR.
  static Status StatusOf(KOSAsyncBGTask_EndValue iEnd);

  // Workers of the thread pool: "QVX_BG_MAX_THREADS" read as a decimal
  // number; 2 when unset, not a number or negative; 0 stays 0 (a pool that
  // runs nothing); at most 64.
  static int GetWorkerCountSetting();

 private:
  Params _params;
  kind _kind;
};
