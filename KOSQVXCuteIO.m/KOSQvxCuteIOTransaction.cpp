/*
 * Common ground for the stream transactions: it holds their notifier, monitor and incident
 * collector, answers for operations a kind does not support, and gathers debug text. The three
 * collaborators are counted references guarded by one mutex; the getters hand out an extra
 * reference that the caller must release. State changes reach the notifier through NotifyState,
 * which calls it with the mutex free. Debug text piles up through AppendDetailsForDebug and is
 * written under the transaction's own name at a flush, at the latest in the destructor.
 */
#include "KOSQvxCuteIOTransaction.h"

#include <atomic>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSIQvxIncidentCollector.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxServicesForSIM.h"

namespace {

// The constructor adds 1 to the value fetched, so the first transaction of the process gets number
// 1: a kind name "X" gives "X_1.txt", the next "X_2.txt". Being atomic, it lets two threads create
// transactions at once without sharing a number.
std::atomic<std::uint32_t> gTransactionCounter{0};

// Keeps a new reference on iNew in ioSlot and releases the old one.
template <class T>
void Replace(T*& ioSlot, T* iNew)
{
  // The new reference is taken before the old one is dropped. If both are the same object with a
  // count of 1, the opposite order would destroy it before it is stored again.
  if (iNew) iNew->AddRef();
  T* old = ioSlot;
  ioSlot = iNew;
  if (old) old->Release();
}

// A local-save transaction name that may become one file name: not empty,
// no separator of either kind and no "..".
bool IsPlainName(const std::string& iName)
{
  // The ".." test looks anywhere in the name, so "a..b" is refused although it holds no separator,
  // while "a.b" passes.
  return !iName.empty() && iName.find('/') == std::string::npos && iName.find('\\') == std::string::npos &&
         iName.find("..") == std::string::npos;
}

}  // namespace

KOSQvxCuteIOTransaction::KOSQvxCuteIOTransaction(const char* iKindName, KOSVVSTransaction* iVaultTransaction)
    : _name(KOSUnicodeString(std::string(iKindName) + "_" + std::to_string(gTransactionCounter.fetch_add(1) + 1) +
                             ".txt")),
      _pVaultTransaction(iVaultTransaction),
      _trace("VVS")
{
}

// Pending debug text is written first, then the references go. No lock is taken here, so no other
// thread may still be using the object.
KOSQvxCuteIOTransaction::~KOSQvxCuteIOTransaction()
{
  FlushDetailsForDebug();
  Replace<KOSIQvxCioNotifier>(_pNotifier, nullptr);
  Replace<KOSIQvxCuteIOMonitor>(_pMonitor, nullptr);
  Replace<KOSIQvxIncidentCollector>(_pCollector, nullptr);
}

// The exchange forms a kind does not provide.
HRESULT KOSQvxCuteIOTransaction::Execute(KOSIAsyncTaskCompletionCallBackBase*, KOSUuid&)
{
  // The check must not return, as the function has no value to give after it. A caller therefore
  // has to know which form of Execute the kind overrides.
  KOSFatalCheckFailed("0", "PrivateInterfaces/KOSQvxCuteIOTransaction", __LINE__);
}

HRESULT KOSQvxCuteIOTransaction::Execute(KOSQvxVVSAsyncCallBackNotifier*, KOSIQvxAsyncResult**)
{
  KOSFatalCheckFailed("0", "PrivateInterfaces/KOSQvxCuteIOTransaction", __LINE__);
}

HRESULT KOSQvxCuteIOTransaction::Execute(void (*)(void*))
{
  KOSFatalCheckFailed("0", "PrivateInterfaces/KOSQvxCuteIOTransaction", __LINE__);
}

HRESULT KOSQvxCuteIOTransaction::Execute()
{
  KOSFatalCheckFailed("0", "PrivateInterfaces/KOSQvxCuteIOTransaction", __LINE__);
}

HRESULT KOSQvxCuteIOTransaction::CancelAsynchronous() { return E_NOTIMPL; }

// The notifier hears of the closure before the state changes, so a callback that asks GetStatus
// still gets the state from before the close.
HRESULT KOSQvxCuteIOTransaction::Close()
{
  NotifyState(KOSIQvxCioNotifier::TransClosure);
  SetState(eTransClosed);
  return S_OK;
}

// The pointer handed out leads into this object: it is not a copy and is valid only while the
// transaction lives.
HRESULT KOSQvxCuteIOTransaction::GetUuid(KOSUuid*& oUuid)
{
  oUuid = &_uuid;
  return S_OK;
}

// Only the state carries information here; the result is S_OK whatever happened in earlier steps.
HRESULT KOSQvxCuteIOTransaction::GetStatus(eTransactionState& oState, long& oResult)
{
  oState = State();
  oResult = S_OK;
  return S_OK;
}

// Null is refused, so a notifier can be replaced but not detached through this call. The cast is
// there because the slot holds a non-const pointer.
HRESULT KOSQvxCuteIOTransaction::SetNotifier(const KOSIQvxCioNotifier* iNotifier)
{
  if (!iNotifier) return E_FAIL;
  std::lock_guard lock(_mutex);
  Replace(_pNotifier, const_cast<KOSIQvxCioNotifier*>(iNotifier));
  return S_OK;
}

// Having no notifier is not an error: the answer is still S_OK and oNotifier keeps its earlier
// value. Callers must set it to null beforehand to tell the cases apart, as NotifyState does.
HRESULT KOSQvxCuteIOTransaction::GetNotifier(KOSIQvxCioNotifier*& oNotifier)
{
  std::lock_guard lock(_mutex);
  if (_pNotifier) {
    _pNotifier->AddRef();
    oNotifier = _pNotifier;
  }
  return S_OK;
}

HRESULT KOSQvxCuteIOTransaction::UpdatePreparedLnkUrl(const KOSVVSUrl&, int, const KOSVVSUrl&, int) { return E_FAIL; }

HRESULT KOSQvxCuteIOTransaction::GetSizeOfStreamsToTransfer(unsigned int&) const { return E_NOTIMPL; }

HRESULT KOSQvxCuteIOTransaction::GetCanceledStreams(KOSPlxList<KOSQvxCioUrlUsageCtx>&) const { return E_NOTIMPL; }

void KOSQvxCuteIOTransaction::ForgetCanceledStreams() {}

// With false, EndStreamMgtContext in the manager does not ask for the canceled streams at all, so
// nothing of them outlives the transaction.
bool KOSQvxCuteIOTransaction::ShouldCanceledContextBeTransferedAtClosure() { return false; }

HRESULT KOSQvxCuteIOTransaction::HookAddCanceledContext(KOSQvxCioUrlUsageCtx*) { return E_NOTIMPL; }

HRESULT KOSQvxCuteIOTransaction::SetMonitor(KOSIQvxCuteIOMonitor* iMonitor)
{
  if (!iMonitor) return E_FAIL;
  std::lock_guard lock(_mutex);
  Replace(_pMonitor, iMonitor);
  return S_OK;
}

// Unlike GetNotifier, this one fails when nothing is set, and oMonitor is then null.
HRESULT KOSQvxCuteIOTransaction::GetMonitor(KOSIQvxCuteIOMonitor*& oMonitor)
{
  std::lock_guard lock(_mutex);
  oMonitor = _pMonitor;
  if (!oMonitor) return E_FAIL;
  oMonitor->AddRef();
  return S_OK;
}

HRESULT KOSQvxCuteIOTransaction::SetIncidentCollector(KOSIQvxIncidentCollector* iCollector)
{
  if (!iCollector) return E_FAIL;
  std::lock_guard lock(_mutex);
  Replace(_pCollector, iCollector);
  return S_OK;
}

HRESULT KOSQvxCuteIOTransaction::GetIncidentCollector(KOSIQvxIncidentCollector*& oCollector)
{
  std::lock_guard lock(_mutex);
  oCollector = _pCollector;
  if (!oCollector) return E_FAIL;
  oCollector->AddRef();
  return S_OK;
}

// The transaction's own collector has priority; the factory is asked only when none was set. With
// neither, the error text is dropped silently, because reporting must not make the load or save
// fail.
void KOSQvxCuteIOTransaction::_DumpError(const char* iKey, const KOSUnicodeString& iText)
{
  KOSIQvxIncidentCollector_var collector;
  KOSIQvxIncidentCollector* own = nullptr;
  if (SUCCEEDED(GetIncidentCollector(own))) collector = KOSIQvxIncidentCollector_var(own);
  else KOSQvxIncidentCollectorFactory::FindIncidentCollector(collector);
  if (!collector) return;
  KOSQvxIncidentParameters parameters;
  parameters.Append(iText);
  collector->AddIncidentWithParams(iKey, "KOSQvxCuteIOErrors", KOSErrorErrorType, KOSUnicodeString(), parameters, {},
                                   {});
}

void KOSQvxCuteIOTransaction::DumpLoadError(const KOSUnicodeString& iText, unsigned char)
{
  _DumpError("CIO_LoadCommit_Points_Missing_Files", iText);
}

void KOSQvxCuteIOTransaction::DumpSaveError(const KOSUnicodeString& iText, unsigned char)
{
  _DumpError("CIO_SaveCommit_Points_Missing_Files", iText);
}

// With traces off nothing is stored, so calls cost little. A line added while they are on stays
// until the next flush.
void KOSQvxCuteIOTransaction::AppendDetailsForDebug(const KOSUnicodeString& iText)
{
  if (!KOSQvsXmlTraces::IsActive().load(std::memory_order_acquire)) return;
  _debugDetails += iText;
  _debugDetails += KOSUnicodeString("\n");
}

void KOSQvxCuteIOTransaction::FlushDetailsForDebug()
{
  // An empty text produces no file. The active flag is not looked at again, so lines gathered
  // before traces were stopped are still written.
  if (_debugDetails.IsEmpty()) return;
  KOSQvsXmlTraces::DumpToNuxFile(_name, _debugDetails);
  // Emptied so that a flush before destruction does not make the destructor write the same lines
  // again.
  _debugDetails = KOSUnicodeString();
}

// Gives a newly opened journal, or null when logging is off or some step fails. The caller must
// test for null and owns the file, which it ends with fclose.
std::FILE* KOSQvxCuteIOTransaction::GetJournalFile()
{
  // Read once, at the first call in the process: setting or removing the variable later has no
  // effect. Its mere presence counts, whatever its value.
  static const bool sLogStreams = KOSGetEnv("QVX_LOG_LOCAL_SAVE_STREAMS") != nullptr;
  if (!sLogStreams) return nullptr;
  KOSUnicodeString directory;
  if (FAILED(KOSQvxServicesForSIM::GetImagePath(directory))) return nullptr;
  // The name comes from the session image: it may only ever name one file
  // of the image directory.
  const std::string name = KOSQvxServicesForSIM::GetTransactionName().ConvertToUTF8();
  if (!IsPlainName(name)) return nullptr;
  const std::string path = directory.ConvertToUTF8() + "/LS_" + name + ".txt";
  // O_NOFOLLOW makes the open fail if the last path part is a symbolic link, and O_TRUNC discards
  // an earlier journal of the same name. A new file is readable and writable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w");
  // On success the stream owns the descriptor and fclose closes both; after a failure it still
  // belongs to this function and would leak.
  if (!file) ::close(fd);
  return file;
}

KOSPlxKeyString KOSQvxCuteIOTransaction::GetLocalVaultLockType() const
{
  switch (_LocalVaultCacheLock) {
    case 0: return KOSPlxKeyString("Lock to LocalSave");
    case 1: return KOSPlxKeyString("Lock to Download");
    case 2: return KOSPlxKeyString("Lock to LocalSave and Download");
    default: return KOSPlxKeyString("Invalid lock type");
  }
}

void KOSQvxCuteIOTransaction::TraceAndKeepLine(KOSAsync::TracePriority iLevel, const KOSAsync::Msg& iLine)
{
  _trace.StartNewTrace(iLevel) << iLine.Text() << KOSAsync::EoT();
  AppendDetailsForDebug(iLine.Text());
}

void KOSQvxCuteIOTransaction::AssertInconsistentState(const char* iFile, int iLine)
{
  __QvxAssertionFailed(iFile, iLine, KOSUnicodeString("Stream transaction in inconsistent state"));
}

// The cast writes to a context received as const, so the context object itself must not have been
// created const.
void KOSQvxCuteIOTransaction::SetContextUuid(const KOSQvxCioUrlUsageCtx& iContext, const KOSUuid& iUuid)
{
  const_cast<KOSQvxCioUrlUsageCtx&>(iContext).SetUuid(iUuid);
}

void KOSQvxCuteIOTransaction::SetContextStatus(const KOSQvxCioUrlUsageCtx& iContext,
                                               KOSQvxCioUrlUsageCtx::TransactionStatus iStatus)
{
  const_cast<KOSQvxCioUrlUsageCtx&>(iContext).SetTransactionStatus(iStatus);
}

HRESULT KOSQvxCuteIOTransaction::InstallConnection(const KOSQvxCioUrlUsageCtx& iContext,
                                                   KOSQvxPowerIOURLCachedConnection* iConnection, bool iOwned)
{
  return iContext.InitializeConnectionHolder(iConnection, iOwned);
}

HRESULT KOSQvxCuteIOTransaction::SetSavingPrepared(KOSQvxCioUrlUsageSavingCtx& iContext, const KOSVVSUrl* iUrl,
                                                   const int* iWS)
{
  return iContext.SetPrepared(iUrl, iWS);
}

HRESULT KOSQvxCuteIOTransaction::UpdateSavingUrl(KOSQvxCioUrlUsageSavingCtx& iContext) { return iContext.UpdateUrl(); }

HRESULT KOSQvxCuteIOTransaction::GetContextUrlToSave(KOSQvxCioUrlUsageSavingCtx& iContext, KOSVVSUrl& oUrl)
{
  return iContext.GetUrlToSave(oUrl);
}

bool KOSQvxCuteIOTransaction::IsContextUpdated(const KOSQvxCioUrlUsageSavingCtx& iContext)
{
  return iContext._updated;
}

// The flag set here is the one IsContextUpdated reports; changing the reference without it would
// leave the context looking untouched.
void KOSQvxCuteIOTransaction::RepointContext(KOSQvxCioUrlUsageSavingCtx& iContext,
                                             const KOSQvxResourceReference& iReference)
{
  iContext._SetReference(iReference);
  iContext._updated = true;
}

void KOSQvxCuteIOTransaction::NotifyState(int iNotification)
{
  // Null to start with, since GetNotifier leaves it alone when there is none. The reference
  // obtained keeps the notifier alive even if SetNotifier replaces it during the callback.
  KOSIQvxCioNotifier* notifier = nullptr;
  GetNotifier(notifier);
  if (!notifier) return;
  // The mode is a bit mask of wanted notifications: with mode 5, notification 4 gives 4 and is
  // sent, while notification 2 gives 0 and is skipped.
  if (notifier->GetTransactionNotificationMode() & iNotification)
    notifier->TransactionChangeState(this, static_cast<KOSIQvxCioNotifier::KOSQvxCioTransactionNotifications>(iNotification));
  notifier->Release();
}
