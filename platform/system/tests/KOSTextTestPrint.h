#pragma once

#include <ostream>

#include "KOSUnicodeString.h"

// Lets GoogleTest show texts in failure messages.
inline void PrintTo(const KOSUnicodeString& iText, std::ostream* os) { *os << '"' << iText.ConvertToUTF8() << '"'; }
