#pragma once

// The online/offline switch of the session storage, as far as the switches
// need it. Any thread.
class KOSQvxOnlineOfflineSwitch {
 public:
  KOSQvxOnlineOfflineSwitch() = delete;

  // True when no switch is possible in this process (mode 1, the default);
  // false in the two offline modes (6 and 7); otherwise whether the offline
  // initialisation has finished.
  static bool IsOfflineInitDone();

  // Test setters: the current mode and the offline-initialisation flag
  // (false at load).
  static void SetModeForTest(int iMode);
  static void SetOfflineInitDoneForTest(bool iDone);
};
