#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxFileServices.h"
#include "KOSUnicodeString.h"

class KOSQvxLocalSaveIsLogData;

// Creates, copies and deletes the files and directories of a session image
// and logs each action in "transacdata.txt" of the directory it was made on
// (opened at the first record, closed by the destructor). Made on the stack
// for one or a few actions. Main thread of the session that holds the image.
class KOSQVX_EXPORT KOSQvxLocalSaveFilesDirManager {
 public:
  explicit KOSQvxLocalSaveFilesDirManager(const KOSUnicodeString& iDirectory);
  explicit KOSQvxLocalSaveFilesDirManager(const QvxDirectoryEntry& iDirectory);
  ~KOSQvxLocalSaveFilesDirManager();
  KOSQvxLocalSaveFilesDirManager(const KOSQvxLocalSaveFilesDirManager&) = delete;
  KOSQvxLocalSaveFilesDirManager& operator=(const KOSQvxLocalSaveFilesDirManager&) = delete;

  static const KOSUnicodeString& EditorsFileName();       // "editors"
  static const KOSUnicodeString& InfraEditorsFileName();  // "editors.infra"
  static const KOSUnicodeString& SnapFileName();          // "snap.jpg"
  static const KOSUnicodeString& TOSFileName();           // "men.tos"
  static const KOSUnicodeString& LogFileName();           // "transacdata.txt"

  // Creates the directory itself (0700; its parent must exist). S_OK, or
  // -1 when it could not be made.
  HRESULT CreateNewImage();
  // Creates iPath with its missing parents; the creation's result.
  HRESULT CreateTransaction(const KOSUnicodeString& iPath);
  // Deletes the session files ("men.tos", "snap.jpg", "editors",
  // "editors.infra") in this order; S_OK, or the first failure (the later
  // files are left).
  HRESULT DeleteLocalSaveFiles();
  // Deletes iEntry with all it holds; its Delete's result.
  HRESULT DeleteTransaction(const QvxDirectoryEntry& iEntry);
  // Copies the session files that exist into iDestination and writes
  // iIsLog there as its "is.log". S_OK; the first failed copy; E_FAIL when
  // "is.log" cannot be written.
  HRESULT CopyLocalSaveFiles(const KOSUnicodeString& iDestination, const KOSQvxLocalSaveIsLogData& iIsLog);

 private:
  HRESULT CopyFileW(const KOSUnicodeString& iDestination, const KOSUnicodeString& iName);
  HRESULT CopyIsLogFile(const KOSUnicodeString& iDestination, const KOSQvxLocalSaveIsLogData& iIsLog);
  HRESULT DeleteFileW(const KOSUnicodeString& iName);
  void Log(const KOSUnicodeString& iMessage);

  unsigned int _logFile = 0;
  KOSUnicodeString _logDirectory;
  bool _logOpen = false;
  QvxDirectoryEntry _directory;
};
