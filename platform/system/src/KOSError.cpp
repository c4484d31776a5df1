/*
 * Turns an error's message id into texts for the user: each getter passes its own suffix and
 * parameter list to one builder, which looks the combined key up in the error's catalog.
 */
#include "KOSError.h"

#include <string>

#include "KOSMsgCatalog.h"

KOS_DEFINE_CLASS(KOSError, KOSBaseUnknown, nullptr, "System")
KOS_DEFINE_CLASS(KOSInternalError, KOSError, nullptr, "System")

KOSError::KOSError(const char* iMsgId, const char* iMsgCatalog) : _msgId(iMsgId), _msgCatalog(iMsgCatalog) {}

KOSUnicodeString KOSError::_Build(const char* iSuffix, const KOSListValKOSUnicodeString& iParameters) const
{
  if (_msgId.IsEmpty() || _msgCatalog.IsEmpty()) return {};
  // With the id "E1", the request text is looked up as "E1.Request" and the plain message as "E1".
  const std::string key = _msgId.Bytes() + iSuffix;
  return KOSMsgCatalog::BuildMessage(GetMsgCatalog(), key.c_str(), iParameters);
}

KOSUnicodeString KOSError::GetNLSMessage() const { return _Build("", _parameters.message); }
KOSUnicodeString KOSError::GetNLSRequest() const { return _Build(".Request", _parameters.request); }
KOSUnicodeString KOSError::GetNLSDiagnostic() const { return _Build(".Diagnostic", _parameters.diagnostic); }
KOSUnicodeString KOSError::GetNLSAdvice() const { return _Build(".Advice", _parameters.advice); }
