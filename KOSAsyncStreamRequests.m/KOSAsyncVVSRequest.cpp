/*
 * Implements the request that collects URL contexts, cuts them into sub-requests and opens their
 * streams. A collecting request is filled through _AddElements, which applies the duplicate mode,
 * and emptied by GetSubRequests, which groups contexts by store up to the bucket size. RunSync
 * opens the list of a request, turns the outcome into a status and calls the completion callback
 * with a task context. That context carries its outcome and progress in an extension, created on
 * first use and cloned when a context is converted.
 */
#include "KOSAsyncVVSRequest.h"

#include <string>
#include <vector>

#include "KOSAsyncMPPlatformAdapter.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"

const KOSAsyncVVSEnv& KOSAsyncVVSEnv::env()
{
  static const KOSAsyncVVSEnv sEnv = [] {
    KOSAsyncVVSEnv e;
    // Only the presence of the variable counts: any value, even "0", turns the option on. The next
    // option works the other way round and is on unless its variable exists.
    e._UseProgression = KOSGetEnv("QVX_VVS_DOWNLOADER_USE_PROGRESSION") != nullptr;
    e._SplitByStore = KOSGetEnv("doNotSplitUrlsWithStoreCriteria") == nullptr;
    return e;
  }();
  return sEnv;
}

namespace {

// A positive decimal number that fits 32 bits, else 0.
std::uint32_t ParsePositive(const char* iText)
{
  if (iText == nullptr || *iText == '\0') return 0;
  std::uint64_t value = 0;
  for (const char* c = iText; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
    // 4294967295 is accepted and 4294967296 gives 0, as do signs, spaces and other characters.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t KOSAsyncVVSRequest::GetBucketSetting()
{
  // Evaluated once, so a bad value is logged a single time. A result of 0 means that no usable
  // setting exists.
  static const std::uint32_t sBucket = [] {
    const char* text = KOSGetEnv("QVX_PARALLEL_BUCKET");
    if (text == nullptr) return 0u;
    const std::uint32_t bucket = ParsePositive(text);
    // 0 would make every list, the empty one included, a full bucket.
    if (bucket == 0)
      KOSPlx::LogError(1, __FILE__, __LINE__, "VVS", [&] {
        return std::string("QVX_PARALLEL_BUCKET=\"") + text + "\" is not a positive decimal number; it is ignored";
      });
    return bucket;
  }();
  return sBucket;
}

KOSAsyncVVSRequest::KOSAsyncVVSRequest() : KOSAsyncVVSRequestBase(KOSAsyncRequest_VVS, KOSAsyncAnswer_Default, true, {})
{
}

KOSAsyncVVSRequest::KOSAsyncVVSRequest(const Params& iParams, bool iFinal)
    : KOSAsyncVVSRequestBase(KOSAsyncRequest_VVS, KOSAsyncAnswer_Default, iFinal, iParams)
{
  // A final request takes its contexts from the parameters and is not cut further, so the bucket
  // choice below is skipped.
  if (iFinal) {
    _listOfUrlUsageCtx = iParams.ListOfUrlUsageCtx;
    return;
  }
  _bucket = iParams.Bucket > 0 ? iParams.Bucket : DefaultBucket;
  // The environment setting wins over the parameter, and the parameter over the default: with
  // Bucket 50 and a setting of 20 the bucket is 20.
  if (const std::uint32_t setting = GetBucketSetting(); setting > 0) _bucket = setting;
}

KOSAsyncVVSRequest::~KOSAsyncVVSRequest()
{
  if (_pAsyncResult) _pAsyncResult->Release();
}

KOSIAsyncRequestsPlatformStrategy* KOSAsyncVVSRequest::CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType)
{
  return iType == KOSAsyncPlatform_MultiProcess ? new KOSAsyncMPPlatformAdapter() : nullptr;
}

void KOSAsyncVVSRequest::RunSync(KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  const HRESULT hr = KOSLegacyStreamDownloader().OpenConnectionsZOLTASide(nullptr, _listOfUrlUsageCtx);
  SetRequestStatus(FAILED(hr) ? FUNCTIONAL_ERROR : ENDED_OK);
  ExtendedContextCallBack(iCallBack);
}

void KOSAsyncVVSRequest::ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  if (!iCallBack) return;
  KOSAsyncTaskContext_NG<KOSAsyncVVSRequest> context;
  iCallBack->OnTaskCompleted(GetResult(context));
}

void KOSAsyncVVSRequest::AddExecResultInContext(KOSAsyncTaskContextBase_NG& ioContext)
{
  // Of gives null when the context already carries an extension of another type; the result is
  // then not recorded. The same holds for the progress data.
  if (KOSAsyncVVSContextExtension* extension = KOSAsyncVVSContextExtension::Of(ioContext))
    extension->_ExecutionFlag =
        GetStatus() == ENDED_OK ? KOSAsyncVVSContextExtension::ExecOk : KOSAsyncVVSContextExtension::ExecFailed;
}

void KOSAsyncVVSRequest::AddProgressDataInContext(KOSAsyncTaskContextBase_NG& ioContext)
{
  if (KOSAsyncVVSContextExtension* extension = KOSAsyncVVSContextExtension::Of(ioContext))
    extension->_ProgressData = _progressData;
}

bool KOSAsyncVVSRequest::IsEnoughElements()
{
  return static_cast<std::uint32_t>(_listOfUrlUsageCtx.Size()) >= _bucket;
}

// Without a flush only the first store met is served, and at most one sub-request is made. With
// bucket 2 and the list A1 B1 A2 A3, A1 and A2 go out while B1 and A3 are kept in order. A flush
// empties the list and gives A1 A2, then B1, then A3: full buckets come out as they fill, partial
// ones at the end.
HRESULT KOSAsyncVVSRequest::GetSubRequests(KOSPlxVector<KOSAsyncRequest>& oRequests, bool iFlush)
{
  // The open set: one partial sub-request per store, in the order the
  // stores were met.
  struct Open {
    KOSPlxKeyString store;
    KOSPlxSR<KOSAsyncVVSRequest> request;
  };
  std::vector<Open> open;
  KOSPlxList<KOSQvxCioUrlUsageCtx> kept;
  KOSPlxKeyString firstStore;
  bool first = true, stopped = false;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& context : _listOfUrlUsageCtx) {
    if (stopped) {
      kept.Append(context);
      continue;
    }
    if (!context) continue;
    KOSVVSUrl url;
    int ws = 0;
    context->GetUrlToBeOpened(url, ws);
    const KOSPlxKeyString& store = url.GetKey();
    if (first) {
      firstStore = store;
      first = false;
    }
    if (!iFlush && store != firstStore) {
      kept.Append(context);
      continue;
    }
    auto slot = open.begin();
    while (slot != open.end() && slot->store != store) ++slot;
    if (slot == open.end()) slot = open.insert(open.end(), Open{store, KOSPlxSR<KOSAsyncVVSRequest>(new KOSAsyncVVSRequest())});
    slot->request->_listOfUrlUsageCtx.Append(context);
    if (static_cast<std::uint32_t>(slot->request->_listOfUrlUsageCtx.Size()) >= _bucket) {
      // Appended before the erase, which drops the reference held by the open set. After the erase
      // slot is invalid and must not be used; a further context of this store opens a new entry.
      oRequests.Append(slot->request.get());
      open.erase(slot);
      if (!iFlush) stopped = true;
    }
  }
  // Partial sub-requests go out even without a flush, so a first store that never fills its bucket
  // still leaves the list.
  for (const Open& partial : open)
    if (!partial.request->_listOfUrlUsageCtx.IsEmpty()) oRequests.Append(partial.request.get());
  _listOfUrlUsageCtx = kept;
  return oRequests.IsEmpty() ? 1 : 0;
}

HRESULT KOSAsyncVVSRequest::GetElementAdder(ElementAdder& oAdder)
{
  oAdder = static_cast<ElementAdder>(&KOSAsyncVVSRequest::_AddElements);
  return S_OK;
}

HRESULT KOSAsyncVVSRequest::OverwriteWhereClause(ElementAdder& oOverwriter)
{
  oOverwriter = static_cast<ElementAdder>(&KOSAsyncVVSRequest::_OverwriteWhereClause);
  return S_OK;
}

HRESULT KOSAsyncVVSRequest::SetDuplicateElementsExt(AsyncBuilderDuplicateElements iMode)
{
  // The history serves DuplicatesEverAdded only. Switching to another mode discards it, and coming
  // back starts with an empty one.
  if (iMode != DuplicatesEverAdded) _everAdded.RemoveAll();
  return 0;
}

// The untyped pointer must be a vector of URL contexts, as the cast cannot check it. The code
// returned is that of the last non-null element: 0 if added, 1 if refused as a duplicate. A known
// A followed by a new B gives 0, the reverse gives 1, and a vector with only nulls gives E_FAIL.
HRESULT KOSAsyncVVSRequest::_AddElements(void* iElements)
{
  const auto* elements = static_cast<const KOSPlxVector<KOSQvxCioUrlUsageCtx>*>(iElements);
  if (!elements || elements->IsEmpty()) return E_FAIL;
  const AsyncBuilderDuplicateElements mode = GetDuplicateElementsMode();
  HRESULT code = E_FAIL;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& element : *elements) {
    if (!element) continue;
    code = 0;
    // The list alone forgets contexts that GetSubRequests has handed out; the history still knows
    // them, so in DuplicatesEverAdded mode they are refused for good.
    if (mode != DuplicatesKept &&
        (_listOfUrlUsageCtx.Locate(element.get()) != 0 ||
         (mode == DuplicatesEverAdded && _everAdded.Locate(element.get()) != 0))) {
      code = 1;
      continue;
    }
    _listOfUrlUsageCtx.Append(element);
    if (mode == DuplicatesEverAdded) _everAdded.Append(element);
  }
  return code;
}

HRESULT KOSAsyncVVSRequest::_OverwriteWhereClause(void*)
{
  __QvxAssertionFailed(__FILE__, __LINE__,
                       KOSUnicodeString("***ERROR*** KOSAsyncVVSRequest::_OverwriteWhereClause is not implemented"));
  return E_NOTIMPL;
}

HRESULT KOSAsyncVVSRequest::GetDimensions(int& oCount, std::uint64_t& oSize) const
{
  oCount = _listOfUrlUsageCtx.Size();
  oSize = 0;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& context : _listOfUrlUsageCtx) {
    if (!context) continue;
    const long long size = context->GetStreamSize();
    // A negative size is left out, since the cast would turn it into a huge number. Such contexts,
    // and null ones, still count in oCount.
    if (size >= 0) oSize += static_cast<std::uint64_t>(size);
  }
  return 0;
}

KOSIQvxAsyncResult& KOSAsyncVVSRequest::GetAsyncResultAsRef() const
{
  KOS_NULL_CHECK(_pAsyncResult);
  return *_pAsyncResult;
}

KOSIQvxAsyncResult*& KOSAsyncVVSRequest::GetAsyncResultAsPtrRef()
{
  // The caller writes through the returned reference. An existing result would be overwritten
  // without the Release that the destructor gives it, so the slot must be empty.
  KOS_FATAL_CHECK(_pAsyncResult == nullptr);
  return _pAsyncResult;
}

KOSAsyncVVSContextExtension* KOSAsyncVVSContextExtension::Create(KOSAsyncTaskContextBase_NG* iCtxBase)
{
  KOS_FATAL_CHECK(iCtxBase);
  return new KOSAsyncVVSContextExtension;
}

KOSAsyncTaskContextExtension* KOSAsyncVVSContextExtension::Clone(KOSAsyncTaskContextBase_NG& iOwner) const
{
  KOSAsyncVVSContextExtension* copy = Create(&iOwner);
  copy->_ExecutionFlag = _ExecutionFlag;
  copy->_ListOfUrlUsageCtx = _ListOfUrlUsageCtx;
  copy->_ProgressData = _ProgressData;
  return copy;
}

KOSAsyncVVSContextExtension* KOSAsyncVVSContextExtension::Of(KOSAsyncTaskContextBase_NG& ioContext)
{
  // Creates the extension on first use and leaves it with the context. An existing one is never
  // replaced, even if its type does not fit and the cast gives null.
  if (!ioContext._CtxExtension) ioContext._CtxExtension = Create(&ioContext);
  return dynamic_cast<KOSAsyncVVSContextExtension*>(ioContext._CtxExtension);
}

KOSAsyncTaskContext_NG<KOSAsyncVVSRequest>::KOSAsyncTaskContext_NG(const KOSAsyncTaskContextBase_NG& iSource)
    : KOSAsyncTaskContext_NG()
{
  Copy(iSource);
  _AnswerType = iSource._AnswerType;
  _ErrorText = iSource._ErrorText;
  if (const auto* vault = dynamic_cast<const KOSAsyncVVSContextExtension*>(iSource._CtxExtension)) {
    KOSAsyncTaskContextExtension* copy = vault->Clone(*this);
    // The extension this context already had is deleted only after the clone exists, and the
    // pointer is replaced at once. The two contexts then own separate extensions.
    delete _CtxExtension;
    _CtxExtension = copy;
    return;
  }
  // Reached when the source has no extension of this type, so the flag is derived from the task
  // status instead.
  Extension()._ExecutionFlag =
      _TaskStatus == S_TASK_OK ? KOSAsyncVVSContextExtension::ExecOk : KOSAsyncVVSContextExtension::ExecFailed;
}
