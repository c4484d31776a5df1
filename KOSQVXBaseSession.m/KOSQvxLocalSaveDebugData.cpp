/*
 * Makes the copies kept for diagnosis: journal, action log and transactions before a merge, a text
 * record of what was merged, and full copies of a directory or image. The copying walks a
 * directory with a visitor that decides, entry by entry, what goes to the target. Target names
 * come from probing the disk for a free number or from removing the earlier copy. Callers get no
 * error code, so a failed backup does not stop their work.
 */
#include "KOSQvxLocalSaveDebugData.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "KOSFile.h"
#include "KOSPlxRegex.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveDbDatFileManager.h"
#include "KOSQvxLocalSaveFilesDirManager.h"
#include "KOSQvxLocalSaveIsLogData.h"

namespace {

// Lies inside the image directory that is being backed up, so BackupVisitor has to leave it out;
// otherwise a backup would copy the earlier backups and itself.
const KOSUnicodeString kBackups("DBBackups");

// Something is at iPath, a link included (never followed).
bool Exists(const KOSUnicodeString& iPath)
{
  KOSFileStatus status;
  return SUCCEEDED(KOSFileStat(iPath.ConvertToUTF8(), status));
}

// Names of merged transactions, and those of the other library, which are
// digits "_" digits: the whole name must match.
bool IsTransactionLikeName(const KOSUnicodeString& iName)
{
  // Compiled on the first call and kept for the rest of the process, since the test runs for the
  // directories met during a backup.
  static const KOSPlxRegex* const pattern = [] {
    auto* regex = new KOSPlxRegex;
    regex->Compile("M?/d+_/d+", KOSPlxRegex::kDialect);
    return regex;
  }();
  return pattern->Match(iName) == S_OK;
}

// Copies the journal, the action log and the transaction directories.
class BackupVisitor : public QvxDirectoryVisitor {
 public:
  BackupVisitor(const KOSUnicodeString& iTarget, const KOSListValKOSUnicodeString& iJournalNames)
      : _target(iTarget), _journalNames(iJournalNames)
  {
  }
  HRESULT VisitDirectoryEntry(const QvxDirectoryEntry& iEntry) override
  {
    const KOSUnicodeString& name = iEntry.GetName();
    bool selected;
    // The pattern finds transaction directories even when the journal lacks them, and the journal
    // names add those of another form. The backup directory is excluded first, so a journal line
    // naming it cannot bring it in.
    if (iEntry.IsADirectory())
      selected = name != kBackups && (IsTransactionLikeName(name) || std::find(_journalNames.begin(), _journalNames.end(),
                                                                               name) != _journalNames.end());
    else
      selected = KOSQvxLocalSaveDbDatFileManager::IsDBFile(iEntry) ||
                 name == KOSQvxLocalSaveFilesDirManager::LogFileName();
    return selected ? iEntry.CopyToDir(_target) : S_OK;
  }

 private:
  // Both members refer to the caller's objects, which must outlive the visitor; it is used within
  // a single call.
  const KOSUnicodeString& _target;
  const KOSListValKOSUnicodeString& _journalNames;
};

// Copies a whole image, writing its "is.log" from the data in memory.
class DuplicateVisitor : public QvxDirectoryVisitor {
 public:
  DuplicateVisitor(const KOSUnicodeString& iTarget, const KOSQvxLocalSaveIsLogData& iIsLog)
      : _target(iTarget), _isLog(iIsLog)
  {
  }
  HRESULT VisitDirectoryEntry(const QvxDirectoryEntry& iEntry) override
  {
    // The data in memory replace the file's content at the target. A directory of that name is
    // copied like other entries.
    if (!iEntry.IsADirectory() && iEntry.GetName() == KOSQvxLocalSaveIsLogData::FileName())
      return _isLog.WriteToDirectory(_target);
    return iEntry.CopyToDir(_target);
  }

 private:
  const KOSUnicodeString& _target;
  const KOSQvxLocalSaveIsLogData& _isLog;
};

}  // namespace

KOSUnicodeString KOSQvxLocalSaveDebugData::GetBackupDirectory(const KOSUnicodeString& iImageDirectory)
{
  const KOSUnicodeString backups = KOSQvxFileServices::Join(iImageDirectory, kBackups);
  // Two digits are a minimum width, so DBBackup99 is followed by DBBackup100. As nothing is
  // created here, a second call before the first backup is written returns the same path.
  for (int number = 0;; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, "DBBackup%02d", number);
    const KOSUnicodeString candidate = KOSQvxFileServices::Join(backups, name);
    if (!Exists(candidate)) return candidate;
  }
}

void KOSQvxLocalSaveDebugData::BackupJournalAndTransactions(const KOSUnicodeString& iImageDirectory,
                                                            const KOSUnicodeString& iBackupDirectory,
                                                            const KOSListValKOSUnicodeString& iJournalNames)
{
  BackupVisitor visitor(iBackupDirectory, iJournalNames);
  if (FAILED(KOSQvxFileServices::VisitDirectory(iImageDirectory, visitor)))
    __QvxAssertionFailed(__FILE__, __LINE__, "Backup of " + iImageDirectory + " into " + iBackupDirectory + " failed");
}

void KOSQvxLocalSaveDebugData::AppendMergeRecord(const KOSUnicodeString& iBackupDirectory,
                                                 const KOSUnicodeString& iMergedName,
                                                 const KOSListValKOSUnicodeString& iChain)
{
  // Merging "10_1" and "10_2" into "M50_1" gives the line "M50_1:10_1,10_2". An empty chain still
  // gives a line, with nothing after the colon.
  KOSUnicodeString record = iMergedName + ":";
  for (int i = 0; i < iChain.Size(); ++i) record = record + (i ? "," : "") + iChain[i];
  record = record + "\n";
  const KOSUnicodeString path = KOSQvxFileServices::Join(iBackupDirectory, "MergeData.txt");
  unsigned int file = 0;
  if (FAILED(KOSFOpen(path.ConvertToUTF8(), "a", file, 0600))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Cannot open " + path);
    return;
  }
  if (FAILED(KOSFPuts(file, record.ConvertToUTF8().c_str())))
    __QvxAssertionFailed(__FILE__, __LINE__, "Cannot write to " + path);
  if (FAILED(KOSFClose(file))) __QvxAssertionFailed(__FILE__, __LINE__, "Cannot close " + path);
}

KOSUnicodeString KOSQvxLocalSaveDebugData::GetBackupName(const KOSUnicodeString& iPath, const KOSUnicodeString& iMode)
{
  // The comparison is exact, so other spellings of the mode fall through to the single backup
  // below.
  if (iMode == KOSUnicodeString("INCREMENTAL")) {
    for (int number = 0;; ++number) {
      const KOSUnicodeString candidate = iPath + "_Backup_" + std::to_string(number).c_str();
      if (!Exists(candidate)) return candidate;
    }
  }
  const KOSUnicodeString name = iPath + "_Backup";
  // Asking for the name already deletes the earlier copy, so call this only when a new copy
  // follows at once. Without the removal, files gone from the source would linger among the new
  // ones. A failed removal is reported and the name is returned all the same.
  if (FAILED(QvxDirectoryEntry(name).Delete()))
    __QvxAssertionFailed(__FILE__, __LINE__, "Cannot remove the earlier backup " + name);
  return name;
}

void KOSQvxLocalSaveDebugData::CopyImagesDirectory(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iMode)
{
  const KOSUnicodeString target = GetBackupName(iDirectory, iMode);
  if (FAILED(KOSQvxFileServices::CopyDirectoryContent(iDirectory, target)))
    __QvxAssertionFailed(__FILE__, __LINE__, "Copy of " + iDirectory + " into " + target + " failed");
}

void KOSQvxLocalSaveDebugData::DuplicateImage(const KOSUnicodeString& iImagePath, const KOSUnicodeString& iMode,
                                              const KOSQvxLocalSaveIsLogData& iIsLog)
{
  std::string parent, name;
  // An empty last component is refused because the image would then be spread directly into the
  // backup directory of its parent.
  if (iImagePath.IsEmpty() || FAILED(KOSSplitPath(iImagePath.ConvertToUTF8(), parent, name)) || name.empty()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Cannot split " + iImagePath);
    return;
  }
  // For "/a/img" in incremental mode the target is "/a_Backup_0/img" when that number is free. In
  // other modes the whole earlier "/a_Backup" is removed first, including copies of other images
  // it held.
  const KOSUnicodeString target = KOSQvxFileServices::Join(GetBackupName(KOSUnicodeString(parent), iMode), name.c_str());
  // The target must exist before the walk, as the visitor writes its entries straight into it.
  if (FAILED(KOSMakeDirectoryTree(target.ConvertToUTF8()))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Cannot make " + target);
    return;
  }
  DuplicateVisitor visitor(target, iIsLog);
  if (FAILED(KOSQvxFileServices::VisitDirectory(iImagePath, visitor)))
    __QvxAssertionFailed(__FILE__, __LINE__, "Duplicate of " + iImagePath + " into " + target + " failed");
}
