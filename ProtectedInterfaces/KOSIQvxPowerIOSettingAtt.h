#pragma once

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSIID.h"
#include "KOSSysSettingController.h"
#include "KOSUnicodeString.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIQvxPowerIOSettingAtt = KOSIID::FromText("{3B8E6F21-95D4-4C1A-B0E7-7A2C41D98F56}");

// The settings of the stream cache (repository "PLMCache"): read, checked and
// changed key by key. Reads that cannot find their key answer E_FAIL with the
// documented default; writes answer E_FAIL when the repository refuses them.
// Used from the main thread and during the cache's start-up.
class KOSIQvxPowerIOSettingAtt : public KOSBaseUnknown {
 public:
  // "CacheMaxSize" in MB; 500 with E_FAIL when not stored.
  virtual HRESULT GetCacheMaxSize(unsigned int& oMB) = 0;
  // E_INVALIDARG outside [10, upper bound] (no bound when it cannot be read);
  // E_OUTOFMEMORY when iMB MB do not fit in the free space of the cache path;
  // the free-space failure when it cannot be asked. Nothing stored then.
  virtual HRESULT SetCacheMaxSize(unsigned int iMB) = 0;
  // "QVX_METADATA_MAX_ELEMENTS" when set, else the stored value (E_FAIL, oCount kept).
  virtual HRESULT GetCacheMetadataMaxElements(unsigned int& oCount) = 0;
  virtual HRESULT SetCacheMetadataMaxElements(unsigned int iCount) = 0;
  // "CacheMaxSizeUpperBound" in MB; 500 with E_FAIL when not stored.
  virtual HRESULT GetCacheMaxSizeUpperBound(unsigned int& oMB) = 0;
  // The expanded path, ending with one "/"; the default application-data
  // directory when not stored or "CSIDL_LOCAL_APPDATA". S_OK.
  virtual HRESULT GetCacheLocalPath(KOSUnicodeString& oPath) = 0;
  // The stored text (or the default), not expanded.
  virtual HRESULT GetCacheLocalPathUnexpanded(KOSUnicodeString& oPath) = 0;
  // Checks the expanded path: 0x80070003 missing, 0x8007000C not a directory,
  // 0x80070032 remote (unless "QVX_ALLOW_REMOTE_DISK"), 0x80070005 not
  // readable and writable; then stores iPath as given.
  virtual HRESULT SetCacheLocalPath(const KOSUnicodeString& iPath) = 0;
  // The repository's information on a key, with its lock and info functions.
  virtual HRESULT GetCacheLocalPathInfo(KOSSettingInfo* oInfo) = 0;
  virtual HRESULT GetCacheMaxSizeInfo(KOSSettingInfo* oInfo) = 0;
  virtual HRESULT GetCacheMetadataMaxElementsInfo(KOSSettingInfo* oInfo) = 0;
  virtual HRESULT GetDeleteCacheInfo(KOSSettingInfo* oInfo) = 0;
  virtual HRESULT GetCacheRemovalPolicyInfo(KOSSettingInfo* oInfo) = 0;
  virtual HRESULT GetCheckCacheCoherencyInfo(KOSSettingInfo* oInfo) = 0;
  // The cache's counters (zero until the cache answers).
  virtual HRESULT GetCacheStats(unsigned long long& oFound, unsigned long long& oDownloaded,
                                unsigned long long& oCacheSize) = 0;
  virtual HRESULT Clean(unsigned long long& oCacheSize) = 0;
  // 0 or 2 as stored, 1 for any other stored value; E_FAIL (kept) when absent.
  virtual HRESULT GetCacheRemovalPolicy(unsigned int& oPolicy) = 0;
  virtual HRESULT SetCacheRemovalPolicy(unsigned int iPolicy) = 0;
  // 1 exactly when 1 is stored; E_FAIL with 0 when absent.
  virtual HRESULT GetCheckCacheCoherency(unsigned char& oCheck) = 0;
  virtual HRESULT SetCheckCacheCoherency(unsigned char iCheck) = 0;
  // Kept in the process only.
  virtual HRESULT SetDeleteCache(unsigned char iDelete) = 0;
  virtual HRESULT GetDeleteCache(unsigned char& oDelete) = 0;
};

using KOSIQvxPowerIOSettingAtt_var = KOSVar<KOSIQvxPowerIOSettingAtt, IID_KOSIQvxPowerIOSettingAtt>;
