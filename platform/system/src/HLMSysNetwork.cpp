/*
 * Reports whether a non-loopback interface is running, and gives the host name.
 */
#include "HLMSysNetwork.h"

#include <atomic>
#include <cerrno>

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include "KOSSysErrors.h"

namespace {
std::atomic<int> sTestState{-1};
}

HRESULT HLMSysIsNetworkConnected(bool& oConnected)
{
  oConnected = false;
  // States 0, 1 and 2 answer without asking the system; any other value, such as the initial -1,
  // reads the interfaces.
  switch (sTestState.load()) {
    case 0: return S_OK;
    case 1: oConnected = true; return S_OK;
    case 2: return E_FAIL;
    default: break;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return KOSHRFromErrno(errno);
  for (const ifaddrs* at = list; at; at = at->ifa_next) {
    const unsigned flags = at->ifa_flags;
    if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) {
      oConnected = true;
      break;
    }
  }
  ::freeifaddrs(list);
  return S_OK;
}

void HLMSysSetNetworkStateForTest(int iState) { sTestState.store(iState); }

KOSUnicodeString HLMSysNetworkInfo::GetDefaultHostName()
{
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even when it is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return KOSUnicodeString();
  return KOSUnicodeString(name);
}
