/*
 * Presents a KOSStream as a byte array addressed by offset, turning each read or write into a seek
 * followed by the stream's own call. Open must come first: it sets the two flags that decide
 * whether reads, writes, resizing and flushing reach the stream.
 */
#include "KOSStreamLockBytes.h"

#include "KOSStorage.h"

namespace {

// Holds the stream by reference and never frees it, so the stream must outlive this object. Reads
// and writes move the stream's own position, which other users of the same stream will notice.
class StreamLockBytes : public KOSILockBytes2 {
 public:
  explicit StreamLockBytes(KOSStream& iStream) : _stream(iStream) {}

  HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) override
  {
    if (oRead) *oRead = 0;
    if (!_open) return E_UNEXPECTED;
    HRESULT hr = _stream.Seek(static_cast<std::int64_t>(iOffset), 0, nullptr);
    if (SUCCEEDED(hr)) hr = _stream.Read(oBuffer, iSize, oRead);
    return hr;
  }
  HRESULT WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize, std::uint32_t* oWritten) override
  {
    if (oWritten) *oWritten = 0;
    if (!_open) return E_UNEXPECTED;
    if (!_writable) return E_ACCESSDENIED;
    HRESULT hr = _stream.Seek(static_cast<std::int64_t>(iOffset), 0, nullptr);
    if (SUCCEEDED(hr)) hr = _stream.Write(iBuffer, iSize, oWritten);
    return hr;
  }
  HRESULT Flush() override { return _open ? _stream.Commit() : E_UNEXPECTED; }
  HRESULT SetSize(std::uint64_t iSize) override
  {
    if (!_open) return E_UNEXPECTED;
    return _writable ? _stream.SetSize(iSize) : E_ACCESSDENIED;
  }
  HRESULT LockRegion(std::uint64_t, std::uint64_t, int) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(std::uint64_t, std::uint64_t, int) override { return E_NOTIMPL; }
  HRESULT Stat(KOSLockBytesStat& oStat) override
  {
    oStat = KOSLockBytesStat();
    KOSStreamStat stat;
    const HRESULT hr = _stream.Stat(stat);
    if (SUCCEEDED(hr)) oStat.size = stat.size;
    return hr;
  }
  HRESULT Open(int iMode, int, int, int) override
  {
    // Access 0 allows reading only, 3 is refused with the flags left unchanged, and other values
    // allow writing as well.
    const int access = iMode & kAccessMask;
    if (access == 3) return E_INVALIDARG;
    _writable = access != 0;
    _open = true;
    return S_OK;
  }
  HRESULT Close(int) override
  {
    // Stops further access but does not commit; call Flush before this if the stream needs it.
    _open = false;
    return S_OK;
  }
  HRESULT Purge() override { return S_OK; }

 private:
  KOSStream& _stream;
  bool _open = false;
  bool _writable = false;
};

}  // namespace

HRESULT KOSCreateStreamILockBytes2(KOSStream* iStream, KOSILockBytes2** oLockBytes)
{
  // The output is nulled before iStream is checked, so a missing stream leaves the caller with
  // null. The object starts closed.
  if (oLockBytes == nullptr) return E_INVALIDARG;
  *oLockBytes = nullptr;
  if (iStream == nullptr) return E_INVALIDARG;
  *oLockBytes = new StreamLockBytes(*iStream);
  return S_OK;
}
