#pragma once

#include <atomic>
#include <mutex>

#include "KOSIQvxPowerIOSettingAtt.h"
#include "KOSSysSettingController.h"

// The controller of the repository "PLMCache": one per process, made on first
// use and kept. It implements KOSISysSettingController and
// KOSIQvxPowerIOSettingAtt through ties; its data extension
// "KOSQvxPowerIOSettingCtrlExt" is the factory (KOSICreateInstance) that
// KOSInstantiateComponent uses. Callers reach the controller itself through
// an interface's GetImpl. Its snapshot of the settings at the cache's start
// lets a later change be seen. Used from the main thread and the cache
// start-up; the snapshot fields are guarded by a mutex.
class KOSQvxPowerIOSettingCtrl : public KOSSysSettingController {
  KOS_DECLARE_CLASS
 public:
  // The process's controller (made on the first call) answering
  // QueryInterface(iIID) with one reference: E_FAIL for a null oItf or when
  // its initialisation fails (no default path), E_OUTOFMEMORY when it cannot
  // be allocated, E_NOINTERFACE for an identifier it does not implement.
  static HRESULT GetInterface(const KOSIID& iIID, void** oItf);
  // The controller behind an interface of it, or null.
  static KOSQvxPowerIOSettingCtrl* FromInterface(KOSBaseUnknown* iItf);

  // The operations of KOSIQvxPowerIOSettingAtt (see there).
  HRESULT GetCacheMaxSize(unsigned int& oMB);
  HRESULT SetCacheMaxSize(unsigned int iMB);
  HRESULT GetCacheMetadataMaxElements(unsigned int& oCount);
  HRESULT SetCacheMetadataMaxElements(unsigned int iCount);
  HRESULT GetCacheMaxSizeUpperBound(unsigned int& oMB);
  HRESULT GetCacheLocalPath(KOSUnicodeString& oPath);
  HRESULT GetCacheLocalPathUnexpanded(KOSUnicodeString& oPath);
  HRESULT SetCacheLocalPath(const KOSUnicodeString& iPath);
  HRESULT GetCacheLocalPathInfo(KOSSettingInfo* oInfo) { return _Info("CacheLocalPath", oInfo); }
  HRESULT GetCacheMaxSizeInfo(KOSSettingInfo* oInfo) { return _Info("CacheMaxSize", oInfo); }
  HRESULT GetCacheMetadataMaxElementsInfo(KOSSettingInfo* oInfo) { return _Info("CacheMetadataMaxElements", oInfo); }
  HRESULT GetDeleteCacheInfo(KOSSettingInfo* oInfo) { return _Info("DeleteCache", oInfo); }
  HRESULT GetCacheRemovalPolicyInfo(KOSSettingInfo* oInfo) { return _Info("CacheRemovalPolicy", oInfo); }
  HRESULT GetCheckCacheCoherencyInfo(KOSSettingInfo* oInfo) { return _Info("CheckCacheCoherency", oInfo); }
  HRESULT GetCacheStats(unsigned long long& oFound, unsigned long long& oDownloaded, unsigned long long& oCacheSize);
  HRESULT Clean(unsigned long long& oCacheSize);
  HRESULT GetCacheRemovalPolicy(unsigned int& oPolicy);
  HRESULT SetCacheRemovalPolicy(unsigned int iPolicy);
  HRESULT GetCheckCacheCoherency(unsigned char& oCheck);
  HRESULT SetCheckCacheCoherency(unsigned char iCheck);
  HRESULT SetDeleteCache(unsigned char iDelete);
  HRESULT GetDeleteCache(unsigned char& oDelete);

  // Takes the snapshot (path, size, policy): S_OK; E_FAIL when the size or
  // the policy cannot be read (no snapshot then).
  HRESULT StoreInitialCacheSetting();
  // oChanged 1 when the path, size or policy differ from the snapshot: S_OK;
  // S_FALSE (oChanged 0) before any snapshot; E_FAIL when a number cannot be read.
  HRESULT CheckCacheSettingChange(unsigned char& oChanged);

 private:
  KOSQvxPowerIOSettingCtrl();
  ~KOSQvxPowerIOSettingCtrl() override = default;
  HRESULT _Init();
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
