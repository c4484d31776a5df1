#pragma once

#include <string>

#include "KOSBBMessage.h"

// The client-death event the bus delivers to "KOSG7_AllApplications"
// receivers; read it with GetEndedProcessInfo. Made by the bus only.
class KOSBBClientDeathMsg : public KOSBBMessage {
  KOS_DECLARE_CLASS
 public:
  KOSBBClientDeathMsg(int iPid, std::string iAppClass, std::string iHost, std::string iUser);

  int pid;
  std::string appClass, host, user;

 protected:
  ~KOSBBClientDeathMsg() override = default;
};
