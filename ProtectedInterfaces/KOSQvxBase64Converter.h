#pragma once

#include "KOSPlxSequence.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The library's own Base64 coder. Its texts name streams in the cache, so its
// output never changes: the alphabet of RFC 4648 with "=" padding, but the
// last group is filled with spaces before it is encoded, so a single final
// byte gives a second character with 2 in its low bits (00 gives "AC==",
// where the standard coder gives "AA=="). Decoding ignores those bits, reads
// whole groups of four only, and takes any character outside the alphabet as
// "A". Stateless; any thread.
class KOSQVX_EXPORT KOSQvxBase64Converter {
 public:
  KOSQvxBase64Converter() = delete;

  // Encodes iSequence into a new[] buffer, zero-terminated, that the caller
  // deletes with delete[]; oLength is its length without the zero. An empty
  // sequence gives a null buffer and 0.
  static void SequenceToBase64String(const _SEQUENCE_octet& iSequence, char*& oBuffer, unsigned int& oLength);
  // The same text into oText; empty for an empty sequence.
  static void SequenceToBase64String(const _SEQUENCE_octet& iSequence, KOSUnicodeString& oText);
  // Decodes the first iLength characters of iText's UTF-8 form (never more
  // than it has) into oSequence, which is replaced.
  static void Base64StringToSequence(const KOSUnicodeString& iText, int iLength, _SEQUENCE_octet& oSequence);
  // The same over a narrow text of iLength bytes.
  static void Base64StringToSequence(const char* iText, std::size_t iLength, _SEQUENCE_octet& oSequence);
  // Encodes iLength bytes into oText (replaced; empty for no bytes).
  static void BytesToBase64String(const std::uint8_t* iBytes, std::size_t iLength, std::string& oText);
};
