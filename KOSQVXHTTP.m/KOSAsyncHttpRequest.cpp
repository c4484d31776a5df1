/*
 * Implements an HTTP request: its result, its choice of platform, its final URL and its validity
 * checks. CheckValidity asks IsHandled, which asks IsUrlValid, which gets the URL from
 * GetActualUrl, where it is worked out once and kept. Results travel in a ResultExtension attached
 * to a task context, and GetResultOf finds them there again.
 */
#include "KOSAsyncHttpRequest.h"

#include <atomic>

#include "KOSAsyncHttpClientsPoolPlatform.h"
#include "KOSAsyncHttpPlatformAdapter.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSSysLog.h"

HRESULT KOSAsyncHttpRequest::Result::GetKOSA5Parser(KOSPlxSR<KOSA5::Parser>& oParser) const
{
  // Assigned even when there is no parser, so on E_FAIL the caller's former reference is replaced
  // by an empty one.
  oParser = _parser;
  return _parser ? S_OK : E_FAIL;
}

void KOSAsyncHttpRequest::Result::SetHTTPFullHeaders(const KOSAsyncHttpHeaders& iHeaders)
{
  // Headers may be set only while none are stored; a second call after a non-empty set is fatal.
  KOS_FATAL_CHECK(_FullHeaders.Size() == 0);
  _FullHeaders = iHeaders;
}

HRESULT KOSAsyncHttpRequest::Result::SetHTTPFullAnswer(const KOSUnicodeString& iUrl, const KOSUnicodeString& iPostArg,
                                                       KOSSysMultiBuffer* iBuffer)
{
  // Tested before any assignment, so a refused call leaves the earlier answer whole.
  if (iBuffer == nullptr) return E_INVALIDARG;
  _url = iUrl;
  _postArg = iPostArg;
  _buffer = iBuffer;
  return S_OK;
}

// The URL and post argument are handed out even when the missing buffer makes the call return
// E_FAIL.
HRESULT KOSAsyncHttpRequest::Result::GetHTTPFullAnswer(KOSUnicodeString& oUrl, KOSUnicodeString& oPostArg,
                                                       KOSPlxSR<KOSSysMultiBuffer>& oBuffer) const
{
  oUrl = _url;
  oPostArg = _postArg;
  oBuffer = _buffer;
  return _buffer ? S_OK : E_FAIL;
}

KOSAsyncTaskContextExtension* KOSAsyncHttpRequest::ResultExtension::Clone(KOSAsyncTaskContextBase_NG&) const
{
  auto* copy = new ResultExtension;
  copy->_Result = _Result;
  return copy;
}

// Null when the context has no extension or one of another type. The pointer leads into the
// extension and must not outlive it.
KOSAsyncHttpRequest::Result* KOSAsyncHttpRequest::GetResultOf(KOSAsyncTaskContextBase_NG& ioContext)
{
  auto* extension = dynamic_cast<ResultExtension*>(ioContext._CtxExtension);
  return extension ? &extension->_Result : nullptr;
}

KOSAsyncHttpRequest::KOSAsyncHttpRequest(const Params& iParams)
    : KOSAsyncSplittableRequest(KOSAsyncRequest_HTTP, KOSAsyncAnswer_Default, iParams),
      _args(iParams._Args),
      _requestType(iParams._RequestType)
{
}

KOSAsyncHttpRequest::KOSAsyncHttpRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType, unsigned char,
                                         const KOSAsyncRequest::Params& iParams)
    : KOSAsyncSplittableRequest(iType, iAnswerType, iParams)
{
}

KOSAsyncHttpRequest::~KOSAsyncHttpRequest() = default;

KOSAsyncRequestsPlatform_Type KOSAsyncHttpRequest::GetWorkablePlatform()
{
  // The environment is read on the first call only, so later changes have no effect. Any value,
  // even an empty one, selects the pool.
  static const bool pool = KOSGetEnv("VORNA_ASYNC_HTTP_CLIENTS_POOL") != nullptr;
  return pool ? KOSAsyncPlatform_HttpClientsPool : KOSAsyncPlatform_HttpAdapter;
}

KOSIAsyncRequestsPlatformStrategy* KOSAsyncHttpRequest::CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType)
{
  KOS_FATAL_CHECK(iType == KOSAsyncPlatform_HttpAdapter || iType == KOSAsyncPlatform_HttpClientsPool);
  if (iType == KOSAsyncPlatform_HttpClientsPool) return new KOSAsyncHttpClientsPoolPlatform;
  return new KOSAsyncHttpPlatformAdapter;
}

void KOSAsyncHttpRequest::ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  if (!iCallBack) return;
  KOSAsyncTaskContextBase_NG context;
  // The extension is attached before GetResult so that GetResultOf can find a result in this
  // context. The context is local, so the callback must not keep a reference to it.
  context._CtxExtension = new ResultExtension;
  GetResult(context);
  iCallBack->OnTaskCompleted(context);
}

void KOSAsyncHttpRequest::AddExecResultInContext(KOSAsyncTaskContextBase_NG& ioContext)
{
  // An extension already present is kept, with whatever result it holds.
  if (!ioContext.IsExtended()) ioContext._CtxExtension = new ResultExtension;
}

bool KOSAsyncHttpRequest::IsAbsoluteUrl(const KOSUnicodeString& iUrl)
{
  std::string url = iUrl.ConvertToUTF8().substr(0, 6);
  for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0;
}

KOSUnicodeString KOSAsyncHttpRequest::GetActualUrl()
{
  if (_actualUrlDone) return _actualUrl;
  // Set before the work, so an unresolved or empty URL is also kept and not tried again.
  _actualUrlDone = true;
  _actualUrl = _args._Url;
  if (!IsAbsoluteUrl(_actualUrl)) {
    KOSQvxAsyncMPConstants* constants = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    const KOSUnicodeString cookieUrl = constants ? constants->GetCookieUrl() : KOSUnicodeString();
    if (!cookieUrl.IsEmpty()) _actualUrl = cookieUrl + _actualUrl;
  }
  return _actualUrl;
}

bool KOSAsyncHttpRequest::IsUrlValid()
{
  if (!GetActualUrl().IsEmpty()) return true;
  if ((plx_env().mode & KOSPlxEnv::kModeSynchronous) == 0) {
    static std::atomic<bool> reported{false};
    // exchange returns the former value, so one thread logs this once per process.
    if (!reported.exchange(true)) KOSSysLogAbend("KOSAsyncHttpPlatformAdapter : Cannot get server url.. ");
  }
  return false;
}

HRESULT KOSAsyncHttpRequest::IsHandled()
{
  // S_FALSE is a success code, so callers must compare with S_OK, as CheckValidity does, and not
  // use SUCCEEDED.
  return IsUrlValid() && GetType() == KOSAsyncRequest_HTTP ? S_OK : S_FALSE;
}

bool KOSAsyncHttpRequest::CheckValidity()
{
  if (IsHandled() != S_OK) return false;
  const RequestType type = GetRequestType();
  if (type == POST || type == PUT) return true;
  // Request types other than POST and PUT are valid only without a payload of any of the three
  // kinds.
  return GetPostArg().IsEmpty() && GetPostArgAsList().empty() && GetMultiPartInfo().empty();
}
