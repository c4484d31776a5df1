#pragma once

#include <mutex>

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The life cycle of the metadata cache, which another library implements and
// registers with KOSQvxMetaDataCacheServices. Reference counted.
class KOSQVX_EXPORT KOSQvxMetaDataCacheLifeCycleManager : public KOSPlxSharable {
 public:
  KOSQvxMetaDataCacheLifeCycleManager() = default;
  KOSQvxMetaDataCacheLifeCycleManager(const KOSQvxMetaDataCacheLifeCycleManager& iOther) = default;
  ~KOSQvxMetaDataCacheLifeCycleManager() override;

  // Starts the cache in iDirectory with its limits.
  virtual HRESULT Init(const KOSUnicodeString& iDirectory, unsigned int iMaxSizeMo, unsigned int iMaxElements,
                       unsigned char iPersistent) = 0;
  // Not called by this library; keeps its place among the operations.
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT GetElementsCount(unsigned int& oCount) = 0;
  // Removes iCount elements.
  virtual HRESULT RemoveElements(int iCount) = 0;
  // Not called by this library; keeps its place among the operations.
  virtual HRESULT Reserved2() = 0;
  // Empties the cache.
  virtual HRESULT CleanAll() = 0;
};

// The static front that holds the one registered metadata manager and drives
// it with the stream cache. Any thread; the manager is called outside the
// front's own lock.
class KOSQVX_EXPORT KOSQvxMetaDataCacheServices {
 public:
  KOSQvxMetaDataCacheServices() = delete;

  // Keeps a reference to iManager (dropping the one held before) and starts
  // it in the cache directory's "MetaData" sub-directory with the
  // environment's limits. When its Init fails it is not kept. Init's result.
  static HRESULT SetMetaDataCacheLifecyleManager(KOSQvxMetaDataCacheLifeCycleManager& iManager);
  // The manager's GetElementsCount; S_FALSE (oCount untouched) without one.
  static HRESULT GetCurrentCacheMetaDataElements(unsigned int& oCount);

 private:
  friend class KOSQvxPowerIOCachingBusinessLogic;
  friend struct KOSQvxMetaDataCacheServicesAccess;  // tests

  // The manager's CleanAll; S_FALSE without one.
  static HRESULT CleanAll();
  // Trims the cache when it holds more than 10 percent over its element
  // limit. E_FAIL without a manager; S_FALSE when its count fails.
  static HRESULT CleanPartial();

  struct Enveloppe {
    std::mutex mutex;
    KOSPlxSR<KOSQvxMetaDataCacheLifeCycleManager> manager;  // guarded by mutex
  };
  static KOSPlxSR<KOSQvxMetaDataCacheLifeCycleManager> _Manager();
  static Enveloppe _enveloppe;
};
