#pragma once

#include <string>

#include "KOSBaseUnknown.h"
#include "KOSBusDescriptor.h"

class KOSICommunicator;
class KOSICommMsg;

// The service messages of the bus, sent to KOSBB_BackboneBus.
enum KOSBBServiceMessage {
  // Turns on the client-death events ("KOSBB_ClientDeath" to
  // "KOSG7_AllApplications") of this process's bus.
  KOSBB_WakeMeOnClientDisconnection = 1,
};

namespace KOSICommunicatorFactory {
// A new communicator on the bus iBus with one reference for the caller, or
// null (invalid descriptor, bus directory refused or not made). Any thread.
KOSICommunicator* GetConnection(const KOSBusDescriptor& iBus);
}  // namespace KOSICommunicatorFactory

namespace KOSCommunicatorFactory {

// Gives the connection of the default bus with one reference for the caller
// (query it for IID_KOSICommunicatorLoop), or null: the installed provider's
// when there is one, else the bus's own. Any thread.
KOSBaseUnknown* GetDefaultConnection();

// Installs the function that GetDefaultConnection calls (null: the bus's
// own). Meant for start-up and tests; any thread.
using Provider = KOSBaseUnknown* (*)();
void SetDefaultConnectionProvider(Provider iProvider);

// A new service message of that kind with one reference, or null.
KOSICommMsg* GetServiceMessage(KOSBBServiceMessage iKind);

}  // namespace KOSCommunicatorFactory

// Reads a client-death event: the dead process's id, the application id it
// first declared ("" when it declared none it told of), host and user. S_OK;
// E_INVALIDARG when iEvent is no client-death event.
HRESULT GetEndedProcessInfo(KOSICommMsg* iEvent, int& oPid, std::string& oAppClass, std::string& oHost,
                            std::string& oUser);
