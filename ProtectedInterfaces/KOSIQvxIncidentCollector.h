#pragma once

#include "KOSBaseUnknown.h"
#include "KOSError.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSPlxArray.h"
#include "KOSPlxIter.h"
#include "KOSPlxSR.h"
#include "KOSString.h"
#include "KOSUnicodeString.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIQvxIncidentCollector = KOSIID::FromText("{36121950-7710-42F8-B7AA-D775FEDB966C}");
inline constexpr KOSIID IID_KOSIQvxIncidentIterator = KOSIID::FromText("{8B757A2D-A4DE-4765-8A39-DE0626B055C6}");

using KOSQvxIncidentParameters = KOSPlxArray<KOSUnicodeString>;

// A walk over the incidents of a collector, in the order they were added,
// optionally only those whose cell carries a given attachment name. One
// iterator belongs to one thread at a time.
class KOSIQvxIncidentIterator : public KOSBaseUnknown {
 public:
  // S_OK; starts again and takes in the incidents added since.
  virtual HRESULT Reset() = 0;
  // S_OK with the next matching cell in oCell (its error is also appended to
  // the incident file while the XML trace is active); E_FAIL and an empty
  // oCell when none is left.
  virtual HRESULT Next(KOSIQvxIncidentCell_var& oCell) = 0;
};
using KOSIQvxIncidentIterator_var = KOSVar<KOSIQvxIncidentIterator, IID_KOSIQvxIncidentIterator>;

// Gathers the errors, warnings and information meant for the user, in order.
// Key and catalog name the incident's message in the message catalogs; a key
// that neither the catalog nor its ".Diagnostic", ".Advice" and ".Request"
// forms know becomes the default incident "QVX_Default_Error" of
// "KOSQvxDefaultErrors", with the key and the catalog as its parameters. While
// the calling thread holds a KOSQvxIncidentInhibitor nothing is collected.
// Every incident is traced and logged. Any thread may call any operation.
class KOSIQvxIncidentCollector : public KOSBaseUnknown {
 public:
  // The new incident. iParameters1 holds the parameters of a plain message;
  // for a composite one the three lists feed its request, diagnostic and
  // advice texts. Empty while inhibited.
  virtual KOSPlxSR<KOSError> AddIncidentWithParams(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                                   const KOSUnicodeString& iSource,
                                                   const KOSQvxIncidentParameters& iParameters1,
                                                   const KOSQvxIncidentParameters& iParameters2,
                                                   const KOSQvxIncidentParameters& iParameters3) = 0;
  virtual KOSPlxSR<KOSError> AddIncident(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                         const KOSUnicodeString& iSource) = 0;
  // Collects iError itself when its key is known, else a default incident in
  // its place (iError is then left out and unchanged). The collected error;
  // empty while inhibited or for a null iError.
  virtual KOSPlxSR<KOSError> CollectError(KOSError* iError, const KOSUnicodeString& iSource) = 0;
  // CollectError without a source or tagging. S_OK (also while inhibited);
  // E_FAIL when nothing could be collected.
  virtual HRESULT AddError(KOSError* iError) = 0;
  // A new incident whose cell (in oCell) gets iObject or iText under
  // iAttachmentName when the catalog "KOSQvxIncidentCollectorAllowed" gives
  // that name the type "KOSBaseUnknown" or "KOSUnicodeString". S_OK; E_FAIL
  // without a cell; S_OK while inhibited, oCell untouched.
  virtual HRESULT AddIncidentWithObject(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                        KOSString iAttachmentName, KOSBaseUnknown* iObject,
                                        KOSIQvxIncidentCell_var& oCell) = 0;
  virtual HRESULT AddIncidentWithText(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                      KOSString iAttachmentName, KOSUnicodeString iText,
                                      KOSIQvxIncidentCell_var& oCell) = 0;
  // S_OK; an iterator over the incidents collected so far (iFilter empty:
  // all of them).
  virtual HRESULT GetIterator(const KOSString& iFilter, KOSIQvxIncidentIterator_var& oIterator) = 0;
  // S_OK; drops every incident.
  virtual HRESULT Empty() = 0;
  // A snapshot of the cells of every incident.
  virtual KOSPlxIter<KOSIQvxIncidentCell> GetCells() = 0;
  // The cell of the last incident; empty when there is none.
  virtual KOSPlxSR<KOSIQvxIncidentCell> GetLastCell() = 0;
};
using KOSIQvxIncidentCollector_var = KOSVar<KOSIQvxIncidentCollector, IID_KOSIQvxIncidentCollector>;
