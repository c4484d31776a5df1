/*
 * Keeps one process-wide set of settings, filled on first use and read again by reset.
 */
#include "KOSQVXToolboxEnv.h"

#include "KOSEnv.h"

KOSQVXToolboxEnv::KOSQVXToolboxEnv() { _Read(); }

void KOSQVXToolboxEnv::_Read()
{
  _consistentDouble.store(1, std::memory_order_release);
  _typedLists.store(1, std::memory_order_release);
  const char* text = KOSGetEnv("InternalOnly_DoNotUse_ForceIsLastVersion");
  std::lock_guard<std::mutex> lock(_mutex);
  _forceIsLastVersion = KOSUnicodeString(text ? text : "");
  // Set after the text and under the same lock, so the flag turns true only once a non-empty text
  // is stored.
  _hasForceIsLastVersion.store(!_forceIsLastVersion.IsEmpty(), std::memory_order_release);
}

const KOSQVXToolboxEnv& KOSQVXToolboxEnv::s()
{
  static KOSQVXToolboxEnv sEnv;
  return sEnv;
}

void KOSQVXToolboxEnv::reset() { const_cast<KOSQVXToolboxEnv&>(s())._Read(); }

KOSUnicodeString KOSQVXToolboxEnv::GetForceIsLastVersion() const
{
  std::lock_guard<std::mutex> lock(_mutex);
  return _forceIsLastVersion;
}
