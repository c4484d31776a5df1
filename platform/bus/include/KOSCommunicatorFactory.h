#pragma once

#include "KOSBaseUnknown.h"

// The message bus's communicator factory. The bus itself comes with the
// helper-process platform; until then the default connection is whatever a
// provider gives (none by default), which is how tests install a fake bus.
namespace KOSCommunicatorFactory {

// Gives the connection of the default bus with one reference for the caller
// (query it for IID_KOSICommunicatorLoop), or null. Any thread.
KOSBaseUnknown* GetDefaultConnection();

// Installs the function that GetDefaultConnection calls (null: no bus).
// Meant for start-up; any thread.
using Provider = KOSBaseUnknown* (*)();
void SetDefaultConnectionProvider(Provider iProvider);

}  // namespace KOSCommunicatorFactory
