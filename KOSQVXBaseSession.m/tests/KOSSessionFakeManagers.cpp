// Fake maintenance managers of the modes 5, 6 and 7, registered under the
// class names the factory asks for. Their offline data are files in the
// directory named by "KOS_TEST_MANAGER_DIR"; "KOS_TEST_MANAGER_FAIL" lists
// the modes whose Init fails (digits). Every call is counted.
#include "KOSSessionFakeManagers.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "KOSComponentRegistry.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSIQvxSessionRecordManager.h"
#include "KOSMetaClass.h"

namespace {

// The counters belong to the process and are not set back here, so a test sees the total of the
// calls made so far by all fakes.
struct Calls {
  int init = 0, mode = 0, reporter = 0, set = 0, has = 0, get = 0;
} gCalls;

std::string ItemPath(const KOSUnicodeString& iName)
{
  // The variable is read on each call, so a test can switch directories between calls; unset, it
  // means the working directory.
  const char* dir = std::getenv("KOS_TEST_MANAGER_DIR");
  return std::string(dir ? dir : ".") + "/" + iName.ConvertToUTF8();
}

class FakeManager : public KOSIQvxSessionRecordManager {
 public:
  RecordMode GetRecordMode() override
  {
    ++gCalls.mode;
    return _mode;
  }
  HRESULT Init(const char* iPath) override
  {
    ++gCalls.init;
    // A null path is kept as an empty string, because building a std::string from a null pointer
    // is undefined. The path is stored even when Init then fails.
    _recordData = iPath ? iPath : "";
    const char* failing = std::getenv("KOS_TEST_MANAGER_FAIL");
    // The mode becomes one digit that is looked up in the list: with "57", mode 5 fails and mode 6
    // succeeds. This works for modes 0 to 9 only.
    return failing && std::string(failing).find(char('0' + _mode)) != std::string::npos ? E_FAIL : S_OK;
  }

 protected:
  HRESULT GetPathToRecordData(KOSUnicodeString& oPath) override
  {
    oPath = KOSUnicodeString(_recordData);
    return S_OK;
  }
  explicit FakeManager(RecordMode iMode) : _mode(iMode) {}
  ~FakeManager() override = default;

 private:
  RecordMode _mode;
  std::string _recordData;
};

// The class names are the ones the factory asks for.
#define KOS_FAKE_MANAGER(Name, Mode)                      \
  class Name final : public FakeManager {                 \
    KOS_DECLARE_CLASS                                     \
    static KOSBaseUnknown* Create() { return new Name; }  \
    Name() : FakeManager(Mode) {}                         \
  };                                                      \
  KOS_DEFINE_CLASS(Name, KOSBaseUnknown, #Name, "Quorvex")

// Each expansion makes a class that fixes its mode in the constructor and uses its own identifier
// as class name, which must match the string in the table of Registrations.
KOS_FAKE_MANAGER(KOSQvxQuenzelOnlineManager, RecordMode_Online)
KOS_FAKE_MANAGER(KOSQvxQuenzelOfflineManager, RecordMode_Offline)
KOS_FAKE_MANAGER(KOSQvxQuenzelOfflineAutoManager, RecordMode_OfflineAuto)

class FakeTubeFactory : public KOSIQvxTubeFactory {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new FakeTubeFactory; }
  HRESULT SetTubeErrorReporter(KOSIPLMMaintenanceTubeErrorReporter*) override
  {
    ++gCalls.reporter;
    return S_OK;
  }
  void AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                   const KOSListValKOSUnicodeString& iValues) override
  {
    std::string& log = KOSTestFakeTubeLog();
    // Entries are appended in the form "category|kind|value1|value2;", so several calls can be
    // compared as one string.
    log += iCategory.ConvertToUTF8() + "|" + iKind.ConvertToUTF8();
    for (const KOSUnicodeString& value : iValues) log += "|" + value.ConvertToUTF8();
    log += ";";
  }

 private:
  ~FakeTubeFactory() override = default;
};

class FakeOfflineData : public KOSIQvxOfflineDataAccess {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new FakeOfflineData; }
  HRESULT Set(const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream) override
  {
    ++gCalls.set;
    // Truncating makes a second Set under the same name replace the first content instead of
    // adding to it.
    std::ofstream out(ItemPath(iName), std::ios::binary | std::ios::trunc);
    char buffer[512];
    // Copies in blocks of up to 512 bytes: 1300 bytes arrive as 512, 512 and 276, and the next
    // read of 0 ends the loop. A negative result ends it too.
    for (std::int64_t read; (read = iStream->Read(buffer, sizeof buffer)) > 0;)
      out.write(buffer, static_cast<std::streamsize>(read));
    return out ? S_OK : E_FAIL;
  }
  HRESULT Has(const KOSUnicodeString& iName) override
  {
    ++gCalls.has;
    // good() is asked before anything is read, so an empty file still counts as present.
    return std::ifstream(ItemPath(iName)).good() ? S_OK : S_FALSE;
  }
  HRESULT Get(const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream) override
  {
    ++gCalls.get;
    std::ifstream in(ItemPath(iName), std::ios::binary);
    if (!in) return S_FALSE;
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return iStream->Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  }

 private:
  ~FakeOfflineData() override = default;
};

KOS_DEFINE_CLASS(FakeTubeFactory, KOSBaseUnknown, "FakeTubeFactory", "Quorvex")
KOS_DEFINE_CLASS(FakeOfflineData, KOSBaseUnknown, "FakeOfflineData", "Quorvex")

}  // namespace

std::string& KOSTestFakeTubeLog()
{
  // A local static is built on first use, so the log exists however early a caller asks. The
  // reference lets a test clear it.
  static std::string sLog;
  return sLog;
}

namespace {

// The constructor of the static object below does the registering during static initialization, so
// no test has to call anything first.
struct Registrations {
  Registrations()
  {
    const struct {
      const char* name;
      KOSCreateFunction create;
    } managers[] = {{"KOSQvxQuenzelOnlineManager", &KOSQvxQuenzelOnlineManager::Create},
                    {"KOSQvxQuenzelOfflineManager", &KOSQvxQuenzelOfflineManager::Create},
                    {"KOSQvxQuenzelOfflineAutoManager", &KOSQvxQuenzelOfflineAutoManager::Create}};
    KOSComponentRegistry& registry = KOSComponentRegistry::Get();
    registry.AddAdapter("FakeTubeFactory", IID_KOSIQvxTubeFactory, &FakeTubeFactory::Create);
    registry.AddAdapter("FakeOfflineData", IID_KOSIQvxOfflineDataAccess, &FakeOfflineData::Create);
    for (const auto& manager : managers) {
      // Each manager gets three entries: itself as record manager, then the tube factory and the
      // offline data as extensions tied to its name.
      registry.AddAdapter(manager.name, IID_KOSIQvxSessionRecordManager, manager.create);
      registry.AddDataExtension("FakeTubeFactory", manager.name, IID_KOSIQvxTubeFactory,
                                &FakeTubeFactory::Create);
      registry.AddDataExtension("FakeOfflineData", manager.name, IID_KOSIQvxOfflineDataAccess,
                                &FakeOfflineData::Create);
    }
  }
} sRegistrations;

}  // namespace

std::string KOSTestFakeManagerCalls()
{
  // The fixed order and labels let a test compare all six counts in one go, as in "init=1 mode=2
  // reporter=0 set=0 has=0 get=0".
  return "init=" + std::to_string(gCalls.init) + " mode=" + std::to_string(gCalls.mode) +
         " reporter=" + std::to_string(gCalls.reporter) + " set=" + std::to_string(gCalls.set) +
         " has=" + std::to_string(gCalls.has) + " get=" + std::to_string(gCalls.get);
}
