// The project's own maintenance manager of mode 1: no recording, online. Its
// tube factory keeps the reporter it is given, and its offline data live in
// memory for the process. Made by class name "KOSQvxSessionDefaultManager".
#include <map>
#include <string>

#include "KOSComponentRegistry.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSIQvxSessionRecordManager.h"
#include "KOSMetaClass.h"

namespace {

// Holds nothing but the record path. The private destructor keeps outside code from deleting an
// instance or placing one on the stack.
class KOSQvxSessionDefaultManager : public KOSIQvxSessionRecordManager {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new KOSQvxSessionDefaultManager; }

  RecordMode GetRecordMode() override { return RecordMode_Default; }
  HRESULT Init(const char* iRecordDataPath) override
  {
    // A std::string can't be assigned from null, so null becomes the empty path. Init succeeds
    // with whatever path it gets, which lets CreateManagerWithFallback use this class as its last
    // resort.
    _recordDataPath = iRecordDataPath ? iRecordDataPath : "";
    return S_OK;
  }
  HRESULT GetPathToRecordData(KOSUnicodeString& oPath) override
  {
    // Before a path is set this is an empty string with S_OK; InitializeFromCurrentLocalSaveImage
    // reads an empty path as not yet initialised.
    oPath = KOSUnicodeString(_recordDataPath);
    return S_OK;
  }

 private:
  ~KOSQvxSessionDefaultManager() override = default;
  std::string _recordDataPath;
};

class KOSQvxSessionDefaultTubeFactory : public KOSIQvxTubeFactory {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new KOSQvxSessionDefaultTubeFactory; }

  HRESULT SetTubeErrorReporter(KOSIPLMMaintenanceTubeErrorReporter* iReporter) override
  {
    // Null is refused, so a reporter can be replaced but not removed through this call.
    if (!iReporter) return E_INVALIDARG;
    // The new reference is taken before the old one is dropped: if iReporter is the one already
    // held, releasing first could destroy it.
    iReporter->AddRef();
    if (_reporter) _reporter->Release();
    _reporter = iReporter;
    return S_OK;
  }

 private:
  ~KOSQvxSessionDefaultTubeFactory() override
  {
    if (_reporter) _reporter->Release();
  }
  KOSIPLMMaintenanceTubeErrorReporter* _reporter = nullptr;  // one reference
};

// Maps names, as UTF-8, to byte strings. The map belongs to the instance, so the entries go when
// the instance does.
class KOSQvxSessionDefaultOfflineData : public KOSIQvxOfflineDataAccess {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new KOSQvxSessionDefaultOfflineData; }

  HRESULT Set(const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream) override
  {
    if (!iStream) return E_INVALIDARG;
    std::string bytes;
    char buffer[4096];
    for (;;) {
      // Reads in pieces until 0 marks the end; a negative count is an error code and is returned
      // as such. If each read fills the buffer, 10000 bytes arrive as 4096, 4096 and 1808.
      const std::int64_t read = iStream->Read(buffer, sizeof buffer);
      if (read < 0) return static_cast<HRESULT>(read);
      if (read == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(read));
    }
    // Stored only once the whole stream has been read, so a failed read leaves an older entry of
    // that name intact. An empty stream makes an empty item, for which Has returns S_OK.
    _items.insert_or_assign(iName.ConvertToUTF8(), std::move(bytes));
    return S_OK;
  }
  HRESULT Has(const KOSUnicodeString& iName) override
  {
    return _items.count(iName.ConvertToUTF8()) != 0 ? S_OK : S_FALSE;
  }
  HRESULT Get(const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream) override
  {
    if (!iStream) return E_INVALIDARG;
    const auto found = _items.find(iName.ConvertToUTF8());
    // Nothing has been written to iStream at this point. S_FALSE counts as success, so callers
    // must compare with S_OK.
    if (found == _items.end()) return S_FALSE;
    return iStream->Write(found->second.data(), static_cast<std::int64_t>(found->second.size()));
  }

 private:
  ~KOSQvxSessionDefaultOfflineData() override = default;
  std::map<std::string, std::string> _items;
};

// The same class name is used by the registrations below and by ClassOfMode; a change in one place
// must be made in the others.
KOS_DEFINE_CLASS(KOSQvxSessionDefaultManager, KOSBaseUnknown, "KOSQvxSessionDefaultManager", "Quorvex")
KOS_DEFINE_CLASS(KOSQvxSessionDefaultTubeFactory, KOSBaseUnknown, "KOSQvxSessionDefaultTubeFactory", "Quorvex")
KOS_DEFINE_CLASS(KOSQvxSessionDefaultOfflineData, KOSBaseUnknown, "KOSQvxSessionDefaultOfflineData", "Quorvex")

KOSRegisterAdapter sManager("KOSQvxSessionDefaultManager", IID_KOSIQvxSessionRecordManager,
                            &KOSQvxSessionDefaultManager::Create);
KOSRegisterAdapter sTubeFactory("KOSQvxSessionDefaultTubeFactory", IID_KOSIQvxTubeFactory,
                                &KOSQvxSessionDefaultTubeFactory::Create);
KOSRegisterAdapter sOfflineData("KOSQvxSessionDefaultOfflineData", IID_KOSIQvxOfflineDataAccess,
                                &KOSQvxSessionDefaultOfflineData::Create);
// The two extensions name the manager class as the one they extend. InstallRecordManager asks the
// manager itself for offline data, and HandReporterToManager asks it for the tube factory, though
// the class implements neither.
KOSRegisterDataExtension sTubeFactoryExtension("KOSQvxSessionDefaultTubeFactory", "KOSQvxSessionDefaultManager",
                                               IID_KOSIQvxTubeFactory, &KOSQvxSessionDefaultTubeFactory::Create);
KOSRegisterDataExtension sOfflineDataExtension("KOSQvxSessionDefaultOfflineData", "KOSQvxSessionDefaultManager",
                                               IID_KOSIQvxOfflineDataAccess,
                                               &KOSQvxSessionDefaultOfflineData::Create);

}  // namespace
