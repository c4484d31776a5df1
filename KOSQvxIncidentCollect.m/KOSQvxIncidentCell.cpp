/*
 * Keeps the source, details and attachments that belong to one KOSError. The mutex is taken anew
 * in each accessor, so a single call is consistent but a sequence of calls is not. The error
 * itself is not stored: it is looked up as the extended object, and the message is built from it
 * on request.
 */
#include "KOSQvxIncidentCell.h"

#include <utility>

#include "KOSMsgCatalog.h"

KOS_DEFINE_CLASS(KOSQvxIncidentCell, KOSBaseUnknown, nullptr, "Quorvex")

KOSBaseUnknown* KOSQvxIncidentCell::Create() { return new KOSQvxIncidentCell; }

KOSQvxIncidentCell::~KOSQvxIncidentCell()
{
  if (_attachedObject) _attachedObject->Release();
}

// Null when the extended object is not a KOSError.
KOSError* KOSQvxIncidentCell::_Error() const { return dynamic_cast<KOSError*>(GetExtendedObject()); }

HRESULT KOSQvxIncidentCell::GetAttachmentName(KOSString& oName)
{
  std::lock_guard lock(_mutex);
  oName = _attachmentName;
  return S_OK;
}

HRESULT KOSQvxIncidentCell::GetAttachedObject(KOSBaseUnknown*& oObject)
{
  std::lock_guard lock(_mutex);
  // Handed out without AddRef, so the caller gets no reference to release.
  oObject = _attachedObject;
  return S_OK;
}

HRESULT KOSQvxIncidentCell::GetAttachedText(KOSUnicodeString& oText)
{
  std::lock_guard lock(_mutex);
  oText = _attachedText;
  return S_OK;
}

HRESULT KOSQvxIncidentCell::AttachObject(KOSBaseUnknown* iObject, KOSString iName)
{
  // Taken before the old reference is dropped: attaching the same object again goes from 1 to 2
  // and back to 1, never through 0.
  if (iObject) iObject->AddRef();
  KOSBaseUnknown* old;
  {
    std::lock_guard lock(_mutex);
    _attachmentName = std::move(iName);
    old = std::exchange(_attachedObject, iObject);
  }
  // Released outside the lock: its destructor may use this cell.
  if (old) old->Release();
  return S_OK;
}

HRESULT KOSQvxIncidentCell::AttachText(KOSUnicodeString iText, KOSString iName)
{
  std::lock_guard lock(_mutex);
  // Both kinds of attachment share one name; an attached object stays when text is added.
  _attachmentName = std::move(iName);
  _attachedText = std::move(iText);
  return S_OK;
}

KOSPlxSR<KOSError> KOSQvxIncidentCell::GetError() { return KOSPlxSR<KOSError>(_Error()); }

HRESULT KOSQvxIncidentCell::GetErrorPtr(KOSError** oError)
{
  if (!oError) return E_UNEXPECTED;
  *oError = _Error();
  // The caller owns this reference; with no error the result is null, still with S_OK.
  if (*oError) (*oError)->AddRef();
  return S_OK;
}

KOSUnicodeString KOSQvxIncidentCell::GetMessage()
{
  KOSError* error = _Error();
  return error ? BuildIncidentMessage(*error, "\n") : KOSUnicodeString();
}

void KOSQvxIncidentCell::SetSource(const KOSUnicodeString& iSource)
{
  std::lock_guard lock(_mutex);
  _source = iSource;
}

KOSUnicodeString KOSQvxIncidentCell::GetSource()
{
  std::lock_guard lock(_mutex);
  return _source;
}

void KOSQvxIncidentCell::AppendDetails(const KOSUnicodeString& iDetails)
{
  std::lock_guard lock(_mutex);
  _details += iDetails;
}

KOSUnicodeString KOSQvxIncidentCell::GetDetails()
{
  std::lock_guard lock(_mutex);
  return _details;
}

KOSUnicodeString BuildIncidentMessage(KOSError& iError, const KOSUnicodeString& iSeparator)
{
  if (!KOSMsgCatalog::BuildMessage(iError.GetMsgCatalog(), iError.GetMsgId()).IsEmpty()) return iError.GetNLSMessage();
  KOSUnicodeString out;
  for (const KOSUnicodeString& part : {iError.GetNLSRequest(), iError.GetNLSDiagnostic(), iError.GetNLSAdvice()}) {
    if (part.IsEmpty()) continue;
    // The separator goes only between filled parts: "A", empty and "C" joined with a space give "A
    // C".
    if (!out.IsEmpty()) out += iSeparator;
    out += part;
  }
  return out;
}
