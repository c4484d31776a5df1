/*
 * Passes recording and replay calls to the current record manager or to its tube factory, both
 * looked up through QvxSessionCoordinatorInstance at the time of the call. KOS_MANAGER and
 * KOS_TUBES do the lookup and report a failure, after which the caller returns an error or a
 * neutral value. InitRecordDataFromImage and InitializeFromCurrentLocalSaveImage give the manager
 * the path of a session image. Log records go to an in-memory recorder in place of the tubes while
 * a test has one installed.
 */
#include "KOSQvxSessionRecordServices.h"

#include <mutex>

#include "KOSQvxAsserts.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionImageDescriptor.h"
#include "KOSQvxStorageHandler.h"
#include "KOSVar.h"

namespace {

using Manager = KOSVar<KOSIQvxSessionRecordManager, IID_KOSIQvxSessionRecordManager>;
using TubeFactory = KOSVar<KOSIQvxTubeFactory, IID_KOSIQvxTubeFactory>;

// The flag and the records share one mutex, so a record can't slip in between installing the
// recorder and emptying its list.
struct TestRecorder {
  std::mutex mutex;
  bool installed = false;                       // guarded by mutex
  std::vector<KOSQvxSessionLogRecord> records;  // guarded by mutex
};

TestRecorder& Recorder()
{
  // Not deleted, so a log call during process exit still finds a valid mutex.
  static auto* recorder = new TestRecorder;
  return *recorder;
}

// The manager with a reference for the call, or empty with a report.
Manager TheManager(const char* iFile, int iLine)
{
  Manager manager(QvxSessionCoordinatorInstance::GetRecordManager());
  if (!manager) __QvxAssertionFailed(iFile, iLine);
  return manager;
}

TubeFactory TheTubeFactory(const char* iFile, int iLine)
{
  Manager manager(QvxSessionCoordinatorInstance::GetRecordManager());
  // Queried from the manager at each call and not cached, so a replaced manager brings its own
  // factory at once.
  TubeFactory factory = TubeFactory::Query(manager.get());
  if (!factory) __QvxAssertionFailed(iFile, iLine);
  return factory;
}

// These are macros so that __FILE__ and __LINE__ name the place of the call and not the helper.
#define KOS_MANAGER() TheManager(__FILE__, __LINE__)
#define KOS_TUBES() TheTubeFactory(__FILE__, __LINE__)

// False means another mode or no manager. The question is not passive: GetRecordManager makes and
// installs a manager if none is held.
bool InMode(RecordMode iMode)
{
  Manager manager = KOS_MANAGER();
  return manager && manager->GetRecordMode() == iMode;
}

bool sReplaying = false;

}  // namespace

bool KOSQvxSessionRecordServices::IsOnline() { return InMode(RecordMode_Online); }
bool KOSQvxSessionRecordServices::IsOffline() { return InMode(RecordMode_Offline); }
bool KOSQvxSessionRecordServices::IsOfflineAuto() { return InMode(RecordMode_OfflineAuto); }

HRESULT KOSQvxSessionRecordServices::InitSessionRecordManager(const char* iRecordPath, RecordMode iMode)
{
  return QvxSessionCoordinatorInstance::InitRecordManager(iRecordPath, iMode);
}

void KOSQvxSessionRecordServices::UnsetSessionRecordManager() { QvxSessionCoordinatorInstance::UnsetRecordManager(); }

HRESULT KOSQvxSessionRecordServices::SetTubeErrorReporter(KOSIPLMMaintenanceTubeErrorReporter* iReporter)
{
  return QvxSessionCoordinatorInstance::SetTubeErrorReporter(iReporter);
}

HRESULT KOSQvxSessionRecordServices::InitRecordDataFromImage(KOSQvxSessionImageDescriptor* iDescriptor)
{
  if (!iDescriptor) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  KOSQvxSessionImageDescriptor_var image = iDescriptor->GetImage();
  // The class name test must come before the static cast, which checks nothing itself. An empty
  // image and an image of another class both end as a null adapter.
  auto* adapter = image && image->IsAKindOf("QvxSessionImageAdapter")
                      ? static_cast<QvxSessionImageAdapter*>(image->GetImpl())
                      : nullptr;
  if (!adapter) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  KOSUnicodeString path;
  const HRESULT hr = adapter->GetImagePath(path);
  if (FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return hr;
  }
  // The temporary UTF-8 string lives until the end of this statement, so the pointer is valid for
  // the call. S_FALSE comes back if the manager is neither online nor offline.
  return QvxSessionCoordinatorInstance::InitRecordDataFromImagePath(path.ConvertToUTF8().c_str());
}

HRESULT KOSQvxSessionRecordServices::InitializeFromCurrentLocalSaveImage()
{
  // Precondition: the manager has no record path yet. A second call after a successful one is
  // reported and refused, so record data in use are not redirected.
  if (!GetPathToRecordData().IsEmpty()) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  KOSUnicodeString path;
  HRESULT hr = KOSQvxServicesForSIM::GetImagePath(path);
  if (FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return hr;
  }
  // GetImagePath already returns E_FAIL for an empty path; this second guard keeps an empty one
  // from reaching the manager even if that changes.
  if (path.IsEmpty()) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  hr = QvxSessionCoordinatorInstance::InitRecordDataFromImagePath(path.ConvertToUTF8().c_str());
  if (FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return hr;
  }
  // Asks again because S_FALSE passes the FAILED test above. In default mode, for example, the
  // image path is not handed on, the record path is still empty, and the result is E_FAIL.
  return GetPathToRecordData().IsEmpty() ? E_FAIL : S_OK;
}

HRESULT KOSQvxSessionRecordServices::GetPathToCache(KOSUnicodeString& oPath)
{
  Manager manager = KOS_MANAGER();
  return manager ? manager->GetPathToCache(oPath) : S_OK;
}

KOSUnicodeString KOSQvxSessionRecordServices::GetPathToRecordData()
{
  KOSUnicodeString path;
  // A missing manager and one that sets no path both give an empty string, which the callers here
  // read as not initialised.
  if (Manager manager = KOS_MANAGER()) manager->GetPathToRecordData(path);
  return path;
}

KOSQvxStorageHandler* KOSQvxSessionRecordServices::OpenLocalSaveStorage(unsigned long iMode)
{
  Manager manager = KOS_MANAGER();
  // Null can mean that there is no manager, which has been reported by then, or that the manager
  // itself returned null.
  return manager ? manager->OpenLocalSaveStorage(iMode) : nullptr;
}

KOSQvxStorageHandler* KOSQvxSessionRecordServices::OpenLocalVaultStorage(unsigned long iMode)
{
  Manager manager = KOS_MANAGER();
  return manager ? manager->OpenLocalVaultStorage(iMode) : nullptr;
}

HRESULT KOSQvxSessionRecordServices::CreateTube(KOSHashDico* iParameters, KOSIComSidlStreamTube*& oTube)
{
  TubeFactory tubes = KOS_TUBES();
  // Without a factory oTube keeps the caller's value, so it must not be used after a failure
  // unless it was set before.
  return tubes ? tubes->CreateTube(iParameters, oTube) : E_FAIL;
}

HRESULT KOSQvxSessionRecordServices::StartForceRecording(const KOSUnicodeString& iName)
{
  TubeFactory tubes = KOS_TUBES();
  // No recording state is kept here or in the calls that follow; starts and stops are matched, if
  // at all, by the factory.
  return tubes ? tubes->StartForceRecording(iName) : E_UNEXPECTED;
}

HRESULT KOSQvxSessionRecordServices::StopForceRecording()
{
  TubeFactory tubes = KOS_TUBES();
  return tubes ? tubes->StopForceRecording() : E_UNEXPECTED;
}

HRESULT KOSQvxSessionRecordServices::StartQueueForceRecording(QueueForceRecordType iType)
{
  TubeFactory tubes = KOS_TUBES();
  return tubes ? tubes->StartQueueForceRecording(iType) : E_UNEXPECTED;
}

HRESULT KOSQvxSessionRecordServices::StopQueueForceRecording()
{
  TubeFactory tubes = KOS_TUBES();
  return tubes ? tubes->StopQueueForceRecording() : E_UNEXPECTED;
}

HRESULT KOSQvxSessionRecordServices::ResetQueueId(QueueForceRecordType iType)
{
  TubeFactory tubes = KOS_TUBES();
  return tubes ? tubes->ResetQueueId(iType) : E_UNEXPECTED;
}

HRESULT KOSQvxSessionRecordServices::GetReplayCount(QueueForceRecordType iType, unsigned int& oCount)
{
  TubeFactory tubes = KOS_TUBES();
  // If the factory is missing, oCount is not written.
  return tubes ? tubes->GetReplayCount(iType, oCount) : E_UNEXPECTED;
}

HRESULT KOSQvxSessionRecordServices::ResetTubeIDs()
{
  TubeFactory tubes = KOS_TUBES();
  return tubes ? tubes->ResetTubeIDs() : E_UNEXPECTED;
}

bool KOSQvxSessionRecordServices::IsForceRecordingInProgress()
{
  TubeFactory tubes = KOS_TUBES();
  // False also covers a missing factory, so it does not prove that a factory was asked.
  return tubes && tubes->IsForceRecordingInProgress();
}

bool KOSQvxSessionRecordServices::IsQueueForceRecordingInProgress()
{
  TubeFactory tubes = KOS_TUBES();
  return tubes && tubes->IsQueueForceRecordingInProgress();
}

std::pair<unsigned int, KOSUnicodeString> KOSQvxSessionRecordServices::GetForceRecorderDataForjOVQ()
{
  TubeFactory tubes = KOS_TUBES();
  // Without a factory the pair is 0 and an empty string, so callers can read both members without
  // a test.
  return tubes ? tubes->GetForceRecorderDataForjOVQ() : std::pair<unsigned int, KOSUnicodeString>{0, {}};
}

std::pair<unsigned int, KOSUnicodeString> KOSQvxSessionRecordServices::GetQueueForceRecorderDataForjOVQ()
{
  TubeFactory tubes = KOS_TUBES();
  return tubes ? tubes->GetQueueForceRecorderDataForjOVQ() : std::pair<unsigned int, KOSUnicodeString>{0, {}};
}

void KOSQvxSessionRecordServices::IncrementCountForjOVQ()
{
  if (TubeFactory tubes = KOS_TUBES()) tubes->IncrementCountForjOVQ();
}

void KOSQvxSessionRecordServices::IncrementQueueCountForjOVQ()
{
  if (TubeFactory tubes = KOS_TUBES()) tubes->IncrementQueueCountForjOVQ();
}

void KOSQvxSessionRecordServices::AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                                              const KOSListValKOSUnicodeString& iValues)
{
  {
    // The inner block drops the lock before the tube factory is called, so a slow call there, or
    // one that logs again, does not meet a held mutex.
    TestRecorder& recorder = Recorder();
    std::lock_guard lock(recorder.mutex);
    if (recorder.installed) {
      recorder.records.push_back({iCategory, iKind, iValues});
      // Returns before the factory lookup, so a test can collect records without any manager being
      // made.
      return;
    }
  }
  if (TubeFactory tubes = KOS_TUBES()) tubes->AddLogInfos(iCategory, iKind, iValues);
}

void KOSQvxSessionRecordServices::AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                                              const KOSUnicodeString& iKey, const KOSUnicodeString& iValue)
{
  // The key comes first and the value second, so the record has the same form as one passed in as
  // a list.
  AddLogInfos(iCategory, iKind, KOSListValKOSUnicodeString{iKey, iValue});
}

void KOSQvxSessionRecordServices::ReportTubeError(PLMMaintenanceTubeTubeErrorType iType,
                                                  const KOSUnicodeString& iText1, const KOSUnicodeString& iText2)
{
  // The getter added a reference, given back by Release below. It keeps the reporter alive even if
  // ReportTubeError leads to another one being set.
  KOSIPLMMaintenanceTubeErrorReporter* reporter = QvxSessionCoordinatorInstance::GetTubeErrorReporter();
  if (!reporter) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Impossible query");
    return;
  }
  reporter->ReportTubeError(iType, iText1, iText2);
  reporter->Release();
}

// Raises the flag for the lifetime of the object. It is one plain flag without a count, so the end
// of a SecurityContext clears it.
KOSQvxSessionRecordServices::SecurityContext::SecurityContext() { sReplaying = true; }
KOSQvxSessionRecordServices::SecurityContext::~SecurityContext() { sReplaying = false; }
// Hands out the flag itself, not a copy, so a caller can change it as well as read it.
bool& KOSQvxSessionRecordServices::SecurityContext::Replaying() { return sReplaying; }

void KOSQvxSessionRecordServices::SetTestRecorder(bool iInstalled)
{
  TestRecorder& recorder = Recorder();
  std::lock_guard lock(recorder.mutex);
  recorder.installed = iInstalled;
  // Emptied on installation only: after removal the records stay, and a test can still read them.
  if (iInstalled) recorder.records.clear();
}

std::vector<KOSQvxSessionLogRecord> KOSQvxSessionRecordServices::GetTestRecords()
{
  TestRecorder& recorder = Recorder();
  std::lock_guard lock(recorder.mutex);
  // The copy is made before the lock is released, so the caller's vector does not change while
  // logging goes on.
  return recorder.records;
}
