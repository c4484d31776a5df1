#pragma once

#include <atomic>

// Switches of the vault library, read once from the environment on first
// use: "KOS_VVS_DEBUG" (debug lines on the standard error stream),
// "KOS_VVS_NETRECORD_CAPTURE" (network-record capture), "KOS_VVS_BRODA" (the
// "broda" protocol is activated) and "KOS_VVS_BRODA_ASYNC" (its asynchronous
// mode is). Boolean texts as every switch reads them; all are off by
// default. Any thread.
class KOSVVSEnv {
 public:
  static KOSVVSEnv& env();

  bool IsDebugActivated() const { return _debug.load(std::memory_order_relaxed); }
  bool IsNetRecordCaptureActivated() const { return _capture.load(std::memory_order_relaxed); }
  bool IsBrodaProtocolActivated() const { return _broda.load(std::memory_order_relaxed); }
  bool IsBrodaAsyncModeActivated() const { return _brodaAsync.load(std::memory_order_relaxed); }

  // Test seams: replace what the environment said.
  void SetDebugForTest(bool iOn) { _debug.store(iOn, std::memory_order_relaxed); }
  void SetNetRecordCaptureForTest(bool iOn) { _capture.store(iOn, std::memory_order_relaxed); }
  void SetBrodaForTest(bool iProtocol, bool iAsyncMode)
  {
    _broda.store(iProtocol, std::memory_order_relaxed);
    _brodaAsync.store(iAsyncMode, std::memory_order_relaxed);
  }

  KOSVVSEnv(const KOSVVSEnv&) = delete;
  KOSVVSEnv& operator=(const KOSVVSEnv&) = delete;

 private:
  KOSVVSEnv();
  std::atomic<bool> _debug{false};
  std::atomic<bool> _capture{false};
  std::atomic<bool> _broda{false};
  std::atomic<bool> _brodaAsync{false};
};
