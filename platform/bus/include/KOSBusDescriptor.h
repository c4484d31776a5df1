#pragma once

#include <string>

// Names one message bus of the user. Each bus is a private directory of
// sockets, so processes on different buses never see each other.
struct KOSBusDescriptor {
  std::string name;  // one plain path component; empty: no bus

  bool IsValid() const { return !name.empty(); }
};

// The bus every process of the user joins unless told otherwise ("default").
KOSBusDescriptor KOSGetDefaultBus();

// A private bus named iName (iSecondName must be null or empty). A name that
// is not one plain component of at most 64 bytes ([A-Za-z0-9_.-], not "."
// or "..") gives an invalid descriptor. Any thread.
KOSBusDescriptor GetBusDescriptor(const char* iName, const char* iSecondName = nullptr);
