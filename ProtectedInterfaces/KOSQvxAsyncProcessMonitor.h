#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "KOSNuxTraceMessage.h"
#include "KOSPlxEventController.h"
#include "KOSQvxAsyncMonitorString.h"
#include "KOSQvxExport.h"
#include "KOSThreads.h"
#include "KOSUnicodeString.h"

// Level of a monitor message: one audience bit combined with one kind bit,
// passed as an int (513 is developer system, 520 developer debug).
enum AsyncTraceLevel : int {
  AsyncTraceLevel_System = 0x1,
  AsyncTraceLevel_Functional = 0x2,
  AsyncTraceLevel_Comm = 0x4,
  AsyncTraceLevel_Debug = 0x8,
  AsyncTraceLevel_User = 0x100,
  AsyncTraceLevel_Dev = 0x200,
  AsyncTraceLevel_Verbose = 0x400,
  AsyncTraceLevel_UQT = 0x800,
};

enum AsyncTraceWarningLevel : int { AsyncTraceInfo = 0, AsyncTraceWarning = 1, AsyncTraceError = 2 };

// Marks a message exchanged with a peer process; it shifts the stamp.
enum AsyncTraceTransaction : int {
  AsyncTraceNoTransaction = 0,
  AsyncTraceReceived = 1,  // received from a peer
  AsyncTraceSent = 2,      // about to be sent to one
};

// The process's monitor trace of the asynchronous platform and the helper
// processes. A message goes, when the switches and the filters let it
// through, to an "MP Async" node of the XML trace (or one line of the calling
// thread's ".traces" file) and to one console line. The monitor also traces
// the "AsyncTrace" events of every event source.
//
// Every static may be called from any thread. Off (no switch at load), each
// costs one test of a constant flag. On, the monitor object is made once on
// first need; its mutex guards the three thread maps, the stamps, the process
// type and direction, the pid and the console state. Each thread writes its
// own file outside the mutex. The caller position of SetCallerInfo is kept
// per thread. The exit callback Clean closes the files and frees the monitor
// once no trace is running; later traces do nothing.
class KOSQVX_EXPORT KOSQvxAsyncProcessMonitor : public KOSPlxEventListener {
 public:
  // The full form; every other form forwards to it. iRelatedPid -1 names no
  // process, 0 all of them. iPerThread writes a line of the calling thread's
  // file instead of a node.
  static void TraceAsyncMessage(const KOSQvxAsyncMonitorString& iMessage, int iLevel, int iRelatedPid,
                                int iTransaction, bool iCollapsible, AsyncTraceWarningLevel iSeverity,
                                bool iPerThread);

  static void TraceAsyncMessage(int iLevel, const KOSQvxAsyncMonitorString& iMessage, int iRelatedPid,
                                int iTransaction, bool iCollapsible)
  {
    if (KOSQvxAsyncMonitorString::_asyncMonitoring)
      TraceAsyncMessage(iMessage, iLevel, iRelatedPid, iTransaction, iCollapsible, AsyncTraceInfo, false);
  }
  static void TraceAsyncMessageWarning(int iLevel, const KOSQvxAsyncMonitorString& iMessage, int iRelatedPid,
                                       int iTransaction, bool iCollapsible)
  {
    if (KOSQvxAsyncMonitorString::_asyncMonitoring)
      TraceAsyncMessage(iMessage, iLevel, iRelatedPid, iTransaction, iCollapsible, AsyncTraceWarning, false);
  }
  static void TraceAsyncMessageError(int iLevel, const KOSQvxAsyncMonitorString& iMessage, int iRelatedPid,
                                     int iTransaction, bool iCollapsible)
  {
    if (KOSQvxAsyncMonitorString::_asyncMonitoring)
      TraceAsyncMessage(iMessage, iLevel, iRelatedPid, iTransaction, iCollapsible, AsyncTraceError, false);
  }
  static void TraceAsyncMessageWarning(const KOSQvxAsyncMonitorString& iMessage, int iLevel, int iRelatedPid,
                                       int iTransaction, bool iCollapsible)
  {
    TraceAsyncMessageWarning(iLevel, iMessage, iRelatedPid, iTransaction, iCollapsible);
  }
  static void TraceAsyncMessageError(const KOSQvxAsyncMonitorString& iMessage, int iLevel, int iRelatedPid,
                                     int iTransaction, bool iCollapsible)
  {
    TraceAsyncMessageError(iLevel, iMessage, iRelatedPid, iTransaction, iCollapsible);
  }
  // No related process, no marker, collapsible; iUnused is not read.
  static void TraceAsyncMessage(int iLevel, const KOSQvxAsyncMonitorString& iMessage, int iUnused)
  {
    (void)iUnused;
    if (KOSQvxAsyncMonitorString::_asyncMonitoring)
      TraceAsyncMessage(iMessage, iLevel, -1, AsyncTraceNoTransaction, true, AsyncTraceInfo, false);
  }
  static void TraceAsyncMessage(const KOSQvxAsyncMonitorString& iMessage, int iLevel, int iUnused)
  {
    TraceAsyncMessage(iLevel, iMessage, iUnused);
  }

  // Names the source position of the calling thread's next traced message
  // ("<file>#<line>"); after that message the thread's position reads
  // "NO_FILE" until the next call.
  static void SetCallerInfo(const char* iFile, int iLine)
  {
    if (KOSQvxAsyncMonitorString::_asyncMonitoring) _SetCallerInfo(iFile, iLine);
  }
  // While monitoring is on: the pid shown for this process from now on.
  static void SetNewPid(int iPid);
  // While monitoring is on: the id printed for the calling thread in its
  // file lines from now on.
  static void SetNewTid(unsigned int iTid);

  // The monitor, or null before the first trace (and after Clean).
  static std::atomic<KOSQvxAsyncProcessMonitor*> _asyncMonitorInstance;

  KOSQvxAsyncProcessMonitor(const KOSQvxAsyncProcessMonitor&) = delete;
  KOSQvxAsyncProcessMonitor& operator=(const KOSQvxAsyncProcessMonitor&) = delete;
  ~KOSQvxAsyncProcessMonitor() override;

 private:
  KOSQvxAsyncProcessMonitor();

  // The monitor, made on the first call; null when it cannot be made or
  // once Clean ran.
  static KOSQvxAsyncProcessMonitor* GetInstance();
  void Initialize();
  void InitializeFilter();
  static int GetAsyncTraceLevel();
  void SetProcessTypeData();
  static bool HasToBeTraced(int iLevel, AsyncTraceWarningLevel iSeverity);
  static bool AsyncMonitoringActivated();
  // Under _mutex.
  std::uint64_t GetSyncStamp(int iTransaction);
  static KOSUnicodeString AsyncTraceLevelToChar(int iLevel);
  static const char* AsyncTraceWarningLevelToChar(AsyncTraceWarningLevel iSeverity);
  void DumpAsyncTraceToConsole(const KOSUnicodeString& iMessage, int iLevel, int iRelatedPid, bool iCollapsible);
  static bool IsCalledOnMainThread();
  // The calling thread's file, opened on its first line; 0 when it cannot be
  // opened (then and for every later line). Under _mutex.
  unsigned int GetLogFileForThread(unsigned int iTid);
  // Takes the stamp and writes one line to the calling thread's file. S_OK,
  // or E_FAIL when the thread has no file (nothing is written).
  HRESULT LogMessageForCurrentThread(int iLevel, int iTransaction, AsyncTraceWarningLevel iSeverity,
                                     const KOSUnicodeString& iMessage, const std::string& iRelated,
                                     const std::string& iCaller);
  void TraceLocked(const KOSQvxAsyncMonitorString& iMessage, int iLevel, int iRelatedPid, int iTransaction,
                   bool iCollapsible, AsyncTraceWarningLevel iSeverity, bool iPerThread);
  static void _SetCallerInfo(const char* iFile, int iLine);
  // Exit callback (priority 1): closes the files and frees the monitor.
  static int Clean(int iArgument);

  void Receive(KOSPlxEventContext& iContext) override;

  int _pid = 0;
  KOSUnicodeString _processType;
  KOSUnicodeString _direction;
  std::atomic<int> _appliShown{-1};  // process kind that _processType and _direction show
  bool _lastCollapsible = false;
  int _consoleLevel = 0;
  std::unique_ptr<TraceMessage> _pidMessage;  // "Pid" with _pid in decimal
  std::uint64_t _lastStamp = 0;
  std::uint64_t _lastTick = 0;  // 100-ns ticks since 1601 of the last stamp base
  std::map<unsigned int, unsigned int> _threadFiles;    // thread -> descriptor; 0: could not open
  std::map<unsigned int, int> _lineCounters;            // thread -> next line number
  std::map<unsigned int, unsigned int> _threadAliases;  // thread -> id to print
  KOSMutex _mutex;
  int _mask = 0x402;  // levels kept out of the XML trace and the files

  // Source position of the thread's next message.
  static thread_local KOSUnicodeString _callerFile;
};
