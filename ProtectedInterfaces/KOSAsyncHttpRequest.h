#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "HLMSysIsTimeout.h"
#include "KOSA5CsvRow.h"
#include "KOSA5Parser.h"
#include "KOSAsyncSplittableRequest.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxOMap.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSSysMultiBuffer.h"
#include "KOSUnicodeString.h"

class HLMSysHTTPPerfInfoCB;

using KOSAsyncHttpPair = std::pair<KOSUnicodeString, KOSUnicodeString>;
using KOSAsyncHttpHeaders = KOSPlxOMap<KOSPlxKeyString, KOSUnicodeString>;

// What one HTTP exchange sends. A value; copies share the parser.
class KOSQVX_EXPORT KOSAsyncHttpArgs {
 public:
  KOSAsyncHttpArgs() = default;
  KOSAsyncHttpArgs(const KOSAsyncHttpArgs&) = default;
  KOSAsyncHttpArgs& operator=(const KOSAsyncHttpArgs&) = default;
  virtual ~KOSAsyncHttpArgs() = default;

  HLMSysIsTimeoutService GetAuthenticationType() const { return _authType; }
  void SetAuthenticationType(HLMSysIsTimeoutService iType) { _authType = iType; }

  KOSUnicodeString _Url;                       // absolute, or relative to the server
  KOSPlxSR<KOSA5::Parser> _InputParser;        // parses the answer, or none: the answer is kept whole
  std::vector<KOSUnicodeString> _Headers;      // complete lines without their line end
  KOSUnicodeString _PostArg;                   // a ready-made form body
  std::vector<KOSAsyncHttpPair> _PostArgs;     // (name, value), already encoded; used when _PostArg is empty
  std::vector<KOSAsyncHttpPair> _MultiPart;    // (part name, file path)
  unsigned char _RequestPartialCB = 0;
  unsigned char _Compression = 0;
  unsigned char _ConnectIfNecessary = 1;
  HLMSysIsTimeoutService _authType = HLMSysIsTimeoutService_Default;
};

// Base of the answer parsers of other libraries.
class KOSQVX_EXPORT KOSAsyncHttpParserBase : public KOSPlxSharable {
 public:
  KOSAsyncHttpParserBase(unsigned char iFirst, unsigned char iSecond) : _first(iFirst), _second(iSecond) {}
  ~KOSAsyncHttpParserBase() override = default;
  virtual HRESULT ParseAnswer(const char* iData, std::int64_t iLength) = 0;
  virtual HRESULT EndOfAnswer() = 0;
  virtual HRESULT DataScanningIsFinished() { return S_OK; }

 protected:
  unsigned char _first;
  unsigned char _second;
};

// The request of one HTTP exchange (kind 9, answer kind 2), never split.
// Built, started and finished on the main thread; the platforms read its
// arguments from their worker or network threads while it runs, and nobody
// changes them then.
class KOSQVX_EXPORT KOSAsyncHttpRequest : public KOSAsyncSplittableRequest {
 public:
  enum RequestType : std::int32_t {
    POST = 0,
    GET = 1,
    PUT = 2,
    DELETE_ = 3,
    HEAD = 4,
    OPTIONS = 5,
    TRACE = 6,
    CONNECT = 7,
  };

  struct KOSQVX_EXPORT Params : KOSAsyncRequest::Params {
    RequestType _RequestType = GET;
    KOSAsyncHttpArgs _Args;
  };

  // What callbacks read: the parser, or the full answer; the HTTP code and
  // the response headers. A value; copies share the parser and the buffer.
  class KOSQVX_EXPORT Result {
   public:
    Result() = default;
    Result(const Result&) = default;
    Result& operator=(const Result&) = default;
    ~Result() = default;

    void SetKOSA5Parser(KOSA5::Parser* iParser) { _parser = iParser; }
    // E_FAIL (null) when there is none; the caller gets a reference.
    HRESULT GetKOSA5Parser(KOSPlxSR<KOSA5::Parser>& oParser) const;
    HRESULT SetHTTPErrorCode(std::uint32_t iCode)
    {
      _httpCode = iCode;
      return S_OK;
    }
    HRESULT GetHTTPErrorCode(std::uint32_t& oCode) const
    {
      oCode = _httpCode;
      return S_OK;
    }
    // Copies iHeaders into the empty header map; setting them twice is a
    // fatal check ("_FullHeaders.Size()==0").
    void SetHTTPFullHeaders(const KOSAsyncHttpHeaders& iHeaders);
    void GetHTTPFullHeaders(KOSAsyncHttpHeaders& oHeaders) const { oHeaders = _FullHeaders; }
    // Replaces the full answer; E_INVALIDARG (nothing changed) without a buffer.
    HRESULT SetHTTPFullAnswer(const KOSUnicodeString& iUrl, const KOSUnicodeString& iPostArg,
                              KOSSysMultiBuffer* iBuffer);
    // E_FAIL when no buffer is held.
    HRESULT GetHTTPFullAnswer(KOSUnicodeString& oUrl, KOSUnicodeString& oPostArg,
                              KOSPlxSR<KOSSysMultiBuffer>& oBuffer) const;

   private:
    KOSPlxSR<KOSA5::Parser> _parser;
    KOSUnicodeString _url;
    KOSUnicodeString _postArg;
    KOSPlxSR<KOSSysMultiBuffer> _buffer;
    std::uint32_t _httpCode = 0;
    KOSAsyncHttpHeaders _FullHeaders;
  };

  // The result as a task context's extension.
  class KOSQVX_EXPORT ResultExtension : public KOSAsyncTaskContextExtension {
   public:
    KOSAsyncTaskContextExtension* Clone(KOSAsyncTaskContextBase_NG& iOwner) const override;
    Result _Result;
  };
  // The result held by ioContext's extension, or null when it has none of
  // this kind.
  static Result* GetResultOf(KOSAsyncTaskContextBase_NG& ioContext);

  explicit KOSAsyncHttpRequest(const Params& iParams);
  ~KOSAsyncHttpRequest() override;

  void SetRequestName(const KOSUnicodeString&) override {}
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("HTTP"); }
  // 8 (clients pool) when "VORNA_ASYNC_HTTP_CLIENTS_POOL" is present (read
  // once), else 4 (platform adapter).
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override;
  // The platform for bit 4 or 8; any other bit is a fatal check.
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) override;
  bool HandleSyncRun() override { return false; }
  // Completes iCallBack (when not null) with a context holding an empty result.
  void ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  // Gives ioContext an empty result when it has no extension.
  void AddExecResultInContext(KOSAsyncTaskContextBase_NG& ioContext) override;

  using KOSAsyncSplittableRequest::OverwriteWhereClause;
  bool IsEnoughElements() override { return false; }
  HRESULT GetSubRequests(KOSPlxVector<KOSAsyncRequest>&, bool) override { return E_NOTIMPL; }
  HRESULT GetElementAdder(ElementAdder&) override { return E_NOTIMPL; }
  HRESULT SetDuplicateElementsExt(AsyncBuilderDuplicateElements) override { return E_NOTIMPL; }

  virtual void ReleaseRessources() {}
  virtual HRESULT SetNotifyProgress() { return E_NOTIMPL; }
  // Whether the platforms may run the request: IsHandled, and a body only
  // for POST and PUT.
  virtual bool CheckValidity();
  virtual RequestType GetRequestType() const { return _requestType; }
  virtual KOSUnicodeString GetPostArg() const { return _args._PostArg; }
  virtual const std::vector<KOSAsyncHttpPair>& GetPostArgAsList() const { return _args._PostArgs; }
  // True when there are post-argument pairs.
  virtual bool NeedUrlEncoding() const { return !_args._PostArgs.empty(); }
  virtual const std::vector<KOSAsyncHttpPair>& GetMultiPartInfo() const { return _args._MultiPart; }
  virtual const std::vector<KOSUnicodeString>& GetRequestHeaders() const { return _args._Headers; }
  virtual bool RequestPartialCB() const { return _args._RequestPartialCB != 0; }
  // The parser, no reference taken.
  virtual KOSA5::Parser* GetInputParser() const { return _args._InputParser.get(); }
  virtual bool GetCompressionStatus() const { return _args._Compression != 0; }
  virtual HRESULT Connect() { return E_NOTIMPL; }
  virtual bool ConnectIfNecessary() const { return _args._ConnectIfNecessary != 0; }
  virtual void SetAuthenticationType(HLMSysIsTimeoutService iType) { _args.SetAuthenticationType(iType); }
  virtual HLMSysIsTimeoutService GetAuthenticationType() const { return _args.GetAuthenticationType(); }
  // S_OK when the actual URL is not empty and the kind is 9, else S_FALSE.
  virtual HRESULT IsHandled();
  // The request's performance listener; none.
  virtual HLMSysHTTPPerfInfoCB* GetSysHttpListener() { return nullptr; }

  const KOSUnicodeString& GetUrl() const { return _args._Url; }
  // The URL to send, computed once: an absolute URL (scheme "http:" or
  // "https:", any case) as it stands; a relative one appended to the cookie
  // URL of the helper-process state when that is not empty, else unchanged.
  KOSUnicodeString GetActualUrl();
  const KOSUnicodeString& GetRequestExtType() const { return _requestExtType; }
  void SetRequestExtType(const KOSUnicodeString& iExt) { _requestExtType = iExt; }
  const KOSUnicodeString& GetAnswerExtType() const { return _answerExtType; }
  void SetAnswerExtType(const KOSUnicodeString& iExt) { _answerExtType = iExt; }

  // Whether iUrl starts with an http or https scheme (any case).
  static bool IsAbsoluteUrl(const KOSUnicodeString& iUrl);

 protected:
  // For derived requests: starts with empty arguments and GET.
  KOSAsyncHttpRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType, unsigned char iUnused,
                      const KOSAsyncRequest::Params& iParams);
  HRESULT OverwriteWhereClause(ElementAdder&) override { return E_NOTIMPL; }
  // The actual URL is not empty; the first empty one of the process is
  // written to the abend log.
  bool IsUrlValid();

  KOSAsyncHttpArgs _args;

 private:
  RequestType _requestType = GET;
  KOSUnicodeString _actualUrl;
  bool _actualUrlDone = false;
  KOSUnicodeString _requestExtType{".txt"};
  KOSUnicodeString _answerExtType{".txt"};
};
