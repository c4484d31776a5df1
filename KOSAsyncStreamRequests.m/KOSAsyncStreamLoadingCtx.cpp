/*
 * Carries the promise for one stream load from its start to its single settlement. On the
 * asynchronous master the constructor takes a cache transaction level; ResolveToSuccess and
 * ResolveToFailure then claim the URL context, give the level back, trace and settle the promise,
 * in that order. The atomic flags guard the settlement and the level, while the mutex guards the
 * context pointer that GetUrlCtx may read meanwhile.
 */
#include "KOSAsyncStreamLoadingCtx.h"

#include <string>

#include "KOSQvxAsyncServices.h"
#include "KOSAsyncTrace.h"
#include "KOSFatalCheck.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSStreamsLoaderUtils.h"

namespace {

std::string UrlText(const KOSPlxSR<KOSQvxCioUrlUsageCtx>& iUrlCtx)
{
  return iUrlCtx ? KOSAsyncTraceableUrl(iUrlCtx->GetUrlOfSDToOpen().ToUnicodeString()).ConvertToUTF8() : std::string();
}

}  // namespace

KOSAsyncStreamLoadingCtx::KOSAsyncStreamLoadingCtx(KOSQvxCioUrlUsageCtx* iUrlCtx, const KOSUnicodeString& iName)
    : _urlCtx(iUrlCtx), _promise(iName.ConvertToUTF8())
{
  KOS_NULL_CHECK(iUrlCtx);
  // Outside the asynchronous master there is no cache to hold a level of.
  if (KOSQvxAsyncServices::IsAsyncMaster())
    _holdsLevel.store(SUCCEEDED(KOSQvxPowerIOCachingBusinessLogic::Get().StartTransaction()), std::memory_order_release);
}

KOSAsyncStreamLoadingCtx::~KOSAsyncStreamLoadingCtx()
{
  // A continuation on the promise would otherwise wait for a result that can no longer come, so an
  // unresolved context ends as an error.
  if (!IsResolved()) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("stream loading context dropped unresolved"));
    ResolveToFailure(KOSUnicodeString("Stream loading context dropped before being resolved"));
  }
}

KOSPlxSR<KOSQvxCioUrlUsageCtx> KOSAsyncStreamLoadingCtx::GetUrlCtx() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _urlCtx;
}

bool KOSAsyncStreamLoadingCtx::_Claim(const char* iFile, int iLine, KOSPlxSR<KOSQvxCioUrlUsageCtx>& oUrlCtx)
{
  // The first caller reads false and wins. A second one reads true, asserts and leaves without
  // touching oUrlCtx or the promise.
  if (_resolved.exchange(true, std::memory_order_acq_rel)) {
    __QvxAssertionFailed(iFile, iLine, KOSUnicodeString("a stream loading context is resolved once"));
    return false;
  }
  std::lock_guard<std::mutex> guard(_lock);
  oUrlCtx = std::move(_urlCtx);
  return true;
}

void KOSAsyncStreamLoadingCtx::_ReleaseLevel()
{
  // The exchange pairs one EndTransaction with a successful StartTransaction, and does nothing if
  // no level was taken.
  if (_holdsLevel.exchange(false, std::memory_order_acq_rel)) KOSQvxPowerIOCachingBusinessLogic::Get().EndTransaction();
}

void KOSAsyncStreamLoadingCtx::ResolveToSuccess()
{
  KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx;
  if (!_Claim(__FILE__, __LINE__, urlCtx)) return;
  _ReleaseLevel();
  if (const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTraceVerbose())
    trace->Info(__FILE__, __LINE__, "[KOSStreamsLoader] URL loaded successfuly, notifying promise... URL: %s",
                UrlText(urlCtx).c_str());
  // The trace has to come before this line, since the context is moved away here.
  _promise.SetValue(KOSStreamLoaded{std::move(urlCtx)});
}

void KOSAsyncStreamLoadingCtx::ResolveToFailure(const KOSUnicodeString& iText)
{
  KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx;
  if (!_Claim(__FILE__, __LINE__, urlCtx)) return;
  _ReleaseLevel();
  if (const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTraceVerbose())
    trace->Error(__FILE__, __LINE__, "[KOSStreamsLoader] URL failed to load, notifying promise... Error: %s | URL: %s ",
                 iText.ConvertToUTF8().c_str(), UrlText(urlCtx).c_str());
  _promise.SetError(KOSStreamLoadingError{std::move(urlCtx), iText});
}
