/*
 * Forwards lock-bytes calls to an inner object held by reference count, and can slip a read buffer
 * between the two. WrapInBufferedILockBytes2 builds a BufferedLockBytes around the current inner
 * object and makes it the new inner one; UnWrapBufferedILockBytes2 takes it out again, so callers
 * keep the same adapter pointer throughout. Small reads are then answered from one block kept in
 * memory, while writes go straight through and drop that block. Without an inner object the
 * forwarded calls return E_UNEXPECTED.
 */
#include "KOSILockBytes2Adapter.h"

#include <algorithm>
#include <cstring>
#include <memory>

KOSILockBytes2Adapter::KOSILockBytes2Adapter(KOSILockBytes2* iInner) { SetInner(iInner); }

KOSILockBytes2Adapter::~KOSILockBytes2Adapter()
{
  if (_pInner) _pInner->Release();
}

// The new object gets its reference before the old one loses its own: setting the same object
// again, or one that only the old object keeps alive, must not destroy it on the way.
void KOSILockBytes2Adapter::SetInner(KOSILockBytes2* iInner)
{
  if (iInner) iInner->AddRef();
  if (_pInner) _pInner->Release();
  _pInner = iInner;
}

HRESULT KOSILockBytes2Adapter::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  return KOSILockBytes2::QueryInterface(iIID, oInterface);
}

// Expands to several statements ending in a return, so it has to be the last thing in a function
// body; output values are cleared before it because it may leave with E_UNEXPECTED.
#define KOS_FORWARD(call)                \
  if (!_pInner) return E_UNEXPECTED;     \
  return _pInner->call

HRESULT KOSILockBytes2Adapter::ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead)
{
  if (oRead) *oRead = 0;
  KOS_FORWARD(ReadAt(iOffset, oBuffer, iSize, oRead));
}
HRESULT KOSILockBytes2Adapter::WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize,
                                       std::uint32_t* oWritten)
{
  if (oWritten) *oWritten = 0;
  KOS_FORWARD(WriteAt(iOffset, iBuffer, iSize, oWritten));
}
HRESULT KOSILockBytes2Adapter::Flush() { KOS_FORWARD(Flush()); }
HRESULT KOSILockBytes2Adapter::SetSize(std::uint64_t iSize) { KOS_FORWARD(SetSize(iSize)); }
HRESULT KOSILockBytes2Adapter::LockRegion(std::uint64_t iOffset, std::uint64_t iLength, int iType)
{
  KOS_FORWARD(LockRegion(iOffset, iLength, iType));
}
HRESULT KOSILockBytes2Adapter::UnlockRegion(std::uint64_t iOffset, std::uint64_t iLength, int iType)
{
  KOS_FORWARD(UnlockRegion(iOffset, iLength, iType));
}
HRESULT KOSILockBytes2Adapter::Stat(KOSLockBytesStat& oStat)
{
  oStat = {};
  KOS_FORWARD(Stat(oStat));
}
HRESULT KOSILockBytes2Adapter::Open(int iMode, int iShare, int iFlags, int iOptions)
{
  KOS_FORWARD(Open(iMode, iShare, iFlags, iOptions));
}
HRESULT KOSILockBytes2Adapter::Close(int iFlags) { KOS_FORWARD(Close(iFlags)); }
HRESULT KOSILockBytes2Adapter::Purge() { KOS_FORWARD(Purge()); }

#undef KOS_FORWARD

namespace {

constexpr std::uint32_t kDirectReadSize = 4096;
constexpr std::uint64_t kAlign = 4096;

class BufferedLockBytes final : public KOSILockBytes2Adapter {
 public:
  BufferedLockBytes(KOSILockBytes2* iInner, std::size_t iSize) : KOSILockBytes2Adapter(iInner), _size(iSize) {}

  HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) override
  {
    if (oRead) *oRead = 0;
    if (!GetInner()) return E_UNEXPECTED;
    if (!_Holds(iOffset, iSize)) {
      if (iSize >= kDirectReadSize) return GetInner()->ReadAt(iOffset, oBuffer, iSize, oRead);
      // The block starts at the 4096 boundary at or below the offset. With the default 65536-byte
      // buffer a small read always fits: at most 4095 bytes of lead plus 4095 requested.
      const std::uint64_t start = iOffset - iOffset % kAlign;
      std::uint32_t got = 0;
      // Dropped before the refill, so that a failed read cannot leave overwritten bytes marked as
      // good.
      _valid = false;
      // Made at the first small read, left uninitialised: only what a read
      // filled is ever copied out, and a stream read in large pieces (or
      // opened only to be checked) never pays for it.
      if (!_buffer) _buffer.reset(new unsigned char[_size]);
      const HRESULT hr = GetInner()->ReadAt(start, _buffer.get(), static_cast<std::uint32_t>(_size), &got);
      if (FAILED(hr)) return hr;
      _start = start;
      _length = got;
      _valid = true;
    }
    // Within the buffer, or past the end of what the file had.
    std::uint32_t n = 0;
    // For a 10000-byte file, a read of 500 at 9900 finds the block 8192 to 10000 and yields 100
    // bytes; at 10000 or beyond it yields 0, still with S_OK.
    if (iOffset < _start + _length)
      n = static_cast<std::uint32_t>(std::min<std::uint64_t>(iSize, _start + _length - iOffset));
    if (n) std::memcpy(oBuffer, _buffer.get() + (iOffset - _start), n);
    if (oRead) *oRead = n;
    return S_OK;
  }
  HRESULT WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize, std::uint32_t* oWritten) override
  {
    // Dropped even if the write then fails, since part of it may have reached the file.
    _valid = false;
    return KOSILockBytes2Adapter::WriteAt(iOffset, iBuffer, iSize, oWritten);
  }
  HRESULT SetSize(std::uint64_t iSize) override
  {
    _valid = false;
    return KOSILockBytes2Adapter::SetSize(iSize);
  }
  HRESULT Close(int iFlags) override
  {
    _valid = false;
    return KOSILockBytes2Adapter::Close(iFlags);
  }
  HRESULT Purge() override
  {
    _valid = false;
    return KOSILockBytes2Adapter::Purge();
  }

 private:
  // Whether the buffer answers the whole request: it lies inside, or the
  // buffer reached the end of the file and the request starts in it.
  bool _Holds(std::uint64_t iOffset, std::uint32_t iSize) const
  {
    if (!_valid || iOffset < _start) return false;
    if (iOffset + iSize <= _start + _length) return true;
    // A block shorter than the buffer means the last refill met the end of the file, so a request
    // running past it gets a short answer without asking the inner object again.
    return _length < _size && iOffset <= _start + _length;
  }

  std::size_t _size;
  std::unique_ptr<unsigned char[]> _buffer;
  std::uint64_t _start = 0;
  std::uint64_t _length = 0;
  bool _valid = false;
};

}  // namespace

bool KOSILockBytes2Services::IsBuffered(const KOSILockBytes2Adapter* iAdapter)
{
  return iAdapter && dynamic_cast<const BufferedLockBytes*>(iAdapter->GetInner()) != nullptr;
}

HRESULT KOSILockBytes2Services::WrapInBufferedILockBytes2(KOSILockBytes2Adapter* ioAdapter, long long iSize)
{
  if (!ioAdapter || !ioAdapter->GetInner()) return E_INVALIDARG;
  if (IsBuffered(ioAdapter)) return S_FALSE;
  const std::size_t size = iSize <= 0 ? 64 * 1024 : static_cast<std::size_t>(iSize);
  // The buffer takes its own reference on the inner object, which therefore survives SetInner
  // releasing the adapter's. The Release that follows leaves the adapter as the buffer's only
  // owner.
  BufferedLockBytes* buffered = new BufferedLockBytes(ioAdapter->GetInner(), size);
  ioAdapter->SetInner(buffered);
  buffered->Release();
  return S_OK;
}

HRESULT KOSILockBytes2Services::UnWrapBufferedILockBytes2(KOSILockBytes2Adapter* ioAdapter)
{
  if (!IsBuffered(ioAdapter)) return S_FALSE;
  auto* buffered = static_cast<BufferedLockBytes*>(ioAdapter->GetInner());
  buffered->Purge();
  // SetInner may destroy the buffer here; the object underneath lives on because it is referenced
  // first.
  ioAdapter->SetInner(buffered->GetInner());
  return S_OK;
}
