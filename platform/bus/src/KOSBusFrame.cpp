/*
 * Turns bus messages into length-prefixed byte frames and parses them back. Both directions go
 * through the same pair of little-endian helpers, so the byte layout does not depend on the host's
 * byte order. The encoder writes the length prefix itself, while the decoder expects it to be
 * stripped already.
 */
#include "KOSBusFrame.h"

#include <cstring>

namespace KOSBus {

namespace {

void PutLE(std::vector<std::uint8_t>& ioOut, std::uint64_t iValue, int iBytes)
{
  // The lowest byte goes first: 300 written in 2 bytes becomes 0x2C, 0x01.
  for (int i = 0; i < iBytes; ++i) ioOut.push_back(static_cast<std::uint8_t>(iValue >> (8 * i)));
}

std::uint64_t GetLE(const std::uint8_t* iData, int iBytes)
{
  std::uint64_t value = 0;
  for (int i = 0; i < iBytes; ++i) value |= static_cast<std::uint64_t>(iData[i]) << (8 * i);
  return value;
}

}  // namespace

HRESULT EncodeFrame(FrameKind iKind, std::uint32_t iType, std::uint64_t iRequestId, const std::string& iDestination,
                    const std::string& iClassName, const void* iBody, std::uint32_t iBodyLength,
                    std::vector<std::uint8_t>& oBytes)
{
  if (iDestination.size() > kMaxNameLength || iClassName.size() > kMaxNameLength || iBodyLength > kMaxBodyLength)
    return E_INVALIDARG;
  // The prefix does not count its own 4 bytes: a 3-byte id, a 3-byte class name and a 10-byte body
  // give 20 + 6 + 10 = 36, and 40 bytes in oBytes.
  const std::uint32_t length =
      kFixedHeader + static_cast<std::uint32_t>(iDestination.size() + iClassName.size()) + iBodyLength;
  oBytes.clear();
  oBytes.reserve(4 + length);
  PutLE(oBytes, length, 4);
  oBytes.push_back(static_cast<std::uint8_t>(iKind));
  PutLE(oBytes, 0, 3);
  PutLE(oBytes, iType, 4);
  PutLE(oBytes, iRequestId, 8);
  PutLE(oBytes, iDestination.size(), 2);
  oBytes.insert(oBytes.end(), iDestination.begin(), iDestination.end());
  PutLE(oBytes, iClassName.size(), 2);
  oBytes.insert(oBytes.end(), iClassName.begin(), iClassName.end());
  if (iBodyLength)
    oBytes.insert(oBytes.end(), static_cast<const std::uint8_t*>(iBody),
                  static_cast<const std::uint8_t*>(iBody) + iBodyLength);
  return S_OK;
}

HRESULT DecodeFrame(const std::uint8_t* iData, std::size_t iLength, Frame& oFrame)
{
  // At least kFixedHeader bytes keeps the fixed-offset reads below inside the buffer.
  if (iLength < kFixedHeader || iLength > kMaxFrameLength) return E_FAIL;
  const std::uint8_t kind = iData[0];
  if (kind < 1 || kind > 3 || iData[1] != 0 || iData[2] != 0 || iData[3] != 0) return E_FAIL;
  std::size_t pos = 4;
  oFrame.kind = static_cast<FrameKind>(kind);
  oFrame.type = static_cast<std::uint32_t>(GetLE(iData + pos, 4));
  pos += 4;
  oFrame.requestId = GetLE(iData + pos, 8);
  pos += 8;
  for (std::string* name : {&oFrame.destination, &oFrame.className}) {
    // pos never passes iLength, so this unsigned subtraction cannot wrap. A failure from here on
    // leaves oFrame partly filled.
    if (iLength - pos < 2) return E_FAIL;
    const std::size_t n = static_cast<std::size_t>(GetLE(iData + pos, 2));
    pos += 2;
    if (n > kMaxNameLength || iLength - pos < n) return E_FAIL;
    name->assign(reinterpret_cast<const char*>(iData + pos), n);
    if (name->find('\0') != std::string::npos) return E_FAIL;
    pos += n;
  }
  if (iLength - pos > kMaxBodyLength) return E_FAIL;
  oFrame.body.assign(iData + pos, iData + iLength);
  return S_OK;
}

}  // namespace KOSBus
