#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"

// The online/offline switch of the session storage, as far as the switches
// need it. Any thread.
class KOSQVX_EXPORT KOSQvxOnlineOfflineSwitch {
 public:
  KOSQvxOnlineOfflineSwitch() = delete;

  // True unless the current maintenance manager works offline (mode 6 or
  // 7); true without a manager.
  static bool IsOnline();

  // True when no switch is possible in this process (mode 1, the default);
  // false in the two offline modes (6 and 7); otherwise whether the offline
  // initialisation has finished.
  static bool IsOfflineInitDone();

  // The process argument "offline" marks the offline mode. S_OK, oSet true
  // when the argument is "true".
  static HRESULT IsOfflineProcessArgumentSet(bool& oSet);
  // true sets the argument to "true" (the setting's answer); false removes
  // it: S_OK.
  static HRESULT SetOfflineProcessArgument(bool iSet);

  // Test setters: the current mode and the offline-initialisation flag
  // (false at load).
  static void SetModeForTest(int iMode);
  static void SetOfflineInitDoneForTest(bool iDone);
};
