#pragma once

#include <atomic>
#include <mutex>

#include "KOSIQvxPowerIOSettingAtt.h"
#include "KOSSysSettingController.h"

// The controller of the repository "PLMCache": one per process, made on first
// use and kept. Its snapshot of the settings at the cache's start lets a later
// change be seen. Used from the main thread and the cache start-up; the
// snapshot fields are guarded by a mutex.
class KOSQvxPowerIOSettingCtrl : public KOSSysSettingController, public KOSIQvxPowerIOSettingAtt {
 public:
  // The process's controller answering QueryInterface(iIID): IID_KOSIQvxPowerIOSettingAtt
  // gives the attribute interface (one reference). E_FAIL for a null oItf;
  // E_NOINTERFACE for another identifier.
  static HRESULT GetInterface(const KOSIID& iIID, void** oItf);
  // The controller itself (never null).
  static KOSQvxPowerIOSettingCtrl& Get();

  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;
  std::uint32_t AddRef() override { return 2; }  // lives as long as the process
  std::uint32_t Release() override { return 1; }

  HRESULT GetCacheMaxSize(unsigned int& oMB) override;
  HRESULT SetCacheMaxSize(unsigned int iMB) override;
  HRESULT GetCacheMetadataMaxElements(unsigned int& oCount) override;
  HRESULT SetCacheMetadataMaxElements(unsigned int iCount) override;
  HRESULT GetCacheMaxSizeUpperBound(unsigned int& oMB) override;
  HRESULT GetCacheLocalPath(KOSUnicodeString& oPath) override;
  HRESULT GetCacheLocalPathUnexpanded(KOSUnicodeString& oPath) override;
  HRESULT SetCacheLocalPath(const KOSUnicodeString& iPath) override;
  HRESULT GetCacheLocalPathInfo(KOSSettingInfo* oInfo) override { return _Info("CacheLocalPath", oInfo); }
  HRESULT GetCacheMaxSizeInfo(KOSSettingInfo* oInfo) override { return _Info("CacheMaxSize", oInfo); }
  HRESULT GetCacheMetadataMaxElementsInfo(KOSSettingInfo* oInfo) override
  {
    return _Info("CacheMetadataMaxElements", oInfo);
  }
  HRESULT GetDeleteCacheInfo(KOSSettingInfo* oInfo) override { return _Info("DeleteCache", oInfo); }
  HRESULT GetCacheRemovalPolicyInfo(KOSSettingInfo* oInfo) override { return _Info("CacheRemovalPolicy", oInfo); }
  HRESULT GetCheckCacheCoherencyInfo(KOSSettingInfo* oInfo) override { return _Info("CheckCacheCoherency", oInfo); }
  HRESULT GetCacheStats(unsigned long long& oFound, unsigned long long& oDownloaded,
                        unsigned long long& oCacheSize) override;
  HRESULT Clean(unsigned long long& oCacheSize) override;
  HRESULT GetCacheRemovalPolicy(unsigned int& oPolicy) override;
  HRESULT SetCacheRemovalPolicy(unsigned int iPolicy) override;
  HRESULT GetCheckCacheCoherency(unsigned char& oCheck) override;
  HRESULT SetCheckCacheCoherency(unsigned char iCheck) override;
  HRESULT SetDeleteCache(unsigned char iDelete) override;
  HRESULT GetDeleteCache(unsigned char& oDelete) override;

  // Takes the snapshot (path, size, policy): S_OK; E_FAIL when the size or
  // the policy cannot be read (no snapshot then).
  HRESULT StoreInitialCacheSetting();
  // oChanged 1 when the path, size or policy differ from the snapshot: S_OK;
  // S_FALSE (oChanged 0) before any snapshot; E_FAIL when a number cannot be read.
  HRESULT CheckCacheSettingChange(unsigned char& oChanged);

 private:
  KOSQvxPowerIOSettingCtrl();
  HRESULT _Info(const char* iKey, KOSSettingInfo* oInfo);
  KOSUnicodeString _DefaultLocalPath();

  std::mutex _mutex;                // guards the fields below
  bool _snapshotTaken = false;
  int _snapshotPolicy = 1;
  unsigned int _snapshotMaxSize = 0;
  KOSUnicodeString _snapshotPath;
  KOSUnicodeString _defaultLocalPath;
  std::atomic<bool> _deleteCache{false};
};
