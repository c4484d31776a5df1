/*
 * Implements the messages that report on a transaction: readiness, connection, progress, end,
 * error and a sized test load. SetMessageHeader stamps the class name and the request bit through
 * _Specify, the setters fill the fields, and StreamData writes the transaction id and message
 * count first, then the message's own fields. UnstreamData reads them back in that same order, so
 * the two methods of a class have to change together. Each class is also registered by name with a
 * creation function, and a Streamer holds the streaming interface for the length of one call.
 */
#include "KOSQvxPowerIOMPReportMsgs.h"

#include <algorithm>
#include <memory>
#include <new>

#include "KOSComponentRegistry.h"

KOS_DEFINE_CLASS(KOSQvxPowerIOMPInstanciateAckMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPProcessIsConnectedMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPUpdateNotifyMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPEndTransactionMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPErrorMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPTestTransactionMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")

namespace {

// These objects register their classes during static initialisation. Each string has to stay equal
// to the one the class passes to _Specify in its SetMessageHeader, since both name the same
// message class.
KOSRegisterCreation sReady("KOSQvxPowerIOMPInstanciateAckMsg", &KOSCreateByDefault<KOSQvxPowerIOMPInstanciateAckMsg>);
KOSRegisterCreation sConnected("KOSQvxPowerIOMPProcessIsConnectedMsg", &KOSCreateByDefault<KOSQvxPowerIOMPProcessIsConnectedMsg>);
KOSRegisterCreation sProgress("KOSQvxPowerIOMPUpdateNotifyMsg", &KOSCreateByDefault<KOSQvxPowerIOMPUpdateNotifyMsg>);
KOSRegisterCreation sEnd("KOSQvxPowerIOMPEndTransactionMsg", &KOSCreateByDefault<KOSQvxPowerIOMPEndTransactionMsg>);
KOSRegisterCreation sError("KOSQvxPowerIOMPErrorMsg", &KOSCreateByDefault<KOSQvxPowerIOMPErrorMsg>);
KOSRegisterCreation sTest("KOSQvxPowerIOMPTestTransactionMsg", &KOSCreateByDefault<KOSQvxPowerIOMPTestTransactionMsg>);

// The message's streamer for one stream operation.
struct Streamer {
  // Asks the message itself for its streaming interface and owns the reference until the end of
  // the scope, so every return path gives it back. On failure s stays null and hr holds the
  // reason, which callers return before they touch the stream.
  explicit Streamer(KOSBaseUnknown* iMessage)
  {
    void* p = nullptr;
    hr = iMessage->QueryInterface(IID_KOSIBBStreamer, &p);
    if (SUCCEEDED(hr)) s = static_cast<KOSIBBStreamer*>(p);
  }
  ~Streamer()
  {
    if (s) s->Release();
  }
  // A copy would hold the same pointer without a reference of its own, and s would then be
  // released twice.
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  KOSIBBStreamer* s = nullptr;
  HRESULT hr = E_FAIL;
};

// Returns a temporary: the c_str() taken from it lives only to the end of the full expression,
// which is long enough for a StreamString call but not for keeping the pointer.
std::string Utf8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

}  // namespace

// ------------------------------------------------------------------- ready

HRESULT KOSQvxPowerIOMPInstanciateAckMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  // The transaction fields go first in each message here, because UnstreamData calls
  // UnstreamTransaction before it reads any field of its own.
  StreamTransaction(st.s);
  st.s->StreamInt(_pid);
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPInstanciateAckMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  st.s->UnstreamInt(&_pid);
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPInstanciateAckMsg::SetMessageHeader()
{
  // The false clears the request bit: this message is not marked as a request. The end and test
  // messages pass true instead.
  return _Specify("KOSQvxPowerIOMPInstanciateAckMsg", false);
}

HRESULT KOSQvxPowerIOMPInstanciateAckMsg::SetProcessPid(int iPid)
{
  _pid = iPid;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPInstanciateAckMsg::GetProcessPid(int& oPid)
{
  oPid = _pid;
  return S_OK;
}

// --------------------------------------------------------------- connected

HRESULT KOSQvxPowerIOMPProcessIsConnectedMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  StreamTransaction(st.s);
  st.s->StreamString(Utf8(_taskType).c_str());
  // The flag travels as an int and is normalised on the way: a stored status of 2 is written as 1.
  st.s->StreamInt(_status ? 1 : 0);
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPProcessIsConnectedMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  _ReadString(st.s, _taskType);
  int status = 0;
  st.s->UnstreamInt(&status);
  // Only an exact 1 counts as connected. The local starts at 0, so a read that leaves it untouched
  // gives not connected.
  _status = status == 1;
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPProcessIsConnectedMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPProcessIsConnectedMsg", false);
}

HRESULT KOSQvxPowerIOMPProcessIsConnectedMsg::GetTaskType(KOSUnicodeString& oType)
{
  oType = _taskType;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPProcessIsConnectedMsg::SetTaskType(KOSUnicodeString iType)
{
  // The parameter is taken by value and moved, so the caller's string is left as it was.
  _taskType = std::move(iType);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPProcessIsConnectedMsg::GetConnectionStatus(unsigned char& oStatus)
{
  oStatus = _status;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPProcessIsConnectedMsg::SetConnectionStatus(unsigned char& iStatus)
{
  _status = iStatus;
  return S_OK;
}

// ---------------------------------------------------------------- progress

HRESULT KOSQvxPowerIOMPUpdateNotifyMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  StreamTransaction(st.s);
  // Part before total: both are plain ints, so swapping them on one side only would still read
  // without error but exchange the two numbers.
  st.s->StreamInt(_part);
  st.s->StreamInt(_total);
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPUpdateNotifyMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  st.s->UnstreamInt(&_part);
  st.s->UnstreamInt(&_total);
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPUpdateNotifyMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPUpdateNotifyMsg", false);
}

HRESULT KOSQvxPowerIOMPUpdateNotifyMsg::GetUpdateStats(int& oPart, int& oTotal)
{
  oPart = _part;
  oTotal = _total;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPUpdateNotifyMsg::SetUpdateStats(int iPart, int iTotal)
{
  _part = iPart;
  _total = iTotal;
  return S_OK;
}

// --------------------------------------------------------------------- end

HRESULT KOSQvxPowerIOMPEndTransactionMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  StreamTransaction(st.s);
  st.s->StreamInt(_success ? 1 : 0);
  // Names and values are two parallel lists, and only complete pairs are sent. With 3 names and 2
  // values n is 2, and the third name is left out. The count goes ahead of the pairs because the
  // reader needs it to know how many to expect.
  const int n = std::min(_names.Size(), _values.Size());
  st.s->StreamInt(n);
  for (int i = 0; i < n; ++i) {
    st.s->StreamString(Utf8(_names[i]).c_str());
    st.s->StreamString(Utf8(_values[i]).c_str());
  }
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPEndTransactionMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  int success = 0;
  st.s->UnstreamInt(&success);
  // Any non-zero int reads as success, unlike the connection status, which accepts only 1.
  _success = success != 0;
  int n = 0;
  st.s->UnstreamInt(&n);
  // A count from the wire runs only as long as reads succeed.
  for (int i = 0; i < n; ++i) {
    // Both strings are read into locals before either is appended, so a failure between them
    // cannot leave a name without its value. For a count of 5 with data for 2 pairs, two pairs are
    // kept and the loop stops. A zero or negative count reads none.
    KOSUnicodeString name, value;
    if (FAILED(_ReadString(st.s, name)) || FAILED(_ReadString(st.s, value))) break;
    _names.Append(name);
    _values.Append(value);
  }
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPEndTransactionMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPEndTransactionMsg", true);
}

HRESULT KOSQvxPowerIOMPEndTransactionMsg::PushVVSTransactionParam(KOSUnicodeString& iName, KOSUnicodeString& iValue)
{
  // Both lists grow in the same call, which keeps a name and its value at the same index.
  // StreamData and the readers of GetListVVSTransactionParam pair them by that index.
  _names.Append(iName);
  _values.Append(iValue);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPEndTransactionMsg::GetListVVSTransactionParam(KOSListValKOSUnicodeString& oNames,
                                                                     KOSListValKOSUnicodeString& oValues)
{
  oNames = _names;
  oValues = _values;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPEndTransactionMsg::SetTransactionSuccess(unsigned char iSuccess)
{
  _success = iSuccess;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPEndTransactionMsg::GetTransactionSuccess(unsigned char& oSuccess)
{
  oSuccess = _success;
  return S_OK;
}

// ------------------------------------------------------------------- error

HRESULT KOSQvxPowerIOMPErrorMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  StreamTransaction(st.s);
  st.s->StreamInt(_type);
  // The text is sent as UTF-8 and comes back through the KOSUnicodeString form of _ReadString,
  // which leaves _text unchanged when the read fails.
  st.s->StreamString(Utf8(_text).c_str());
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPErrorMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  st.s->UnstreamInt(&_type);
  _ReadString(st.s, _text);
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPErrorMsg::SetMessageHeader() { return _Specify("KOSQvxPowerIOMPErrorMsg", false); }

HRESULT KOSQvxPowerIOMPErrorMsg::SetErrorMsg(int iType, KOSUnicodeString iText)
{
  _type = iType;
  _text = std::move(iText);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPErrorMsg::GetErrorMsg(int& oType, KOSUnicodeString& oText)
{
  oType = _type;
  oText = _text;
  return S_OK;
}

// -------------------------------------------------------------------- test

HRESULT KOSQvxPowerIOMPTestTransactionMsg::SetMessageSize(unsigned int iSize)
{
  _size = iSize;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPTestTransactionMsg::GetMessageSize(unsigned int& oSize)
{
  oSize = _size;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPTestTransactionMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  // The trailing () zero-fills the block, so the load consists of defined bytes. A size of 0 still
  // allocates one byte but streams none. The allocation comes before BeginStream, so running out
  // of memory leaves no stream begun.
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[_size ? _size : 1]());
  if (!scratch) return E_OUTOFMEMORY;
  st.s->BeginStream();
  StreamTransaction(st.s);
  // The size precedes the bytes because the reader has to know it before it can check and
  // allocate.
  st.s->StreamUnsignedInt(_size);
  st.s->StreamFixedByteArray(scratch.get(), _size);
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPTestTransactionMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  st.s->UnstreamUnsignedInt(&_size);
  unsigned int left = 0;
  st.s->UnstreamLeft(&left);
  // The size comes from the message and is compared with the bytes really left before it drives an
  // allocation: a size of 4096 with 100 bytes left ends in E_FAIL. An equal size passes.
  if (_size > left) {  // more than the message holds: nothing is allocated for it
    st.s->EndUnstream();
    return E_FAIL;
  }
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[_size ? _size : 1]);
  if (!scratch) {
    // The unstream was begun above, so the early returns end it too, as the normal path does.
    st.s->EndUnstream();
    return E_OUTOFMEMORY;
  }
  // The bytes are read only to move through the stream. They go away with scratch, and _size is
  // the part of the load the message keeps.
  st.s->UnstreamFixedByteArray(scratch.get(), _size);
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPTestTransactionMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPTestTransactionMsg", true);
}
