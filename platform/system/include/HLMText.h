#pragma once

#include "KOSListVal.h"
#include "KOSString.h"
#include "KOSUnicodeString.h"

// Conversions and splitting between the system's text types.
namespace HLM {

// The narrow text decoded as UTF-8 (see KOSUnicodeString for invalid bytes).
KOSUnicodeString Copy(const KOSString& iText);
// The UTF-8 form of the text.
KOSString Copy(const KOSUnicodeString& iText);

// The pieces of iText between occurrences of iSeparator, in order, empty
// pieces included ("/a/" gives "", "a", ""). An empty text gives no piece; an
// empty separator gives the whole text as one piece.
KOSListValKOSUnicodeString Split(const KOSUnicodeString& iText, const KOSUnicodeString& iSeparator);

}  // namespace HLM
