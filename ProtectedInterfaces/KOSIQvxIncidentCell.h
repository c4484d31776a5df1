#pragma once

#include "KOSBaseUnknown.h"
#include "KOSError.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSString.h"
#include "KOSUnicodeString.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIQvxIncidentCell = KOSIID::FromText("{2470A691-9024-4102-BD95-5AA3F95CBB01}");

// What an incident carries beyond its KOSError: where it comes from, details
// added by a summary, and one attachment (a text or an object) under a name.
// A data extension of every KOSError, made at the first query; its counting
// goes to the error. Any thread may call any operation; the fields are
// guarded by the cell's own lock.
class KOSIQvxIncidentCell : public KOSBaseUnknown {
 public:
  // S_OK; copies the attachment name (empty when nothing is attached).
  virtual HRESULT GetAttachmentName(KOSString& oName) = 0;
  // S_OK; the attached object, no reference added (null when none).
  virtual HRESULT GetAttachedObject(KOSBaseUnknown*& oObject) = 0;
  // S_OK; copies the attached text.
  virtual HRESULT GetAttachedText(KOSUnicodeString& oText) = 0;
  // S_OK; keeps the name and a reference on iObject, releasing the object
  // attached before.
  virtual HRESULT AttachObject(KOSBaseUnknown* iObject, KOSString iName) = 0;
  // S_OK; keeps the name and the text.
  virtual HRESULT AttachText(KOSUnicodeString iText, KOSString iName) = 0;
  // The error this cell extends, with a new reference.
  virtual KOSPlxSR<KOSError> GetError() = 0;
  // E_UNEXPECTED for a null oError; else S_OK and the error with one
  // reference for the caller.
  virtual HRESULT GetErrorPtr(KOSError** oError) = 0;
  // The incident's message (BuildIncidentMessage with "\n").
  virtual KOSUnicodeString GetMessage() = 0;
  virtual void SetSource(const KOSUnicodeString& iSource) = 0;
  virtual KOSUnicodeString GetSource() = 0;
  // Appends iDetails to the details text.
  virtual void AppendDetails(const KOSUnicodeString& iDetails) = 0;
  virtual KOSUnicodeString GetDetails() = 0;
};

using KOSIQvxIncidentCell_var = KOSVar<KOSIQvxIncidentCell, IID_KOSIQvxIncidentCell>;

// The message text of an incident: the error's own message when its key has a
// text in its catalog, else its request, diagnostic and advice texts, the
// non-empty ones joined by iSeparator. Any thread.
KOSQVX_EXPORT KOSUnicodeString BuildIncidentMessage(KOSError& iError, const KOSUnicodeString& iSeparator);

// Links the registrations of the incident extensions into every program that
// uses them, also when the library is linked statically.
KOSQVX_EXPORT extern const bool kKOSQvxIncidentExtensionsRegistered;
[[gnu::used]] static const bool* const sKOSQvxIncidentExtensionsLink = &kKOSQvxIncidentExtensionsRegistered;
