/*
 * Wraps the libcurl calls that the HTTP client shares: one-time initialisation, common options for
 * an easy handle, and the mapping of libcurl results to the client's own codes. IsAcceptedUrl vets
 * a URL before it is stored, while the protocol options restrict libcurl to the same two schemes
 * during the transfer. Apart from the once-flag, nothing is kept between calls.
 */
#include "HLMSysCurl.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace HLMSysCurl {

void GlobalInit()
{
  static std::once_flag once;
  // Clients may be constructed on several threads at once; call_once makes the later ones wait
  // until the first has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyDefaults(CURL* iEasy, const HLMSysHTTPTimeOuts& iTimeOuts)
{
  curl_easy_setopt(iEasy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(iEasy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::uint32_t>(iTimeOuts.connectMs, 1)));
  // libcurl takes 0 as no limit at all, so the smallest value passed is 1 ms.
  curl_easy_setopt(iEasy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::uint32_t>(iTimeOuts.totalMs, 1)));
  // Idle: less than one byte per second during the idle time.
  curl_easy_setopt(iEasy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl counts this time in whole seconds, so it is rounded up: 1500 ms gives 2 s and 1 ms
  // gives 1 s, never 0, which would switch the check off.
  curl_easy_setopt(iEasy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((std::max<std::uint32_t>(iTimeOuts.idleMs, 1) + 999) / 1000));
  curl_easy_setopt(iEasy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(iEasy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(iEasy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(iEasy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A 3xx answer is handed to the caller as it is.
  curl_easy_setopt(iEasy, CURLOPT_FOLLOWLOCATION, 0L);
}

std::uint32_t ErrorCode(CURLcode iCode)
{
  switch (iCode) {
    case CURLE_OK:
      return 0;
    case CURLE_OPERATION_TIMEDOUT:
      return HLMSysHTTPErrors::kTimeout;
    case CURLE_URL_MALFORMAT:
      return HLMSysHTTPErrors::kInvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HLMSysHTTPErrors::kNameNotResolved;
    case CURLE_ABORTED_BY_CALLBACK:
      return HLMSysHTTPErrors::kCancelled;
    case CURLE_COULDNT_CONNECT:
      return HLMSysHTTPErrors::kCannotConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return HLMSysHTTPErrors::kConnectionAborted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return HLMSysHTTPErrors::kSecureFailure;
    // Results without a case of their own count as a broken answer.
    default:
      return HLMSysHTTPErrors::kInvalidResponse;
  }
}

bool IsAcceptedUrl(const std::string& iUrl)
{
  // Spaces and control characters are refused anywhere in the URL, so no line break can reach the
  // request line.
  if (std::any_of(iUrl.begin(), iUrl.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) return false;
  std::string scheme = iUrl.substr(0, iUrl.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t colon = iUrl.find(':');
  if (colon == std::string::npos || iUrl.compare(colon, 3, "://") != 0) return false;
  return scheme == "http" || scheme == "https";
}

}  // namespace HLMSysCurl
