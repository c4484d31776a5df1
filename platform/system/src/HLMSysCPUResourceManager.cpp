/*
 * Counts reservations without assigning any processor: an accepted Reserve raises one process-wide
 * counter. Two test switches make it refuse, or make the manager appear absent.
 */
#include "HLMSysCPUResourceManager.h"

#include <atomic>

namespace {
std::atomic<bool> gRefuse{false};
std::atomic<bool> gAbsent{false};
std::atomic<int> gGranted{0};
}  // namespace

HLMSysCPUResourceManager* HLMSysCPUResourceManager::GetSessionResourceManager()
{
  static HLMSysCPUResourceManager sManager;
  return gAbsent.load() ? nullptr : &sManager;
}

int HLMSysCPUResourceManager::Reserve(const char* iOwner, int, int&, int, int)
{
  if (!iOwner || gRefuse.load()) return -1;
  // fetch_add returns the old value, so the first grant is 1 and concurrent callers get different
  // numbers.
  return gGranted.fetch_add(1) + 1;
}

int HLMSysCPUResourceManager::Granted() const { return gGranted.load(); }

void HLMSysCPUResourceManager::SetForTests(bool iRefuse, bool iAbsent)
{
  gRefuse = iRefuse;
  gAbsent = iAbsent;
}
