#pragma once

// The streams of the load tests: stream n lives in a directory vault (site
// "vault", key "k", file "@k/s<n>") and carries its own checksum, so that any
// process can tell a whole copy from a torn or foreign one.
#include <cstdint>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "KOSQvxResourceReference.h"
#include "KOSVVSUrl.h"

namespace kostest {

// Between 64 and 4159 bytes, different from one stream to the next.
inline std::size_t CcLoadSize(std::uint32_t iStream) { return 64 + (iStream * 2654435761u) % 4096; }

inline std::uint64_t CcLoadChecksum(const char* iBytes, std::size_t iSize)
{
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (std::size_t i = 0; i < iSize; ++i) h = (h ^ static_cast<unsigned char>(iBytes[i])) * 1099511628211ull;
  return h;
}

// The bytes of stream n: a payload, then the payload's checksum (8 bytes,
// little-endian).
inline std::string CcLoadBytes(std::uint32_t iStream)
{
  std::string bytes(CcLoadSize(iStream), '\0');
  std::uint64_t x = iStream * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  const std::uint64_t sum = CcLoadChecksum(bytes.data(), bytes.size() - 8);
  for (int i = 0; i < 8; ++i) bytes[bytes.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
  return bytes;
}

// Whether iBytes are stream n's whole bytes, as their checksum and size say.
inline bool CcLoadIsWhole(std::uint32_t iStream, const std::string& iBytes)
{
  if (iBytes.size() != CcLoadSize(iStream)) return false;
  std::uint64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum |= std::uint64_t(static_cast<unsigned char>(iBytes[iBytes.size() - 8 + i])) << (8 * i);
  return sum == CcLoadChecksum(iBytes.data(), iBytes.size() - 8);
}

// Writes streams first..last into the vault directory iVault.
inline bool CcLoadWriteVault(const std::string& iVault, std::uint32_t iFirst, std::uint32_t iLast)
{
  ::mkdir(iVault.c_str(), 0700);
  ::mkdir((iVault + "/@k").c_str(), 0700);
  for (std::uint32_t s = iFirst; s <= iLast; ++s) {
    std::ofstream out(iVault + "/@k/s" + std::to_string(s), std::ios::binary | std::ios::trunc);
    out << CcLoadBytes(s);
    if (!out.flush()) return false;
  }
  return true;
}

inline KOSVVSUrl CcLoadVaultUrl(std::uint32_t iStream)
{
  return KOSVVSUrl("vault", "k", KOSUnicodeString("/s" + std::to_string(iStream)));
}
inline KOSQvxResourceReference CcLoadRef(std::uint32_t iStream)
{
  return KOSQvxResourceReference(CcLoadVaultUrl(iStream), 0, KOSUnicodeString());
}

}  // namespace kostest
