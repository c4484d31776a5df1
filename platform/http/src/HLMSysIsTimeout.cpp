/*
 * Names the error codes for messages and recognises two of those names again. HLMSysIsTimeout
 * takes the time-out text from MessageId itself, so the two cannot drift apart. Codes without a
 * case become "InvalidResponse".
 */
#include "HLMSysIsTimeout.h"

#include "HLMSysHTTPErrors.h"

namespace HLMSysHTTPErrors {

const char* MessageId(std::uint32_t iCode)
{
  switch (iCode) {
    case 0:
      return "None";
    case kTimeout:
      return "Timeout";
    case kInvalidUrl:
      return "InvalidUrl";
    case kNameNotResolved:
      return "NameNotResolved";
    case kCancelled:
      return "Cancelled";
    case kCannotConnect:
      return "CannotConnect";
    case kConnectionAborted:
      return "ConnectionAborted";
    case kSecureFailure:
      return "SecureFailure";
    default:
      return "InvalidResponse";
  }
}

}  // namespace HLMSysHTTPErrors

int HLMSysIsTimeout(const KOSUnicodeString& iCatalog, const KOSUnicodeString& iMsgId, HLMSysIsTimeoutService)
{
  // Ids count only within this catalog; the same text from another gives 0.
  if (iCatalog.ConvertToUTF8() != HLMSysHTTPErrors::kCatalog) return 0;
  const std::string id = iMsgId.ConvertToUTF8();
  return id == HLMSysHTTPErrors::MessageId(HLMSysHTTPErrors::kTimeout) || id == HLMSysHTTPErrors::kUnauthorizedId ? 1 : 0;
}
