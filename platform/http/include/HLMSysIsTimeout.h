#pragma once

#include <cstdint>

#include "KOSUnicodeString.h"

// The authentication kind of a session; only the time-out test reads it.
enum HLMSysIsTimeoutService : std::int32_t {
  HLMSysIsTimeoutService_Default = 0,
};

// 1 when the error that HLMSysHTTPCommunication::GetError described (iCatalog,
// iMsgId) calls for a reconnection of the session: a time-out or an answer
// 401; 0 otherwise (a refused connection, a broken answer, no error).
// Stateless; any thread.
int HLMSysIsTimeout(const KOSUnicodeString& iCatalog, const KOSUnicodeString& iMsgId,
                    HLMSysIsTimeoutService iService);
