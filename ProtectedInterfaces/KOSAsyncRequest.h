#pragma once

#include <cstddef>
#include <cstdint>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTrace.h"
#include "KOSAsyncTypes.h"
#include "KOSPlxAnyPool.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSAsyncStatistics;
class KOSAsyncTaskListener;
class KOSIAsyncRequestsPlatformStrategy;
class KOSIAsyncTaskCompletionCallBackBase;

// The unit of work of the task platform, shared by reference count between
// the caller, its task, a tasks builder and the platform that runs it.
// Created, started, ended and read on the main thread; only the execution
// counter is shared by all requests (atomic).
class KOSQVX_EXPORT KOSAsyncRequest : public KOSPlxSharable {
 public:
  // Made and freed by the thousand, like tasks: from the pool.
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }

  enum Status : std::int32_t {
    PENDING = 0,
    RUNNING = 1,
    ENDED_OK = 2,
    CANCELED_BY_USER = 3,
    FUNCTIONAL_ERROR = 4,
    SYSTEM_ERROR = 5,
    SERVER_DISCONNECTED = 6,
  };
  // Families' parameter structures begin with it; the base reads nothing.
  struct Params {};

  KOSAsyncRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType, const Params& iParams);
  KOSAsyncRequest(const KOSAsyncRequest&) = delete;
  KOSAsyncRequest& operator=(const KOSAsyncRequest&) = delete;
  // A request destroyed while RUNNING is reported ("RUNNING != _status").
  ~KOSAsyncRequest() override;

  virtual void SetRequestName(const KOSUnicodeString& iName);
  virtual KOSUnicodeString GetRequestName() const = 0;
  // The platform bit that can run the request.
  virtual KOSAsyncRequestsPlatform_Type GetWorkablePlatform() = 0;
  // A new platform for iType, or null; the caller (the executor) owns it.
  virtual KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) = 0;
  // Whether the request may run synchronously when no platform takes it.
  virtual bool HandleSyncRun() = 0;
  // Runs the request in the calling thread; the base never does (fatal check).
  virtual void RunSync(KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  // Completes iCallBack (when not null) with an empty context of the
  // family's own type, for a task that never ran.
  virtual void ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  virtual void AddExecResultInContext(KOSAsyncTaskContextBase_NG& ioContext);
  virtual void AddProgressDataInContext(KOSAsyncTaskContextBase_NG& ioContext);
  // 0x80070490 (E_NOT_FOUND), oStatistics untouched, unless a family has some.
  virtual HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics);
  virtual KOSAsyncTaskListener* GetTaskListener();

  KOSAsyncRequest_Type GetType() const { return _type; }
  KOSAsyncAnswer_Type GetAnswerType() const { return _answerType; }
  Status GetStatus() const { return _status; }
  // The request's identity: its address.
  std::uint64_t GetId() const { return reinterpret_cast<std::uintptr_t>(this); }

  // The only way to change the status: PENDING -> RUNNING (draws the
  // execution number) -> an end status; setting the current status again
  // does nothing; any other move is a fatal check. Ends 3 to 6 write one
  // "QVX_REQUEST_ABNORMAL_END" error record.
  void SetRequestStatus(Status iStatus);

  KOSAsyncRequestsPlatform_Type GetPlatormType() const { return _platformType; }
  void SetPlatormType(KOSAsyncRequestsPlatform_Type iType) { _platformType = iType; }
  bool IsNotifyingProgress() const { return _notifyProgress != 0; }
  void SetNotifyProgress(bool iNotify) { _notifyProgress = iNotify; }
  const KOSUnicodeString& GetTraceDirectory() const { return _traceDirectory; }
  const KOSUnicodeString& GetParentTaskId() const { return _parentTaskId; }
  void SetTraceDirectory(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iParentTaskId)
  {
    _traceDirectory = iDirectory;
    _parentTaskId = iParentTaskId;
  }
  bool IsTraceCounterIncremented() const { return _incrementTraceCounter != 0; }
  void SetIncrementTraceCounter(bool iIncrement) { _incrementTraceCounter = iIncrement; }
  // -1 until the request starts running.
  int GetRequestExecutionNumber() const { return _execNumber; }
  // With iFormatted and a number below 99,999,999: at least eight digits
  // ("%-.8d"); otherwise "%d".
  KOSUnicodeString GetRequestExecutionNumberString(bool iFormatted) const
  {
    return FormatExecutionNumber(_execNumber, iFormatted);
  }
  static KOSUnicodeString FormatExecutionNumber(int iNumber, bool iFormatted);
  bool IsSetRequestNameCalled() const { return _requestNameSet != 0; }

  // Sets the request and answer kinds of ioContext, adds the progress data
  // when the request notifies progress, then its execution result.
  KOSAsyncTaskContextBase_NG& GetResult(KOSAsyncTaskContextBase_NG& ioContext);

 protected:
  // For families whose SetRequestName stores a name.
  void MarkRequestNameSet() { _requestNameSet = 1; }

 private:
  KOSAsyncRequest_Type _type;
  KOSAsyncAnswer_Type _answerType;
  Status _status = PENDING;
  KOSAsyncRequestsPlatform_Type _platformType = KOSAsyncPlatform_None;
  unsigned char _notifyProgress = 0;
  KOSUnicodeString _traceDirectory;
  unsigned char _incrementTraceCounter = 1;
  KOSUnicodeString _parentTaskId;
  int _execNumber = -1;
  unsigned char _requestNameSet = 0;
};

// Appends "Null_KOSAsyncRequest", or the request's name, "_" and its
// execution number.
KOSQVX_EXPORT KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMsg, const KOSAsyncRequest* iRequest);

namespace KOSAsyncTaskStatusHelpers {
// The short text of a request kind ("NoRequest", "VVS", ... ; "TypeUndefined"
// for 11 and unknown kinds).
KOSQVX_EXPORT KOSUnicodeString Type2String(KOSAsyncRequest_Type iType);
}  // namespace KOSAsyncTaskStatusHelpers
