#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "KOSComponentRegistry.h"
#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// What the repository tells of one key: whether an administrator locked it,
// and the functions a settings dialog calls to lock or unlock it and to ask
// again.
class KOSSettingInfo {
 public:
  using LockFunc = std::function<HRESULT(bool iLock)>;
  using InfoFunc = std::function<HRESULT(KOSSettingInfo* oInfo)>;

  bool IsLocked() const { return _locked; }
  void SetLocked(bool iLocked) { _locked = iLocked; }
  void SetFunc(LockFunc iLock, InfoFunc iInfo)
  {
    _lock = std::move(iLock);
    _info = std::move(iInfo);
  }
  const LockFunc& GetLockFunc() const { return _lock; }
  const InfoFunc& GetInfoFunc() const { return _info; }

 private:
  bool _locked = false;
  LockFunc _lock;
  InfoFunc _info;
};

inline constexpr KOSIID IID_KOSISysSettingController =
    KOSIID::FromText("{A41F06C2-8D3E-4B7A-9E25-61C07B3D84E9}");

// What a settings dialog asks of a repository's controller.
class KOSISysSettingController : public KOSBaseUnknown {
 public:
  virtual HRESULT Commit(int iFlags) = 0;
  virtual HRESULT GetInfo(const char* iKey, KOSSettingInfo* oInfo) = 0;
  virtual HRESULT Lock(const char* iKey) = 0;
  virtual HRESULT Unlock(const char* iKey) = 0;
};

// A settings repository: one small file per repository,
// "$XDG_CONFIG_HOME/KOSQVX/<name>.settings" ("~/.config" without it), shared
// by every process of the user (KOSKeyValueFile: each write changes one key
// under a lock and replaces the file atomically). Reads go to the file, so a
// process sees what another wrote. A key that an administrator locked
// ("Lock") refuses writes (WriteAttr answers 0) until unlocked. Any thread.
// A component: a class built on it offers KOSISysSettingController through
// a tie (KOSSysSettingControllerTie) registered for that class.
class KOSSysSettingController : public KOSBaseUnknown {
  KOS_DECLARE_CLASS
 public:
  explicit KOSSysSettingController(const char* iRepository);

  const std::string& GetRepositoryPath() const { return _path; }
  // Writes are immediate: S_OK.
  HRESULT Commit(int iFlags) { (void)iFlags; return S_OK; }
  // The key's lock state into oInfo (when given): S_OK; E_FAIL when the file
  // cannot be read for another reason than being absent.
  HRESULT GetInfo(const char* iKey, KOSSettingInfo* oInfo) const;
  // Sets or clears the administrator lock of a key: S_OK or the file's failure.
  HRESULT Lock(const char* iKey);
  HRESULT Unlock(const char* iKey);

 protected:
  // Whether the key is stored (whatever its text).
  bool HasAttr(const char* iKey) const;
  // 1 when the key is stored and reads as the type, else 0 (oValue kept).
  int ReadAttr(const char* iKey, KOSUnicodeString& oValue) const;
  int ReadAttr(const char* iKey, std::uint32_t& oValue) const;
  int ReadAttr(const char* iKey, std::int32_t& oValue) const;
  int ReadAttr(const char* iKey, bool& oValue) const;
  // 1 when stored; 0 when the key is locked or the file cannot be written.
  int WriteAttr(const char* iKey, const KOSUnicodeString& iValue);
  int WriteAttr(const char* iKey, std::uint32_t iValue);
  int WriteAttr(const char* iKey, std::int32_t iValue);
  int WriteAttr(const char* iKey, bool iValue);
  // Removes the key: 1 when done (also when absent).
  int RemoveAttr(const char* iKey);

  ~KOSSysSettingController() override = default;

 private:
  int _ReadText(const char* iKey, std::string& oText) const;
  int _WriteText(const char* iKey, const std::string& iText);

  std::string _path;
};

// The tie giving KOSISysSettingController of a KOSSysSettingController (or a
// class built on it). Register it with KOSRegisterTie(class,
// IID_KOSISysSettingController, &KOSSysSettingControllerTie::Create).
class KOSSysSettingControllerTie : public KOSTie<KOSISysSettingController, KOSSysSettingController> {
 public:
  static KOSBaseUnknown* Create() { return new KOSSysSettingControllerTie; }
  HRESULT Commit(int iFlags) override { return TheImpl().Commit(iFlags); }
  HRESULT GetInfo(const char* iKey, KOSSettingInfo* oInfo) override { return TheImpl().GetInfo(iKey, oInfo); }
  HRESULT Lock(const char* iKey) override { return TheImpl().Lock(iKey); }
  HRESULT Unlock(const char* iKey) override { return TheImpl().Unlock(iKey); }
};
