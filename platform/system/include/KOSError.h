#pragma once

#include "KOSComponentRegistry.h"
#include "KOSListVal.h"
#include "KOSMetaClass.h"
#include "KOSString.h"
#include "KOSUnicodeString.h"

// Kind of an error: 1 fatal, 2 error, 3 warning, 4 information. Other values
// may be stored and read back; they name no kind.
enum KOSErrorType : int {
  KOSFatalErrorType = 1,
  KOSErrorErrorType = 2,
  KOSWarningErrorType = 3,
  KOSInformationErrorType = 4,
};

// The parameters of an error's texts: one list for the plain message and one
// for each part of a composite message (key + ".Request", ".Diagnostic",
// ".Advice").
struct KOSErrorParameterBlock {
  KOSListValKOSUnicodeString message;
  KOSListValKOSUnicodeString request;
  KOSListValKOSUnicodeString diagnostic;
  KOSListValKOSUnicodeString advice;
};

// An error component: a message key and catalog, a kind, a return code and
// the parameters of its texts, which are built from the message catalogs
// (KOSMsgCatalog) when asked. Data extensions attach to it through the
// component model. Counting and queries may come from any thread; the fields
// belong to one thread at a time.
class KOSError : public KOSBaseUnknown {
  KOS_DECLARE_CLASS

 public:
  // Key and catalog are copied; null reads as empty. Kind 2, return code
  // E_FAIL, no parameters.
  KOSError(const char* iMsgId = nullptr, const char* iMsgCatalog = nullptr);

  const char* GetMsgId() const { return _msgId.ConvertToChar(); }
  const char* GetMsgCatalog() const { return _msgCatalog.ConvertToChar(); }

  void SetInformationOnErrorType(KOSErrorType iType) { _type = iType; }
  KOSErrorType GetInformationOnErrorType() const { return _type; }
  void SetReturnCode(HRESULT iCode) { _returnCode = iCode; }
  HRESULT GetReturnCode() const { return _returnCode; }

  // The plain message's parameters (the block's first list).
  void SetNLSParameters(const KOSListValKOSUnicodeString& iParameters) { _parameters.message = iParameters; }
  const KOSListValKOSUnicodeString& GetNLSParametersArray() const { return _parameters.message; }
  void SetParameterBlock(const KOSErrorParameterBlock& iBlock) { _parameters = iBlock; }
  const KOSErrorParameterBlock& GetParameterBlock() const { return _parameters; }

  // The texts of key, key + ".Request", key + ".Diagnostic" and key +
  // ".Advice" in the error's catalog, with their parameters inserted; empty
  // when the catalog or the key is missing.
  KOSUnicodeString GetNLSMessage() const;
  KOSUnicodeString GetNLSRequest() const;
  KOSUnicodeString GetNLSDiagnostic() const;
  KOSUnicodeString GetNLSAdvice() const;

 protected:
  ~KOSError() override = default;

 private:
  KOSUnicodeString _Build(const char* iSuffix, const KOSListValKOSUnicodeString& iParameters) const;

  KOSString _msgId;
  KOSString _msgCatalog;
  KOSErrorType _type = KOSErrorErrorType;
  HRESULT _returnCode = E_FAIL;
  KOSErrorParameterBlock _parameters;
};

// An error raised by the system itself rather than reported to it (metaobject
// "KOSInternalError", base "KOSError"); it behaves as KOSError.
class KOSInternalError : public KOSError {
  KOS_DECLARE_CLASS

 public:
  using KOSError::KOSError;

 protected:
  ~KOSInternalError() override = default;
};
