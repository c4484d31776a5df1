/*
 * Folds chains of saved transactions, as recorded in the db.dat journal of an image directory,
 * into one transaction each and clears away the old directories. MergeAndGetMerges reads the
 * journal, takes a backup, then finds the chain of each requested transaction; a chain longer than
 * one gets a new transaction, filled from its last member, and the result is recorded in the
 * journal. Deletion waits for RemoveDeletableTransactions, which the destructor calls. _kept,
 * _merged, _folded and _failed carry from the merge to the deletion what must stay and what may
 * go.
 */
#include "KOSQvxFileTransactionMerger.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveDbDatFileManager.h"
#include "KOSQvxLocalSaveDebugData.h"
#include "KOSQvxLocalSaveFilesDirManager.h"
#include "KOSTime.h"

namespace {

// Receives 0 after the backup, 1 after a copy, 2 after a journal line and 3 after each attempt to
// delete. Null means that nothing is called.
std::atomic<KOSQvxFileTransactionMerger::StepHook> sStepHook{nullptr};

void Step(int iStep)
{
  if (const auto hook = sStepHook.load(std::memory_order_acquire)) hook(iStep);
}

bool Contains(const KOSListValKOSUnicodeString& iList, const KOSUnicodeString& iName)
{
  return std::find(iList.begin(), iList.end(), iName) != iList.end();
}

// The backups of the image, never a transaction of it.
const KOSUnicodeString kBackups("DBBackups");

}  // namespace

void KOSQvxFileTransactionMerger::SetStepHookForTest(StepHook iHook)
{
  sStepHook.store(iHook, std::memory_order_release);
}

KOSQvxFileTransactionMerger::KOSQvxFileTransactionMerger(const KOSUnicodeString& iImageDirectory,
                                                         const KOSListValKOSUnicodeString& iToMerge,
                                                         const KOSQvxLocalSaveIsLogData& iIsLog)
    : _imageDirectory(iImageDirectory),
      _toMerge(iToMerge),
      _isLog(iIsLog),
      _backupDirectory(KOSQvxLocalSaveDebugData::GetBackupDirectory(iImageDirectory))
{
}

// The old directories go when the object dies, so its lifetime decides until when they can still
// be read. The result is dropped here; a caller who needs it calls the method directly.
KOSQvxFileTransactionMerger::~KOSQvxFileTransactionMerger() { RemoveDeletableTransactions(); }

bool KOSQvxFileTransactionMerger::TransactionExists(const KOSUnicodeString& iName) const
{
  return QvxDirectoryEntry(_imageDirectory, iName).IsADirectory();
}

bool KOSQvxFileTransactionMerger::IsJournalName(const KOSUnicodeString& iName) const
{
  return Contains(_journalNames, iName);
}

// Second 1700000000 and number 1 give "M1700000000_1". The clock is read on each call, so the
// seconds may differ between two tries.
KOSUnicodeString KOSQvxFileTransactionMerger::ComputeTransactionIdForMerge(unsigned int iNumber) const
{
  char name[64];
  std::snprintf(name, sizeof name, "M%" PRId64 "_%u", KOSTime::GetCurrentLocalTime().GetSeconds(), iNumber);
  return KOSUnicodeString(name);
}

// Searches from the last journal line backwards and gives an empty name when each transaction is
// broken or there is none.
KOSUnicodeString KOSQvxFileTransactionMerger::ComputeLastValidTransactionId() const
{
  for (int i = _journalNames.Size() - 1; i >= 0; --i)
    if (!KOSQvxLocalSaveDbDatFileManager::IsTransactionBroken(_journalStatuses[i])) return _journalNames[i];
  return {};
}

// Follows the previous names back from iTransaction and appends the chain to oChain, oldest first
// and iTransaction last. oChain is not touched on failure. A previous name shorter than two
// characters means there is no predecessor.
HRESULT KOSQvxFileTransactionMerger::GetTransactionsForMerge(const KOSUnicodeString& iTransaction,
                                                             KOSListValKOSUnicodeString& oChain) const
{
  if (iTransaction.IsEmpty()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Empty transaction to merge");
    return E_UNEXPECTED;
  }
  int current = 0;
  while (current < _journalNames.Size() && _journalNames[current] != iTransaction) ++current;
  if (current == _journalNames.Size()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Transaction not in db.dat: " + iTransaction);
    return E_UNEXPECTED;
  }
  KOSListValKOSUnicodeString recorded;
  // Each step goes to an earlier line, so the walk ends.
  for (KOSUnicodeString previous = _journalPrevious[current]; previous.GetLengthInChar() >= 2;
       previous = _journalPrevious[current]) {
    // Nothing stands before the first line, so a predecessor named there cannot be found and the
    // journal counts as corrupted.
    if (current == 0) {
      const KOSUnicodeString first = _journalNames[0];
      KOSPlx::LogError(1, __FILE__, __LINE__, "LOCALSAVE003", [&] {
        return "db.dat corrupted, previous transction unavailable" + previous.ConvertToUTF8() + " for " +
               first.ConvertToUTF8();
      });
      return E_FAIL;
    }
    int found = current - 1;
    while (found >= 0 && _journalNames[found] != previous) --found;
    if (found < 0) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Previous transaction not in db.dat: " + previous);
      return E_UNEXPECTED;
    }
    recorded.Append(previous);
    current = found;
  }
  // recorded runs from newest to oldest and is turned round here. If C3 names B2 and B2 names A1,
  // recorded is B2, A1 and the chain becomes A1, B2, C3.
  for (int i = recorded.Size() - 1; i >= 0; --i) oChain.Append(recorded[i]);
  oChain.Append(iTransaction);
  return S_OK;
}

// Identical names give S_FALSE and copy nothing, which callers testing with FAILED take as
// success. The source directory must exist; the target is created when missing.
HRESULT KOSQvxFileTransactionMerger::CopyTransactionSessionData(const KOSUnicodeString& iFrom,
                                                                const KOSUnicodeString& iTo)
{
  if (iFrom == iTo) return S_FALSE;
  const KOSUnicodeString from = KOSQvxFileServices::Join(_imageDirectory, iFrom);
  if (!QvxDirectoryEntry(from).IsADirectory()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "No directory for transaction " + iFrom);
    return E_UNEXPECTED;
  }
  const KOSUnicodeString to = KOSQvxFileServices::Join(_imageDirectory, iTo);
  if (!QvxDirectoryEntry(to).IsADirectory()) {
    KOSQvxLocalSaveFilesDirManager image(_imageDirectory);
    if (const HRESULT hr = image.CreateTransaction(to); FAILED(hr)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Transaction creation failed " + to);
      return hr;
    }
  }
  KOSQvxLocalSaveFilesDirManager source(from);
  if (const HRESULT hr = source.CopyLocalSaveFiles(to, _isLog); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Copy of transaction " + iFrom + " failed");
    return hr;
  }
  return S_OK;
}

HRESULT KOSQvxFileTransactionMerger::ManageTransactionMergeInfos(const KOSUnicodeString& iTransaction,
                                                                 KOSListValKOSUnicodeString& oChain,
                                                                 KOSUnicodeString& oMergedName)
{
  if (const HRESULT hr = GetTransactionsForMerge(iTransaction, oChain); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "No chain for transaction " + iTransaction);
    return hr;
  }
  // A transaction without predecessors is not copied but keeps its name. Being in _kept saves its
  // directory from deletion, even if the journal write below fails.
  if (oChain.Size() == 1) {
    _kept.Append(iTransaction);
    oMergedName = iTransaction;
  } else {
    // A name still in the journal is refused too: its directory may be gone
    // while its line stays, and the destructor deletes what the journal names.
    unsigned int number = 1;
    for (oMergedName = ComputeTransactionIdForMerge(number); TransactionExists(oMergedName) || IsJournalName(oMergedName);
         oMergedName = ComputeTransactionIdForMerge(++number)) {
    }
    // _journalNames was read before this name existed. Should the journal be read again by another
    // call on this object, _merged keeps the new directory from being deleted.
    _merged.insert(oMergedName);
    if (const HRESULT hr = CopyTransactionSessionData(iTransaction, oMergedName); FAILED(hr)) return hr;
    Step(1);
  }
  // The journal line comes after the copy, so the journal does not name a merge whose files failed
  // to copy.
  if (const HRESULT hr = KOSQvxLocalSaveDbDatFileManager(_imageDirectory)
                             .WriteTransaction(oMergedName, KOSUnicodeString(), LocalSaveTransaction::Merged);
      FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Writing the merge of " + iTransaction + " to db.dat failed");
    return hr;
  }
  // Filled only once the merge is in the journal: after a failure this set alone decides what may
  // be deleted, so a chain must not enter it while its merge is unrecorded.
  if (oChain.Size() > 1)
    for (const KOSUnicodeString& name : oChain) _folded.insert(name);
  Step(2);
  KOSQvxLocalSaveDebugData::AppendMergeRecord(_backupDirectory, oMergedName, oChain);
  return S_OK;
}

// S_OK means that at least one chain was folded by this call. S_FALSE means there was no directory
// or journal, or no chain longer than one. The first transaction that fails ends the call, and
// merges already done stay in oMerges.
HRESULT KOSQvxFileTransactionMerger::MergeAndGetMerges(KOSQvxTransactionMerges& oMerges,
                                                       KOSUnicodeString& ioMergedName)
{
  if (_imageDirectory.IsEmpty() || !QvxDirectoryEntry(_imageDirectory).IsADirectory()) return S_FALSE;
  const KOSQvxLocalSaveDbDatFileManager journal(_imageDirectory);
  if (!journal.HasDBFile()) return S_FALSE;
  // The names become parts of paths, so they are checked before the journal is read or a file
  // copied; one bad name refuses the whole call.
  for (const KOSUnicodeString& name : _toMerge)
    if (!KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(name)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Transaction name is not one plain name: " + name);
      return E_INVALIDARG;
    }

  KOSListValKOSUnicodeString names, statuses, previous;
  if (const HRESULT hr = journal.ReadDBFile(names, statuses, previous); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Reading db.dat failed in " + _imageDirectory);
    return hr;
  }
  // The three lists run in parallel: index i is the same journal line in each, so a line is taken
  // into all of them or into none.
  _journalNames.RemoveAll();
  _journalStatuses.RemoveAll();
  _journalPrevious.RemoveAll();
  // A line whose name is not one plain component is as good as absent:
  // it never becomes a path to copy from or to delete.
  for (int i = 0; i < names.Size(); ++i) {
    if (!KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(names[i])) continue;
    _journalNames.Append(names[i]);
    _journalStatuses.Append(statuses[i]);
    _journalPrevious.Append(previous[i]);
  }
  // Allows RemoveDeletableTransactions to work. A call that returned before this point has not set
  // it, so a journal that could not be read leads to no deletion.
  _journalRead = true;

  // The backup must precede the first merge, while the journal and the directories are still as
  // they were found.
  KOSQvxLocalSaveDebugData::BackupJournalAndTransactions(_imageDirectory, _backupDirectory, _journalNames);
  Step(0);

  // oMerges may already hold entries from the caller, so success is judged by its growth and not
  // by its size.
  const int before = oMerges.Size();
  auto process = [&](const KOSUnicodeString& iTransaction) {
    KOSListValKOSUnicodeString chain;
    KOSUnicodeString merged;
    if (const HRESULT hr = ManageTransactionMergeInfos(iTransaction, chain, merged); FAILED(hr)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Merge of " + iTransaction + " failed");
      _failed = true;
      return hr;
    }
    // With several transactions the last one processed leaves its name here. A chain of one sets
    // the name too but adds nothing to oMerges.
    ioMergedName = merged;
    if (chain.Size() > 1) oMerges.Append({merged, chain});
    return S_OK;
  };
  for (const KOSUnicodeString& transaction : _toMerge)
    if (const HRESULT hr = process(transaction); FAILED(hr)) return hr;
  // With neither a request nor a name given by the caller, the newest unbroken transaction is
  // merged.
  if (_toMerge.IsEmpty() && ioMergedName.IsEmpty()) {
    const KOSUnicodeString last = ComputeLastValidTransactionId();
    if (!last.IsEmpty())
      if (const HRESULT hr = process(last); FAILED(hr)) return hr;
  }
  return oMerges.Size() > before ? S_OK : S_FALSE;
}

// After success, the directories of journalled transactions go unless they are in _kept or _merged
// or are the backups. After a failure only folded chains go: if A1, B2, C3 were merged and D4 then
// failed, the first three are deleted and D4 stays.
HRESULT KOSQvxFileTransactionMerger::RemoveDeletableTransactions()
{
  if (!_journalRead) return S_FALSE;
  KOSQvxLocalSaveFilesDirManager image(_imageDirectory);
  HRESULT result = S_FALSE;
  for (const KOSUnicodeString& name : _journalNames) {
    // After a failure only what a journalled merge holds goes; merged
    // transactions made here and the backups always stay.
    if (Contains(_kept, name) || _merged.count(name) || name == kBackups || (_failed && !_folded.count(name)))
      continue;
    const QvxDirectoryEntry entry(_imageDirectory, name);
    if (!entry.IsADirectory()) continue;  // only transaction directories, never a file of the image
    // A failed deletion is reported and turns the result into E_FAIL, but the remaining names are
    // still tried.
    if (FAILED(image.DeleteTransaction(entry))) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Impossible to delete transaction");
      result = E_FAIL;
    }
    Step(3);
  }
  return result;
}
