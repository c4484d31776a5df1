#pragma once

#include <string>

#include "KOSHResult.h"

namespace KOSBus {

// Class name of the service message that turns on client-death events.
inline constexpr const char* kWakeMeClass = "KOSBB_WakeMeOnClientDisconnection";

// True for one plain path component of 1 to 255 bytes of [A-Za-z0-9_.-],
// other than "." and "..": the form of bus names and application ids.
bool IsPlainName(const std::string& iName);

// The private directory of bus iBusName, made when missing:
// $XDG_RUNTIME_DIR/kos-bus/<bus>, or <temp>/kos-bus-<uid>/<bus> without a
// runtime directory. Both levels must be real directories of this user that
// nobody else may enter (E_ACCESSDENIED otherwise).
HRESULT BusDirectory(const std::string& iBusName, std::string& oDirectory);

}  // namespace KOSBus
