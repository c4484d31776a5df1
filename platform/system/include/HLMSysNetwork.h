#pragma once

#include "KOSHResult.h"

// Whether the machine has a network connection: some interface other than a
// loopback one is up and running (getifaddrs). S_OK with oConnected set;
// a file-layer code when the interfaces cannot be listed. Any thread.
HRESULT HLMSysIsNetworkConnected(bool& oConnected);

// Tests: -1 asks the system again (the default); 0 answers "not connected",
// 1 "connected", 2 fails with E_FAIL.
void HLMSysSetNetworkStateForTest(int iState);

#include "KOSUnicodeString.h"

// The machine's network identity.
class HLMSysNetworkInfo {
 public:
  HLMSysNetworkInfo() = delete;
  // The host name (gethostname), or "" when the machine has none.
  static KOSUnicodeString GetDefaultHostName();
};
