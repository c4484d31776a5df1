#pragma once

// The system library's code-page conversions (only Base64 here). Any thread.
class KOSCodePage {
 public:
  // Decodes iLength characters of standard (RFC 4648) Base64 text. Returns
  // the byte count with *oBytes a malloc'd buffer the caller frees (null for
  // 0 bytes), or a negative code with *oBytes null for a null text, a length
  // that is not a multiple of 4 or a character outside the alphabet.
  static int ConvertFromBase64(const char* iText, int iLength, unsigned char** oBytes);
};
