#pragma once

#include <atomic>
#include <mutex>

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The toolbox switches that the value helpers, the JSON classes and the
// query-answer parser read. Made on first use, lives until the process ends.
// Locking: the flags are atomics and the override text sits under a mutex,
// so any thread may read while another calls reset.
class KOSQVX_EXPORT KOSQVXToolboxEnv {
 public:
  static const KOSQVXToolboxEnv& s();
  // Sets both flags to 1 and reads "InternalOnly_DoNotUse_ForceIsLastVersion"
  // again.
  static void reset();

  // First flag: streams use the collections library's consistent doubles.
  int GetConsistentDoubleFlag() const { return _consistentDouble.load(std::memory_order_acquire); }
  // Second flag: the variant helpers build typed lists.
  int GetTypedListsFlag() const { return _typedLists.load(std::memory_order_acquire); }
  // The text of "InternalOnly_DoNotUse_ForceIsLastVersion"; empty when unset.
  KOSUnicodeString GetForceIsLastVersion() const;
  // Whether that text is set, without the lock: asked once per row.
  bool HasForceIsLastVersion() const { return _hasForceIsLastVersion.load(std::memory_order_acquire); }

  KOSQVXToolboxEnv(const KOSQVXToolboxEnv&) = delete;
  KOSQVXToolboxEnv& operator=(const KOSQVXToolboxEnv&) = delete;

 private:
  KOSQVXToolboxEnv();
  void _Read();

  std::atomic<int> _consistentDouble{1};
  std::atomic<int> _typedLists{1};
  std::atomic<bool> _hasForceIsLastVersion{false};
  mutable std::mutex _mutex;          // guards _forceIsLastVersion
  KOSUnicodeString _forceIsLastVersion;
};
