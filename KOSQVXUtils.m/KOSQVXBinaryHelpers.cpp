/*
 * Turns byte strings and UUIDs into text and back, in the base that iFormat names: 16 for
 * hexadecimal or 64 for base 64. Byte strings accept both bases, UUIDs accept 16 alone. Text goes
 * through UTF-8 before it reaches a decoder, and the base 16 byte paths share GetSeqFromHexa and
 * GetHexaName with direct callers. A format that is not supported gives back the caller's
 * iFallback, so a caller that must tell failure from success has to pass a value it can recognise.
 */
#include "KOSQVXBinaryHelpers.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "KOSCodePage.h"
#include "KOSPlxBase64.h"
#include "KOSPlxHex.h"
#include "KOSQvxAsserts.h"

namespace {

const char16_t kFormatMessage[] = u"***ERROR*** KOSQVXBinaryHelpers::Convert() - iFormat != 16 && iFormat != 64";
const char16_t kUuidFormatMessage[] = u"***ERROR*** KOSQVXBinaryHelpers::Convert() - iFormat != 16 is not supported";

// Both letter cases count, so 'b' and 'B' give 11; -1 marks a character that is no hexadecimal
// digit.
int DigitValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The base 64 routines hand over raw buffers that are released with free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

// Writes one value per character, not per byte: "1F" gives 1 and 15, so oValues needs room for
// iLength ints. The result is 0 on success and 1 on refusal; values before a bad digit have been
// written by then.
int KOSQVXBinaryHelpers::BuildHexaValueFromChar(const char* iText, int iLength, int* oValues)
{
  if (iText == nullptr || oValues == nullptr || iLength % 2 != 0) return 1;
  for (int i = 0; i < iLength; ++i) {
    const int value = DigitValue(iText[i]);
    if (value < 0) return 1;
    oValues[i] = value;
  }
  return 0;
}

KOSUnicodeString KOSQVXBinaryHelpers::GetHexaName(const KOSBinary& iBytes)
{
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  text.reserve(iBytes.GetLength() * 2);
  for (std::uint8_t b : iBytes.Bytes()) {
    // High half first: the byte 0x1F becomes "1F".
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return KOSUnicodeString(std::move(text));
}

KOSUnicodeString KOSQVXBinaryHelpers::GetHexaName2(const KOSBinary& iBytes)
{
  return KOSUnicodeString(u"x'") + GetHexaName(iBytes) + KOSUnicodeString(u"'");
}

KOSBinary KOSQVXBinaryHelpers::GetSeqFromHexa(const char* iText, int iLength)
{
  if (iText == nullptr || iLength < 1 || iLength % 2 != 0) return KOSBinary();
  KOSBinary bytes;
  bytes.Resize(static_cast<std::size_t>(iLength) / 2);
  // A bad digit discards the whole buffer, so no partly decoded bytes get out.
  if (KOSPlx::HexToBytes(iText, iLength, bytes.GetData(), iLength / 2) < 0) return KOSBinary();
  return bytes;
}

KOSBinary KOSQVXBinaryHelpers::Convert(const KOSUnicodeString& iText, unsigned int iFormat, const KOSBinary& iFallback)
{
  const std::string text = iText.ConvertToUTF8();
  // Malformed hexadecimal text comes back as an empty binary, not as iFallback.
  if (iFormat == 16) return GetSeqFromHexa(text.c_str(), static_cast<int>(text.size()));
  if (iFormat == 64) {
    unsigned char* raw = nullptr;
    const int n = KOSCodePage::ConvertFromBase64(text.c_str(), static_cast<int>(text.size()), &raw);
    // Takes ownership before n is tested, so the error return frees the buffer too.
    std::unique_ptr<unsigned char, FreeDeleter> bytes(raw);
    if (n < 0) {
      __QvxAssertionFailed(__FILE__, __LINE__);
      return iFallback;
    }
    return KOSBinary(bytes.get(), static_cast<std::size_t>(n));
  }
  __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kFormatMessage));
  return iFallback;
}

KOSUnicodeString KOSQVXBinaryHelpers::Convert(const KOSBinary& iBytes, unsigned int iFormat,
                                              const KOSUnicodeString& iFallback)
{
  if (iFormat == 16) return GetHexaName(iBytes);
  if (iFormat == 64) {
    std::unique_ptr<char, FreeDeleter> text(KOSPlx::BytesToBase64(iBytes.GetData(), iBytes.GetLength()));
    if (!text) {
      __QvxAssertionFailed(__FILE__, __LINE__);
      return iFallback;
    }
    return KOSUnicodeString(text.get());
  }
  __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kFormatMessage));
  return iFallback;
}

KOSUnicodeString KOSQVXBinaryHelpers::Convert(const KOSUuid& iUuid, unsigned int iFormat,
                                              const KOSUnicodeString& iFallback)
{
  if (iFormat != 16) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kUuidFormatMessage));
    return iFallback;
  }
  // Room for 32 digits and the terminating null.
  char text[33];
  KOSPlx::UuidToHex(iUuid, text);
  return KOSUnicodeString(text);
}

KOSBinary KOSQVXBinaryHelpers::Convert(const KOSUuid& iUuid, unsigned int iFormat, const KOSBinary& iFallback)
{
  if (iFormat != 16) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kUuidFormatMessage));
    return iFallback;
  }
  char text[33];
  KOSPlx::UuidToHex(iUuid, text);
  // The result holds the 32 digit characters, not the 16 raw bytes of the UUID.
  return KOSBinary(text, 32);
}

KOSUuid KOSQVXBinaryHelpers::Convert(const KOSUnicodeString& iText, unsigned int iFormat, const KOSUuid& iFallback)
{
  // Unlike the other conversions, a wrong format or length returns the fallback without an
  // assertion.
  if (iFormat != 16 || iText.GetLengthInChar() != 32) return iFallback;
  KOSUuid uuid = KOSUuid::Null();
  if (KOSPlx::HexToUuid(iText.ConvertToUTF8().c_str(), uuid) != 0) return iFallback;
  return uuid;
}
