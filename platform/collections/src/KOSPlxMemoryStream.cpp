/*
 * Implements a growable in-memory binary stream, with one function to create it and one to expose
 * its bytes. Reads and writes share a single position, which may lie past the end: a read there
 * returns 0, and a write first fills the gap with zeros. The stream is reference counted, starting
 * at one for its creator.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "KOSWPlxBinaryStream.h"

namespace {

// A stream over a byte vector it owns.
class KOSPlxMemoryStream final : public KOSIPlxBinaryStream {
 public:
  unsigned long AddRef() override { return ++_count; }
  unsigned long Release() override
  {
    // The new count is kept in a local because the member is gone after the delete.
    const unsigned long left = --_count;
    if (left == 0) delete this;
    return left;
  }
  std::int64_t Read(void* oBuffer, std::int64_t iCount) override
  {
    if (iCount < 0 || (iCount > 0 && !oBuffer)) return E_INVALIDARG;
    if (_position >= _bytes.size()) return 0;
    // Near the end the read is short: with 10 bytes and position 8, asking for 5 copies 2.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(iCount), _bytes.size() - _position);
    std::memcpy(oBuffer, _bytes.data() + _position, n);
    _position += n;
    return static_cast<std::int64_t>(n);
  }
  HRESULT Write(const void* iBuffer, std::int64_t iCount) override
  {
    if (iCount < 0 || (iCount > 0 && !iBuffer)) return E_INVALIDARG;
    const auto n = static_cast<std::size_t>(iCount);
    // Writing 4 bytes at position 3 of a 5-byte stream overwrites two and extends it to 7; a write
    // inside the data never shortens it.
    if (_position + n > _bytes.size()) _bytes.resize(_position + n);
    if (n) std::memcpy(_bytes.data() + _position, iBuffer, n);
    _position += n;
    return S_OK;
  }
  HRESULT Sync() override { return S_OK; }
  HRESULT Close() override { return S_OK; }
  HRESULT GetSize(std::int64_t& oSize) override
  {
    oSize = static_cast<std::int64_t>(_bytes.size());
    return S_OK;
  }
  HRESULT GetPosition(std::int64_t& oPosition) override
  {
    oPosition = static_cast<std::int64_t>(_position);
    return S_OK;
  }
  HRESULT SetPosition(std::int64_t iPosition) override
  {
    if (iPosition < 0) return E_INVALIDARG;
    _position = static_cast<std::size_t>(iPosition);
    return S_OK;
  }

  std::vector<unsigned char> _bytes;

 private:
  // Private, so that outside code has to end the object through Release.
  ~KOSPlxMemoryStream() override = default;
  std::atomic<unsigned long> _count{1};
  std::size_t _position = 0;
};

}  // namespace

HRESULT KOSWPlxBinaryStream::CreateMemoryStream(const void* iBytes, std::int64_t iLength, KOSIPlxBinaryStream*& oStream)
{
  oStream = nullptr;
  if (iBytes == nullptr && iLength > 0) return E_INVALIDARG;
  // Null bytes with a negative length pass both checks and give an empty stream.
  if (iBytes != nullptr && iLength < 0) return E_INVALIDARG;
  auto* stream = new KOSPlxMemoryStream;
  if (iBytes != nullptr && iLength > 0)
    stream->_bytes.assign(static_cast<const unsigned char*>(iBytes),
                          static_cast<const unsigned char*>(iBytes) + iLength);
  oStream = stream;
  return S_OK;
}

HRESULT KOSWPlxBinaryStream::GetMemoryStreamBuffer(KOSIPlxBinaryStream* iStream, const void*& oBytes,
                                                   std::int64_t& oLength)
{
  // A null stream also yields null here and is refused like a foreign type.
  auto* stream = dynamic_cast<KOSPlxMemoryStream*>(iStream);
  if (stream == nullptr) return E_INVALIDARG;
  // The stream keeps ownership; the pointer holds until a write grows the vector or the last
  // Release.
  oBytes = stream->_bytes.data();
  oLength = static_cast<std::int64_t>(stream->_bytes.size());
  return S_OK;
}
