/*
 * Sends trace messages to per-thread files, to nodes of the XML trace session and to the console.
 * TraceAsyncMessage is the way in: it tests the on/off switch, takes the lifetime lock, gets the
 * lazily made single monitor and lets TraceLocked filter and route the message. Events raised by
 * other libraries reach Receive, which turns them into text and sends them the same way. At exit,
 * Clean switches tracing off, waits for running traces, closes the files and drops the monitor,
 * which is never made again.
 */
#include "KOSQvxAsyncProcessMonitor.h"

#include <charconv>
#include <climits>
#include <string_view>
#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "KOSEnv.h"
#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSNuxXmlElement.h"
#include "KOSPlxTextStream.h"
#include "KOSProcess.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSSysTime.h"
#include "KOSTime.h"
#include "KOSToken.h"

std::atomic<KOSQvxAsyncProcessMonitor*> KOSQvxAsyncProcessMonitor::_asyncMonitorInstance{nullptr};
thread_local KOSUnicodeString KOSQvxAsyncProcessMonitor::_callerFile;

namespace {

// A tagged text attached to a node; nothing to compute at dump time.
class MonitorMessage final : public TraceMessage {
 public:
  MonitorMessage(const char* iTag, KOSUnicodeString iText) : TraceMessage(KOSUnicodeString(iTag))
  {
    _text = std::move(iText);
  }
  void Dump() const override {}
};

template <class T>
std::string Decimal(T iValue)
{
  // The longest 64-bit value, sign included, takes 20 characters, so to_chars can't run out of
  // room and its error code needs no test.
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, iValue).ptr);
}

// Traces hold gLife shared for their whole length (taken once per thread,
// so Receive inside a trace does not take it again); Clean takes it alone
// before it frees the monitor.
std::shared_mutex gLife;
thread_local int tTraceDepth = 0;

class TraceScope {
 public:
  TraceScope()
  {
    // Only the outermost trace of a thread locks. A std::shared_mutex must not be locked again by
    // a thread that already holds it, and a waiting Clean could block the second attempt for good.
    if (tTraceDepth++ == 0) gLife.lock_shared();
  }
  ~TraceScope()
  {
    if (--tTraceDepth == 0) gLife.unlock_shared();
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
};

std::mutex gCreate;                      // serialises the making of the monitor
bool gCleaned = false;                   // under gCreate: Clean ran, never make it again
std::atomic<bool> gSwitchedOff{false};  // the monitor could not be made, or Clean ran

bool XmlOutputWanted()
{
  // The environment is read at the first call and the answer kept; a variable set later has no
  // effect.
  static const bool wanted = KOSGetEnv("QVX_ASYNC_MONITORING") || KOSGetEnv("NUX_XML_TRACE");
  return wanted;
}

bool VerboseWanted()
{
  static const bool verbose = KOSGetEnv("QVX_ASYNC_MONITORING_VERBOSE") != nullptr;
  return verbose;
}

// A variant as message text: numbers in decimal or "%g", texts as they are,
// anything else as its compact text.
void AppendValue(std::string& ioText, const KOSPlxAny& iValue)
{
  int i = 0;
  std::int64_t l = 0;
  double d = 0;
  switch (iValue.GetKind()) {
    case KOSPlxKind::Int:
      iValue.TryGetInt(i);
      ioText += Decimal(i);
      return;
    case KOSPlxKind::Int64:
      iValue.TryGetInt64(l);
      ioText += Decimal(l);
      return;
    case KOSPlxKind::Double: {
      iValue.TryGetDouble(d);
      KOSUnicodeString number;
      number.BuildFromNum(d, "%g");
      ioText += number.ConvertToUTF8();
      return;
    }
    default:
      break;
  }
  // Coerce changes the value it is called on, so it works on a copy and the event's own data stays
  // as it is.
  KOSPlxAny text(iValue);
  if (SUCCEEDED(text.Coerce(KOSPlxKind::String))) {
    if (const KOSUnicodeString* s = text.AsString()) ioText += s->ConvertToUTF8();
    return;
  }
  KOSPlxTextStream stream;
  stream.StartMemory();
  stream << iValue;
  ioText += stream.ToString().ConvertToUTF8();
}

// A thread's kernel id never changes, and asking for it is a system call.
unsigned int CurrentThreadId()
{
  thread_local const unsigned int tId = KOSThreads::GetCurrentThreadId();
  return tId;
}

// "%H:%M:%S" of now in the local zone, formatted once per second and thread.
const std::string& LocalClockText()
{
  // No real time has this value, so the first call of a thread always formats the text.
  thread_local std::int64_t tSecond = INT64_MIN;
  thread_local std::string tText;
  const KOSTime now = KOSTime::Now();
  if (now.GetSeconds() != tSecond) {
    tSecond = now.GetSeconds();
    tText = now.ConvertToString("%H:%M:%S").ConvertToUTF8();
  }
  return tText;
}

}  // namespace

KOSQvxAsyncProcessMonitor::KOSQvxAsyncProcessMonitor()
    : _processType("Unknown"), _direction("--"), _consoleLevel(GetAsyncTraceLevel())
{
  // Holds because GetInstance makes the monitor under gCreate and stores the pointer only after
  // Initialize.
  KOS_FATAL_CHECK(_asyncMonitorInstance.load() == nullptr);
}

KOSQvxAsyncProcessMonitor::~KOSQvxAsyncProcessMonitor() = default;

bool KOSQvxAsyncProcessMonitor::AsyncMonitoringActivated()
{
  // A cheap test made before any lock. Relaxed order is enough: a thread that still sees the old
  // value goes on to gLife and GetInstance, which decide whether there is a monitor.
  return KOSQvxAsyncMonitorString::_asyncMonitoring && !gSwitchedOff.load(std::memory_order_relaxed);
}

// Each known letter in the variable sets one bit, in any order, and other characters are ignored:
// "SC" gives 1 | 4 = 5. An unset variable gives 0, and then nothing goes to the console. The
// result is worked out once.
int KOSQvxAsyncProcessMonitor::GetAsyncTraceLevel()
{
  static const int level = [] {
    const char* v = KOSGetEnv("QVX_MP_TRACE");
    if (!v) return 0;
    const std::string text(v);
    int bits = 0;
    if (text.find('S') != std::string::npos) bits |= AsyncTraceLevel_System;
    if (text.find('F') != std::string::npos) bits |= AsyncTraceLevel_Functional;
    if (text.find('C') != std::string::npos) bits |= AsyncTraceLevel_Comm;
    if (text.find('D') != std::string::npos) bits |= AsyncTraceLevel_Debug;
    return bits;
  }();
  return level;
}

// Returns null once Clean has run or when memory is short, so callers must test the result. The
// usual call costs one atomic load; gCreate is taken only while no monitor is published.
KOSQvxAsyncProcessMonitor* KOSQvxAsyncProcessMonitor::GetInstance()
{
  KOSQvxAsyncProcessMonitor* monitor = _asyncMonitorInstance.load(std::memory_order_acquire);
  if (monitor) return monitor;
  std::lock_guard lock(gCreate);
  monitor = _asyncMonitorInstance.load(std::memory_order_acquire);
  // Looked at again under the lock, since another thread may have made the monitor while this one
  // was waiting.
  if (monitor || gCleaned) return monitor;
  monitor = new (std::nothrow) KOSQvxAsyncProcessMonitor();
  if (!monitor) return nullptr;
  // This reference belongs to the static pointer and is given back by Clean.
  monitor->AddRef();
  monitor->Initialize();
  // Published last: the release store pairs with the acquire loads above, so a thread that sees
  // the pointer also sees the finished initialisation.
  _asyncMonitorInstance.store(monitor, std::memory_order_release);
  return monitor;
}

void KOSQvxAsyncProcessMonitor::Initialize()
{
  InitializeFilter();
  _pid = KOSGetProcessId();
  _pidMessage = std::make_unique<MonitorMessage>("Pid", KOSUnicodeString(Decimal(_pid)));
  _processType = "Unknown";
  _direction = "--";
  KOSQvsXmlTraces::StartTrace();
  KOSPlxEventController::get().AddListener(*this);
  hlm::internal::v1::exit_callback(&KOSQvxAsyncProcessMonitor::Clean, 1);
}

// Builds the set of bits to leave out of the XML and file output; the console has its own filter.
// Words are joined by "+", and unknown ones are ignored. "DEV+DEBUG" gives 0x200 | 0x8 = 0x208: a
// message of level 513 (0x201) shares the 0x200 bit and is left out, while level 257 (0x101)
// passes.
void KOSQvxAsyncProcessMonitor::InitializeFilter()
{
  const char* v = KOSGetEnv("QVX_ASYNC_MIKOS_MASK");
  if (!v) return;
  static const struct {
    const char* word;
    int bits;
  } kWords[] = {{"TYPE", 0xFF}, {"SYSTEM", 0x1},  {"FUNCTIONAL", 0x2}, {"COMM", 0x4},      {"DEBUG", 0x8},
                {"USE", 0xFF00}, {"USER", 0x100}, {"DEV", 0x200},      {"VERBOSE", 0x400}, {"UQT", 0x800}};
  _mask = 0;
  KOSToken words{KOSUnicodeString(v)};
  const KOSUnicodeString plus("+");
  while (words.HasMoreTokens()) {
    const std::string word = words.GetNextToken(plus).ConvertToUTF8();
    for (const auto& w : kWords)
      if (word == w.word) _mask |= w.bits;
  }
}

void KOSQvxAsyncProcessMonitor::SetProcessTypeData()
{
  KOSQvxAsyncMPConstants* constants = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  const int appli = constants ? constants->GetCurrentAppli() : 0;
  // The texts change only with the process kind: most traces take no lock here.
  if (appli == _appliShown.load(std::memory_order_acquire)) return;
  const char* type = "Unknown";
  const char* direction = "--";
  switch (appli) {
    case KOSQvxAsyncProcessConstants::Appli_ZOLTA:
      type = "ZOLTA";
      direction = "->";
      break;
    case KOSQvxAsyncProcessConstants::Appli_VVS:
      type = "VVS";
      direction = "<-";
      break;
    case KOSQvxAsyncProcessConstants::Appli_PLMQL:
      type = "PLMQL";
      direction = "<-";
      break;
    default:
      break;
  }
  // The console output reads both texts under this mutex. _appliShown is stored after them, so a
  // thread that finds it up to date also finds the new texts.
  std::lock_guard lock(_mutex);
  _processType = type;
  _direction = direction;
  _appliShown.store(appli, std::memory_order_release);
}

// Holds back verbose messages only. Level 1028 & 0xFF00 is 1024, the verbose bit, so it needs the
// environment variable or the error severity; level 513 gives 512 and passes.
bool KOSQvxAsyncProcessMonitor::HasToBeTraced(int iLevel, AsyncTraceWarningLevel iSeverity)
{
  if ((iLevel & 0xFF00) != AsyncTraceLevel_Verbose) return true;
  return iSeverity == AsyncTraceError || VerboseWanted();
}

// Call with _mutex held, as it changes the last tick and stamp. Tick 1000 gives 100050, and a
// second plain message on that tick 100051. The 50 leaves room below: on a new tick, a sent
// message gets 100040 and a received one 100060, so the sending sorts before the receipt even if
// two processes trace them on the same tick.
std::uint64_t KOSQvxAsyncProcessMonitor::GetSyncStamp(int iTransaction)
{
  const std::uint64_t tick = KOSGetSystemTimeAsFileTime();
  std::uint64_t stamp;
  if (tick != _lastTick) {
    _lastTick = tick;
    stamp = tick * 100 + 50;
  } else {
    stamp = _lastStamp + 1;
  }
  if (iTransaction == AsyncTraceReceived) stamp += 10;
  else if (iTransaction == AsyncTraceSent) stamp -= 10;
  _lastStamp = stamp;
  return stamp;
}

// Names the high and the low byte separately: 513 becomes "Dev_System", 1028 "Verb_Comm". A byte
// with several bits set matches no case and adds no text.
KOSUnicodeString KOSQvxAsyncProcessMonitor::AsyncTraceLevelToChar(int iLevel)
{
  std::string text;
  switch (iLevel & 0xFF00) {
    case AsyncTraceLevel_User: text = "User_"; break;
    case AsyncTraceLevel_Dev: text = "Dev_"; break;
    case AsyncTraceLevel_Verbose: text = "Verb_"; break;
    case AsyncTraceLevel_UQT: text = "UQT_"; break;
    default: break;
  }
  switch (iLevel & 0xFF) {
    case AsyncTraceLevel_System: text += "System"; break;
    case AsyncTraceLevel_Functional: text += "Functional"; break;
    case AsyncTraceLevel_Comm: text += "Comm"; break;
    case AsyncTraceLevel_Debug: text += "Debug"; break;
    default: break;
  }
  return KOSUnicodeString(text);
}

const char* KOSQvxAsyncProcessMonitor::AsyncTraceWarningLevelToChar(AsyncTraceWarningLevel iSeverity)
{
  switch (iSeverity) {
    case AsyncTraceWarning: return "Warning";
    case AsyncTraceError: return "Error";
    default: return "Info";
  }
}

bool KOSQvxAsyncProcessMonitor::IsCalledOnMainThread() { return KOSThreads::IsMainThread(); }

void KOSQvxAsyncProcessMonitor::DumpAsyncTraceToConsole(const KOSUnicodeString& iMessage, int iLevel,
                                                        int iRelatedPid, bool iCollapsible)
{
  std::lock_guard lock(_mutex);
  // A run of collapsible messages prints the first in full and a dot for each later one. The flag
  // is shared by the threads, so a full message from any of them ends the run.
  if (iCollapsible && _lastCollapsible) {
    std::fputs(".", stdout);
  } else {
    const std::string related = iRelatedPid == -1 ? "NONE" : iRelatedPid == 0 ? "ALL" : Decimal(iRelatedPid);
    const std::string line = _direction.ConvertToUTF8() + "[MP Async - " + AsyncTraceLevelToChar(iLevel).ConvertToUTF8() +
                             " ; " + _processType.ConvertToUTF8() + " process " +
                             _pidMessage->GetText().ConvertToUTF8() + " ; P: " + related +
                             "] : " + iMessage.ConvertToUTF8() + "\n";
    std::fputs(line.c_str(), stdout);
  }
  // A dot has no line end, so without the flush it could stay in the buffer and show no progress.
  std::fflush(stdout);
  _lastCollapsible = iCollapsible;
}

// Call with _mutex held. A result of 0 means that the thread has no file, because there is no
// directory or the open failed. That is remembered as well, so a failed open is not tried again
// for each message.
unsigned int KOSQvxAsyncProcessMonitor::GetLogFileForThread(unsigned int iTid)
{
  const auto found = _threadFiles.find(iTid);
  if (found != _threadFiles.end()) return found->second;
  // The base that the XML trace session uses (it sets the variable when it
  // chose the base itself). "stderr" and "stdout" have no directory.
  static const std::string directory = [] {
    const char* v = KOSGetEnv("NUX_XML_TRACE");
    const std::string d = v ? v : "";
    return d == "stderr" || d == "stdout" ? std::string() : d;
  }();
  unsigned int descriptor = 0;
  if (!directory.empty()) {
    const std::string name = "Session_NUX_" + KOSTime::Now().ConvertToString("%y-%m-%d_h%Hm%Ms%S").ConvertToUTF8() +
                             "_ZOLTA_" + Decimal(KOSQvxAsyncPrivateServices().GetMasterProcessId()) + "_AT_" +
                             Decimal(iTid) + ".traces";
    if (FAILED(KOSFOpen(KOSMakePath(directory, name), "a", descriptor))) descriptor = 0;
  }
  _threadFiles[iTid] = descriptor;
  _lineCounters[iTid] = 0;
  return descriptor;
}

// Writes one record of 13 fields, each closed by "#sep#", with the thread's line number in the
// first and the sixth. Returns E_FAIL, with nothing written, when the thread has no file. The
// mutex covers only the stamp and the shared maps, so threads don't hold each other up while they
// build and write their records.
HRESULT KOSQvxAsyncProcessMonitor::LogMessageForCurrentThread(int iLevel, int iTransaction,
                                                              AsyncTraceWarningLevel iSeverity,
                                                              const KOSUnicodeString& iMessage,
                                                              const std::string& iRelated,
                                                              const std::string& iCaller)
{
  const unsigned int tid = CurrentThreadId();
  unsigned int descriptor;
  int line;
  // An alias given to SetNewTid changes only the number shown; the file and the line counter stay
  // with the real thread id.
  unsigned int shown = tid;
  std::uint64_t stamp;
  {
    std::lock_guard lock(_mutex);
    stamp = GetSyncStamp(iTransaction);
    descriptor = GetLogFileForThread(tid);
    if (descriptor == 0) return E_FAIL;
    line = _lineCounters[tid]++;
    const auto alias = _threadAliases.find(tid);
    if (alias != _threadAliases.end()) shown = alias->second;
  }
  // Only this thread writes its file; Clean cannot run while a trace does.
  const std::string number = Decimal(line);
  std::string text;
  // Room for the fixed fields and three bytes for a character of the message. A longer record
  // still fits, as the string then grows.
  text.reserve(160 + 3 * static_cast<std::size_t>(iMessage.GetLengthInChar()));
  const auto field = [&text](std::string_view iField) {
    text += iField;
    text += "#sep#";
  };
  field(number);
  field(Decimal(iLevel));
  field("QVS");
  field(Decimal(stamp));
  field("MT Async");
  field(number);
  field(LocalClockText());
  field(AsyncTraceWarningLevelToChar(iSeverity));
  field(iMessage.ConvertToUTF8());
  field(Decimal(shown));
  field(iRelated);
  field(Decimal(iTransaction));
  field(iCaller);
  text += '\n';
  KOSFWrite(descriptor, text.data(), text.size());
  return S_OK;
}

void KOSQvxAsyncProcessMonitor::TraceAsyncMessage(const KOSQvxAsyncMonitorString& iMessage, int iLevel,
                                                  int iRelatedPid, int iTransaction, bool iCollapsible,
                                                  AsyncTraceWarningLevel iSeverity, bool iPerThread)
{
  if (!AsyncMonitoringActivated()) return;
  // Has to come before GetInstance: without the lock, Clean could free the monitor between the
  // reading of the pointer and its use.
  TraceScope scope;
  KOSQvxAsyncProcessMonitor* monitor = GetInstance();
  if (!monitor) {
    gSwitchedOff.store(true);
    return;
  }
  monitor->TraceLocked(iMessage, iLevel, iRelatedPid, iTransaction, iCollapsible, iSeverity, iPerThread);
}

// Expects gLife to be held by the caller. The XML side and the console are decided separately, so
// a message masked from the one can still appear on the other.
void KOSQvxAsyncProcessMonitor::TraceLocked(const KOSQvxAsyncMonitorString& iMessage, int iLevel, int iRelatedPid,
                                            int iTransaction, bool iCollapsible, AsyncTraceWarningLevel iSeverity,
                                            bool iPerThread)
{
  SetProcessTypeData();
  if (!HasToBeTraced(iLevel, iSeverity)) return;

  if (XmlOutputWanted() && KOSQvsXmlTraces::IsActive().load() && (_mask & iLevel) == 0) {
    const std::string related = Decimal(iRelatedPid);
    const std::string caller = _callerFile.ConvertToUTF8();
    // The caller's place is good for one message. Without the reset, a later trace of this thread
    // that sets no place would show the old one.
    _callerFile = "NO_FILE";
    if (iPerThread) {
      // A thread without a file loses the line; no node replaces it.
      LogMessageForCurrentThread(iLevel, iTransaction, iSeverity, iMessage.StringRef(), related, caller);
    } else {
      std::string stamp;
      KOSUnicodeString pid;
      {
        // Stamp and pid text are copied under the lock and the node is built after it, so the XML
        // calls run without _mutex.
        std::lock_guard lock(_mutex);
        stamp = Decimal(GetSyncStamp(iTransaction));
        pid = _pidMessage->GetText();
      }
      const MonitorMessage info("Info", iMessage.StringRef());
      KOSNuxXmlElementSR node = KOSQvsXmlTraces::GetQvsXmlTracer("MP Async", AsyncTraceWarningLevelToChar(iSeverity),
                                                                 info, iLevel, "QVS");
      KOSNuxXmlElementSR at = node << iMessage.StringRef();
      at = at << MonitorMessage("SyncId", KOSUnicodeString(stamp));
      at = at << MonitorMessage("CallerFile", KOSUnicodeString(caller));
      // Written only when SetNewPid has given a pid other than that of the real process.
      if (!(pid == KOSUnicodeString(Decimal(KOSGetProcessId())))) at = at << MonitorMessage("Pid", pid);
      if (iRelatedPid != -1) at = at << MonitorMessage("RelatedPID", KOSUnicodeString(related));
      if (iTransaction != 0) at = at << MonitorMessage("Transaction", KOSUnicodeString(Decimal(iTransaction)));
      EndXmlMessage(node);
    }
  }

  // One common bit is enough: with "S" in the variable the console level is 1, so 257, 513 and
  // 1025 are shown and 1028 is not.
  if (_consoleLevel & iLevel) DumpAsyncTraceToConsole(iMessage.StringRef(), iLevel, iRelatedPid, iCollapsible);
}

void KOSQvxAsyncProcessMonitor::_SetCallerInfo(const char* iFile, int iLine)
{
  _callerFile = KOSUnicodeString(std::string(iFile ? iFile : "") + "#" + Decimal(iLine));
}

void KOSQvxAsyncProcessMonitor::SetNewPid(int iPid)
{
  if (!AsyncMonitoringActivated()) return;
  TraceScope scope;
  KOSQvxAsyncProcessMonitor* monitor = GetInstance();
  if (!monitor) return;
  // The pid text is replaced while other threads may be tracing. They read it under the same
  // mutex, so none sees the freed one.
  std::lock_guard lock(monitor->_mutex);
  monitor->_pid = iPid;
  monitor->_pidMessage = std::make_unique<MonitorMessage>("Pid", KOSUnicodeString(Decimal(iPid)));
}

void KOSQvxAsyncProcessMonitor::SetNewTid(unsigned int iTid)
{
  if (!AsyncMonitoringActivated()) return;
  TraceScope scope;
  KOSQvxAsyncProcessMonitor* monitor = GetInstance();
  if (!monitor) return;
  std::lock_guard lock(monitor->_mutex);
  // Keyed by the real id of the calling thread, so a thread can set an alias only for itself.
  monitor->_threadAliases[CurrentThreadId()] = iTid;
}

// The first two values of the event are severity and level; the rest are joined into the text
// without separators. Source "VVS Async" with the further values "read " and 3 gives "VVS Async:
// read 3".
void KOSQvxAsyncProcessMonitor::Receive(KOSPlxEventContext& iContext)
{
  if (iContext.event.name != "AsyncTrace") return;
  // Events come from other libraries: a malformed one is dropped.
  if (!iContext.event.source || iContext.info.Size() < 2) return;
  int severity = 0, level = 0;
  if (FAILED(iContext.info[0].TryGetInt(severity)) || FAILED(iContext.info[1].TryGetInt(level))) return;
  const std::string& source = iContext.event.source->GetName();
  std::string text = source + ": ";
  for (int i = 2; i < iContext.info.Size(); ++i) AppendValue(text, iContext.info[i]);
  int pid;
  {
    // The lock is held for the copy alone. TraceAsyncMessage takes _mutex again further down, and
    // a std::mutex can't be locked twice by one thread.
    std::lock_guard lock(_mutex);
    pid = _pid;
  }
  // Only worker threads of this one source get their own file; its main-thread events and those of
  // other sources become XML nodes.
  const bool perThread = source == "VVS Async" && !IsCalledOnMainThread();
  TraceAsyncMessage(KOSQvxAsyncMonitorString(KOSUnicodeString(text)), level, pid, AsyncTraceNoTransaction, false,
                    static_cast<AsyncTraceWarningLevel>(severity), perThread);
}

// Runs as the exit callback that Initialize registered and hands its argument back unchanged. The
// order matters: first the switch, so new traces stop early, then gCleaned, then the listener, and
// last the wait for running traces.
int KOSQvxAsyncProcessMonitor::Clean(int iArgument)
{
  gSwitchedOff.store(true);
  KOSQvxAsyncProcessMonitor* monitor;
  {
    std::lock_guard lock(gCreate);
    gCleaned = true;  // nothing makes a new monitor from now on
    monitor = _asyncMonitorInstance.load(std::memory_order_acquire);
  }
  // An exit from inside a trace of this thread keeps the monitor alive.
  if (!monitor || tTraceDepth > 0) return iArgument;
  // No Receive runs once this returns; the lock then waits for the traces
  // that are still running.
  KOSPlxEventController::get().RemoveListener(*monitor);
  {
    // Waits until no thread is inside a trace. A thread that held the shared lock itself would
    // wait here forever, which is why the call returns earlier when tTraceDepth is above 0.
    std::unique_lock life(gLife);
    // A trace that passed the switch before it was set may get the lock after this. It then finds
    // no pointer, and gCleaned keeps GetInstance from making a new monitor.
    _asyncMonitorInstance.store(nullptr, std::memory_order_release);
    std::lock_guard lock(monitor->_mutex);
    for (auto& [tid, descriptor] : monitor->_threadFiles)
      if (descriptor != 0) {
        KOSFClose(descriptor);
        descriptor = 0;
      }
  }
  // Done after the block above has ended, because its lock sits on a mutex inside the monitor,
  // which this release may destroy.
  monitor->Release();
  return iArgument;
}
