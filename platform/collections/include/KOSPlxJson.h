#pragma once

#include <cstddef>
#include <string_view>

#include "KOSHResult.h"
#include "KOSPlxUTF8String.h"

class KOSPlxAny;

// Parses JSON text (RFC 8259, UTF-8) into a variant in one pass: objects
// become maps in the text's key order, arrays untyped lists, strings String
// values, true/false Boolean, null Void. An integer literal that fits 32 bits
// is an Int, one that fits 64 bits an Int64, any other a Double; a number with
// a fraction or an exponent is always a Double, read to the nearest double.
// Refused: anything after the value, invalid UTF-8, lone surrogates, a key
// twice in one object, nesting deeper than kMaxDepth. Nothing recurses on the
// text, so no input can exhaust the stack. A parser is used by one thread at a
// time; separate parsers may run at once.
class KOSPlxJson {
 public:
  static constexpr int kMaxDepth = 512;

  // S_OK with the value in oValue; E_FAIL for text that is not accepted
  // (oValue unset, GetErrorText and GetErrorOffset say why and where).
  HRESULT parse(const KOSPlxUTF8String& iText, KOSPlxAny& oValue);
  HRESULT parse(std::string_view iText, KOSPlxAny& oValue);
  // The same for a zero-terminated text; E_INVALIDARG for a null pointer.
  HRESULT ParseLargeJsonString(const char* iText, KOSPlxAny& oValue);

  // Kept for callers that ask for it: doubles are always read to the nearest
  // value, so every double that a text stream writes reads back bit-exact.
  void ActivateConsistentDoubleUnstream() { _consistentDouble = true; }

  // Why and where (byte offset in the text) the last parse failed; empty and
  // 0 after a success.
  const KOSPlxUTF8String& GetErrorText() const { return _error; }
  std::size_t GetErrorOffset() const { return _errorOffset; }

 private:
  HRESULT _Parse(const char* iText, std::size_t iLength, KOSPlxAny& oValue);

  KOSPlxUTF8String _error;
  std::size_t _errorOffset = 0;
  bool _consistentDouble = false;
};
