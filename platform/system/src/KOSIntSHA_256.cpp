#include "KOSIntSHA_256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace {

// The one-shot SHA256() looks the algorithm up and makes a context on every
// call, which costs more than hashing a short text: the algorithm is fetched
// once, and each thread keeps one context.
const EVP_MD* Sha256()
{
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* iContext) const { EVP_MD_CTX_free(iContext); }
};

bool Digest(const unsigned char* iText, std::size_t iLength, unsigned char oDigest[SHA256_DIGEST_LENGTH])
{
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  const EVP_MD* md = Sha256();
  unsigned int size = 0;
  return md && context && EVP_DigestInit_ex2(context.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(context.get(), iText, iLength) == 1 && EVP_DigestFinal_ex(context.get(), oDigest, &size) == 1 &&
         size == SHA256_DIGEST_LENGTH;
}

}  // namespace

void KOSIntSHA_256(const char* iText, std::size_t iLength, std::uint32_t oWords[8])
{
  static const unsigned char kEmpty = 0;
  const unsigned char* text = iText ? reinterpret_cast<const unsigned char*>(iText) : &kEmpty;
  const std::size_t length = iText ? iLength : 0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!Digest(text, length, digest)) SHA256(text, length, digest);
  for (int w = 0; w < 8; ++w)
    oWords[w] = (std::uint32_t(digest[4 * w]) << 24) | (std::uint32_t(digest[4 * w + 1]) << 16) |
                (std::uint32_t(digest[4 * w + 2]) << 8) | std::uint32_t(digest[4 * w + 3]);
}
