#include "KOSIntSHA_256.h"

#include <openssl/sha.h>

void KOSIntSHA_256(const char* iText, std::size_t iLength, std::uint32_t oWords[8])
{
  static const unsigned char kEmpty = 0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(iText ? reinterpret_cast<const unsigned char*>(iText) : &kEmpty, iText ? iLength : 0, digest);
  for (int w = 0; w < 8; ++w)
    oWords[w] = (std::uint32_t(digest[4 * w]) << 24) | (std::uint32_t(digest[4 * w + 1]) << 16) |
                (std::uint32_t(digest[4 * w + 2]) << 8) | std::uint32_t(digest[4 * w + 3]);
}
