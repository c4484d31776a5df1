/*
 * Keeps the state of the asynchronous helper platform for one process: settings read from the
 * environment, connection and cookie data, shared message receivers and the table of helper
 * proxies. GetAsyncMPConstants builds the state on first use, and DeleteAsyncMPConstants
 * unpublishes it and empties it without freeing the memory. The table owns one reference per
 * entry, the lookups hand out a further one that the caller releases, and RetrieveAllProcess
 * copies bare pointers. Locks here cover the making and retiring of the state and the cookie pair,
 * not the table.
 */
#include "KOSQvxAsyncMPConstants.h"

#include <cstdlib>
#include <filesystem>
#include <new>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSIMessageReceiver.h"
#include "KOSPlxLogError.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncServices.h"
#include "KOSUuid.h"

#include <unistd.h>

namespace {

constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;  // 513
// Upper bound in bytes that SetZOLTAAppId enforces. The default id fits: 13 characters of prefix
// plus the digits of the process id.
constexpr std::size_t kMaxAppId = 32;

// Reads the variable as an unsigned decimal; false when unset or not a number.
bool ReadUnsigned(const char* iName, std::uint32_t& oValue)
{
  const char* v = KOSGetEnv(iName);
  if (!v || !*v) return false;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  // Trailing characters reject the whole value: "12ms" stops at the m and returns false. oValue is
  // then untouched, so the constructor's settings keep their defaults.
  if (*end != 0) return false;
  oValue = static_cast<std::uint32_t>(n);
  return true;
}

// Presence alone counts, so a variable set to "0" still switches its option on.
bool IsSet(const char* iName) { return KOSGetEnv(iName) != nullptr; }

// Unlike IsSet, an empty value counts as off here, though "0" still counts as on.
bool IsNonEmpty(const char* iName)
{
  const char* v = KOSGetEnv(iName);
  return v && *v;
}

// A tool that the environment puts before the helper must be an absolute
// path to an existing executable file: anything else would let the
// environment choose what runs through PATH or a relative name.
bool IsAcceptableTool(const std::string& iPath)
{
  if (iPath.empty() || iPath[0] != '/') return false;
  std::error_code error;
  // The error_code overload makes a missing or unreadable path return false instead of throwing.
  return std::filesystem::is_regular_file(iPath, error) && KOSFileAccess(iPath, X_OK) == 0;
}

// The published state and the retired ones, kept until the process ends so
// that a pointer read on another thread never dangles.
std::atomic<KOSQvxAsyncMPConstants*> gCurrent{nullptr};
// The mutex is allocated once and not deleted, so it can still be locked while static objects are
// being destroyed at exit.
std::mutex& MakeLock()
{
  static std::mutex* const sLock = new std::mutex;
  return *sLock;
}
// Not deleted either, for the same reason as the lock. Entries are added with MakeLock held.
std::vector<KOSQvxAsyncMPConstants*>& Retired()
{
  static auto* const sRetired = new std::vector<KOSQvxAsyncMPConstants*>;
  return *sRetired;
}

}  // namespace

// Order matters in this constructor: the waiting time is read before the time-out derived from it,
// and the application id and backbone flag are settled before they are copied into the default
// arguments.
KOSQvxAsyncMPConstants::KOSQvxAsyncMPConstants()
    : _processId(KOSGetProcessId()), _platformUuid(KOSUuid().ToString())
{
  const int pid = _processId.load();
  _zoltaAppId = "ZOLTAAsyncMP_" + std::to_string(pid);
  ReadUnsigned("QVX_TIME_OUT", _waitingTime);
  // With QVX_TIME_OUT at 4000 this gives 20000. SetCurrentAppli and IncreaseTimeOut later change
  // the result.
  _timeOutTime = 5 * _waitingTime;
  const bool replayPurify = IsSet("ReplayPurify");
  // Raises short waits to 5000 and leaves longer ones alone. A wait of 4000 becomes 5000 while the
  // time-out computed above remains 20000.
  if (replayPurify && _waitingTime < 5001) _waitingTime = 5000;  // the time-out time stays
  if (const char* wait = KOSGetEnv("QVX_WAIT_IN_ASYNC_PROCESS")) _waitInProcess = wait;
  _hostMonitor = IsSet("QVX_ZOLTAMONITOR");
  ReadUnsigned("QVX_ASYNC_NB_MILLISECONDS_BEFORE_SENDING_MESSAGE_EXPAND", _messageExpandDelay);
  if (const char* dump = KOSGetEnv("QVX_ASYNC_PROCESS_MESSAGE_DUMP_FILE")) _messageDumpFile = dump;
  ReadUnsigned("QVX_NB_PROCESS_TO_START", _processesToStart);
  ReadUnsigned("QVX_ASYNC_PROCESS_MAX_TIME_IDLE_STATE", _maxIdleTime);
  ReadUnsigned("QVX_ASYNC_WATCHKOS_WAITING_TIME", _watchKosWaitingTime);
  _watchKosVerbose = IsNonEmpty("QVX_ASYNC_WATCHKOS_VERBOSE");
  // The process id suffix gives every process its own file: "watch" in process 42 becomes
  // "watch_42".
  if (const char* log = KOSGetEnv("QVX_ASYNC_WATCHKOS_LOG_FILE"))
    _watchKosLogFile = std::string(log) + "_" + std::to_string(pid);
  _helpDebug = IsSet("QVX_HELP_DEBUG");
  // Help debugging and ReplayPurify both switch off the timer here and the killing below, whatever
  // the two specific variables say.
  _watchKosTimerDeactivated = IsSet("QVX_ASYNC_WATCHKOS_DEACTIVATE_TIMER") || _helpDebug || replayPurify;
  _watchKosKillingDeactivated = IsSet("QVX_ASYNC_WATCHKOS_NEVER_KILL") || _helpDebug || replayPurify;
  // The conditional binds more loosely than the or, so this reads as (not mute or replay) ? 0 : 1.
  _processFlags = IsSet("QVX_ASYNC_PROCESS_NOT_MUTE") || replayPurify ? 0 : 1;
  _privateBackbone = IsNonEmpty("QVX_ASYNC_PROCESS_PRIVATE_BACKBONE");

  if (const char* tool = KOSGetEnv("EXECTOOL_ASYNC")) {
    if (IsAcceptableTool(tool)) {
      // Pushed first, so an accepted tool precedes the helper's name in the argument list. A
      // rejected one is logged and the list simply starts with the helper.
      _defaultArguments.emplace_back(tool);
    } else {
      const std::string text = tool;
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_MP_EXECTOOL", [&text] {
        return "EXECTOOL_ASYNC is not an absolute path to an executable file, left out: " + text;
      });
    }
  }
  // The position of these arguments is significant, and the entries starting with a dollar sign
  // are stored literally. The application id is copied now, so a later SetZOLTAAppId does not
  // alter this list.
  _defaultArguments.emplace_back("KOSAsyncProcess");
  _defaultArguments.push_back(_zoltaAppId);
  _defaultArguments.emplace_back("$NAME");
  _defaultArguments.push_back(std::to_string(pid));
  _defaultArguments.emplace_back("$TRANSACTION_ID");
  _defaultArguments.emplace_back(_privateBackbone ? "1" : "0");
}

KOSQvxAsyncMPConstants::~KOSQvxAsyncMPConstants() { _Retire(); }

// Gives back the references the state holds but leaves the object and its plain settings readable
// for threads that still have the pointer. Running it twice is harmless, because the slots are
// nulled and the table is empty after the first run; the destructor relies on that.
void KOSQvxAsyncMPConstants::_Retire()
{
  RemoveAllTasks();
  for (KOSIMessageReceiver** receiver : {&_listUrlsAckReceiver, &_errorReceiver, &_clientDeathReceiver}) {
    if (*receiver) (*receiver)->Release();
    *receiver = nullptr;
  }
  _connection.Clear();
  _hasConnection = false;
}

// Double-checked creation: the common path is one acquire load without the lock, and the second
// load under the lock stops two threads from both building a state. The release store makes the
// finished object visible to the first load. Returns null when the allocation fails, and the next
// call then tries again.
KOSQvxAsyncMPConstants* KOSQvxAsyncMPConstants::GetAsyncMPConstants()
{
  KOSQvxAsyncMPConstants* current = gCurrent.load(std::memory_order_acquire);
  if (current) return current;
  std::lock_guard<std::mutex> guard(MakeLock());
  current = gCurrent.load(std::memory_order_acquire);
  if (!current) {
    current = new (std::nothrow) KOSQvxAsyncMPConstants();
    gCurrent.store(current, std::memory_order_release);
  }
  return current;
}

// Does nothing when no state is published. A later GetAsyncMPConstants builds a fresh state and
// reads the environment again, so pointers kept from before refer to the emptied one.
void KOSQvxAsyncMPConstants::DeleteAsyncMPConstants()
{
  KOSQvxAsyncMPConstants* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(MakeLock());
    old = gCurrent.exchange(nullptr, std::memory_order_acq_rel);
    if (old) Retired().push_back(old);
  }
  // Outside the lock: releasing proxies may trace, and a trace reads the
  // kind of the (next) state.
  if (old) old->_Retire();
}

bool KOSQvxAsyncMPConstants::IsAsyncMaster()
{
  KOSQvxAsyncMPConstants* c = GetAsyncMPConstants();
  KOS_NULL_CHECK(c);
  return c->GetCurrentAppli() == KOSQvxAsyncProcessConstants::Appli_ZOLTA;
}

// Any application other than Appli_ZOLTA gets the longer time-out: a wait of 4000 gives 40000
// instead of 20000. Setting Appli_ZOLTA leaves the current time-out as it is.
HRESULT KOSQvxAsyncMPConstants::SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli iAppli)
{
  _currentAppli = iAppli;
  if (iAppli != KOSQvxAsyncProcessConstants::Appli_ZOLTA) _timeOutTime = 10 * _waitingTime;
  return S_OK;
}

HRESULT KOSQvxAsyncMPConstants::SetZOLTAAppId(const std::string& iAppId)
{
  // An id longer than 32 bytes is a fatal check, not an error code the caller could handle.
  KOS_FATAL_CHECK(iAppId.size() <= kMaxAppId);
  _zoltaAppId = iAppId;
  return S_OK;
}

// Adds one waiting time per call until the time-out reaches thirty of them. With a wait of 1000,
// 5000 becomes 6000, and growth stops at 30000; S_OK is returned even then.
HRESULT KOSQvxAsyncMPConstants::IncreaseTimeOut()
{
  const std::uint32_t now = _timeOutTime.load();
  if (now < 30 * _waitingTime) _timeOutTime = now + _waitingTime;
  return S_OK;
}

HRESULT KOSQvxAsyncMPConstants::SetConnectionParameters(const KOSBinary& iConnection, const char* iRepository,
                                                        const char* iCookieUrl, const char* iCookieContent)
{
  SetCookieInfo(iCookieUrl, iCookieContent);
  _connection = iConnection;
  _hasConnection = true;
  // A null repository keeps the previous one, just as SetCookieInfo keeps the half of the cookie
  // whose argument is null.
  if (iRepository) _repository = iRepository;
  return S_OK;
}

// Both halves change under one lock, so GetCookieInfo cannot return a new URL with old content
// from the same call.
void KOSQvxAsyncMPConstants::SetCookieInfo(const char* iUrl, const char* iContent)
{
  std::lock_guard<std::mutex> guard(_cookieLock);
  if (iUrl) _cookieUrl = KOSUnicodeString(iUrl);
  if (iContent) _cookieContent = iContent;
}

void KOSQvxAsyncMPConstants::GetCookieInfo(std::string& oUrl, std::string& oContent) const
{
  std::lock_guard<std::mutex> guard(_cookieLock);
  oUrl = _cookieUrl.ConvertToUTF8();
  oContent = _cookieContent;
}

KOSUnicodeString KOSQvxAsyncMPConstants::GetCookieUrl() const
{
  std::lock_guard<std::mutex> guard(_cookieLock);
  return _cookieUrl;
}

// Replaces the URL alone; the cookie content stays what SetCookieInfo last stored.
void KOSQvxAsyncMPConstants::SetCookieUrl(const KOSUnicodeString& iUrl)
{
  std::lock_guard<std::mutex> guard(_cookieLock);
  _cookieUrl = iUrl;
}

void KOSQvxAsyncMPConstants::_SetGenericBackBoneHandlers(KOSIMessageReceiver* iListUrlsAck,
                                                         KOSIMessageReceiver* iError,
                                                         KOSIMessageReceiver* iClientDeath)
{
  // The three checks come before the loop, so no slot changes unless all the receivers are
  // present.
  KOS_NULL_CHECK(iListUrlsAck);
  KOS_NULL_CHECK(iError);
  KOS_NULL_CHECK(iClientDeath);
  const std::pair<KOSIMessageReceiver**, KOSIMessageReceiver*> slots[] = {
      {&_listUrlsAckReceiver, iListUrlsAck}, {&_errorReceiver, iError}, {&_clientDeathReceiver, iClientDeath}};
  for (const auto& [slot, receiver] : slots) {
    // The new reference is taken before the old one is dropped. Storing the same receiver again
    // would otherwise risk destroying it between the two calls.
    receiver->AddRef();
    if (*slot) (*slot)->Release();
    *slot = receiver;
  }
}

// The caller must release each non-null receiver it gets. A slot that was not set, or was cleared
// by _Retire, comes back as null.
void KOSQvxAsyncMPConstants::_GetGenericBackBoneHandlers(KOSIMessageReceiver** oListUrlsAck,
                                                         KOSIMessageReceiver** oError,
                                                         KOSIMessageReceiver** oClientDeath) const
{
  const std::pair<KOSIMessageReceiver**, KOSIMessageReceiver*> slots[] = {
      {oListUrlsAck, _listUrlsAckReceiver}, {oError, _errorReceiver}, {oClientDeath, _clientDeathReceiver}};
  for (const auto& [out, receiver] : slots) {
    KOS_NULL_CHECK(out);
    if (receiver) receiver->AddRef();
    *out = receiver;
  }
}

HRESULT KOSQvxAsyncMPConstants::CreateProcess(int& oTransactionId)
{
  // Process id and counter keep names distinct: process 42 with the counter at 3 gives
  // "ProcessAsyncMP_42_3".
  const std::string name =
      "ProcessAsyncMP_" + std::to_string(_processId.load()) + "_" + std::to_string(_nameCounter);
  ++_nameCounter;
  auto* process = new KOSQvxAsyncProcessImplZOLTA(-1, name);
  process->SetProcessFlags(_processFlags);
  const HRESULT hr = AddProcess(process);
  // Read after AddProcess because that call assigns the id.
  oTransactionId = process->GetCurrentTransactionId();
  // Drops the creation reference; after a successful add the table's own reference keeps the
  // proxy.
  process->Release();
  return hr;
}

// Assigns the new transaction id first, then looks for the same id in the table. A duplicate
// returns E_FAIL without taking a reference.
HRESULT KOSQvxAsyncMPConstants::AddProcess(KOSQvxAsyncProcessImplZOLTA* iProcess)
{
  KOS_NULL_CHECK(iProcess);
  const int id = iProcess->AssignNewTransactionID();
  for (KOSQvxAsyncProcessImplZOLTA* entry : _processes) {
    if (entry->GetCurrentTransactionId() == id) {
      KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
          kDevSystem, KOSQvxAsyncMonitorString("Attempt to add a process in the platform already present"), -1,
          AsyncTraceNoTransaction, true);
      return E_FAIL;
    }
  }
  iProcess->AddRef();
  _processes.push_back(iProcess);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kDevSystem, KOSQvxAsyncMonitorString("Adding process to the platform with id ") + id, 0);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kDevSystem,
      KOSQvxAsyncMonitorString("There are now ") + static_cast<int>(_processes.size()) + " processes in the platform",
      0);
  return S_OK;
}

// Returns a referenced proxy that the caller must release, or null.
KOSQvxAsyncProcessImplZOLTA* KOSQvxAsyncMPConstants::GetTask(int iTransactionId) const
{
  KOSQvxAsyncProcessImplZOLTA* found = nullptr;
  // Outside the Appli_ZOLTA process the id is ignored and the first entry is the answer.
  if (GetCurrentAppli() != KOSQvxAsyncProcessConstants::Appli_ZOLTA) {
    if (!_processes.empty()) found = _processes.front();
  } else {
    for (KOSQvxAsyncProcessImplZOLTA* entry : _processes) {
      KOS_NULL_CHECK(entry);
      if (entry->GetCurrentTransactionId() == iTransactionId) {
        found = entry;
        break;
      }
    }
  }
  if (found) found->AddRef();
  return found;
}

// The match carries an extra reference for the caller to release; an unknown process id gives
// null.
KOSQvxAsyncProcessImplZOLTA* KOSQvxAsyncMPConstants::GetTaskByPID(int iPid) const
{
  for (KOSQvxAsyncProcessImplZOLTA* entry : _processes) {
    KOS_NULL_CHECK(entry);
    if (entry->GetPID() == iPid) {
      entry->AddRef();
      return entry;
    }
  }
  return nullptr;
}

// Picks the first idle proxy and gives it a new transaction id, so an id remembered from its
// earlier work no longer finds it. The caller releases the reference; null means that no entry is
// in State_Init.
KOSQvxAsyncProcessImplZOLTA* KOSQvxAsyncMPConstants::ReserveProcess()
{
  for (KOSQvxAsyncProcessImplZOLTA* entry : _processes) {
    KOS_NULL_CHECK(entry);
    if (entry->GetOperationState() == KOSQvxAsyncProcessConstants::State_Init) {
      entry->AddRef();
      entry->AssignNewTransactionID();
      return entry;
    }
  }
  return nullptr;
}

HRESULT KOSQvxAsyncMPConstants::RemoveTask(int iTransactionId)
{
  for (auto it = _processes.begin(); it != _processes.end(); ++it) {
    if ((*it)->GetCurrentTransactionId() == iTransactionId) {
      KOSQvxAsyncProcessImplZOLTA* entry = *it;
      _processes.erase(it);
      // Released after the erase, so the table no longer shows the entry if this was the last
      // reference.
      entry->Release();
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT KOSQvxAsyncMPConstants::RemoveTaskFromEnd(int iTransactionId)
{
  for (auto it = _processes.rbegin(); it != _processes.rend(); ++it) {
    if ((*it)->GetCurrentTransactionId() == iTransactionId) {
      KOSQvxAsyncProcessImplZOLTA* entry = *it;
      // A reverse iterator's base lies one past the element it denotes, hence the step before
      // converting. For a match on the last of three entries, base() is end(), while
      // next(it).base() is the third entry.
      _processes.erase(std::next(it).base());
      entry->Release();
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT KOSQvxAsyncMPConstants::RemoveAllTasks()
{
  // Released outside the table, so a proxy's destruction never meets it half
  // emptied.
  std::vector<KOSQvxAsyncProcessImplZOLTA*> entries;
  entries.swap(_processes);
  for (KOSQvxAsyncProcessImplZOLTA* entry : entries)
    if (entry) entry->Release();
  // The table was emptied by the swap, so E_FAIL means that releasing a proxy put an entry back.
  return _processes.empty() ? S_OK : E_FAIL;
}

// Replaces the caller's vector with bare pointers. They hold no references, so a caller whose next
// steps may remove entries must call AddRef on them first.
void KOSQvxAsyncMPConstants::RetrieveAllProcess(std::vector<KOSQvxAsyncProcessImplZOLTA*>& oProcesses) const
{
  oProcesses = _processes;
}

bool KOSQvxAsyncServices::IsAsyncMaster() { return KOSQvxAsyncMPConstants::IsAsyncMaster(); }

// Goes through GetAsyncMPConstants, so merely asking for the id can create the state.
int KOSQvxAsyncPrivateServices::GetMasterProcessId()
{
  KOSQvxAsyncMPConstants* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(c);
  return c->GetProcessId();
}
