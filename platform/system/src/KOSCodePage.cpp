#include "KOSCodePage.h"

#include <cstdlib>

#include <openssl/evp.h>

int KOSCodePage::ConvertFromBase64(const char* iText, int iLength, unsigned char** oBytes)
{
  if (oBytes == nullptr) return -1;
  *oBytes = nullptr;
  if (iText == nullptr || iLength < 0 || iLength % 4 != 0) return -1;
  if (iLength == 0) return 0;
  // EVP_DecodeBlock skips blanks around the text; the standard form has none.
  if (iText[0] == ' ' || iText[0] == '\t' || iText[0] == '\n' || iText[0] == '\r') return -1;
  auto* bytes = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(iLength) / 4 * 3 + 1));
  if (bytes == nullptr) return -1;
  int n = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(iText), iLength);
  if (n < 0) {
    std::free(bytes);
    return -2;
  }
  // The decoder counts the padding as zero bytes.
  if (iText[iLength - 1] == '=') --n;
  if (iText[iLength - 2] == '=') --n;
  if (n == 0) {
    std::free(bytes);
    return 0;
  }
  *oBytes = bytes;
  return n;
}
