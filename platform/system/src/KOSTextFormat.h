#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "KOSHResult.h"

// printf and scanf style number conversions for the string types, checked
// against the value's type (a format never reads an argument of another type)
// and independent of the process locale ("." is always the decimal point).
namespace KOSTextFormat {

// iBits holds a value of iSize bytes, sign-extended when iSigned. Writes the
// format's literal text around the number into oText. E_INVALIDARG for a format
// without exactly one integer or floating conversion.
HRESULT FormatInteger(std::int64_t iBits, bool iSigned, std::size_t iSize, const char* iFormat, std::string& oText);
// E_INVALIDARG for a format without exactly one floating conversion.
HRESULT FormatDouble(double iValue, const char* iFormat, std::string& oText);

// Reads one number from the start of iText (see KOSUnicodeString::ConvertToNum)
// into a target of iSize bytes and signedness iSigned.
HRESULT ReadInteger(std::u16string_view iText, bool iSigned, std::size_t iSize, const char* iFormat,
                    std::int64_t& oValue);
HRESULT ReadDouble(std::u16string_view iText, const char* iFormat, double& oValue);

}  // namespace KOSTextFormat
