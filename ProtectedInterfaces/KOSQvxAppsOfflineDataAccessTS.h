#pragma once

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

struct HLMSysRscBundle;
struct HLMSysRscHandle;
struct HLMSysRscItem;

// Access to the applications offline bundle "icons.HLMRsc" in the cache
// directory "ServerRsc/MyApps", which keeps the applications' resources for
// offline work. An item (key, name) lives under the entry path
// "ServerRsc\MyApps\" + the name registered for the key
// (KOSQvxOfflineDataAccess) + a backslash + the name made safe (SafeName).
//
// Threads: an access object holds the process's bundle mutex for its whole
// life, so one reader or writer uses the bundle at a time in the process; an
// object made on another thread waits for it. A thread that already holds an
// access object gets one that holds nothing: every operation of it answers
// KOS_E_POSSIBLE_DEADLOCK (AccessStatus), reported once, instead of the
// thread waiting for itself. Other processes may read the bundle at any time
// (see HLMSysRsc.h: a finished write replaces it whole).
class KOSQVX_EXPORT KOSQvxAppsOfflineDataAccessTS {
 public:
  KOSQvxAppsOfflineDataAccessTS();
  virtual ~KOSQvxAppsOfflineDataAccessTS();
  KOSQvxAppsOfflineDataAccessTS(const KOSQvxAppsOfflineDataAccessTS&) = delete;
  KOSQvxAppsOfflineDataAccessTS& operator=(const KOSQvxAppsOfflineDataAccessTS&) = delete;

  // "icons.HLMRsc".
  static const KOSUnicodeString& BundleName();
  // "ServerRsc\MyApps\", the bundle's place below the cache directory and the
  // start of every entry path.
  static const KOSUnicodeString& BundleRelativePath();
  // The bundle directory (made on first use, decided once per process): S_OK,
  // or E_FAIL when there is no cache directory.
  static HRESULT GetBundlePath(KOSUnicodeString& oPath);
  // The bundle file: S_OK, or a reported E_FAIL without bundle directory.
  static HRESULT GetBundlePathAndName(KOSUnicodeString& oPath);
  // iName with every "//" removed, then every ":", then every "/" and
  // backslash replaced by "#".
  static KOSUnicodeString SafeName(const KOSUnicodeString& iName);
  // The entry path of item (iKey, iName); the registered-name part is left
  // out for an unknown key.
  static KOSUnicodeString EntryPath(unsigned int iKey, const KOSUnicodeString& iName);

  // S_OK while this object holds the bundle, else KOS_E_POSSIBLE_DEADLOCK.
  HRESULT AccessStatus() const;
  // At the first call in the process, empties the bundle: S_OK, or the
  // reported failure. S_FALSE afterwards, the bundle untouched.
  HRESULT EraseBundleContentIfFirstCall();

 protected:
  // True at the first call in the process (shared with
  // EraseBundleContentIfFirstCall), false afterwards.
  bool FirstCall();

 private:
  bool _holds = false;  // this object locked the bundle mutex
};

// Writes items into the bundle. The bundle is opened at the first write and
// replaced, whole, when the object goes; other processes see the earlier
// bundle until then.
class KOSQVX_EXPORT KOSQvxAppsOfflineDataAccessTSForWrite : public KOSQvxAppsOfflineDataAccessTS {
 public:
  KOSQvxAppsOfflineDataAccessTSForWrite() = default;
  // Writes the bundle; a failure is reported.
  ~KOSQvxAppsOfflineDataAccessTSForWrite() override;

  // Puts iContent under (iKey, iName), replacing an item of that path: S_OK,
  // or the reported failure of the bundle.
  HRESULT SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, const KOSBinary& iContent);

 private:
  HRESULT InitializeWrite();
  HRESULT FinalizeWrite();

  unsigned char _initialized = 0;      // the bundle is open for writing
  HLMSysRscBundle* _bundle = nullptr;  // while _initialized
};

// Reads items of the bundle as it was when the object first needed it.
class KOSQVX_EXPORT KOSQvxAppsOfflineDataAccessTSForRead : public KOSQvxAppsOfflineDataAccessTS {
 public:
  KOSQvxAppsOfflineDataAccessTSForRead() = default;
  ~KOSQvxAppsOfflineDataAccessTSForRead() override;

  // S_OK when the item is there; S_FALSE when it is not or there is no
  // bundle file; another failure reported.
  HRESULT HasOfflineData(unsigned int iKey, const KOSUnicodeString& iName);
  // The item's content: S_OK; S_FALSE when the bundle has no such item (with
  // an "Info" node in the XML trace); a reported E_UNEXPECTED when there is
  // no bundle to read; another failure reported.
  HRESULT GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, KOSBinary& oContent);

 private:
  // S_OK when opened, S_FALSE without bundle file.
  HRESULT InitializeOpen();
  HRESULT OpenRsc(HLMSysRscItem*& oItem, unsigned int iKey, const KOSUnicodeString& iName);
  HRESULT FinalizeOpen();

  HLMSysRscHandle* _handle = nullptr;  // the open bundle, or null
};
