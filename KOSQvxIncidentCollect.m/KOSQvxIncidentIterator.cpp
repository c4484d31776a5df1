/*
 * Turns positions into cells: Next fetches an entry's error from the collector, asks it for its
 * cell and compares the attachment name with the filter. The reference taken in the constructor
 * keeps the collector alive for the whole walk.
 */
#include "KOSQvxIncidentIterator.h"

#include "KOSQvsXmlTraces.h"
#include "KOSQvxIncidentCollector.h"

KOS_DEFINE_CLASS(KOSQvxIncidentIterator, KOSBaseUnknown, nullptr, "Quorvex")

KOSQvxIncidentIterator::KOSQvxIncidentIterator(KOSQvxIncidentCollector* iCollector, const KOSString& iFilter)
    : _collector(iCollector), _filter(iFilter)
{
  if (_collector) {
    _collector->AddRef();
    _count = _collector->EntryCount();
  }
}

KOSQvxIncidentIterator::~KOSQvxIncidentIterator()
{
  if (_collector) _collector->Release();
}

HRESULT KOSQvxIncidentIterator::Reset()
{
  _position = 1;
  _count = _collector ? _collector->EntryCount() : 0;
  return S_OK;
}

HRESULT KOSQvxIncidentIterator::Next(KOSIQvxIncidentCell_var& oCell)
{
  oCell.Reset();
  if (!_collector) return E_FAIL;
  while (_position >= 1 && _position <= _count) {
    // The position advances before the checks, so each continue below moves on instead of testing
    // the same entry again.
    const KOSPlxSR<KOSError> error = _collector->EntryError(_position++);
    KOSIQvxIncidentCell_var cell = KOSIQvxIncidentCell_var::Query(error.get());
    if (!cell) continue;
    if (!_filter.IsEmpty()) {
      KOSString name;
      cell->GetAttachmentName(name);
      if (!(name == _filter)) continue;
    }
    oCell = cell;
    if (KOSQvsXmlTraces::IsActive()) {
      KOSUnicodeString text;
      KOSQvsXmlTraces::ErrorToFile(*error, 0, text);
    }
    return S_OK;
  }
  // The end of the walk looks the same to the caller as a missing collector: E_FAIL and an empty
  // cell.
  return E_FAIL;
}
