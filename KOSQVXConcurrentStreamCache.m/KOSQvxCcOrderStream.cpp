/*
 * Builds one journal block in memory: a start marker with the block's length, the tagged orders,
 * then an end tag. StartOrders opens the block, WriteOrder appends to it, and EndOrders completes
 * it and hands it over. After EndOrders has handed a block over or found it empty, StartOrders
 * must run again before another order can be written.
 */
#include "KOSQvxCcOrderStream.h"

#include <unistd.h>

#include "HLMSysTrace.h"
#include "KOSPLMCacheUtils.h"
#include "KOSQvxCcIndexOrder.h"

namespace {

// Used twice on a block: first with -1 to reserve the place, then with the real length. Both
// writes take the same number of bytes, so the second leaves the first order untouched.
HRESULT WriteStartMarker(KOSWPlxBinaryStream& ioStream, std::int64_t iLength)
{
  ioStream.WriteUShort(KOSQvxCcTagBlockStart);
  return ioStream.WriteInt64(iLength);
}

}  // namespace

HRESULT KOSQvxCcOrderStream::StartOrders()
{
  _nbLock = _nbUnlock = _nbLsid = _nbDlLock = _nbBad = _nbDel = 0;
  KOSIPlxBinaryStream* memory = nullptr;
  _stream.Reset();
  if (FAILED(KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, memory)) || !memory) return E_FAIL;
  _stream.Reset(memory);
  _stream.SetEndianness(KOSPlxEndiannessExplicit);
  return WriteStartMarker(_stream, -1);
}

HRESULT KOSQvxCcOrderStream::WriteOrder(KOSQvxCcIndexOrderBase* iOrder)
{
  if (!iOrder || !_stream.IsValid()) return E_FAIL;
  std::uint16_t tag = 0;
  std::uint32_t* counter = nullptr;
  if (iOrder->AsLock()) tag = KOSQvxCcTagLock, counter = &_nbLock;
  else if (iOrder->AsUnlock()) tag = KOSQvxCcTagUnlock, counter = &_nbUnlock;
  else if (iOrder->AsLsid()) tag = KOSQvxCcTagLsid, counter = &_nbLsid;
  else if (iOrder->AsDlid()) tag = KOSQvxCcTagDlid, counter = &_nbDlLock;
  else if (iOrder->AsInvalid()) tag = KOSQvxCcTagInvalid, counter = &_nbBad;
  else if (iOrder->AsRemove()) tag = KOSQvxCcTagRemove, counter = &_nbDel;
  auto* order = dynamic_cast<KOSQvxCcIndexOrder*>(iOrder);
  // No counter means an order of a kind with no tag; it is refused before anything is written, so
  // the block stays readable.
  if (!counter || !order) return E_FAIL;
  ++*counter;
  _stream.WriteUShort(tag);
  return order->Write(_stream);
}

HRESULT KOSQvxCcOrderStream::EndOrders(KOSWPlxBinaryStream& oStream)
{
  if (!_stream.IsValid()) return E_FAIL;
  if (_nbLock + _nbUnlock + _nbLsid + _nbDlLock + _nbBad + _nbDel == 0) {
    _stream.Reset();
    return S_FALSE;
  }
  HRESULT hr = _stream.WriteUShort(KOSQvxCcTagBlockEnd);
  std::int64_t length = 0;
  // Taken after the end tag, so the length covers the whole block, both markers included. With a
  // 10-byte start marker, one order of 2 + 30 bytes and a 2-byte end tag it is 44.
  if (SUCCEEDED(hr)) hr = _stream.Get()->GetPosition(length);
  if (SUCCEEDED(hr)) hr = _stream.Get()->SetPosition(0);
  if (SUCCEEDED(hr)) hr = WriteStartMarker(_stream, length);
  if (SUCCEEDED(hr)) {
    KOSIPlxBinaryStream* block = _stream.Get();
    // The extra reference keeps the block alive when _stream lets go of its own, and it passes to
    // oStream.
    block->AddRef();
    _stream.Reset();
    oStream.Reset(block);
    oStream.SetEndianness(KOSPlxEndiannessExplicit);
  }
  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
    trace->Info(__FILE__, __LINE__,
                "CC#%d EndOrders(NbLock=%u, NbUnlock=%u, NbLsid=%u, NbDlLock=%u, NbBad=%u, NbDel=%u) hr=%ld",
                static_cast<int>(::getpid()), _nbLock, _nbUnlock, _nbLsid, _nbDlLock, _nbBad, _nbDel,
                static_cast<long>(hr));
  return hr;
}
