/*
 * Keeps what the bus knows of one message object (class name, type, request id and way back) and
 * gives the object its typed streamer. The streamer is a member that hands its calls to a codec
 * and leaves identity to the message, so QueryInterface on either reaches the same object. The
 * endpoint fills the travel fields when it sends or receives, and Answers uses them to find the
 * connection a request came by.
 */
#include "KOSBBMessage.h"

#include "KOSBusEndpoint.h"
#include "KOSBusErrors.h"
#include "KOSComponentRegistry.h"

KOS_DEFINE_CLASS(KOSBBMessage, KOSBaseUnknown, nullptr, "KOSBus")

KOSBBMessage::KOSBBMessage() = default;

// A copy is a new message: what the bus knows of the original's travel stays
// with the original.
KOSBBMessage::KOSBBMessage(const KOSBBMessage& iOther)
    : KOSBaseUnknown(), KOSICommMsg(), _class(iOther._class), _type(iOther._type)
{
}

// The target keeps its own request id and way back, so assigning to a received request leaves it
// answerable.
KOSBBMessage& KOSBBMessage::operator=(const KOSBBMessage& iOther)
{
  _class = iOther._class;
  _type = iOther._type;
  return *this;
}

KOSBBMessage::~KOSBBMessage() = default;

// Callers cast the void pointer straight back to the interface they asked for, so each branch
// stores a pointer already converted to that interface. The reference is taken on the message for
// the streamer too, since the streamer lives inside it.
HRESULT KOSBBMessage::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (oInterface == nullptr) return E_INVALIDARG;
  if (iIID == IID_KOSICommMsg) {
    AddRef();
    *oInterface = static_cast<KOSICommMsg*>(this);
    return S_OK;
  }
  if (iIID == IID_KOSIBBStreamer) {
    AddRef();
    *oInterface = static_cast<KOSIBBStreamer*>(&_streamer);
    return S_OK;
  }
  if (iIID == IID_KOSIStreamMsg) {
    if (auto* stream = dynamic_cast<KOSIStreamMsg*>(this)) {
      AddRef();
      *oInterface = stream;
      return S_OK;
    }
  }
  return KOSICommMsg::QueryInterface(iIID, oInterface);
}

// A null name clears the class; SendAnswer then falls back on the name that IsA gives.
HRESULT KOSBBMessage::SetMessageClass(const char* iName)
{
  _class = iName ? iName : "";
  return S_OK;
}

HRESULT KOSBBMessage::SetMessageType(unsigned int iType)
{
  _type = iType;
  return S_OK;
}

// The request id stays set, so a second answer is written too, but the asking endpoint keeps one
// answer per request and drops the other.
HRESULT KOSBBMessage::Answers(KOSICommMsg* iAnswer)
{
  std::shared_ptr<KOSBus::Connection> connection = _replyTo.lock();
  if (_requestId == 0) return E_UNEXPECTED;
  if (!connection) return KOSBB_E_DISCONNECTED;
  return KOSBus::Endpoint::SendAnswer(connection, _requestId, iAnswer);
}

// ------------------------------------------------------------------ streamer

HRESULT KOSBBMessage::StreamerPart::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  return _owner.QueryInterface(iIID, oInterface);
}

HRESULT KOSBBMessage::StreamerPart::BeginStream()
{
  _codec.BeginWrite();
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::StreamInt(int iValue)
{
  _codec.WriteInt(iValue);
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::StreamUnsignedInt(unsigned int iValue)
{
  _codec.WriteUnsigned(iValue);
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::StreamString(const char* iText)
{
  _codec.WriteString(iText);
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::StreamFixedByteArray(const void* iBytes, unsigned int iLength)
{
  if (iLength && !iBytes) return E_INVALIDARG;
  _codec.WriteFixedBytes(iBytes, iLength);
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::StreamVariableByteArray(const void* iBytes, unsigned int iLength)
{
  if (iLength && !iBytes) return E_INVALIDARG;
  _codec.WriteVariableBytes(iBytes, iLength);
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::EndStream(void** oBuffer, unsigned int* oLength)
{
  if (!oBuffer || !oLength) return E_INVALIDARG;
  // The pointer leads into the codec's vector, which a further write may move, so it is fetched
  // after the last item.
  const auto& written = _codec.Written();
  *oBuffer = written.empty() ? nullptr : const_cast<std::uint8_t*>(written.data());
  *oLength = static_cast<unsigned int>(written.size());
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::FreeStreamedData()
{
  _codec.FreeWritten();
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::BeginUnstream(const void* iBuffer, unsigned int iLength)
{
  _codec.BeginRead(iBuffer, iLength);
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::UnstreamInt(int* oValue)
{
  std::int32_t value = 0;
  const HRESULT hr = _codec.ReadInt(value);
  // A null oValue skips the item, which is consumed all the same. On failure the caller's variable
  // stays as it was.
  if (SUCCEEDED(hr) && oValue) *oValue = value;
  return hr;
}
HRESULT KOSBBMessage::StreamerPart::UnstreamUnsignedInt(unsigned int* oValue)
{
  std::uint32_t value = 0;
  const HRESULT hr = _codec.ReadUnsigned(value);
  if (SUCCEEDED(hr) && oValue) *oValue = value;
  return hr;
}
HRESULT KOSBBMessage::StreamerPart::UnstreamNeededStringLength(unsigned int* oSize)
{
  std::uint32_t size = 0;
  const HRESULT hr = _codec.PeekStringSize(size);
  // Unlike the integer reads, a failure stores 0 here, so a caller that sizes a buffer from it has
  // nothing to allocate.
  if (oSize) *oSize = SUCCEEDED(hr) ? size : 0;
  return hr;
}
HRESULT KOSBBMessage::StreamerPart::UnstreamString(char* oBuffer) { return _codec.ReadString(oBuffer); }
HRESULT KOSBBMessage::StreamerPart::UnstreamVariableArrayLength(unsigned int* oLength)
{
  std::uint32_t length = 0;
  const HRESULT hr = _codec.ReadVariableLength(length);
  if (oLength) *oLength = SUCCEEDED(hr) ? length : 0;
  return hr;
}
HRESULT KOSBBMessage::StreamerPart::UnstreamFixedByteArray(void* oBuffer, unsigned int iLength)
{
  return _codec.ReadFixedBytes(oBuffer, iLength);
}
HRESULT KOSBBMessage::StreamerPart::UnstreamLeft(unsigned int* oLeft)
{
  if (!oLeft) return E_INVALIDARG;
  *oLeft = _codec.Left();
  return S_OK;
}
HRESULT KOSBBMessage::StreamerPart::EndUnstream() { return _codec.EndRead(); }
