/*
 * Keeps one metadata cache manager for the whole process and forwards counting and cleaning to it.
 * The slot is guarded by a mutex; callers take their own reference under the lock and use the
 * manager after letting it go.
 */
#include "KOSQvxMetaDataCacheServices.h"

#include <cstdint>

#include "KOSQvxCachingDirectory.h"
#include "KOSQvxPowerIOEnv.h"

KOSQvxMetaDataCacheLifeCycleManager::~KOSQvxMetaDataCacheLifeCycleManager() = default;

KOSQvxMetaDataCacheServices::Enveloppe KOSQvxMetaDataCacheServices::_enveloppe;

// The returned reference keeps the manager alive even if another thread replaces it in the
// meantime.
KOSPlxSR<KOSQvxMetaDataCacheLifeCycleManager> KOSQvxMetaDataCacheServices::_Manager()
{
  std::lock_guard lock(_enveloppe.mutex);
  return _enveloppe.manager;
}

HRESULT KOSQvxMetaDataCacheServices::SetMetaDataCacheLifecyleManager(KOSQvxMetaDataCacheLifeCycleManager& iManager)
{
  KOSPlxSR<KOSQvxMetaDataCacheLifeCycleManager> manager(&iManager);
  {
    std::lock_guard lock(_enveloppe.mutex);
    // The manager is in the slot before Init runs, so it must accept calls from other threads
    // during Init.
    _enveloppe.manager.Swap(manager);
  }
  manager.Reset();  // the former one, released outside the lock
  const KOSUnicodeString directory = KOSQvxCachingDirectory::GetCacheDirectoryPath("MetaData", 0);
  const HRESULT result =
      iManager.Init(directory, KOSQvxPowerIOEnv::GetMetaDataCacheMaxSizeMo(),
                    KOSQvxPowerIOEnv::GetMetaDataCacheMaxElements(), KOSQvxPowerIOEnv::GetMetaDataCacheIsPersistent());
  if (FAILED(result)) {
    std::lock_guard lock(_enveloppe.mutex);
    // Another thread may have installed its own manager during Init, so the slot is emptied just
    // if it still holds this one. `manager` is empty here, hence the swap clears the slot; the
    // former manager does not come back.
    if (_enveloppe.manager.get() == &iManager) _enveloppe.manager.Swap(manager);
  }
  return result;  // a dropped manager goes with `manager`, outside the lock
}

HRESULT KOSQvxMetaDataCacheServices::GetCurrentCacheMetaDataElements(unsigned int& oCount)
{
  const KOSPlxSR<KOSQvxMetaDataCacheLifeCycleManager> manager = _Manager();
  if (!manager) return S_FALSE;
  return manager->GetElementsCount(oCount);
}

HRESULT KOSQvxMetaDataCacheServices::CleanAll()
{
  const KOSPlxSR<KOSQvxMetaDataCacheLifeCycleManager> manager = _Manager();
  if (!manager) return S_FALSE;
  return manager->CleanAll();
}

HRESULT KOSQvxMetaDataCacheServices::CleanPartial()
{
  const KOSPlxSR<KOSQvxMetaDataCacheLifeCycleManager> manager = _Manager();
  if (!manager) return E_FAIL;
  unsigned int count = 0;
  const HRESULT counted = manager->GetElementsCount(count);
  if (FAILED(counted)) return S_FALSE;
  const unsigned int limit = KOSQvxPowerIOEnv::GetMetaDataCacheMaxElements();
  // The cast turns a wrapped difference negative: 90 elements with a limit of 100 give -10, so
  // nothing is removed. With 111 the excess is 11, above 10, and 11 elements go; with 110 none do.
  const auto excess = static_cast<std::int32_t>(count - limit);
  // Up to 10 percent above the limit is tolerated.
  if (static_cast<double>(excess) > 0.1 * limit) return manager->RemoveElements(excess);
  return counted;
}
