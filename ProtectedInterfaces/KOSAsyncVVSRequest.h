#pragma once

#include <cstdint>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncVVSRequestBase.h"
#include "KOSPlxList.h"
#include "KOSPlxVector.h"
#include "KOSQvxCioUrlUsageCtx.h"

// The once-read environment of vault requests. Any thread.
struct KOSQVX_EXPORT KOSAsyncVVSEnv {
  bool _UseProgression = false;  // "QVX_VVS_DOWNLOADER_USE_PROGRESSION" is set
  bool _SplitByStore = true;     // "doNotSplitUrlsWithStoreCriteria" is not set

  static const KOSAsyncVVSEnv& env();
};

// The vault request (kind 1): downloads a list of URL usage contexts into the
// cache. A tasks builder feeds a template request contexts and cuts it into
// final sub-requests of at most one bucket of one store each; each runs as
// one task on the helper-process platform or, when no platform takes it, in
// place through the legacy downloader. Main thread, like every request.
//
// Elements handed to AddElements are a KOSPlxVector<KOSQvxCioUrlUsageCtx>*.
class KOSQVX_EXPORT KOSAsyncVVSRequest : public KOSAsyncVVSRequestBase {
 public:
  struct KOSQVX_EXPORT Params : KOSAsyncRequest::Params {
    KOSPlxList<KOSQvxCioUrlUsageCtx> ListOfUrlUsageCtx;
    std::uint32_t Bucket = 0;
  };
  // Duplicate modes of AddElements: 0 appends everything, 1 refuses a context
  // already in the list, 2 also one that was ever added to the request.
  static constexpr AsyncBuilderDuplicateElements DuplicatesKept = AsyncBuilderDuplicateElements_Default;
  static constexpr auto DuplicatesInList = static_cast<AsyncBuilderDuplicateElements>(1);
  static constexpr auto DuplicatesEverAdded = static_cast<AsyncBuilderDuplicateElements>(2);
  static constexpr std::uint32_t DefaultBucket = 100;

  // A final request with no context and bucket 0 (the form of sub-requests).
  KOSAsyncVVSRequest();
  // Final: takes a copy of the contexts of iParams, bucket 0. Not final: no
  // context; the bucket of iParams when positive, else 100, replaced by a
  // valid "QVX_PARALLEL_BUCKET" (see GetBucketSetting).
  KOSAsyncVVSRequest(const Params& iParams, bool iFinal);
  // Releases the held asynchronous result.
  ~KOSAsyncVVSRequest() override;

  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("VVS"); }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return KOSAsyncPlatform_MultiProcess; }
  // A new helper-process platform for bit 1; null for any other bit.
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) override;
  bool HandleSyncRun() override { return true; }
  // Opens every context in place through a legacy downloader (one loading
  // transaction), ends with status 2, or 4 when that failed, then completes
  // iCallBack (when not null) with a vault context.
  void RunSync(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  // Completes iCallBack (when not null) with a vault context filled from the
  // request.
  void ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  // Both make the vault extension of ioContext when it has none.
  void AddExecResultInContext(KOSAsyncTaskContextBase_NG& ioContext) override;
  void AddProgressDataInContext(KOSAsyncTaskContextBase_NG& ioContext) override;
  KOSAsyncTaskListener* GetTaskListener() override { return nullptr; }

  // The list holds a bucket of contexts or more.
  bool IsEnoughElements() override;
  // Cuts the contexts into final sub-requests, one store and at most one
  // bucket each, appended to oRequests. Without iFlush: only the first
  // store's first bucket (full or not), the rest kept in order. With iFlush:
  // the full buckets in the order they filled, then the partial ones (their
  // order among stores is not fixed), and the list is emptied. 1 when
  // oRequests is empty afterwards, else 0.
  HRESULT GetSubRequests(KOSPlxVector<KOSAsyncRequest>& oRequests, bool iFlush) override;
  HRESULT GetElementAdder(ElementAdder& oAdder) override;
  using KOSAsyncSplittableRequest::OverwriteWhereClause;
  // A mode other than 2 forgets the contexts ever added. 0.
  HRESULT SetDuplicateElementsExt(AsyncBuilderDuplicateElements iMode) override;

  // oCount contexts; oSize the sum of the sizes that are known. 0.
  HRESULT GetDimensions(int& oCount, std::uint64_t& oSize) const;
  KOSPlxList<KOSQvxCioUrlUsageCtx>& GetListOfUrlUsageCtx() override { return _listOfUrlUsageCtx; }
  ProgressData& GetProgressData() override { return _progressData; }
  // The held result; none is a fatal check.
  KOSIQvxAsyncResult& GetAsyncResultAsRef() const;
  // The slot a caller stores the result in (the request then owns that
  // reference); a slot already filled is a fatal check.
  KOSIQvxAsyncResult*& GetAsyncResultAsPtrRef() override;
  KOSIQvxAsyncResult* GetAsyncResult() const override { return _pAsyncResult; }
  std::uint32_t GetBucket() const { return _bucket; }

  // "QVX_PARALLEL_BUCKET" read once per process: a positive decimal number
  // that fits 32 bits; 0 when unset or when it is not one (which writes one
  // "VVS" error record and leaves buckets as computed).
  static std::uint32_t GetBucketSetting();

 protected:
  HRESULT OverwriteWhereClause(ElementAdder& oOverwriter) override;

 private:
  HRESULT _AddElements(void* iElements);
  // Not implemented: an assertion report and E_NOTIMPL.
  HRESULT _OverwriteWhereClause(void* iClause);

  KOSPlxList<KOSQvxCioUrlUsageCtx> _listOfUrlUsageCtx;
  KOSPlxList<KOSQvxCioUrlUsageCtx> _everAdded;  // duplicate mode 2 only
  KOSIQvxAsyncResult* _pAsyncResult = nullptr;  // one reference, or null
  std::uint32_t _bucket = 0;
  ProgressData _progressData;
};

// Task contexts in the form of a request family; each family specialises it.
template <class Request>
struct KOSAsyncTaskContext_NG;

// What a vault task's callback learns beside the base context: the contexts
// the task covered, whether it ended well and its last progress data.
class KOSQVX_EXPORT KOSAsyncVVSContextExtension : public KOSAsyncTaskContextExtension {
 public:
  enum ExecutionFlag : std::uint32_t { ExecOk = 0, ExecFailed = 1, ExecNotSet = 2 };

  // The extension of the context iCtxBase; null is a fatal check ("iCtxBase").
  static KOSAsyncVVSContextExtension* Create(KOSAsyncTaskContextBase_NG* iCtxBase);
  // A copy of every field.
  KOSAsyncTaskContextExtension* Clone(KOSAsyncTaskContextBase_NG& iOwner) const override;
  // The vault extension of ioContext, made when it has none; null when it
  // holds another family's.
  static KOSAsyncVVSContextExtension* Of(KOSAsyncTaskContextBase_NG& ioContext);

  std::uint32_t _ExecutionFlag = ExecNotSet;
  KOSPlxList<KOSQvxCioUrlUsageCtx> _ListOfUrlUsageCtx;
  KOSAsyncVVSRequestBase::ProgressData _ProgressData;

 private:
  KOSAsyncVVSContextExtension() = default;
};

// A task context in its vault form: a base context with the vault extension.
template <>
struct KOSQVX_EXPORT KOSAsyncTaskContext_NG<KOSAsyncVVSRequest> : KOSAsyncTaskContextBase_NG {
  KOSAsyncTaskContext_NG() { _CtxExtension = KOSAsyncVVSContextExtension::Create(this); }
  // The vault form of iSource (copy-locked, as a context handed to a
  // callback): its fields, and a copy of its vault extension; from another
  // family's extension (or none) only the execution flag, from the status
  // (0 ended well, 1 not).
  explicit KOSAsyncTaskContext_NG(const KOSAsyncTaskContextBase_NG& iSource);
  KOSAsyncVVSContextExtension& Extension() { return *static_cast<KOSAsyncVVSContextExtension*>(_CtxExtension); }
};
