#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "HLMSysHTTPCommunication.h"

// The one libcurl set-up of the process, shared by every HTTP client of the
// platform layer. Any thread.
namespace HLMSysCurl {

// Initialises libcurl once per process.
void GlobalInit();

// Gives iEasy the settings every transfer has: the time-outs (never off),
// TLS peer and host verification, http and https only (redirects included),
// no redirect following, no signals.
void ApplyDefaults(CURL* iEasy, const HLMSysHTTPTimeOuts& iTimeOuts);

// The client error code (HLMSysHTTPErrors) of a failed transfer; 0 for
// CURLE_OK.
std::uint32_t ErrorCode(CURLcode iCode);

// Whether iUrl is an http or https URL (scheme in any case) without control
// characters or blanks.
bool IsAcceptedUrl(const std::string& iUrl);

}  // namespace HLMSysCurl
