#pragma once

#include <cstdint>

#include "KOSHResult.h"

// Client error codes of the platform HTTP client, as records and GetError
// carry them; a synchronous call that fails answers 0x80070000 | code.
namespace HLMSysHTTPErrors {
inline constexpr std::uint32_t kTimeout = 12002;          // no answer within the time-outs
inline constexpr std::uint32_t kInvalidUrl = 12005;       // the URL cannot be used
inline constexpr std::uint32_t kNameNotResolved = 12007;  // the host name is unknown
inline constexpr std::uint32_t kCancelled = 12017;        // the transfer was cancelled
inline constexpr std::uint32_t kCannotConnect = 12029;    // the connection was refused or failed
inline constexpr std::uint32_t kConnectionAborted = 12030;  // the connection ended in the middle
inline constexpr std::uint32_t kInvalidResponse = 12152;  // the answer is not valid HTTP
inline constexpr std::uint32_t kSecureFailure = 12175;    // TLS failed (certificate refused, ...)

// The HRESULT of a synchronous call that failed with iCode.
constexpr HRESULT ToHResult(std::uint32_t iCode) { return KOSMakeHR(0x80070000u | (iCode & 0xFFFFu)); }

// The message catalog of GetError, and the message identifiers by cause.
inline constexpr const char* kCatalog = "HLMSysHTTP";
const char* MessageId(std::uint32_t iCode);
inline constexpr const char* kUnauthorizedId = "Unauthorized";  // an answer 401
}  // namespace HLMSysHTTPErrors
