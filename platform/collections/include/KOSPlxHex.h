#pragma once

#include <cstddef>

#include "KOSUuid.h"

// Hexadecimal forms of bytes and UUIDs. Digits are written in upper case, the
// high digit of each byte first, bytes in order; reading takes either case.
namespace KOSPlx {

// Writes the 32 digits of iUuid and a terminating zero into oText.
void UuidToHex(const KOSUuid& iUuid, char oText[33]);
// Reads exactly 32 digits (iText zero-terminated): 0, or -1 with oUuid unchanged.
int HexToUuid(const char* iText, KOSUuid& oUuid);
// Decodes iLength digits into at most iMaxBytes bytes: the byte count, or -1
// for a null text, an odd length, a non-digit or more bytes than iMaxBytes.
int HexToBytes(const char* iText, int iLength, unsigned char* oBytes, int iMaxBytes);

}  // namespace KOSPlx
