#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSQvxAsyncProcessConstants.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSIMessageReceiver;
class KOSQvxAsyncProcessImplZOLTA;

// The one state of the helper-process platform in each process (the host
// and each helper): kind, bus ids, time-outs, the settings read once from the
// environment at construction, connection parameters, the default argument
// vector of a helper and, in the host, the table of helper proxies.
//
// Threads: the state is published through an atomic pointer, and a state
// that DeleteAsyncMPConstants retires is kept (empty) until the process
// ends, so a pointer read on any thread stays valid. The kind, the process
// id, the time-outs and the cookie URL may be read from any thread; every
// other member belongs to the thread that drives the platform (the host's
// main thread, a helper's handler thread).
class KOSQVX_EXPORT KOSQvxAsyncMPConstants {
 public:
  // The process's state, made on the first call (any thread). Null only
  // when the allocation failed.
  static KOSQvxAsyncMPConstants* GetAsyncMPConstants();
  // Retires the state: its table is emptied and its receivers released; the
  // next GetAsyncMPConstants makes a new one (reading the environment again).
  static void DeleteAsyncMPConstants();
  // True when the current kind is the host's (1).
  static bool IsAsyncMaster();

  KOSQvxAsyncMPConstants(const KOSQvxAsyncMPConstants&) = delete;
  KOSQvxAsyncMPConstants& operator=(const KOSQvxAsyncMPConstants&) = delete;

  // Adds 1 to the transaction counter and returns it (the first is 1).
  int GenerateNewTransactionID() { return ++_transactionCounter; }
  // A helper takes its host's transaction ids as they come.
  void SetTransactionCounter(int iId) { _transactionCounter = iId; }

  KOSQvxAsyncProcessConstants::Appli GetCurrentAppli() const { return _currentAppli.load(); }
  // Any kind but the host's also makes the time-out 10 x the waiting time.
  HRESULT SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli iAppli);

  // The master process id: the host's own id in the host; a helper records
  // its host's id here.
  int GetProcessId() const { return _processId.load(); }
  void SetProcessId(int iPid) { _processId.store(iPid); }

  // The host's name on the bus, at most 32 bytes (more is a fatal check).
  const std::string& GetZOLTAAppId() const { return _zoltaAppId; }
  HRESULT SetZOLTAAppId(const std::string& iAppId);

  // Time-outs, ms. The waiting time bounds every bus wait; the time-out
  // time is allowed for a request's acknowledgement.
  std::uint32_t GetWaitingTime() const { return _waitingTime; }
  std::uint32_t GetTimeOutTime() const { return _timeOutTime.load(); }
  std::uint32_t GetLongWaitingTime() const { return 10 * _waitingTime; }
  // Adds the waiting time to the time-out time while it is below 30 x the
  // waiting time.
  HRESULT IncreaseTimeOut();

  // Settings read at construction.
  std::uint32_t GetMessageExpandDelay() const { return _messageExpandDelay; }
  std::uint32_t GetNumberOfProcessesToStart() const { return _processesToStart; }
  std::uint32_t GetProcessMaxTimeSpentInIdleState() const { return _maxIdleTime; }
  int GetProcessFlags() const { return _processFlags; }
  const std::string& GetWaitInProcess() const { return _waitInProcess; }
  const std::string& GetMessageDumpFile() const { return _messageDumpFile; }
  const std::string& GetMPConstantUuid() const { return _platformUuid; }
  std::uint32_t GetWatchKosWaitingTime() const { return _watchKosWaitingTime; }
  const std::string& GetWatchKosLogFileName() const { return _watchKosLogFile; }
  bool GetWatchKosVerbose() const { return _watchKosVerbose; }
  bool GetWatchKosKillingDeactivated() const { return _watchKosKillingDeactivated; }
  bool GetWatchKosTimerDeactivated() const { return _watchKosTimerDeactivated; }
  bool GetHelpDebug() const { return _helpDebug; }
  bool GetHostMonitor() const { return _hostMonitor; }
  bool PrivateBackbone() const { return _privateBackbone; }
  void SetPrivateBackbone(bool iOn) { _privateBackbone = iOn; }

  // Marks of the host and helper code (see the message handlers).
  int GetTimeOutMark() const { return _timeOutMark; }
  void SetTimeOutMark(int iMark) { _timeOutMark = iMark; }
  // Re-entrancy guard of the common receiving stage.
  int GetIsDuringHandler() const { return _isDuringHandler; }
  void SetIsDuringHandler(int iValue) { _isDuringHandler = iValue; }

  // Connection parameters handed to helpers. A null repository, cookie url
  // or content leaves that field as it is; the buffer is copied. S_OK.
  HRESULT SetConnectionParameters(const KOSBinary& iConnection, const char* iRepository, const char* iCookieUrl,
                                  const char* iCookieContent);
  // Null until connection parameters were set.
  const KOSBinary* GetConnectionBinary() const { return _hasConnection ? &_connection : nullptr; }
  const char* GetRepositoryName() const { return _repository.c_str(); }
  const std::string& GetRepositoryNameStr() const { return _repository; }
  // A null text leaves that field as it is.
  void SetCookieInfo(const char* iUrl, const char* iContent);
  void GetCookieInfo(std::string& oUrl, std::string& oContent) const;
  // The server URL that relative HTTP request URLs are appended to (any
  // thread); empty until a connection sets it.
  KOSUnicodeString GetCookieUrl() const;
  void SetCookieUrl(const KOSUnicodeString& iUrl);
  void SetMasterConnectionStatus(bool iConnected) { _masterConnected = iConnected; }
  bool IsMasterConnected() const { return _masterConnected; }

  // The helper command line before "$NAME" and "$TRANSACTION_ID" are put in.
  void SetProcessDefaultArguments(const std::vector<std::string>& iArguments) { _defaultArguments = iArguments; }
  void GetProcessDefaultArguments(std::vector<std::string>& oArguments) const { oArguments = _defaultArguments; }

  // The receivers shared by every host proxy on the default bus. Set takes
  // a reference on each (all must be non-null) and releases the ones it
  // replaces; Get hands out each with a reference (null when none).
  void _SetGenericBackBoneHandlers(KOSIMessageReceiver* iListUrlsAck, KOSIMessageReceiver* iError,
                                   KOSIMessageReceiver* iClientDeath);
  void _GetGenericBackBoneHandlers(KOSIMessageReceiver** oListUrlsAck, KOSIMessageReceiver** oError,
                                   KOSIMessageReceiver** oClientDeath) const;

  // The helper table (host). Proxies are handed out with a reference for
  // the caller; the table keeps one of its own on each entry.
  //
  // Makes a proxy "ProcessAsyncMP_<pid>_<n>" with this state's process
  // flags and adds it; oTransactionId is its new transaction id. S_OK, or
  // the failure of AddProcess.
  HRESULT CreateProcess(int& oTransactionId);
  // Gives iProcess a new transaction id and appends it (one reference);
  // E_FAIL when an entry already has that id. A null proxy is a fatal check.
  HRESULT AddProcess(KOSQvxAsyncProcessImplZOLTA* iProcess);
  // Host: the entry with that transaction id, or null. Helper (kind not 1):
  // the first entry whatever the id.
  KOSQvxAsyncProcessImplZOLTA* GetTask(int iTransactionId) const;
  KOSQvxAsyncProcessImplZOLTA* GetTaskByPID(int iPid) const;
  // The first idle ("State_Init") entry with a new transaction id, or null
  // (then no id is used).
  KOSQvxAsyncProcessImplZOLTA* ReserveProcess();
  // E_FAIL when no entry has that id.
  HRESULT RemoveTask(int iTransactionId);
  // Removes the entry, searching from the last one; E_FAIL when absent.
  HRESULT RemoveTaskFromEnd(int iTransactionId);
  HRESULT RemoveAllTasks();
  // The entries, without references, in table order.
  void RetrieveAllProcess(std::vector<KOSQvxAsyncProcessImplZOLTA*>& oProcesses) const;
  int GetNumberOfProcesses() const { return static_cast<int>(_processes.size()); }

  // Starts iCount helpers with iArguments (or the default arguments), each
  // asked to connect when iConnect is set; a helper whose start or
  // connection fails is ended and removed. S_OK, or the last failure.
  HRESULT LaunchProcess(int iCount, bool iConnect);
  HRESULT LaunchProcess(int iCount, const std::vector<std::string>& iArguments, bool iConnect);
  // Starts one helper with the default arguments when fewer than the
  // processes to start are in the table and none is initializing; S_FALSE
  // otherwise.
  HRESULT LaunchProcessIfNeeded();
  // Removes the helper with that id (ending it first with iEnd) and, unless
  // it must not be respawned, starts a replacement. A missing helper is a
  // fatal check; a failed end is returned at once and keeps the helper.
  HRESULT RemoveProcessAndLaunchAgain(int iTransactionId, bool iEnd, bool iConnect);

 private:
  KOSQvxAsyncMPConstants();
  ~KOSQvxAsyncMPConstants();
  // Empties the table and drops the receivers and the connection.
  void _Retire();

  int _transactionCounter = 0;
  std::atomic<int> _processId;
  int _timeOutMark = -1;
  int _isDuringHandler = 0;
  std::vector<KOSQvxAsyncProcessImplZOLTA*> _processes;  // one reference each
  std::vector<std::string> _defaultArguments;
  KOSIMessageReceiver* _listUrlsAckReceiver = nullptr;
  KOSIMessageReceiver* _errorReceiver = nullptr;
  KOSIMessageReceiver* _clientDeathReceiver = nullptr;
  KOSBinary _connection;
  bool _hasConnection = false;
  std::uint32_t _waitingTime = 3000;
  std::atomic<std::uint32_t> _timeOutTime{15000};
  std::uint32_t _messageExpandDelay = 300;
  std::uint32_t _processesToStart = 2;
  std::uint32_t _maxIdleTime = 21600;
  std::uint32_t _nameCounter = 1;
  int _processFlags = 1;
  std::string _waitInProcess;
  std::string _messageDumpFile;
  std::string _platformUuid;
  std::string _repository;
  std::uint32_t _watchKosWaitingTime = 3000;
  std::string _watchKosLogFile;
  bool _watchKosVerbose = false;
  bool _watchKosKillingDeactivated = false;
  bool _watchKosTimerDeactivated = false;
  bool _helpDebug = false;
  bool _hostMonitor = false;
  bool _privateBackbone = false;
  std::string _zoltaAppId;
  std::atomic<KOSQvxAsyncProcessConstants::Appli> _currentAppli{KOSQvxAsyncProcessConstants::Appli_ZOLTA};
  mutable std::mutex _cookieLock;
  KOSUnicodeString _cookieUrl;  // guarded by _cookieLock
  std::string _cookieContent;   // guarded by _cookieLock
  bool _masterConnected = false;
};
