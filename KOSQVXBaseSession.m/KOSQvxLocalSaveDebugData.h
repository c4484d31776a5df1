#pragma once

#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSQvxLocalSaveIsLogData;

// Backups of an image before its transactions are merged, and debug copies
// of a local-save root or of a damaged image. None of these fails its
// caller: a failure is reported as an assertion failure and the routine
// returns. Main thread.
class KOSQVX_EXPORT KOSQvxLocalSaveDebugData {
 public:
  KOSQvxLocalSaveDebugData() = delete;

  // "DBBackups/DBBackup<nn>" of iImageDirectory, the first nn from 00 whose
  // directory does not exist (not created here).
  static KOSUnicodeString GetBackupDirectory(const KOSUnicodeString& iImageDirectory);
  // Copies into iBackupDirectory the journal "db.dat", "transacdata.txt" and
  // the transaction directories: those whose name matches "M?/d+_/d+" (the
  // whole name) and those that iJournalNames names.
  static void BackupJournalAndTransactions(const KOSUnicodeString& iImageDirectory,
                                           const KOSUnicodeString& iBackupDirectory,
                                           const KOSListValKOSUnicodeString& iJournalNames = {});
  // Appends "<merged>:<first>,<second>,...\n" to "MergeData.txt" of
  // iBackupDirectory; an unopenable file loses the record.
  static void AppendMergeRecord(const KOSUnicodeString& iBackupDirectory, const KOSUnicodeString& iMergedName,
                                const KOSListValKOSUnicodeString& iChain);
  // iPath + "_Backup_<n>" for the mode "INCREMENTAL" (the first n from 0
  // with nothing of that name), else iPath + "_Backup", whose earlier copy is
  // removed here.
  static KOSUnicodeString GetBackupName(const KOSUnicodeString& iPath, const KOSUnicodeString& iMode);
  // Copies what iDirectory holds into its backup name.
  static void CopyImagesDirectory(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iMode);
  // Copies the image into the backup name of its parent directory, under
  // its own name, with iIsLog written as its "is.log" in place of the file.
  static void DuplicateImage(const KOSUnicodeString& iImagePath, const KOSUnicodeString& iMode,
                             const KOSQvxLocalSaveIsLogData& iIsLog);
};
