/*
 * Writes and reads typed items over a binary stream. Items end up in _Put or _Get, and strings,
 * binaries and UUID arrays are preceded by a 32-bit size. No type marks are stored, so a reader
 * must ask for the same items in the same order and with the same endianness as the writer. The
 * first stream failure stays in _state, and later item calls return it without touching the stream
 * until Reset.
 */
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "KOSWPlxBinaryStream.h"

namespace Items = KOSPlxBinaryItems;

// Takes over the caller's reference: the old stream is released, and the new one is stored without
// an AddRef. With null, item calls return E_UNEXPECTED. Endianness returns to the host's and must
// be set again if the explicit form is wanted.
void KOSWPlxBinaryStream::Reset(KOSIPlxBinaryStream* iStream)
{
  if (_pStream) _pStream->Release();
  _pStream = iStream;
  _state = S_OK;
  _endianness = KOSPlxEndiannessHost;
}

HRESULT KOSWPlxBinaryStream::SetEndianness(KOSPlxEndianness iEndianness)
{
  // A bad value is refused without changing _state or the current setting.
  if (iEndianness != KOSPlxEndiannessHost && iEndianness != KOSPlxEndiannessExplicit) return E_INVALIDARG;
  _endianness = iEndianness;
  return S_OK;
}

// The first failure wins: if _state already holds one, iHR is ignored and the older code is
// returned.
HRESULT KOSWPlxBinaryStream::_Fail(HRESULT iHR)
{
  if (SUCCEEDED(_state)) _state = iHR;
  return _state;
}

HRESULT KOSWPlxBinaryStream::_Put(const void* iBytes, std::size_t iCount)
{
  if (!_pStream) return E_UNEXPECTED;
  if (FAILED(_state)) return _state;
  const HRESULT hr = _pStream->Write(iBytes, static_cast<std::int64_t>(iCount));
  return FAILED(hr) ? _Fail(hr) : _state;
}

HRESULT KOSWPlxBinaryStream::_Get(void* oBytes, std::size_t iCount)
{
  if (!_pStream) return E_UNEXPECTED;
  if (FAILED(_state)) return _state;
  auto* p = static_cast<unsigned char*>(oBytes);
  // Read may deliver fewer bytes than asked for, so the loop goes on until the item is complete. A
  // count of 0 succeeds without a read.
  while (iCount > 0) {
    const std::int64_t n = _pStream->Read(p, static_cast<std::int64_t>(iCount));
    if (n < 0) return _Fail(static_cast<HRESULT>(n));
    if (n == 0) return _Fail(E_FAIL);  // the stream ends inside the item
    p += n;
    iCount -= static_cast<std::size_t>(n);
  }
  return _state;
}

// Checks a size taken from the stream before the caller allocates or loops by it. With size 100
// and position 90, 10 bytes are left, so a count of 11 fails. Nothing is consumed, but the stream
// must be able to report its size and position.
HRESULT KOSWPlxBinaryStream::_CheckLeft(std::uint64_t iCount)
{
  if (!_pStream) return E_UNEXPECTED;
  if (FAILED(_state)) return _state;
  std::int64_t size = 0, position = 0;
  HRESULT hr = _pStream->GetSize(size);
  if (SUCCEEDED(hr)) hr = _pStream->GetPosition(position);
  if (FAILED(hr)) return _Fail(hr);
  const std::uint64_t left = position < size ? static_cast<std::uint64_t>(size - position) : 0;
  return iCount > left ? _Fail(E_FAIL) : _state;
}

template <typename U>
HRESULT KOSWPlxBinaryStream::_PutUnsigned(U iValue)
{
  unsigned char bytes[sizeof(U)];
  // The explicit form puts the lowest byte first on every host: the 16-bit value 0x0102 is written
  // as 02 01. Otherwise the bytes go out as they lie in memory.
  if (_endianness == KOSPlxEndiannessExplicit) {
    for (std::size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<unsigned char>(iValue >> (8 * i));
  } else {
    std::memcpy(bytes, &iValue, sizeof(U));
  }
  return _Put(bytes, sizeof(U));
}

template <typename U>
HRESULT KOSWPlxBinaryStream::_GetUnsigned(U& oValue)
{
  unsigned char bytes[sizeof(U)];
  const HRESULT hr = _Get(bytes, sizeof(U));
  if (FAILED(hr)) return hr;
  if (_endianness == KOSPlxEndiannessExplicit) {
    U value = 0;
    // Reverses the explicit form: 02 01 gives 0x02 | 0x01 << 8, which is 0x0102. The byte is
    // widened to U before the shift, since a 64-bit value needs shifts of up to 56.
    for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
    oValue = value;
  } else {
    std::memcpy(&oValue, bytes, sizeof(U));
  }
  return hr;
}

// Items are written with the sizeof of their C++ type, so a mismatch with the declared item sizes
// must stop the build and not change the layout.
static_assert(Items::kUShortSize == sizeof(std::uint16_t) && Items::kIntSize == sizeof(std::int32_t) &&
              Items::kSizeSize == sizeof(std::uint32_t) && Items::kInt64Size == sizeof(std::int64_t) &&
              Items::kUuidSize == KOSUuid::kSize);

HRESULT KOSWPlxBinaryStream::WriteUShort(std::uint16_t iValue) { return _PutUnsigned(iValue); }
// The signed value travels as its unsigned bit pattern, so -1 is written as four FF bytes in
// either byte order.
HRESULT KOSWPlxBinaryStream::WriteInt(std::int32_t iValue) { return _PutUnsigned(static_cast<std::uint32_t>(iValue)); }
HRESULT KOSWPlxBinaryStream::WriteSize(std::uint32_t iValue) { return _PutUnsigned(iValue); }
HRESULT KOSWPlxBinaryStream::WriteInt64(std::int64_t iValue)
{
  return _PutUnsigned(static_cast<std::uint64_t>(iValue));
}
HRESULT KOSWPlxBinaryStream::WriteSize64(std::uint64_t iValue) { return _PutUnsigned(iValue); }
HRESULT KOSWPlxBinaryStream::WriteUInt64(std::uint64_t iValue) { return _PutUnsigned(iValue); }

HRESULT KOSWPlxBinaryStream::ReadUShort(std::uint16_t& oValue) { return _GetUnsigned(oValue); }
HRESULT KOSWPlxBinaryStream::ReadSize(std::uint32_t& oValue) { return _GetUnsigned(oValue); }
HRESULT KOSWPlxBinaryStream::ReadSize64(std::uint64_t& oValue) { return _GetUnsigned(oValue); }
HRESULT KOSWPlxBinaryStream::ReadUInt64(std::uint64_t& oValue) { return _GetUnsigned(oValue); }
HRESULT KOSWPlxBinaryStream::ReadInt(std::int32_t& oValue)
{
  // Reading into a local leaves oValue untouched on failure.
  std::uint32_t bits = 0;
  const HRESULT hr = _GetUnsigned(bits);
  if (SUCCEEDED(hr)) oValue = static_cast<std::int32_t>(bits);
  return hr;
}
HRESULT KOSWPlxBinaryStream::ReadInt64(std::int64_t& oValue)
{
  std::uint64_t bits = 0;
  const HRESULT hr = _GetUnsigned(bits);
  if (SUCCEEDED(hr)) oValue = static_cast<std::int64_t>(bits);
  return hr;
}

HRESULT KOSWPlxBinaryStream::WriteBytes(const void* iBytes, std::int64_t iCount)
{
  if (!_pStream) return E_UNEXPECTED;
  // Bad arguments also set _state, so the items after them fail as well. A count of 0 returns
  // _state and thus still reports an earlier failure.
  if (iCount < 0 || (iCount > 0 && !iBytes)) return _Fail(E_INVALIDARG);
  return iCount == 0 ? _state : _Put(iBytes, static_cast<std::size_t>(iCount));
}

HRESULT KOSWPlxBinaryStream::ReadBytes(void* oBytes, std::int64_t iCount)
{
  if (!_pStream) return E_UNEXPECTED;
  if (iCount < 0 || (iCount > 0 && !oBytes)) return _Fail(E_INVALIDARG);
  // The bytes go straight into the caller's buffer, so a failed read may leave it partly filled.
  return iCount == 0 ? _state : _Get(oBytes, static_cast<std::size_t>(iCount));
}

// The bytes keep the order that GetBytes gives; the endianness setting does not apply to them.
HRESULT KOSWPlxBinaryStream::WriteUuid(const KOSUuid& iUuid) { return _Put(iUuid.GetBytes().data(), KOSUuid::kSize); }

HRESULT KOSWPlxBinaryStream::ReadUuid(KOSUuid& oUuid)
{
  KOSUuid::Bytes bytes;
  const HRESULT hr = _Get(bytes.data(), bytes.size());
  if (SUCCEEDED(hr)) oUuid = KOSUuid(bytes);
  return hr;
}

HRESULT KOSWPlxBinaryStream::WriteUuidArray(const KOSPlxArray<KOSUuid>& iUuids)
{
  HRESULT hr = WriteSize(static_cast<std::uint32_t>(iUuids.Size()));
  // Array indexes start at 1. The loop stops at the first failure, with the count and the earlier
  // UUIDs already written.
  for (int i = 1; SUCCEEDED(hr) && i <= iUuids.Size(); ++i) hr = WriteUuid(iUuids[i]);
  return hr;
}

HRESULT KOSWPlxBinaryStream::ReadUuidArray(KOSPlxArray<KOSUuid>& oUuids)
{
  std::uint32_t count = 0;
  HRESULT hr = ReadSize(count);
  // The product is formed in 64 bits: 268435456 UUIDs of 16 bytes need 4294967296 bytes, which
  // would wrap to 0 in 32 bits and pass the check.
  if (SUCCEEDED(hr)) hr = _CheckLeft(static_cast<std::uint64_t>(count) * Items::kUuidSize);
  if (FAILED(hr)) return hr;
  // The array is filled aside and moved at the end, so a failure halfway leaves oUuids as it was.
  KOSPlxArray<KOSUuid> uuids;
  for (std::uint32_t i = 0; i < count; ++i) {
    KOSUuid uuid = KOSUuid::Null();
    hr = ReadUuid(uuid);
    if (FAILED(hr)) return hr;
    uuids.Append(uuid);
  }
  oUuids = std::move(uuids);
  return hr;
}

// The size counts UTF-8 bytes, not characters: a text of one two-byte character writes 2 and then
// its two bytes. An empty text writes only the size 0. Modes other than 0 are refused.
HRESULT KOSWPlxBinaryStream::WriteString(const KOSUnicodeString& iText, int iMode)
{
  if (!_pStream) return E_UNEXPECTED;
  if (iMode != 0) return _Fail(E_INVALIDARG);
  const std::string bytes = iText.ConvertToUTF8();
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return _Fail(E_INVALIDARG);
  const HRESULT hr = WriteSize(static_cast<std::uint32_t>(bytes.size()));
  return SUCCEEDED(hr) && !bytes.empty() ? _Put(bytes.data(), bytes.size()) : hr;
}

// Uses the same layout as WriteString, which is why ReadKeyString can read through ReadString.
HRESULT KOSWPlxBinaryStream::WriteKeyString(const KOSPlxKeyString& iKey)
{
  const std::string& bytes = iKey.GetUTF8();
  const HRESULT hr = WriteSize(static_cast<std::uint32_t>(bytes.size()));
  return SUCCEEDED(hr) && !bytes.empty() ? _Put(bytes.data(), bytes.size()) : hr;
}

HRESULT KOSWPlxBinaryStream::WriteBinary(const KOSBinary& iValue)
{
  if (!_pStream) return E_UNEXPECTED;
  // The size field has 32 bits, so a longer value is refused before anything is written.
  if (iValue.GetLength() > std::numeric_limits<std::uint32_t>::max()) return _Fail(E_INVALIDARG);
  const HRESULT hr = WriteSize(static_cast<std::uint32_t>(iValue.GetLength()));
  return SUCCEEDED(hr) && !iValue.IsEmpty() ? _Put(iValue.GetData(), iValue.GetLength()) : hr;
}

HRESULT KOSWPlxBinaryStream::ReadBinary(KOSBinary& oValue)
{
  std::uint32_t length = 0;
  HRESULT hr = ReadSize(length);
  // The length must be checked before the vector is made, or a damaged size could ask for up to 4
  // GiB.
  if (SUCCEEDED(hr)) hr = _CheckLeft(length);
  if (FAILED(hr)) return hr;
  std::vector<std::uint8_t> bytes(length);
  if (length > 0) hr = _Get(bytes.data(), bytes.size());
  if (SUCCEEDED(hr)) oValue = KOSBinary(std::move(bytes));
  return hr;
}

// Reads the size, checks it against the bytes left, and only then allocates. oBytes is assigned
// only when the whole text has arrived.
HRESULT KOSWPlxBinaryStream::_ReadUTF8(std::string& oBytes, int iMode)
{
  if (!_pStream) return E_UNEXPECTED;
  if (iMode != 0) return _Fail(E_INVALIDARG);
  std::uint32_t length = 0;
  HRESULT hr = ReadSize(length);
  if (SUCCEEDED(hr)) hr = _CheckLeft(length);
  if (FAILED(hr)) return hr;
  std::string bytes(length, '\0');
  hr = _Get(bytes.data(), bytes.size());
  if (SUCCEEDED(hr)) oBytes = std::move(bytes);
  return hr;
}

HRESULT KOSWPlxBinaryStream::ReadString(KOSUnicodeString& oText, int iMode)
{
  std::string bytes;
  HRESULT hr = _ReadUTF8(bytes, iMode);
  if (FAILED(hr)) return hr;
  KOSUnicodeString text;
  // The bytes are already consumed here, so a failed conversion is recorded in _state and stops
  // the reads that follow.
  if (FAILED(text.BuildFromUTF8(bytes))) return _Fail(E_FAIL);
  oText = std::move(text);
  return hr;
}

HRESULT KOSWPlxBinaryStream::ReadKeyString(KOSPlxKeyString& oKey)
{
  KOSUnicodeString text;
  const HRESULT hr = ReadString(text);
  // The key is built only from a text that was read completely; on failure oKey keeps its value.
  if (SUCCEEDED(hr)) oKey = KOSPlxKeyString(text);
  return hr;
}
