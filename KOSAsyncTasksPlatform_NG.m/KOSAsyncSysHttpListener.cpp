/*
 * Turns the events of one HTTP request into a JSON document. A start event puts its timestamp in a
 * current object; the matching end event completes that object and appends it to an array. A
 * finished SIDL write or read takes over the single operations gathered so far, and RequestSent
 * and RequestEnded move the arrays into the document, which RequestEnded hands to the statistics.
 * A flag per operation kind guards the pairing: an event out of order becomes an error entry and
 * still answers S_OK.
 */
#include "KOSAsyncSysHttpListener.h"

namespace {

// A value of 2^63 or more comes out negative in the document.
std::int64_t Long(std::uint64_t iValue) { return static_cast<std::int64_t>(iValue); }

}  // namespace

KOSAsyncSysHttpListener::KOSAsyncSysHttpListener(KOSAsyncSysHttpStatistics* iStatistics) : _statistics(iStatistics) {}

KOSAsyncSysHttpListener::~KOSAsyncSysHttpListener() = default;

void KOSAsyncSysHttpListener::_PostError(const char* iText)
{
  KOSPlxJsonObject error;
  error.PutString("HLMSysHTTPPerfInfoCBError", iText);
  _errors.PutJsonObject(error);
}

HRESULT KOSAsyncSysHttpListener::RequestStarted(std::uint64_t iTimeStamp)
{
  KOSPlxJsonObject started;
  started.PutLong("timestamp", Long(iTimeStamp));
  _document.PutJsonObject("requestStarted", started);
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::RequestSent(std::uint64_t iTimeStamp, std::uint64_t iSIDLWrites, std::uint64_t iWrites)
{
  // Single writes go in flat unless a SIDL write has finished. Two writes inside one SIDL write
  // give one "SIDLWrite" entry that holds a "Write" array of two.
  if (_sidlWrites.Length() == 0)
    _document.PutJsonArray("Write", _writes);
  else
    _document.PutJsonArray("SIDLWrite", _sidlWrites);
  KOSPlxJsonObject sent;
  // The two counts are the caller's figures; they are not derived from the arrays recorded here.
  sent.PutLong("timestamp", Long(iTimeStamp)).PutLong("sidlNBWrite", Long(iSIDLWrites)).PutLong("nbWrite", Long(iWrites));
  _document.PutJsonObject("requestSent", sent);
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::RequestEnded(std::uint64_t iTimeStamp, std::uint64_t iSIDLReads, std::uint64_t iReads)
{
  if (_sidlReads.Length() == 0)
    _document.PutJsonArray("Read", _reads);
  else
    _document.PutJsonArray("SIDLRead", _sidlReads);
  KOSPlxJsonObject ended;
  ended.PutLong("timestamp", Long(iTimeStamp)).PutLong("sidlNBRead", Long(iSIDLReads)).PutLong("nbRead", Long(iReads));
  _document.PutJsonObject("requestEnded", ended);
  // The "errors" key exists only if some event came out of order, and it must be added before the
  // document is handed over below.
  if (_errors.Length() != 0) _document.PutJsonArray("errors", _errors);
  if (_statistics) _statistics->SetJson(_document);
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::WriteStarted(std::uint64_t iTimeStamp)
{
  // A second start without an end keeps the first timestamp and the open record.
  if (_IsWriteStarted) {
    _PostError("WriteStarted: _IsWriteStarted == true");
    return S_OK;
  }
  _IsWriteStarted = true;
  _currentWrite.PutLong("WriteStarted", Long(iTimeStamp));
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::WriteEnded(std::uint64_t iTimeStamp)
{
  if (!_IsWriteStarted) {
    _PostError("WriteEnded: _IsWriteStarted == false");
    return S_OK;
  }
  _IsWriteStarted = false;
  _currentWrite.PutLong("WriteEnded", Long(iTimeStamp));
  _writes.PutJsonObject(_currentWrite);
  // A fresh object keeps this write's keys out of the next record.
  _currentWrite = KOSPlxJsonObject();
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::SIDLWriteStarted(std::uint64_t iTimeStamp)
{
  if (_IsSIDLWriteStarted) {
    _PostError("SIDLWriteStarted: _IsSIDLWriteStarted == true");
    return S_OK;
  }
  _IsSIDLWriteStarted = true;
  _currentSIDLWrite.PutLong("SIDLWriteStarted", Long(iTimeStamp));
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::SIDLWriteEnded(std::uint64_t iTimeStamp)
{
  if (!_IsSIDLWriteStarted) {
    _PostError("SIDLWriteEnded: _IsSIDLWriteStarted == false");
    return S_OK;
  }
  _IsSIDLWriteStarted = false;
  // The single writes made during the SIDL write belong to it.
  _currentSIDLWrite.PutJsonArray("Write", _writes);
  // Emptied so that the next SIDL write does not list the same writes again.
  _writes = KOSPlxJsonArray();
  _currentSIDLWrite.PutLong("SIDLWriteEnded", Long(iTimeStamp));
  _sidlWrites.PutJsonObject(_currentSIDLWrite);
  _currentSIDLWrite = KOSPlxJsonObject();
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::ReadStarted(std::uint64_t iTimeStamp)
{
  if (_IsReadStarted) {
    _PostError("ReadStarted: _IsReadStarted == true");
    return S_OK;
  }
  _IsReadStarted = true;
  _currentRead.PutLong("ReadStarted", Long(iTimeStamp));
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::ReadEnded(std::uint64_t iTimeStamp)
{
  if (!_IsReadStarted) {
    _PostError("ReadEnded: _IsReadStarted == false");
    return S_OK;
  }
  _IsReadStarted = false;
  _currentRead.PutLong("ReadEnded", Long(iTimeStamp));
  _reads.PutJsonObject(_currentRead);
  _currentRead = KOSPlxJsonObject();
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::SIDLReadStarted(std::uint64_t iTimeStamp)
{
  if (_IsSIDLReadStarted) {
    _PostError("SIDLReadStarted: _IsSIDLReadStarted == true");
    return S_OK;
  }
  _IsSIDLReadStarted = true;
  _currentSIDLRead.PutLong("SIDLReadStarted", Long(iTimeStamp));
  return S_OK;
}

HRESULT KOSAsyncSysHttpListener::SIDLReadEnded(std::uint64_t iTimeStamp)
{
  if (!_IsSIDLReadStarted) {
    _PostError("SIDLReadEnded: _IsSIDLReadStarted == false");
    return S_OK;
  }
  _IsSIDLReadStarted = false;
  // Takes the reads finished so far. One still open stays in _currentRead and joins a later group.
  _currentSIDLRead.PutJsonArray("Read", _reads);
  _reads = KOSPlxJsonArray();
  _currentSIDLRead.PutLong("SIDLReadEnded", Long(iTimeStamp));
  _sidlReads.PutJsonObject(_currentSIDLRead);
  _currentSIDLRead = KOSPlxJsonObject();
  return S_OK;
}
