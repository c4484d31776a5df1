/*
 * Turns three test messages into bytes for the bus and back. Each streaming method fetches the
 * message's own streamer, opens a stream, passes the fields one by one and closes it. Unstreaming
 * must read the same fields in the same order, so the two methods of a class change together. The
 * text message carries a number, a string and a byte array, the pair two integers, and the
 * acknowledgement no fields.
 */
#include "KOSTestBusMessages.h"

#include <memory>

KOS_DEFINE_CLASS(KOSTestBusTextMsg, KOSBBMessage, nullptr, "KOSTest")
KOS_DEFINE_CLASS(KOSTestBusPairMsg, KOSBBMessage, nullptr, "KOSTest")
KOS_DEFINE_CLASS(KOSTestBusAckMsg, KOSBBMessage, nullptr, "KOSTest")

namespace {
// These objects exist for their constructors, which register a creator per class name while the
// program loads, before main. Each name is the string that the class's SetMessageHeader gives.
KOSRegisterCreation sText("KOSTestBusTextMsg", [] { return static_cast<KOSBaseUnknown*>(new KOSTestBusTextMsg); });
KOSRegisterCreation sPair("KOSTestBusPairMsg", [] { return static_cast<KOSBaseUnknown*>(new KOSTestBusPairMsg); });
KOSRegisterCreation sAck("KOSTestBusAckMsg", [] { return static_cast<KOSBaseUnknown*>(new KOSTestBusAckMsg); });

// The message's streamer, released with its reference.
struct StreamerRef {
  explicit StreamerRef(KOSBaseUnknown* iMessage)
  {
    // A failed query leaves s null, which each caller tests before use. A successful one hands
    // over a reference that the destructor gives back, on early returns too.
    void* p = nullptr;
    if (SUCCEEDED(iMessage->QueryInterface(IID_KOSIBBStreamer, &p))) s = static_cast<KOSIBBStreamer*>(p);
  }
  ~StreamerRef()
  {
    if (s) s->Release();
  }
  KOSIBBStreamer* s = nullptr;
};
}  // namespace

HRESULT KOSTestBusTextMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  StreamerRef st(this);
  if (!st.s) return E_NOINTERFACE;
  st.s->BeginStream();
  st.s->StreamInt(number);
  // Only a character pointer is passed, so the text ends at its first zero byte; the byte array
  // goes with its size and may hold zeros.
  st.s->StreamString(text.c_str());
  st.s->StreamVariableByteArray(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return st.s->EndStream(oBuffer, oLength);
}

HRESULT KOSTestBusTextMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  StreamerRef st(this);
  if (!st.s) return E_NOINTERFACE;
  st.s->BeginUnstream(iBuffer, iLength);
  st.s->UnstreamInt(&number);
  // UnstreamString is not told the buffer's size, so the needed length is asked first. If either
  // call fails, text keeps its old value.
  unsigned int size = 0;
  if (SUCCEEDED(st.s->UnstreamNeededStringLength(&size))) {
    std::unique_ptr<char[]> buffer(new char[size]);
    if (SUCCEEDED(st.s->UnstreamString(buffer.get()))) text = buffer.get();
  }
  unsigned int length = 0;
  // The length comes first so that bytes has room for the copy: three streamed bytes resize it to
  // 3, then fill it.
  if (SUCCEEDED(st.s->UnstreamVariableArrayLength(&length))) {
    bytes.resize(length);
    st.s->UnstreamFixedByteArray(bytes.data(), length);
  }
  return st.s->EndUnstream();
}

// The arguments are ignored and the streamer is given no buffer, so call this on the same message
// object that streamed the data.
HRESULT KOSTestBusTextMsg::FreeStreamData(void*, unsigned int)
{
  StreamerRef st(this);
  return st.s ? st.s->FreeStreamedData() : E_NOINTERFACE;
}

HRESULT KOSTestBusTextMsg::SetMessageHeader() { return SetMessageClass("KOSTestBusTextMsg"); }

HRESULT KOSTestBusPairMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  StreamerRef st(this);
  if (!st.s) return E_NOINTERFACE;
  st.s->BeginStream();
  st.s->StreamUnsignedInt(first);
  st.s->StreamInt(second);
  return st.s->EndStream(oBuffer, oLength);
}

HRESULT KOSTestBusPairMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  StreamerRef st(this);
  if (!st.s) return E_NOINTERFACE;
  st.s->BeginUnstream(iBuffer, iLength);
  st.s->UnstreamUnsignedInt(&first);
  st.s->UnstreamInt(&second);
  return st.s->EndUnstream();
}

HRESULT KOSTestBusPairMsg::FreeStreamData(void*, unsigned int)
{
  StreamerRef st(this);
  return st.s ? st.s->FreeStreamedData() : E_NOINTERFACE;
}

HRESULT KOSTestBusPairMsg::SetMessageHeader() { return SetMessageClass("KOSTestBusPairMsg"); }

HRESULT KOSTestBusAckMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  StreamerRef st(this);
  if (!st.s) return E_NOINTERFACE;
  // Even without fields the stream is opened and closed, because EndStream is what fills in the
  // caller's buffer and length.
  st.s->BeginStream();
  return st.s->EndStream(oBuffer, oLength);
}

HRESULT KOSTestBusAckMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  StreamerRef st(this);
  if (!st.s) return E_NOINTERFACE;
  st.s->BeginUnstream(iBuffer, iLength);
  return st.s->EndUnstream();
}

HRESULT KOSTestBusAckMsg::FreeStreamData(void*, unsigned int)
{
  StreamerRef st(this);
  return st.s ? st.s->FreeStreamedData() : E_NOINTERFACE;
}

HRESULT KOSTestBusAckMsg::SetMessageHeader() { return SetMessageClass("KOSTestBusAckMsg"); }
