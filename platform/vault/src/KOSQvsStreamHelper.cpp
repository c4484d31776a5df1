/*
 * Lets a storage stream be read and written through the binary stream interface, and adds the
 * byte-order mark and the count of remaining bytes. The helper hands its base class a
 * StorageStreamView, which turns 64-bit transfers into 32-bit calls on the KOSStream. The mark
 * comes first: WriteEndian or ReadEndian switches the stream to explicit endianness for the values
 * that follow. The KOSStream is held by plain reference and must outlive the view.
 */
#include "KOSQvsStreamHelper.h"

#include <algorithm>
#include <atomic>

#include "KOSStorage.h"

namespace {

// A storage stream seen as a binary stream; it does not own the stream.
class StorageStreamView final : public KOSIPlxBinaryStream {
 public:
  explicit StorageStreamView(KOSStream& iStream) : _stream(iStream) {}
  unsigned long AddRef() override { return ++_refs; }
  unsigned long Release() override
  {
    const unsigned long left = --_refs;
    if (left == 0) delete this;
    return left;
  }
  // Repeats the read until iCount bytes have come or the stream gives none, so a result below
  // iCount means the end was reached. A failure comes back in the same return value as the count,
  // and bytes already read are then not reported.
  std::int64_t Read(void* oBuffer, std::int64_t iCount) override
  {
    if (iCount < 0 || (iCount > 0 && !oBuffer)) return E_INVALIDARG;
    std::int64_t total = 0;
    auto* at = static_cast<unsigned char*>(oBuffer);
    while (total < iCount) {
      // The storage call counts in 32 bits, hence pieces of at most 1 GiB: 2.5 GiB takes pieces of
      // 1, 1 and 0.5.
      const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(iCount - total, 1 << 30));
      std::uint32_t got = 0;
      const HRESULT hr = _stream.Read(at + total, chunk, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) break;
      total += got;
    }
    return total;
  }
  HRESULT Write(const void* iBuffer, std::int64_t iCount) override
  {
    if (iCount < 0 || (iCount > 0 && !iBuffer)) return E_INVALIDARG;
    std::int64_t total = 0;
    const auto* at = static_cast<const unsigned char*>(iBuffer);
    while (total < iCount) {
      const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(iCount - total, 1 << 30));
      std::uint32_t put = 0;
      const HRESULT hr = _stream.Write(at + total, chunk, &put);
      if (FAILED(hr)) return hr;
      // Unlike a short read, a short write is an error and is not continued.
      if (put != chunk) return E_FAIL;
      total += put;
    }
    return S_OK;
  }
  // The bytes reach the file with the storage's commit.
  HRESULT Sync() override { return S_OK; }
  // The storage stream stays open; closing the view does nothing to it.
  HRESULT Close() override { return S_OK; }
  HRESULT GetSize(std::int64_t& oSize) override
  {
    KOSStreamStat stat;
    const HRESULT hr = _stream.Stat(stat);
    if (SUCCEEDED(hr)) oSize = static_cast<std::int64_t>(stat.size);
    return hr;
  }
  HRESULT GetPosition(std::int64_t& oPosition) override
  {
    std::uint64_t at = 0;
    // A move by zero from the current position, made only to learn where it is.
    const HRESULT hr = _stream.Seek(0, 1, &at);
    if (SUCCEEDED(hr)) oPosition = static_cast<std::int64_t>(at);
    return hr;
  }
  HRESULT SetPosition(std::int64_t iPosition) override
  {
    if (iPosition < 0) return E_INVALIDARG;
    return _stream.Seek(iPosition, 0, nullptr);
  }

 private:
  ~StorageStreamView() override = default;
  KOSStream& _stream;
  std::atomic<unsigned long> _refs{1};
};

}  // namespace

KOSQvsStreamHelper::KOSQvsStreamHelper(KOSStream& iStream) : KOSWPlxBinaryStream(new StorageStreamView(iStream)) {}

std::uint64_t KOSQvsStreamHelper::BytesLeft() const
{
  KOSIPlxBinaryStream* stream = Get();
  std::int64_t size = 0;
  std::int64_t at = 0;
  // The test on the position keeps the subtraction from wrapping to a huge unsigned number: size
  // 100 at 40 gives 60, at 120 gives 0. A failure also gives 0, so 0 does not prove the end was
  // reached.
  if (!stream || FAILED(stream->GetSize(size)) || FAILED(stream->GetPosition(at)) || at > size) return 0;
  return static_cast<std::uint64_t>(size - at);
}

HRESULT KOSQvsStreamHelper::WriteEndian()
{
  if (FAILED(GetStatus())) return GetStatus();
  SetEndianness(KOSPlxEndiannessExplicit);
  const unsigned char mark[2] = {0xFF, 0xFE};
  return WriteBytes(mark, 2);
}

HRESULT KOSQvsStreamHelper::ReadEndian()
{
  if (FAILED(GetStatus())) return GetStatus();
  unsigned char mark[2] = {0, 0};
  const HRESULT hr = ReadBytes(mark, 2);
  if (FAILED(hr)) return hr;
  // The two bytes are consumed even when they do not match. The mismatch is kept in _markState as
  // well as returned, and the endianness is left as it was.
  if (mark[0] != 0xFF || mark[1] != 0xFE) return _markState = E_FAIL;
  SetEndianness(KOSPlxEndiannessExplicit);
  return S_OK;
}

HRESULT KOSQvsStreamHelper::ReadUInt(std::uint32_t& oValue)
{
  if (FAILED(GetStatus())) return GetStatus();
  return ReadSize(oValue);
}
