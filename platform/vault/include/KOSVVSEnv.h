#pragma once

#include <atomic>

// Switches of the vault library, read once from the environment on first
// use: "KOS_VVS_DEBUG" (debug lines on the standard error stream) and
// "KOS_VVS_NETRECORD_CAPTURE" (network-record capture). Boolean texts as
// every switch reads them; both are off by default. Any thread.
class KOSVVSEnv {
 public:
  static KOSVVSEnv& env();

  bool IsDebugActivated() const { return _debug.load(std::memory_order_relaxed); }
  bool IsNetRecordCaptureActivated() const { return _capture.load(std::memory_order_relaxed); }

  // Test seams: replace what the environment said.
  void SetDebugForTest(bool iOn) { _debug.store(iOn, std::memory_order_relaxed); }
  void SetNetRecordCaptureForTest(bool iOn) { _capture.store(iOn, std::memory_order_relaxed); }

  KOSVVSEnv(const KOSVVSEnv&) = delete;
  KOSVVSEnv& operator=(const KOSVVSEnv&) = delete;

 private:
  KOSVVSEnv();
  std::atomic<bool> _debug{false};
  std::atomic<bool> _capture{false};
};
