/*
 * Keeps the settings of the local cache as named attributes of one controller shared by the whole
 * process. GetInterface creates that controller on first use, and the tie class forwards the
 * attribute interface to it. Getters read the stored attributes, several with a default to fall
 * back on, and the setters for size and path check the value against the disk before they write
 * it. ReadAttr and WriteAttr report success as 1. StoreInitialCacheSetting and
 * CheckCacheSettingChange work as a pair: the first takes a snapshot, the second compares the
 * present settings with it.
 */
#include "KOSQvxPowerIOSettingCtrl.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSDiskInfo.h"
#include "KOSEnv.h"
#include "KOSMetaClass.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVVSUtils.h"

namespace {

constexpr unsigned int kDefaultMaxSizeMB = 500;
constexpr HRESULT kPathNotFound = KOSMakeHR(0x80070003u);
constexpr HRESULT kNotADirectory = KOSMakeHR(0x8007000Cu);
constexpr HRESULT kRemoteDisk = KOSMakeHR(0x80070032u);

bool RemoteDisksAllowed()
{
  // Read once, at the first call, so later changes to the environment have no effect in this
  // process. Only the variable's presence counts: even the value "0" allows remote disks.
  static const bool sAllowed = KOSGetEnv("QVX_ALLOW_REMOTE_DISK") != nullptr;
  return sAllowed;
}

// "/" as the separator and exactly one at the end (an empty path stays empty).
KOSUnicodeString WithOneFinalSlash(const std::string& iPath)
{
  // An empty path is returned before the slash is added, which would otherwise turn it into the
  // root. Of the others, "/tmp//" is cut to "/tmp" and becomes "/tmp/", while "//" is cut to "/"
  // and stays so.
  if (iPath.empty()) return KOSUnicodeString();
  std::string path = iPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  return KOSUnicodeString(path);
}

}  // namespace

KOS_DEFINE_CLASS(KOSQvxPowerIOSettingCtrl, KOSSysSettingController, nullptr, "Quorvex")

namespace {

// The attribute interface of the controller, each operation the controller's.
class KOSQvxPowerIOSettingAttTie : public KOSTie<KOSIQvxPowerIOSettingAtt, KOSQvxPowerIOSettingCtrl> {
 public:
  // Registration below needs a plain function that makes a tie, and this is the one it is given.
  static KOSBaseUnknown* Create() { return new KOSQvxPowerIOSettingAttTie; }
  HRESULT GetCacheMaxSize(unsigned int& oMB) override { return TheImpl().GetCacheMaxSize(oMB); }
  HRESULT SetCacheMaxSize(unsigned int iMB) override { return TheImpl().SetCacheMaxSize(iMB); }
  HRESULT GetCacheMetadataMaxElements(unsigned int& oCount) override
  {
    return TheImpl().GetCacheMetadataMaxElements(oCount);
  }
  HRESULT SetCacheMetadataMaxElements(unsigned int iCount) override
  {
    return TheImpl().SetCacheMetadataMaxElements(iCount);
  }
  HRESULT GetCacheMaxSizeUpperBound(unsigned int& oMB) override { return TheImpl().GetCacheMaxSizeUpperBound(oMB); }
  HRESULT GetCacheLocalPath(KOSUnicodeString& oPath) override { return TheImpl().GetCacheLocalPath(oPath); }
  HRESULT GetCacheLocalPathUnexpanded(KOSUnicodeString& oPath) override
  {
    return TheImpl().GetCacheLocalPathUnexpanded(oPath);
  }
  HRESULT SetCacheLocalPath(const KOSUnicodeString& iPath) override { return TheImpl().SetCacheLocalPath(iPath); }
  HRESULT GetCacheLocalPathInfo(KOSSettingInfo* oInfo) override { return TheImpl().GetCacheLocalPathInfo(oInfo); }
  HRESULT GetCacheMaxSizeInfo(KOSSettingInfo* oInfo) override { return TheImpl().GetCacheMaxSizeInfo(oInfo); }
  HRESULT GetCacheMetadataMaxElementsInfo(KOSSettingInfo* oInfo) override
  {
    return TheImpl().GetCacheMetadataMaxElementsInfo(oInfo);
  }
  HRESULT GetDeleteCacheInfo(KOSSettingInfo* oInfo) override { return TheImpl().GetDeleteCacheInfo(oInfo); }
  HRESULT GetCacheRemovalPolicyInfo(KOSSettingInfo* oInfo) override
  {
    return TheImpl().GetCacheRemovalPolicyInfo(oInfo);
  }
  HRESULT GetCheckCacheCoherencyInfo(KOSSettingInfo* oInfo) override
  {
    return TheImpl().GetCheckCacheCoherencyInfo(oInfo);
  }
  HRESULT GetCacheStats(unsigned long long& oFound, unsigned long long& oDownloaded,
                        unsigned long long& oCacheSize) override
  {
    return TheImpl().GetCacheStats(oFound, oDownloaded, oCacheSize);
  }
  HRESULT Clean(unsigned long long& oCacheSize) override { return TheImpl().Clean(oCacheSize); }
  HRESULT GetCacheRemovalPolicy(unsigned int& oPolicy) override { return TheImpl().GetCacheRemovalPolicy(oPolicy); }
  HRESULT SetCacheRemovalPolicy(unsigned int iPolicy) override { return TheImpl().SetCacheRemovalPolicy(iPolicy); }
  HRESULT GetCheckCacheCoherency(unsigned char& oCheck) override { return TheImpl().GetCheckCacheCoherency(oCheck); }
  HRESULT SetCheckCacheCoherency(unsigned char iCheck) override { return TheImpl().SetCheckCacheCoherency(iCheck); }
  HRESULT SetDeleteCache(unsigned char iDelete) override { return TheImpl().SetDeleteCache(iDelete); }
  HRESULT GetDeleteCache(unsigned char& oDelete) override { return TheImpl().GetDeleteCache(oDelete); }
};

// The factory of the class: the controller's settings-controller interface.
class KOSQvxPowerIOSettingCtrlExt : public KOSICreateInstance {
  KOS_DECLARE_CLASS
 public:
  static KOSBaseUnknown* Create() { return new KOSQvxPowerIOSettingCtrlExt; }
  HRESULT CreateInstance(void** oPPV) override
  {
    if (!oPPV) return E_FAIL;
    *oPPV = nullptr;
    // The caller sees only S_OK or E_FAIL: an E_OUTOFMEMORY from GetInterface is folded into
    // E_FAIL.
    return SUCCEEDED(KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSISysSettingController, oPPV)) ? S_OK : E_FAIL;
  }
};

KOS_DEFINE_CLASS(KOSQvxPowerIOSettingCtrlExt, KOSBaseUnknown, nullptr, "Quorvex")

KOSRegisterInterface<KOSIQvxPowerIOSettingAtt> sAttInterface(IID_KOSIQvxPowerIOSettingAtt, "KOSIQvxPowerIOSettingAtt");
// These objects register through their constructors, which run during static initialisation. The
// class names are plain strings that the compiler does not check, so renaming the controller means
// changing them too.
KOSRegisterTie sCtrlTie("KOSQvxPowerIOSettingCtrl", IID_KOSISysSettingController,
                        &KOSSysSettingControllerTie::Create);
KOSRegisterTie sAttTie("KOSQvxPowerIOSettingCtrl", IID_KOSIQvxPowerIOSettingAtt, &KOSQvxPowerIOSettingAttTie::Create);
KOSRegisterDataExtension sExt("KOSQvxPowerIOSettingCtrlExt", "KOSQvxPowerIOSettingCtrl", IID_KOSICreateInstance,
                              &KOSQvxPowerIOSettingCtrlExt::Create);

std::mutex& MakeMutex()
{
  static std::mutex* const sMutex = new std::mutex;  // never destroyed: used until the process ends
  return *sMutex;
}
// Null until a controller is fully set up. The release store and the acquire loads make sure that
// a thread which sees the pointer also sees the finished object.
std::atomic<KOSQvxPowerIOSettingCtrl*> sController{nullptr};

}  // namespace

KOSQvxPowerIOSettingCtrl::KOSQvxPowerIOSettingCtrl() : KOSSysSettingController("PLMCache") {}

// A controller without a default cache path has nothing to fall back on, so its creation is
// refused.
HRESULT KOSQvxPowerIOSettingCtrl::_Init() { return _DefaultLocalPath().IsEmpty() ? E_FAIL : S_OK; }

// Creates the controller at the first call and afterwards only queries it. The output is nulled
// first, so it holds no stale pointer when creation fails.
HRESULT KOSQvxPowerIOSettingCtrl::GetInterface(const KOSIID& iIID, void** oItf)
{
  if (!oItf) return E_FAIL;
  *oItf = nullptr;
  // The common case, a controller that already exists, is settled without taking the mutex.
  KOSQvxPowerIOSettingCtrl* controller = sController.load(std::memory_order_acquire);
  if (!controller) {
    std::lock_guard<std::mutex> guard(MakeMutex());
    // Another thread may have created the controller while this one waited for the mutex; without
    // the second look there could be two.
    controller = sController.load(std::memory_order_acquire);
    if (!controller) {
      controller = new (std::nothrow) KOSQvxPowerIOSettingCtrl();
      if (!controller) return E_OUTOFMEMORY;
      if (FAILED(controller->_Init())) {
        // Gives back the creation reference of the unusable controller; sController is still null.
        controller->Release();
        return E_FAIL;  // tried again at the next call
      }
      // Done before the pointer is published, so other threads cannot meet a controller that has
      // not been through it.
      controller->Commit(0);
      // Its creation reference is kept until the process ends.
      sController.store(controller, std::memory_order_release);
    }
  }
  return controller->QueryInterface(iIID, oItf);
}

// Gets from an interface back to the controller behind it. A null interface, a missing
// implementation or an object of another class gives null, and the class test is what makes the
// static_cast valid.
KOSQvxPowerIOSettingCtrl* KOSQvxPowerIOSettingCtrl::FromInterface(KOSBaseUnknown* iItf)
{
  KOSBaseUnknown* impl = iItf ? iItf->GetImpl() : nullptr;
  return impl && impl->IsAKindOf("KOSQvxPowerIOSettingCtrl") ? static_cast<KOSQvxPowerIOSettingCtrl*>(impl) : nullptr;
}

KOSUnicodeString KOSQvxPowerIOSettingCtrl::_DefaultLocalPath()
{
  // The mutex covers both the first fill and the copy returned. It is not recursive, so callers
  // must not hold _mutex when they ask for this path.
  std::lock_guard<std::mutex> guard(_mutex);
  // The lookup is repeated at later calls for as long as the path is empty.
  if (_defaultLocalPath.IsEmpty()) KOSVVSFileDescriptionServices::GetHMAppdataDefaultPath(_defaultLocalPath);
  return _defaultLocalPath;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCacheMaxSize(unsigned int& oMB)
{
  std::uint32_t value = 0;
  if (ReadAttr("CacheMaxSize", value) != 1) {
    // The caller gets a usable 500 along with the failure code, so the output may be used even if
    // the result is not S_OK.
    oMB = kDefaultMaxSizeMB;
    return E_FAIL;
  }
  oMB = value;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCacheMaxSizeUpperBound(unsigned int& oMB)
{
  std::uint32_t value = 0;
  if (ReadAttr("CacheMaxSizeUpperBound", value) != 1) {
    // As with the size itself, a bound that cannot be read gives 500 together with E_FAIL.
    oMB = kDefaultMaxSizeMB;
    return E_FAIL;
  }
  oMB = value;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::SetCacheMaxSize(unsigned int iMB)
{
  unsigned int bound = 0;
  // The limits are inclusive: with a bound of 2000, 9 and 2001 are refused while 10 and 2000 go
  // on. If the bound cannot be read, this range is not applied and only the disk space decides.
  if (SUCCEEDED(GetCacheMaxSizeUpperBound(bound)) && (iMB < 10 || iMB > bound)) return E_INVALIDARG;
  KOSUnicodeString path;
  GetCacheLocalPath(path);
  std::uint64_t freeBytes = 0;
  // Without a free space to compare with, nothing is stored.
  const HRESULT hr = KOSGetFreeDiskSpace(path.ConvertToUTF8(), freeBytes);
  if (FAILED(hr)) return hr;
  // Widened before multiplying, because 8192 MB is 2^33 bytes and would wrap to 0 in 32 bits. A
  // size equal to the free space is still accepted.
  if (static_cast<std::uint64_t>(iMB) * 1048576u > freeBytes) return E_OUTOFMEMORY;
  return WriteAttr("CacheMaxSize", std::uint32_t(iMB)) == 1 ? S_OK : E_FAIL;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCacheMetadataMaxElements(unsigned int& oCount)
{
  // The environment variable overrides the stored value. strtoul stops at the first character that
  // is no digit, so "200x" counts as 200 and a text without digits as 0.
  if (const char* value = KOSGetEnv("QVX_METADATA_MAX_ELEMENTS")) {
    oCount = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
    return S_OK;
  }
  std::uint32_t stored = 0;
  // On failure oCount keeps what the caller had in it; there is no default here.
  if (ReadAttr("CacheMetadataMaxElements", stored) != 1) return E_FAIL;
  oCount = stored;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::SetCacheMetadataMaxElements(unsigned int iCount)
{
  return WriteAttr("CacheMetadataMaxElements", std::uint32_t(iCount)) == 1 ? S_OK : E_FAIL;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCacheLocalPathUnexpanded(KOSUnicodeString& oPath)
{
  KOSUnicodeString stored;
  // Both a missing attribute and the marker CSIDL_LOCAL_APPDATA select the default path, so the
  // marker itself is not returned to the caller.
  if (ReadAttr("CacheLocalPath", stored) != 1 || stored == KOSUnicodeString("CSIDL_LOCAL_APPDATA"))
    stored = _DefaultLocalPath();
  oPath = stored;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCacheLocalPath(KOSUnicodeString& oPath)
{
  KOSUnicodeString unexpanded, expanded;
  GetCacheLocalPathUnexpanded(unexpanded);
  // A stored path that cannot be expanded is replaced by the default, so the method has a path to
  // work with and returns S_OK.
  if (FAILED(KOSVVSUtils::ExpandPath(unexpanded, expanded))) expanded = _DefaultLocalPath();
  oPath = WithOneFinalSlash(expanded.ConvertToUTF8());
  return S_OK;
}

// Tests the expanded path from the cheapest question to the most specific: it exists, is a
// directory, is not remote unless allowed, and can be read and written. Each refusal has its own
// code, and nothing is stored before the tests are over.
HRESULT KOSQvxPowerIOSettingCtrl::SetCacheLocalPath(const KOSUnicodeString& iPath)
{
  KOSUnicodeString expanded;
  const HRESULT hr = KOSVVSUtils::ExpandPath(iPath, expanded);
  if (FAILED(hr)) return hr;
  const std::string path = expanded.ConvertToUTF8();
  struct stat st;
  // stat fills st only when it succeeds, so this test must come before the directory check.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return kPathNotFound;
  if (!S_ISDIR(st.st_mode)) return kNotADirectory;
  bool remote = false;
  if (!RemoteDisksAllowed() && SUCCEEDED(KOSIsRemoteFileSystem(path, remote)) && remote) return kRemoteDisk;
  if (KOSEffectiveAccess(path, R_OK | W_OK) != 0) return E_ACCESSDENIED;
  // The path is stored as given, not expanded, so GetCacheLocalPath expands its variables anew at
  // each read.
  return WriteAttr("CacheLocalPath", iPath) == 1 ? S_OK : E_FAIL;
}

// Fills the info and attaches two functions to it, one that locks or unlocks the attribute and one
// that refreshes the info through this same method.
HRESULT KOSQvxPowerIOSettingCtrl::_Info(const char* iKey, KOSSettingInfo* oInfo)
{
  const HRESULT hr = GetInfo(iKey, oInfo);
  if (SUCCEEDED(hr) && oInfo) {
    // The functions outlive this call, so they hold their own copy of the key instead of the
    // caller's pointer. They also hold this, which must still exist when they run.
    const std::string key = iKey;
    oInfo->SetFunc([this, key](bool iLock) { return iLock ? Lock(key.c_str()) : Unlock(key.c_str()); },
                   [this, key](KOSSettingInfo* ioInfo) { return _Info(key.c_str(), ioInfo); });
  }
  return hr;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCacheStats(unsigned long long& oFound, unsigned long long& oDownloaded,
                                                unsigned long long& oCacheSize)
{
  oFound = oDownloaded = oCacheSize = 0;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::Clean(unsigned long long& oCacheSize)
{
  oCacheSize = 0;
  return E_FAIL;  // no cache engine to clean yet
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCacheRemovalPolicy(unsigned int& oPolicy)
{
  std::int32_t stored = 0;
  if (ReadAttr("CacheRemovalPolicy", stored) != 1) return E_FAIL;
  // Only 0 and 2 are kept; other stored numbers, such as 7 or -1, read as 1. The setter writes its
  // argument unfiltered, so the range is enforced here.
  oPolicy = stored == 0 ? 0 : stored == 2 ? 2 : 1;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::SetCacheRemovalPolicy(unsigned int iPolicy)
{
  return WriteAttr("CacheRemovalPolicy", static_cast<std::int32_t>(iPolicy)) == 1 ? S_OK : E_FAIL;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetCheckCacheCoherency(unsigned char& oCheck)
{
  oCheck = 0;
  std::int32_t stored = 0;
  if (ReadAttr("CheckCacheCoherency", stored) != 1) return E_FAIL;
  // Only a stored 1 turns the check on; a stored 5 reads as 0, and an unreadable attribute leaves
  // 0 with E_FAIL.
  oCheck = stored == 1 ? 1 : 0;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::SetCheckCacheCoherency(unsigned char iCheck)
{
  // Any non-zero argument is stored as 1, the one value that the getter accepts as on: 5 goes in
  // as 1 and reads back as 1.
  return WriteAttr("CheckCacheCoherency", std::int32_t(iCheck ? 1 : 0)) == 1 ? S_OK : E_FAIL;
}

HRESULT KOSQvxPowerIOSettingCtrl::SetDeleteCache(unsigned char iDelete)
{
  // Kept in the member alone; no attribute is written, so the choice does not outlast this object.
  _deleteCache = iDelete != 0;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::GetDeleteCache(unsigned char& oDelete)
{
  oDelete = _deleteCache ? 1 : 0;
  return S_OK;
}

HRESULT KOSQvxPowerIOSettingCtrl::StoreInitialCacheSetting()
{
  KOSUnicodeString path;
  GetCacheLocalPath(path);
  std::uint32_t size = kDefaultMaxSizeMB;
  // An absent attribute counts as the default of 500. One that is present but unreadable voids the
  // snapshot, and CheckCacheSettingChange then answers S_FALSE.
  if (HasAttr("CacheMaxSize") && ReadAttr("CacheMaxSize", size) != 1) {
    std::lock_guard<std::mutex> guard(_mutex);
    _snapshotTaken = false;
    return E_FAIL;
  }
  unsigned int policy = 1;
  const HRESULT hr = GetCacheRemovalPolicy(policy);
  // Taken only after the reads, because GetCacheLocalPath may lock the same mutex through
  // _DefaultLocalPath and an earlier lock would block forever.
  std::lock_guard<std::mutex> guard(_mutex);
  _snapshotPath = path;
  _snapshotMaxSize = size;
  _snapshotPolicy = static_cast<int>(policy);
  _snapshotTaken = SUCCEEDED(hr);
  return hr;
}

HRESULT KOSQvxPowerIOSettingCtrl::CheckCacheSettingChange(unsigned char& oChanged)
{
  oChanged = 0;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // Without a snapshot there is nothing to compare: the caller gets S_FALSE and oChanged at 0.
    // The inner block releases the mutex before the path is read, which may need it.
    if (!_snapshotTaken) return S_FALSE;
  }
  KOSUnicodeString path;
  GetCacheLocalPath(path);
  std::uint32_t size = kDefaultMaxSizeMB;
  std::int32_t stored = 1;
  // Absent attributes keep the defaults 500 and 1 set above, so an unset size matches a snapshot
  // taken at 500. Unreadable ones end in E_FAIL, with oChanged still 0.
  if ((HasAttr("CacheMaxSize") && ReadAttr("CacheMaxSize", size) != 1) ||
      (HasAttr("CacheRemovalPolicy") && ReadAttr("CacheRemovalPolicy", stored) != 1))
    return E_FAIL;
  // Folded in the same way as in GetCacheRemovalPolicy, whose value the snapshot holds; a stored 7
  // and a stored 1 therefore do not count as a change.
  const int policy = stored == 0 ? 0 : stored == 2 ? 2 : 1;
  std::lock_guard<std::mutex> guard(_mutex);
  oChanged = (path != _snapshotPath || size != _snapshotMaxSize || policy != _snapshotPolicy) ? 1 : 0;
  return S_OK;
}
