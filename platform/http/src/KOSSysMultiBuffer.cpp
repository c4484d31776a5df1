/*
 * Keeps the bytes in one std::string, which WriteAt enlarges before copying.
 */
#include "KOSSysMultiBuffer.h"

#include <cstring>
#include <new>

KOSSysMultiBuffer::KOSSysMultiBuffer(std::uint64_t iInitialSize)
{
  try {
    _bytes.reserve(iInitialSize);
  } catch (const std::exception&) {
    // The hint is only a hint.
  }
}

HRESULT KOSSysMultiBuffer::WriteAt(std::uint64_t iOffset, const void* iData, std::uint64_t iLength,
                                   std::uint64_t& oWritten)
{
  oWritten = 0;
  if (iLength == 0) return S_OK;
  // The second test catches a sum that wraps past 64 bits.
  if (iData == nullptr || iOffset + iLength < iOffset) return E_INVALIDARG;
  try {
    // Never shrinks: with 10 bytes present, 4 at offset 8 give 12, while 4 at offset 0 leave 10.
    if (_bytes.size() < iOffset + iLength) _bytes.resize(iOffset + iLength, '\0');
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
  std::memcpy(_bytes.data() + iOffset, iData, iLength);
  oWritten = iLength;
  return S_OK;
}
