#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 of iLength bytes of iText into the eight state words H0..H7 of the
// digest (the digest is the words written big-endian, H0 first). A null text
// with a length of 0 hashes the empty message. Any thread.
void KOSIntSHA_256(const char* iText, std::size_t iLength, std::uint32_t oWords[8]);
