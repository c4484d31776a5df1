#pragma once

#include <cstddef>

#include "KOSQvxExport.h"
#include "KOSString.h"
#include "KOSUnicodeString.h"

// Conversions between the text types and to zero-terminated UTF-8 buffers.
// Stateless; any thread.
class KOSQVX_EXPORT KOSQVXStringHelper {
 public:
  KOSQVXStringHelper() = delete;

  static KOSUnicodeString CSToCUS(const KOSString& iText);
  static KOSString CUSToCS(const KOSUnicodeString& iText);
  // A new[] buffer of iText's UTF-8 form and a zero; the caller delete[]s it.
  static char* ConvertToUTF8(const KOSUnicodeString& iText);
  // The same buffer into oBuffer and its length without the zero into oSize
  // (both cleared first).
  static void ConvertToUTF8(const KOSUnicodeString& iText, char*& oBuffer, std::size_t& oSize);
  // As above, but the buffer comes from malloc and is released with free.
  static void ConvertToUTF8_M(const KOSUnicodeString& iText, char*& oBuffer, std::size_t& oSize);
};
