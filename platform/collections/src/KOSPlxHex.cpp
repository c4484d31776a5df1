/*
 * Converts between bytes and hex text, writing uppercase and reading either case. HexToUuid
 * decodes through HexToBytes into a local buffer, so a bad digit leaves the caller's uuid
 * unchanged.
 */
#include "KOSPlxHex.h"

#include <cstring>

namespace {

int Digit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void KOSPlx::UuidToHex(const KOSUuid& iUuid, char oText[33])
{
  static const char digits[] = "0123456789ABCDEF";
  const KOSUuid::Bytes& b = iUuid.GetBytes();
  for (std::size_t i = 0; i < KOSUuid::kSize; ++i) {
    // High nibble first: 0x3A becomes '3', then 'A'.
    oText[2 * i] = digits[b[i] >> 4];
    oText[2 * i + 1] = digits[b[i] & 0x0F];
  }
  oText[32] = '\0';
}

int KOSPlx::HexToUuid(const char* iText, KOSUuid& oUuid)
{
  if (!iText || std::strlen(iText) != 32) return -1;
  std::uint8_t bytes[KOSUuid::kSize];
  if (HexToBytes(iText, 32, bytes, static_cast<int>(KOSUuid::kSize)) != static_cast<int>(KOSUuid::kSize)) return -1;
  oUuid.SetBytes(bytes);
  return 0;
}

// Returns the number of bytes decoded, or -1; after a bad digit oBytes may already hold the bytes
// before it.
int KOSPlx::HexToBytes(const char* iText, int iLength, unsigned char* oBytes, int iMaxBytes)
{
  // A null oBytes is accepted only for length 0.
  if (!iText || iLength < 0 || (iLength & 1) || iLength / 2 > iMaxBytes || (iLength && !oBytes)) return -1;
  for (int i = 0; i < iLength; i += 2) {
    const int hi = Digit(iText[i]), lo = Digit(iText[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    oBytes[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return iLength / 2;
}
