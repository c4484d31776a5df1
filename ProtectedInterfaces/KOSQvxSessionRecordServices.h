#pragma once

#include <utility>
#include <vector>

#include "KOSHResult.h"
#include "KOSIQvxSessionRecordManager.h"
#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSHashDico;
class KOSIComSidlStreamTube;
class KOSQvxSessionImageDescriptor;
class KOSQvxStorageHandler;

// One record handed to the session recorder's test seam.
struct KOSQvxSessionLogRecord {
  KOSUnicodeString category;
  KOSUnicodeString kind;
  KOSListValKOSUnicodeString values;
};

// The static front to the process's maintenance manager (the session
// holders') and its tube factory. Without a manager, or a tube factory, each
// operation reports an assertion failure and gives a neutral answer. Main
// thread, except AddLogInfos and the test recorder (any thread).
class KOSQVX_EXPORT KOSQvxSessionRecordServices {
 public:
  KOSQvxSessionRecordServices() = delete;

  // Exactly mode 5, 6, 7 (stricter than the switch's queries).
  static bool IsOnline();
  static bool IsOffline();
  static bool IsOfflineAuto();
  static bool IsRecording() { return false; }
  static bool IsReplaying() { return false; }

  // Makes and installs a manager of iMode for iRecordPath.
  static HRESULT InitSessionRecordManager(const char* iRecordPath, RecordMode iMode);
  static void UnsetSessionRecordManager();
  static HRESULT SetTubeErrorReporter(KOSIPLMMaintenanceTubeErrorReporter* iReporter);
  // Record data from the descriptor's image path: E_UNEXPECTED for a null
  // descriptor or one that is no session image adapter.
  static HRESULT InitRecordDataFromImage(KOSQvxSessionImageDescriptor* iDescriptor);
  // Record data from the current image: E_UNEXPECTED when record data are
  // already set (nothing changed) or the image has no path; E_FAIL when the
  // manager still has none after.
  static HRESULT InitializeFromCurrentLocalSaveImage();

  // S_OK without a manager (oPath untouched).
  static HRESULT GetPathToCache(KOSUnicodeString& oPath);
  // Empty without a manager.
  static KOSUnicodeString GetPathToRecordData();
  // The manager's storage handler (one reference), or null.
  static KOSQvxStorageHandler* OpenLocalSaveStorage(unsigned long iMode);
  static KOSQvxStorageHandler* OpenLocalVaultStorage(unsigned long iMode);

  // Tube factory operations (neutral answers without one: see each).
  static HRESULT CreateTube(KOSHashDico* iParameters, KOSIComSidlStreamTube*& oTube);  // E_FAIL
  static HRESULT StartForceRecording(const KOSUnicodeString& iName);                   // E_UNEXPECTED
  static HRESULT StopForceRecording();                                                  // E_UNEXPECTED
  static HRESULT StartQueueForceRecording(QueueForceRecordType iType);                  // E_UNEXPECTED
  static HRESULT StopQueueForceRecording();                                             // E_UNEXPECTED
  static HRESULT ResetQueueId(QueueForceRecordType iType);                              // E_UNEXPECTED
  static HRESULT GetReplayCount(QueueForceRecordType iType, unsigned int& oCount);      // E_UNEXPECTED
  static HRESULT ResetTubeIDs();                                                        // E_UNEXPECTED
  static bool IsForceRecordingInProgress();                                             // false
  static bool IsQueueForceRecordingInProgress();                                        // false
  static std::pair<unsigned int, KOSUnicodeString> GetForceRecorderDataForjOVQ();       // (0, "")
  static std::pair<unsigned int, KOSUnicodeString> GetQueueForceRecorderDataForjOVQ();  // (0, "")
  static void IncrementCountForjOVQ();
  static void IncrementQueueCountForjOVQ();
  // Hands the record to the tube factory (or to the test recorder when one
  // is installed).
  static void AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                          const KOSListValKOSUnicodeString& iValues);
  // The same with the list (iKey, iValue).
  static void AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                          const KOSUnicodeString& iKey, const KOSUnicodeString& iValue);

  // To the installed tube error reporter; "Impossible query" without one.
  static void ReportTubeError(PLMMaintenanceTubeTubeErrorType iType, const KOSUnicodeString& iText1,
                              const KOSUnicodeString& iText2);

  // While one lives, Replaying() is true. Contexts do not nest: the first
  // destroyed clears the flag.
  class KOSQVX_EXPORT SecurityContext {
   public:
    SecurityContext();
    ~SecurityContext();
    SecurityContext(const SecurityContext&) = delete;
    SecurityContext& operator=(const SecurityContext&) = delete;
    static bool& Replaying();
  };

  // Installs (true) or removes a test recorder that keeps every AddLogInfos
  // record, in the order of the calls, instead of handing it on; installing
  // it starts an empty list. Any thread.
  static void SetTestRecorder(bool iInstalled);
  // The records the test recorder kept so far.
  static std::vector<KOSQvxSessionLogRecord> GetTestRecords();
};
