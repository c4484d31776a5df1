#pragma once

#include <cstddef>

namespace KOSPlx {

// Standard (RFC 4648) Base64 text of iLength bytes, with "=" padding and no
// line breaks, in a zero-terminated malloc'd buffer that the caller frees.
// Null for null bytes with a non-zero length, or a length too large to
// encode. Any thread.
char* BytesToBase64(const unsigned char* iBytes, std::size_t iLength);

}  // namespace KOSPlx
