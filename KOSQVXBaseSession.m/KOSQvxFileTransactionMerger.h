#pragma once

#include <set>

#include "KOSIQvxFileTransactionMerger.h"
#include "KOSQvxExport.h"
#include "KOSQvxLocalSaveIsLogData.h"

// Folds each transaction chain of an image that ends in a transaction to
// merge into one new transaction "M<seconds>_<n>", journalled with status
// "M", and, when destroyed, deletes the transaction directories that the
// merges made useless. The image's journal and transactions are backed up
// first (KOSQvxLocalSaveDebugData). Main thread.
class KOSQVX_EXPORT KOSQvxFileTransactionMerger : public KOSIQvxFileTransactionMerger {
 public:
  // Nothing on disk changes; the backup directory is chosen here. The
  // is.log data are copied: they go into the merged transactions.
  KOSQvxFileTransactionMerger(const KOSUnicodeString& iImageDirectory, const KOSListValKOSUnicodeString& iToMerge,
                              const KOSQvxLocalSaveIsLogData& iIsLog);
  KOSQvxFileTransactionMerger(const KOSQvxFileTransactionMerger&) = default;
  // Deletes the deletable transaction directories.
  ~KOSQvxFileTransactionMerger() override;

  // S_FALSE without image directory or journal (nothing read, written or
  // deleted); E_INVALIDARG, before anything changes, when a name to merge is
  // not one plain component; else see the interface.
  HRESULT MergeAndGetMerges(KOSQvxTransactionMerges& oMerges, KOSUnicodeString& ioMergedName) override;

  const KOSUnicodeString& GetBackupDirectory() const { return _backupDirectory; }

  // Test seam: iHook(step) after the backup (0), after the copy into a
  // merged transaction (1), after its journal line (2) and after each
  // directory deleted at destruction (3).
  using StepHook = void (*)(int iStep);
  static void SetStepHookForTest(StepHook iHook);

 private:
  HRESULT GetTransactionsForMerge(const KOSUnicodeString& iTransaction, KOSListValKOSUnicodeString& oChain) const;
  HRESULT ManageTransactionMergeInfos(const KOSUnicodeString& iTransaction, KOSListValKOSUnicodeString& oChain,
                                      KOSUnicodeString& oMergedName);
  KOSUnicodeString ComputeTransactionIdForMerge(unsigned int iNumber) const;
  KOSUnicodeString ComputeLastValidTransactionId() const;
  HRESULT CopyTransactionSessionData(const KOSUnicodeString& iFrom, const KOSUnicodeString& iTo);
  bool TransactionExists(const KOSUnicodeString& iName) const;
  bool IsJournalName(const KOSUnicodeString& iName) const;
  HRESULT RemoveDeletableTransactions();

  KOSUnicodeString _imageDirectory;
  KOSListValKOSUnicodeString _toMerge;
  KOSListValKOSUnicodeString _journalNames;     // one per journal line whose name is a plain component
  KOSListValKOSUnicodeString _journalStatuses;  // "V", "B" or "M"
  KOSListValKOSUnicodeString _journalPrevious;  // shorter than 2 characters: none
  KOSListValKOSUnicodeString _kept;             // processed alone: never deleted
  KOSQvxLocalSaveIsLogData _isLog;
  KOSUnicodeString _backupDirectory;
  bool _journalRead = false;
  bool _failed = false;                  // MergeAndGetMerges stopped on a failure
  std::set<KOSUnicodeString> _folded;    // names folded into a journalled merge
  std::set<KOSUnicodeString> _merged;    // merged transactions made here
};
