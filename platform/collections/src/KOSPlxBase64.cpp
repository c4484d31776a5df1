/*
 * Encodes bytes as zero-terminated Base64 in a malloc'ed buffer, which the caller must free.
 */
#include "KOSPlxBase64.h"

#include <climits>
#include <cstdlib>

#include <openssl/evp.h>

char* KOSPlx::BytesToBase64(const unsigned char* iBytes, std::size_t iLength)
{
  if (iBytes == nullptr && iLength != 0) return nullptr;
  // Keeps both the length and the encoded size within int for EVP_EncodeBlock.
  if (iLength > static_cast<std::size_t>(INT_MAX) / 4 * 3 - 3) return nullptr;
  // 4 bytes: (4 + 2) / 3 * 4 + 1 = 9.
  auto* text = static_cast<char*>(std::malloc((iLength + 2) / 3 * 4 + 1));
  if (text == nullptr) return nullptr;
  if (iLength == 0) {
    text[0] = '\0';
    return text;
  }
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), iBytes, static_cast<int>(iLength));
  return text;
}
