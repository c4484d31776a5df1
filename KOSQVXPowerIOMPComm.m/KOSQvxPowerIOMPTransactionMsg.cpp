/*
 * Provides what the transaction messages share, and a separate acknowledgement message with no
 * content. A derived message calls _Specify to set its class and request bit, then
 * StreamTransaction and UnstreamTransaction to carry the id and message count ahead of its own
 * fields, and _ReadString for text. The idle flag is copied with the object but is not streamed.
 * The acknowledgement derives straight from KOSBBMessage, so it carries no transaction id.
 */
#include "KOSQvxPowerIOMPTransactionMsg.h"

#include <memory>

#include "KOSFatalCheck.h"

KOS_DEFINE_CLASS(KOSQvxPowerIOMPTransactionMsg, KOSBBMessage, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxAsyncAckMsg, KOSBBMessage, nullptr, "KOSQVXPowerIOMPComm")

namespace {
KOSRegisterCreation sAck("KOSQvxAsyncAckMsg", [] { return static_cast<KOSBaseUnknown*>(new KOSQvxAsyncAckMsg); });
}

// Only KOSBBMessage and the three fields are copied; the root and interface bases are
// default-constructed. A field added to the class has to be added here and in operator= as well.
KOSQvxPowerIOMPTransactionMsg::KOSQvxPowerIOMPTransactionMsg(const KOSQvxPowerIOMPTransactionMsg& iOther)
    : KOSBaseUnknown(),
      KOSIQvxPowerIOMPTransactionMsg(),
      KOSBBMessage(iOther),
      _transactionId(iOther._transactionId),
      _messageCount(iOther._messageCount),
      _handleOnIdle(iOther._handleOnIdle)
{
}

KOSQvxPowerIOMPTransactionMsg& KOSQvxPowerIOMPTransactionMsg::operator=(const KOSQvxPowerIOMPTransactionMsg& iOther)
{
  KOSBBMessage::operator=(iOther);
  _transactionId = iOther._transactionId;
  _messageCount = iOther._messageCount;
  _handleOnIdle = iOther._handleOnIdle;
  return *this;
}

HRESULT KOSQvxPowerIOMPTransactionMsg::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  // Answers its own interface and leaves the rest to KOSBBMessage, including a null oInterface.
  // The reference added here belongs to the caller, who has to release it.
  if (oInterface && iIID == IID_KOSIQvxPowerIOMPTransactionMsg) {
    AddRef();
    *oInterface = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(this);
    return S_OK;
  }
  return KOSBBMessage::QueryInterface(iIID, oInterface);
}

HRESULT KOSQvxPowerIOMPTransactionMsg::SetTransactionId(int iId)
{
  _transactionId = iId;
  return S_OK;
}
HRESULT KOSQvxPowerIOMPTransactionMsg::GetTransactionId(int& oId)
{
  oId = _transactionId;
  return S_OK;
}
HRESULT KOSQvxPowerIOMPTransactionMsg::SetMessageCount(int iCount)
{
  _messageCount = iCount;
  return S_OK;
}
HRESULT KOSQvxPowerIOMPTransactionMsg::GetMessageCount(int& oCount)
{
  oCount = _messageCount;
  return S_OK;
}
// S_FALSE also passes SUCCEEDED, so callers have to compare with S_OK to get the answer.
HRESULT KOSQvxPowerIOMPTransactionMsg::IsHandleOnIdle() { return _handleOnIdle ? S_OK : S_FALSE; }

HRESULT KOSQvxPowerIOMPTransactionMsg::StreamTransaction(KOSIBBStreamer* iStreamer)
{
  KOS_NULL_CHECK(iStreamer);
  iStreamer->StreamInt(_transactionId);
  // The signed count travels as unsigned and is cast back on reading: -1 goes out as 4294967295
  // with a 32-bit int and returns as -1.
  return iStreamer->StreamUnsignedInt(static_cast<unsigned int>(_messageCount));
}

HRESULT KOSQvxPowerIOMPTransactionMsg::UnstreamTransaction(KOSIBBStreamer* iStreamer)
{
  KOS_NULL_CHECK(iStreamer);
  HRESULT hr = iStreamer->UnstreamInt(&_transactionId);
  // The count is read into a local so that a failed read leaves _messageCount alone. The id is
  // read straight into its field, and its failure skips the count.
  unsigned int count = 0;
  if (SUCCEEDED(hr)) hr = iStreamer->UnstreamUnsignedInt(&count);
  if (SUCCEEDED(hr)) _messageCount = static_cast<int>(count);
  return hr;
}

KOSIBBStreamer* KOSQvxPowerIOMPTransactionMsg::_Streamer()
{
  void* streamer = nullptr;
  // A non-null result carries a reference the caller has to release.
  return SUCCEEDED(QueryInterface(IID_KOSIBBStreamer, &streamer)) ? static_cast<KOSIBBStreamer*>(streamer) : nullptr;
}

HRESULT KOSQvxPowerIOMPTransactionMsg::_Specify(const char* iClassName, bool iRequest)
{
  SetMessageClass(iClassName);
  // Only the request bit changes; the other bits of the message type are kept.
  return SetMessageType(iRequest ? (GetMessageType() | KOSBB_RequestType) : (GetMessageType() & ~KOSBB_RequestType));
}

HRESULT KOSQvxPowerIOMPTransactionMsg::_ReadString(KOSIBBStreamer* iStreamer, std::string& oText)
{
  // Asks for the length first, then reads into a buffer of that size. The text is taken up to its
  // first zero byte, and oText changes only if both steps succeed.
  unsigned int size = 0;
  HRESULT hr = iStreamer->UnstreamNeededStringLength(&size);
  if (FAILED(hr)) return hr;
  // The streamer has checked the size against the bytes left.
  std::unique_ptr<char[]> buffer(new char[size]);
  hr = iStreamer->UnstreamString(buffer.get());
  if (SUCCEEDED(hr)) oText.assign(buffer.get());
  return hr;
}

HRESULT KOSQvxPowerIOMPTransactionMsg::_ReadString(KOSIBBStreamer* iStreamer, KOSUnicodeString& oText)
{
  std::string text;
  const HRESULT hr = _ReadString(iStreamer, text);
  if (SUCCEEDED(hr)) oText = KOSUnicodeString(text.c_str());
  return hr;
}

// ------------------------------------------------------------ acknowledgement

HRESULT KOSQvxAsyncAckMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  void* p = nullptr;
  const HRESULT hr = QueryInterface(IID_KOSIBBStreamer, &p);
  if (FAILED(hr)) return hr;
  auto* streamer = static_cast<KOSIBBStreamer*>(p);
  // Begins and ends a stream with nothing written between: the message class alone says what is
  // meant.
  streamer->BeginStream();
  streamer->EndStream(oBuffer, oLength);
  streamer->Release();
  return hr;
}

HRESULT KOSQvxAsyncAckMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  void* p = nullptr;
  const HRESULT hr = QueryInterface(IID_KOSIBBStreamer, &p);
  if (FAILED(hr)) return hr;
  auto* streamer = static_cast<KOSIBBStreamer*>(p);
  streamer->BeginUnstream(iBuffer, iLength);
  streamer->Release();
  return hr;
}

HRESULT KOSQvxAsyncAckMsg::FreeStreamData(void*, unsigned int)
{
  void* p = nullptr;
  const HRESULT hr = QueryInterface(IID_KOSIBBStreamer, &p);
  if (FAILED(hr)) return hr;
  // Both arguments are ignored: the buffer is freed through the streamer, which is asked for again
  // here and released straight after.
  static_cast<KOSIBBStreamer*>(p)->FreeStreamedData();
  static_cast<KOSIBBStreamer*>(p)->Release();
  return S_OK;
}

HRESULT KOSQvxAsyncAckMsg::SetMessageHeader()
{
  SetMessageClass("KOSQvxAsyncAckMsg");
  return SetMessageType(GetMessageType() & ~KOSBB_RequestType);
}
