#pragma once

#include "KOSBinary.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

// Conversions between bytes, UUIDs and their texts: hexadecimal (format 16;
// written upper case, high digit first, read in either case) and standard
// RFC 4648 Base64 (format 64; not the cache's own coder, see
// KOSQvxBase64Converter). An unsupported format is reported through the
// assertion reporter and gives the caller's fallback. Stateless; any thread.
class KOSQVX_EXPORT KOSQVXBinaryHelpers {
 public:
  KOSQVXBinaryHelpers() = delete;

  // The value (0-15) of each of the iLength digits of iText into oValues,
  // which has room for iLength ints. 0; 1 for a null text or output, an odd
  // length or a non-digit (the values before it stay written). A length
  // below 1 succeeds with nothing written.
  static int BuildHexaValueFromChar(const char* iText, int iLength, int* oValues);
  // Upper-case digits of iBytes; empty for no bytes.
  static KOSUnicodeString GetHexaName(const KOSBinary& iBytes);
  // "x'" + GetHexaName(iBytes) + "'".
  static KOSUnicodeString GetHexaName2(const KOSBinary& iBytes);
  // The bytes of iLength digits; empty for a null text, an odd length, a
  // non-digit or a length below 1.
  static KOSBinary GetSeqFromHexa(const char* iText, int iLength);

  // 16: the bytes of the hexadecimal text; 64: the bytes of the Base64 text
  // (a text that does not decode is reported and gives iFallback).
  static KOSBinary Convert(const KOSUnicodeString& iText, unsigned int iFormat, const KOSBinary& iFallback);
  // 16: GetHexaName; 64: the Base64 text.
  static KOSUnicodeString Convert(const KOSBinary& iBytes, unsigned int iFormat, const KOSUnicodeString& iFallback);
  // 16: the UUID's 32 hexadecimal digits.
  static KOSUnicodeString Convert(const KOSUuid& iUuid, unsigned int iFormat, const KOSUnicodeString& iFallback);
  // 16: the 32 digit characters of that text as bytes (not the raw bytes).
  static KOSBinary Convert(const KOSUuid& iUuid, unsigned int iFormat, const KOSBinary& iFallback);
  // 16 with exactly 32 digits: that UUID. Anything else gives iFallback
  // without a report.
  static KOSUuid Convert(const KOSUnicodeString& iText, unsigned int iFormat, const KOSUuid& iFallback);
};
