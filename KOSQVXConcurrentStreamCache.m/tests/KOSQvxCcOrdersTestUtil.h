#pragma once

// Helpers of the order and journal tests and of the cache probe: byte
// strings in the cache's byte order, orders with recognisable fields, blocks.
#include <cstdint>
#include <string>

#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcOrderStream.h"
#include "KOSQvxResourceReference.h"
#include "KOSWPlxBinaryStream.h"

namespace kostest {

// Items written into a memory stream in the cache's byte order.
class CcBytes {
 public:
  CcBytes()
  {
    KOSIPlxBinaryStream* raw = nullptr;
    KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, raw);
    _stream.Reset(raw);
    _stream.SetEndianness(KOSPlxEndiannessExplicit);
  }
  KOSWPlxBinaryStream& Stream() { return _stream; }
  CcBytes& U16(std::uint16_t iValue) { return _stream.WriteUShort(iValue), *this; }
  CcBytes& I32(std::int32_t iValue) { return _stream.WriteInt(iValue), *this; }
  CcBytes& I64(std::int64_t iValue) { return _stream.WriteInt64(iValue), *this; }
  CcBytes& Raw(const std::string& iBytes) { return _stream.WriteBytes(iBytes.data(), std::int64_t(iBytes.size())), *this; }
  CcBytes& Order(const KOSQvxCcIndexOrder& iOrder, std::uint16_t iTag)
  {
    _stream.WriteUShort(iTag);
    iOrder.Write(_stream);
    return *this;
  }
  std::string Str() const { return BytesOf(_stream); }

  static std::string BytesOf(const KOSWPlxBinaryStream& iStream)
  {
    const void* bytes = nullptr;
    std::int64_t length = 0;
    if (!iStream.IsValid() || FAILED(KOSWPlxBinaryStream::GetMemoryStreamBuffer(iStream.Get(), bytes, length)))
      return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

 private:
  KOSWPlxBinaryStream _stream;
};

inline KOSQvxStreamId CcStreamId(std::uint32_t iA, std::uint32_t iB)
{
  KOSQvxStreamId id;
  for (int i = 0; i < 4; ++i) {
    id._bytes[i] = static_cast<std::uint8_t>(iA >> (8 * i));
    id._bytes[4 + i] = static_cast<std::uint8_t>(iB >> (8 * i));
  }
  return id;
}

inline KOSUuid CcUuid(std::uint8_t iLast)
{
  KOSUuid::Bytes bytes{};
  bytes[15] = iLast;
  return KOSUuid(bytes);
}

inline KOSVVSUrl CcUrl(const std::string& iName)
{
  return KOSVVSUrl(KOSPlxKeyString("AW"), KOSPlxKeyString(""), KOSUnicodeString("p1/c2/" + iName));
}

// The reference of vault document iN (its own stream id).
inline KOSQvxResourceReference CcRef(int iN)
{
  return KOSQvxResourceReference(KOSVVSUrl("vault", "site1", KOSUnicodeString("/doc/" + std::to_string(iN))), 1,
                                 KOSUnicodeString("LT"));
}

// A LOCK order of stream (iA, iB) at URL "n<iA>_<iB>" with iLocks lock ids.
inline KOSPlxSR<KOSQvxCcLockIndexOrder> CcLock(std::uint32_t iA, std::uint32_t iB, int iLocks, std::uint64_t iSize)
{
  KOSPlxArray<KOSUuid> ids;
  for (int i = 1; i <= iLocks; ++i) ids.Append(CcUuid(static_cast<std::uint8_t>(i)));
  return KOSPlxSR<KOSQvxCcLockIndexOrder>(new KOSQvxCcLockIndexOrder(
      CcStreamId(iA, iB), KOSQvxCcUrlInfo(CcUrl("n" + std::to_string(iA) + "_" + std::to_string(iB)), ids), iSize));
}

// A closed block of iCount LOCK orders of stream (iA, iB); its bytes.
inline std::string CcLockBlock(std::uint32_t iA, std::uint32_t iB, int iCount)
{
  KOSQvxCcOrderStream block;
  block.StartOrders();
  for (int i = 0; i < iCount; ++i) block.WriteOrder(CcLock(iA, iB, 1 + i, 1000 + iB).get());
  KOSWPlxBinaryStream out;
  block.EndOrders(out);
  return CcBytes::BytesOf(out);
}

}  // namespace kostest
