/*
 * Carries PLMQL results as messages, one record at a time or in a list, and produces such results
 * from a small text script. KOSPLMQLQueryRun::Run turns the script into plain records and
 * MakeMessage turns a record into a message. A list writes its own header and a count, then lets
 * each message write its body, so both message classes share StreamRecord and UnstreamRecord,
 * whose fields must stay in the same order. Objects passed in or out are reference counted, and
 * setters take their own reference.
 */
#include "KOSPLMQLStandIn.h"

#include <cstdlib>
#include <sstream>

#include "KOSComponentRegistry.h"
#include "KOSError.h"

KOS_DEFINE_CLASS(KOSPLMQLAsyncResultMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSPLMQL")
KOS_DEFINE_CLASS(KOSPLMQLAsyncResultMsgList, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSPLMQL")

namespace {

// Lets the class be created from its name, the same text that SetMessageHeader gives to _Specify;
// a change to one has to be made in the other.
KOSRegisterCreation sRecord("KOSPLMQLAsyncResultMsg", &KOSCreateByDefault<KOSPLMQLAsyncResultMsg>);
KOSRegisterCreation sList("KOSPLMQLAsyncResultMsgList", &KOSCreateByDefault<KOSPLMQLAsyncResultMsgList>);

// Most records a list reads: every record takes at least this many bytes.
constexpr unsigned int kRecordMinBytes = 10;

// QueryInterface adds a reference, so every caller has to release the streamer. Null means the
// message does not offer one.
KOSIBBStreamer* StreamerOf(KOSBaseUnknown* iMessage)
{
  void* p = nullptr;
  return SUCCEEDED(iMessage->QueryInterface(IID_KOSIBBStreamer, &p)) ? static_cast<KOSIBBStreamer*>(p) : nullptr;
}

std::string Trim(const std::string& iText)
{
  const auto first = iText.find_first_not_of(" \t\r\n");
  // Text made of blanks alone ends here, as there is no first character to cut from. Otherwise "
  // end:0 " gives "end:0".
  if (first == std::string::npos) return "";
  return iText.substr(first, iText.find_last_not_of(" \t\r\n") - first + 1);
}

// Accepts the text only if strtol reads it to its end, so "12" passes and "12x" does not. Empty
// text is refused first, because strtol would stop at its terminating zero and look successful.
bool ReadNumber(const std::string& iText, long& oValue)
{
  if (iText.empty()) return false;
  char* end = nullptr;
  oValue = std::strtol(iText.c_str(), &end, 10);
  return *end == 0;
}

}  // namespace

// ----------------------------------------------------------- record reads

void KOSIPLMCompRecordReadSet::Add(KOSIPLMCompRecordRead* iRecord, unsigned char iAlreadyVisited)
{
  // Null is ignored and not counted. The reference taken here is dropped by the destructor.
  if (!iRecord) return;
  iRecord->AddRef();
  _records.emplace_back(iRecord, iAlreadyVisited);
}

// The pointer is lent: no reference is added, so it must not be released and lasts as long as the
// set. An index out of range gives null and leaves oAlreadyVisited as it was.
KOSIPLMCompRecordRead* KOSIPLMCompRecordReadSet::GetAt(int iIndex, unsigned char& oAlreadyVisited) const
{
  if (iIndex < 0 || iIndex >= GetCount()) return nullptr;
  oAlreadyVisited = _records[iIndex].second;
  return _records[iIndex].first;
}

KOSIPLMCompRecordReadSet::~KOSIPLMCompRecordReadSet()
{
  for (auto& [record, visited] : _records) record->Release();
}

// The caller owns the returned error. The text is passed as the message's single parameter rather
// than as the message itself.
KOSError* KOSPLMQLMakeQueryError(const KOSUnicodeString& iText)
{
  auto* error = new KOSError("PLMQL_QueryError", "KOSPLMQLErrors");
  KOSListValKOSUnicodeString parameters;
  parameters.Append(iText);
  error->SetNLSParameters(parameters);
  return error;
}

// ------------------------------------------------------------ one record

KOSPLMQLAsyncResultMsg::~KOSPLMQLAsyncResultMsg()
{
  if (_record) _record->Release();
  if (_error) _error->Release();
}

HRESULT KOSPLMQLAsyncResultMsg::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  // The cast picks the address of the interface part of the object, which a plain this stored in a
  // void pointer need not be. Other interfaces are left to the base class.
  if (oInterface && iIID == IID_KOSIQvxPowerIOMPPLMQLResultMsg) {
    AddRef();
    *oInterface = static_cast<KOSIQvxPowerIOMPPLMQLResultMsg*>(this);
    return S_OK;
  }
  return KOSQvxPowerIOMPTransactionMsg::QueryInterface(iIID, oInterface);
}

// The kind decides what follows the two numbers: a record for 6, an error for 7, nothing for the
// rest. A missing record or error is written as empty strings, so the reader always finds the same
// number of fields, and rebuilds a record with an empty identifier where there was none.
HRESULT KOSPLMQLAsyncResultMsg::StreamRecord(KOSIBBStreamer* iStreamer)
{
  iStreamer->StreamUnsignedInt(_kind);
  iStreamer->StreamInt(_report);
  if (_kind == 6) {
    iStreamer->StreamString(_record ? _record->GetRecordId().ConvertToUTF8().c_str() : "");
    iStreamer->StreamInt(_visited);
  } else if (_kind == 7) {
    iStreamer->StreamString(_error ? _error->GetMsgId() : "");
    iStreamer->StreamString(_error ? _error->GetMsgCatalog() : "");
    const KOSListValKOSUnicodeString empty;
    const KOSListValKOSUnicodeString& parameters = _error ? _error->GetNLSParametersArray() : empty;
    iStreamer->StreamInt(parameters.Size());
    for (int i = 0; i < parameters.Size(); ++i) iStreamer->StreamString(parameters[i].ConvertToUTF8().c_str());
  }
  return S_OK;
}

// Reads what StreamRecord wrote, in the same order. The record or error is built after all its
// fields have been read, so a body that is too short leaves the previous one in place, though the
// kind and report may have changed.
HRESULT KOSPLMQLAsyncResultMsg::UnstreamRecord(KOSIBBStreamer* iStreamer)
{
  HRESULT hr = iStreamer->UnstreamUnsignedInt(&_kind);
  if (SUCCEEDED(hr)) hr = iStreamer->UnstreamInt(&_report);
  if (FAILED(hr)) return hr;
  if (_kind == 6) {
    KOSUnicodeString id;
    int visited = 0;
    hr = _ReadString(iStreamer, id);
    if (SUCCEEDED(hr)) hr = iStreamer->UnstreamInt(&visited);
    if (FAILED(hr)) return hr;
    auto* record = new KOSIPLMCompRecordRead(id);
    // The setter takes its own reference, so the creation reference is released right after.
    SetRecordRead(record, visited != 0);
    record->Release();
  } else if (_kind == 7) {
    std::string id, catalog;
    int count = 0;
    hr = _ReadString(iStreamer, id);
    if (SUCCEEDED(hr)) hr = _ReadString(iStreamer, catalog);
    if (SUCCEEDED(hr)) hr = iStreamer->UnstreamInt(&count);
    KOSListValKOSUnicodeString parameters;
    // Bounded by the reads: a count larger than the body fails a read.
    for (int i = 0; SUCCEEDED(hr) && i < count; ++i) {
      KOSUnicodeString parameter;
      hr = _ReadString(iStreamer, parameter);
      if (SUCCEEDED(hr)) parameters.Append(parameter);
    }
    if (FAILED(hr)) return hr;
    auto* error = new KOSError(id.c_str(), catalog.c_str());
    error->SetNLSParameters(parameters);
    SetGlobalReport(error);
    error->Release();
  }
  return S_OK;
}

// The transaction part goes before the record, as UnstreamData expects. The buffer belongs to the
// streamer and is given up through FreeStreamData.
HRESULT KOSPLMQLAsyncResultMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  KOSIBBStreamer* streamer = StreamerOf(this);
  if (!streamer) return E_NOINTERFACE;
  streamer->BeginStream();
  StreamTransaction(streamer);
  StreamRecord(streamer);
  const HRESULT hr = streamer->EndStream(oBuffer, oLength);
  streamer->Release();
  return hr;
}

HRESULT KOSPLMQLAsyncResultMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  KOSIBBStreamer* streamer = StreamerOf(this);
  if (!streamer) return E_NOINTERFACE;
  streamer->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(streamer);
  UnstreamRecord(streamer);
  const HRESULT hr = streamer->EndUnstream();
  streamer->Release();
  return hr;
}

// The arguments are not needed, as the streamer knows its own buffer; the call has to be made on
// the message that did the streaming.
HRESULT KOSPLMQLAsyncResultMsg::FreeStreamData(void*, unsigned int)
{
  KOSIBBStreamer* streamer = StreamerOf(this);
  if (!streamer) return E_NOINTERFACE;
  streamer->FreeStreamedData();
  streamer->Release();
  return S_OK;
}

HRESULT KOSPLMQLAsyncResultMsg::SetMessageHeader() { return _Specify("KOSPLMQLAsyncResultMsg", false); }

HRESULT KOSPLMQLAsyncResultMsg::GetRecordKind(unsigned int& oKind)
{
  oKind = _kind;
  return S_OK;
}
HRESULT KOSPLMQLAsyncResultMsg::SetRecordKind(unsigned int iKind)
{
  _kind = iKind;
  return S_OK;
}
HRESULT KOSPLMQLAsyncResultMsg::GetReport(int& oReport)
{
  oReport = _report;
  return S_OK;
}
HRESULT KOSPLMQLAsyncResultMsg::SetReport(int iReport)
{
  _report = iReport;
  return S_OK;
}
// The caller gets a reference to release. Without a record it gets null and E_FAIL, but the
// visited flag is still written.
HRESULT KOSPLMQLAsyncResultMsg::GetRecordRead(KOSIPLMCompRecordRead*& oRecord, unsigned char& oAlreadyVisited)
{
  oRecord = _record;
  oAlreadyVisited = _visited;
  if (!_record) return E_FAIL;
  _record->AddRef();
  return S_OK;
}
HRESULT KOSPLMQLAsyncResultMsg::SetRecordRead(KOSIPLMCompRecordRead* iRecord, unsigned char iAlreadyVisited)
{
  // The new reference is taken before the old one is dropped, so setting the record already held
  // does not destroy it.
  if (iRecord) iRecord->AddRef();
  if (_record) _record->Release();
  _record = iRecord;
  _visited = iAlreadyVisited;
  return S_OK;
}
HRESULT KOSPLMQLAsyncResultMsg::GetGlobalReport(KOSError*& oError)
{
  oError = _error;
  if (!_error) return E_FAIL;
  _error->AddRef();
  return S_OK;
}
HRESULT KOSPLMQLAsyncResultMsg::SetGlobalReport(KOSError* iError)
{
  // Same order as for the record, for the same reason.
  if (iError) iError->AddRef();
  if (_error) _error->Release();
  _error = iError;
  return S_OK;
}

// --------------------------------------------------------------- the list

KOSPLMQLAsyncResultMsgList::~KOSPLMQLAsyncResultMsgList() { RemoveAllResultMsgs(); }

HRESULT KOSPLMQLAsyncResultMsgList::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (oInterface && iIID == IID_KOSIQvxPowerIOMPPLMQLResultMsgList) {
    AddRef();
    *oInterface = static_cast<KOSIQvxPowerIOMPPLMQLResultMsgList*>(this);
    return S_OK;
  }
  return KOSQvxPowerIOMPTransactionMsg::QueryInterface(iIID, oInterface);
}

HRESULT KOSPLMQLAsyncResultMsgList::StreamData(void** oBuffer, unsigned int* oLength)
{
  KOSIBBStreamer* streamer = StreamerOf(this);
  if (!streamer) return E_NOINTERFACE;
  streamer->BeginStream();
  StreamTransaction(streamer);
  // The count comes first so the reader knows where to stop. The records follow without
  // transaction headers, since the list's header serves them all.
  streamer->StreamUnsignedInt(static_cast<unsigned int>(_records.size()));
  for (KOSPLMQLAsyncResultMsg* record : _records) record->StreamRecord(streamer);
  const HRESULT hr = streamer->EndStream(oBuffer, oLength);
  streamer->Release();
  return hr;
}

HRESULT KOSPLMQLAsyncResultMsgList::UnstreamData(void* iBuffer, unsigned int iLength)
{
  KOSIBBStreamer* streamer = StreamerOf(this);
  if (!streamer) return E_NOINTERFACE;
  // A list that is filled again starts empty, with its read position back at the first record.
  RemoveAllResultMsgs();
  streamer->BeginUnstream(iBuffer, iLength);
  HRESULT hr = UnstreamTransaction(streamer);
  unsigned int count = 0;
  if (SUCCEEDED(hr)) hr = streamer->UnstreamUnsignedInt(&count);
  unsigned int left = 0;
  if (SUCCEEDED(hr)) hr = streamer->UnstreamLeft(&left);
  // Checked before any record is created, so a false count cannot start a long loop. With 35 bytes
  // left, 35 / 10 allows 3 records and a count of 4 fails.
  if (SUCCEEDED(hr) && count > left / kRecordMinBytes) hr = E_FAIL;  // more records than bytes
  // StreamRecord does not write these two, so they are copied from the list's header into each
  // record.
  int id = 0, messageCount = 0;
  GetTransactionId(id);
  GetMessageCount(messageCount);
  for (unsigned int i = 0; SUCCEEDED(hr) && i < count; ++i) {
    auto* record = new KOSPLMQLAsyncResultMsg;
    record->SetTransactionId(id);
    record->SetMessageCount(messageCount);
    hr = record->UnstreamRecord(streamer);
    // The list keeps the creation reference. A record that could not be read is released instead
    // and ends the loop, while those read before it stay in the list.
    if (SUCCEEDED(hr)) _records.push_back(record);
    else record->Release();
  }
  // Ended even after a failure, so that what was begun is closed; the first failure is the one
  // returned.
  const HRESULT ended = streamer->EndUnstream();
  streamer->Release();
  return FAILED(hr) ? hr : ended;
}

HRESULT KOSPLMQLAsyncResultMsgList::FreeStreamData(void*, unsigned int)
{
  KOSIBBStreamer* streamer = StreamerOf(this);
  if (!streamer) return E_NOINTERFACE;
  streamer->FreeStreamedData();
  streamer->Release();
  return S_OK;
}

HRESULT KOSPLMQLAsyncResultMsgList::SetMessageHeader() { return _Specify("KOSPLMQLAsyncResultMsgList", false); }

// Hands out the records in order, each with a reference for the caller. At the end it gives null
// and S_FALSE, which passes SUCCEEDED, so a loop has to test for S_OK or for null.
HRESULT KOSPLMQLAsyncResultMsgList::GetNextResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg*& oRecord)
{
  oRecord = nullptr;
  if (_next >= _records.size()) return S_FALSE;
  KOSPLMQLAsyncResultMsg* record = _records[_next++];
  record->AddRef();
  oRecord = record;
  return S_OK;
}

HRESULT KOSPLMQLAsyncResultMsgList::AddResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg* iRecord)
{
  // StreamData calls StreamRecord, which the interface pointer alone does not promise, so other
  // implementations are refused. Null fails the cast as well.
  auto* record = dynamic_cast<KOSPLMQLAsyncResultMsg*>(iRecord);
  if (!record) return E_INVALIDARG;
  record->AddRef();
  _records.push_back(record);
  return S_OK;
}

HRESULT KOSPLMQLAsyncResultMsgList::GetResultMsgCount(int& oCount)
{
  oCount = static_cast<int>(_records.size());
  return S_OK;
}

HRESULT KOSPLMQLAsyncResultMsgList::RewindResultMsgs()
{
  // Moves the read position and keeps the records, so they can be handed out once more.
  _next = 0;
  return S_OK;
}

HRESULT KOSPLMQLAsyncResultMsgList::RemoveAllResultMsgs()
{
  for (KOSPLMQLAsyncResultMsg* record : _records) record->Release();
  _records.clear();
  // Left as it was, the position would skip records added later.
  _next = 0;
  return S_OK;
}

// ------------------------------------------------------------ query runs

KOSPLMQLQueryRun KOSPLMQLQueryRun::Run(const KOSUnicodeString& iQuery)
{
  // Runs the script's steps in order: "start:1;record:a;end:0" gives kinds 0, 6 and 1 with reports
  // 1, -1 and 0.
  KOSPLMQLQueryRun run;
  std::stringstream in(iQuery.ConvertToUTF8());
  for (std::string part; std::getline(in, part, ';');) {
    const std::string step = Trim(part);
    // Empty parts are allowed, so a trailing or doubled semicolon does no harm.
    if (step.empty()) continue;
    // Cut at the first colon, so "record:a:b" has the value "a:b". Without a colon the whole step
    // is the word.
    const auto colon = step.find(':');
    const std::string word = step.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
    long number = 0;
    const bool numbered = ReadNumber(value, number);
    // A new one for each step, so text and flags do not carry over from the step before.
    Record record;
    record.report = numbered ? static_cast<int>(number) : -1;
    // Copies the record as it stands at the call, so its fields must be set before.
    auto add = [&](unsigned int iKind) {
      record.kind = iKind;
      run.records.push_back(record);
    };
    // A step that lacks its number, such as "start", matches no branch and ends as an unknown
    // step. Steps without a value are compared whole, so "block:1" is unknown too.
    if (word == "start" && numbered) add(0);
    else if (word == "end" && numbered) add(1);
    else if (step == "block") add(2);
    else if (word == "endblock" && numbered) add(3);
    else if (word == "path" && numbered) add(4);
    else if (step == "endpath") add(5);
    else if ((word == "record" || word == "visited") && !value.empty()) {
      // The value may look like a number: "record:12" would otherwise carry the report 12.
      record.report = -1;
      record.text = value;
      record.visited = word == "visited";
      add(6);
    } else if (word == "records" && numbered && number >= 0 && number <= 10000000) {
      record.report = -1;
      // "records:3" adds r1, r2 and r3, and "records:0" adds nothing. Outside its limits the step
      // counts as unknown.
      for (long i = 1; i <= number; ++i) {
        record.text = "r" + std::to_string(i);
        add(6);
      }
    } else if (word == "error") {
      // Adds an error record but leaves the run successful; a script that should fail as well
      // needs a "fail" step.
      record.report = -1;
      record.text = value;
      add(7);
    } else if (word == "kind" && numbered && number >= 0) {
      // Kinds 6 and 7 given this way carry an empty text, and MakeMessage still builds their
      // record or error.
      record.report = -1;
      add(static_cast<unsigned int>(number));
    } else if (word == "list" && numbered && number >= 1 && number <= 100000) {
      // Adds no record. If the step comes twice, the last value holds.
      run.batch = static_cast<unsigned int>(number);
    } else if (step == "fail") {
      run.success = false;
    } else {
      // The step is reported as an error record and the run fails, but the steps after it are
      // still read.
      record.report = -1;
      record.text = "Unknown query step: " + step;
      add(7);
      run.success = false;
    }
  }
  return run;
}

// The caller owns the returned message. Its record or error is held by the message alone, because
// the creation reference is released once the setter has taken its own.
KOSPLMQLAsyncResultMsg* KOSPLMQLQueryRun::MakeMessage(const Record& iRecord)
{
  auto* message = new KOSPLMQLAsyncResultMsg;
  message->SetRecordKind(iRecord.kind);
  message->SetReport(iRecord.report);
  if (iRecord.kind == 6) {
    auto* record = new KOSIPLMCompRecordRead(KOSUnicodeString(iRecord.text.c_str()));
    message->SetRecordRead(record, iRecord.visited);
    record->Release();
  } else if (iRecord.kind == 7) {
    KOSError* error = KOSPLMQLMakeQueryError(KOSUnicodeString(iRecord.text.c_str()));
    message->SetGlobalReport(error);
    error->Release();
  }
  return message;
}
