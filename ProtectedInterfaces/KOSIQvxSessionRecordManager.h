#pragma once

#include <utility>

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSIID.h"
#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSHashDico;
class KOSIComSidlStreamTube;
class KOSIPlxBinaryStream;
class KOSQvxStorageHandler;

// Maintenance modes of the process.
enum RecordMode : int {
  RecordMode_Default = 1,  // no recording, online
  RecordMode_Online = 5,
  RecordMode_Offline = 6,
  RecordMode_OfflineAuto = 7,
};

inline constexpr KOSIID IID_KOSIQvxSessionRecordManager = KOSIID::FromText("{77EF6297-1C5A-4D04-8F42-252F40F06910}");
inline constexpr KOSIID IID_KOSIQvxTubeFactory = KOSIID::FromText("{6B1F3C52-2D47-4E0B-9A61-5C8E0F7D2A94}");
inline constexpr KOSIID IID_KOSIQvxOfflineDataAccess = KOSIID::FromText("{0C2E7EA9-1A75-439F-9CE3-267D2B05C1CC}");
inline constexpr KOSIID IID_KOSIPLMMaintenanceTubeErrorReporter =
    KOSIID::FromText("{E2FC5AB0-06D4-429A-9168-3C3082B0F309}");

// The maintenance manager: records and replays sessions and knows whether the
// application works online or offline. Made by class name, one per mode;
// another library supplies the recording ones. Main thread.
class KOSQVX_EXPORT KOSIQvxSessionRecordManager : public KOSBaseUnknown {
 public:
  virtual RecordMode GetRecordMode() = 0;
  // Sets the manager up on its record-data directory (null or "" for none).
  virtual HRESULT Init(const char* iRecordDataPath) = 0;
  // Where the manager keeps its cache and record data (empty when it has
  // none: the defaults).
  virtual HRESULT GetPathToCache(KOSUnicodeString& oPath)
  {
    oPath = KOSUnicodeString();
    return S_OK;
  }
  virtual HRESULT GetPathToRecordData(KOSUnicodeString& oPath)
  {
    oPath = KOSUnicodeString();
    return S_OK;
  }
  // A root storage handler (one reference) on the record data's local-save
  // or local-vault storage, or null (the defaults: none).
  virtual KOSQvxStorageHandler* OpenLocalSaveStorage(unsigned long) { return nullptr; }
  virtual KOSQvxStorageHandler* OpenLocalVaultStorage(unsigned long) { return nullptr; }
};

enum PLMMaintenanceTubeTubeErrorType : int {};
// Kinds of queued forced recordings (the recording library's values).
enum QueueForceRecordType : int {};

// Where tube errors of the maintenance manager are reported; installed by the
// session.
class KOSQVX_EXPORT KOSIPLMMaintenanceTubeErrorReporter : public KOSBaseUnknown {
 public:
  virtual HRESULT ReportTubeError(PLMMaintenanceTubeTubeErrorType iType, const KOSUnicodeString& iText1,
                                  const KOSUnicodeString& iText2) = 0;
};

// The manager's tube factory. A factory that does not record keeps the
// defaults: nothing recorded, E_NOTIMPL, false, (0, "").
class KOSQVX_EXPORT KOSIQvxTubeFactory : public KOSBaseUnknown {
 public:
  virtual HRESULT SetTubeErrorReporter(KOSIPLMMaintenanceTubeErrorReporter* iReporter) = 0;
  virtual HRESULT CreateTube(KOSHashDico*, KOSIComSidlStreamTube*& oTube)
  {
    oTube = nullptr;
    return E_NOTIMPL;
  }
  virtual void AddLogInfos(const KOSUnicodeString&, const KOSUnicodeString&, const KOSListValKOSUnicodeString&) {}
  virtual HRESULT StartForceRecording(const KOSUnicodeString&) { return E_NOTIMPL; }
  virtual HRESULT StopForceRecording() { return E_NOTIMPL; }
  virtual HRESULT StartQueueForceRecording(QueueForceRecordType) { return E_NOTIMPL; }
  virtual HRESULT StopQueueForceRecording() { return E_NOTIMPL; }
  virtual HRESULT ResetQueueId(QueueForceRecordType) { return E_NOTIMPL; }
  virtual HRESULT GetReplayCount(QueueForceRecordType, unsigned int&) { return E_NOTIMPL; }
  virtual bool IsForceRecordingInProgress() { return false; }
  virtual std::pair<unsigned int, KOSUnicodeString> GetForceRecorderDataForjOVQ() { return {0, {}}; }
  virtual void IncrementCountForjOVQ() {}
  virtual bool IsQueueForceRecordingInProgress() { return false; }
  virtual std::pair<unsigned int, KOSUnicodeString> GetQueueForceRecorderDataForjOVQ() { return {0, {}}; }
  virtual void IncrementQueueCountForjOVQ() {}
  virtual HRESULT ResetTubeIDs() { return E_NOTIMPL; }
};

// The offline data the manager keeps, by item name.
class KOSQVX_EXPORT KOSIQvxOfflineDataAccess : public KOSBaseUnknown {
 public:
  // Keeps the stream's bytes from its current position to its end.
  virtual HRESULT Set(const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream) = 0;
  // S_OK when present, S_FALSE when absent.
  virtual HRESULT Has(const KOSUnicodeString& iName) = 0;
  // Writes the kept bytes into the stream: S_OK; S_FALSE when absent.
  virtual HRESULT Get(const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream) = 0;
};
