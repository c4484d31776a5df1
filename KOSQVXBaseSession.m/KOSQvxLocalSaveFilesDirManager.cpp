/*
 * Creates, copies and deletes the files and transaction directories of a local-save image, and
 * notes the outcome of most steps in an action log. The log opens with the first message and stays
 * open until the object is destroyed. Copying and deleting go through the same ordered list of
 * session files and stop at the first failure. The "is.log" file is outside that list: copying
 * writes it from data in memory, after the listed files.
 */
#include "KOSQvxLocalSaveFilesDirManager.h"

#include <array>

#include "KOSFile.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxLocalSaveIsLogData.h"

namespace {

const KOSUnicodeString kBreak("\r\n");

// The session's current files, in the order they are copied and deleted.
std::array<const KOSUnicodeString*, 4> SessionFiles()
{
  return {&KOSQvxLocalSaveFilesDirManager::TOSFileName(), &KOSQvxLocalSaveFilesDirManager::SnapFileName(),
          &KOSQvxLocalSaveFilesDirManager::EditorsFileName(),
          &KOSQvxLocalSaveFilesDirManager::InfraEditorsFileName()};
}

}  // namespace

// The log path is kept apart from the directory entry, so Log can open its file without consulting
// the entry.
KOSQvxLocalSaveFilesDirManager::KOSQvxLocalSaveFilesDirManager(const KOSUnicodeString& iDirectory)
    : _logDirectory(iDirectory), _directory(iDirectory)
{
}

KOSQvxLocalSaveFilesDirManager::KOSQvxLocalSaveFilesDirManager(const QvxDirectoryEntry& iDirectory)
    : _logDirectory(iDirectory.GetPath()), _directory(iDirectory)
{
}

KOSQvxLocalSaveFilesDirManager::~KOSQvxLocalSaveFilesDirManager()
{
  if (_logOpen) KOSFClose(_logFile);
}

const KOSUnicodeString& KOSQvxLocalSaveFilesDirManager::EditorsFileName()
{
  static const KOSUnicodeString name("editors");
  return name;
}

const KOSUnicodeString& KOSQvxLocalSaveFilesDirManager::InfraEditorsFileName()
{
  static const KOSUnicodeString name = EditorsFileName() + ".infra";
  return name;
}

const KOSUnicodeString& KOSQvxLocalSaveFilesDirManager::SnapFileName()
{
  static const KOSUnicodeString name("snap.jpg");
  return name;
}

const KOSUnicodeString& KOSQvxLocalSaveFilesDirManager::TOSFileName()
{
  static const KOSUnicodeString name("men.tos");
  return name;
}

const KOSUnicodeString& KOSQvxLocalSaveFilesDirManager::LogFileName()
{
  static const KOSUnicodeString name("transacdata.txt");
  return name;
}

// Opening is put off until there is something to write, because the image directory may not exist
// yet when the object is made. If opening fails, the message is lost and the next call tries
// again. Failures are reported as assertions, since logging them here would call this method
// again.
void KOSQvxLocalSaveFilesDirManager::Log(const KOSUnicodeString& iMessage)
{
  if (!_logOpen) {
    const KOSUnicodeString path = KOSQvxFileServices::Join(_logDirectory, LogFileName());
    if (FAILED(KOSFOpen(path.ConvertToUTF8(), "a", _logFile, 0600))) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Cannot open " + path);
      return;
    }
    _logOpen = true;
  }
  if (FAILED(KOSFPuts(_logFile, iMessage.ConvertToUTF8().c_str())))
    __QvxAssertionFailed(__FILE__, __LINE__, "Cannot write to " + LogFileName());
}

HRESULT KOSQvxLocalSaveFilesDirManager::CreateNewImage()
{
  // The directory has to be made before the success line is logged, because the log file lies
  // inside it. The returned -1 is negative and so counts as a failure for FAILED.
  const KOSUnicodeString& path = _directory.GetPath();
  if (FAILED(KOSMakePrivateDirectory(path.ConvertToUTF8()))) {
    Log(kBreak + "[E] Image creation failed " + path + kBreak);
    return static_cast<HRESULT>(-1);
  }
  Log("CI:" + path + ":");
  return S_OK;
}

HRESULT KOSQvxLocalSaveFilesDirManager::CreateTransaction(const KOSUnicodeString& iPath)
{
  const HRESULT hr = KOSMakeDirectoryTree(iPath.ConvertToUTF8());
  // A success is logged with the last path component only, as in "CT:10_2:", while an error
  // carries the full path.
  if (FAILED(hr)) Log(kBreak + "[E] Transaction creation failed " + iPath + kBreak);
  else Log("CT:" + KOSQvxFileServices::LastName(iPath) + ":");
  return hr;
}

HRESULT KOSQvxLocalSaveFilesDirManager::DeleteFileW(const KOSUnicodeString& iName)
{
  return QvxDirectoryEntry(_directory.GetPath(), iName).Delete();
}

HRESULT KOSQvxLocalSaveFilesDirManager::DeleteLocalSaveFiles()
{
  // Stops at the first failure, leaving the later files in place. The "DF" line is written only
  // when the whole list went through, so its absence from the log marks an incomplete deletion.
  for (const KOSUnicodeString* name : SessionFiles()) {
    const HRESULT hr = DeleteFileW(*name);
    if (FAILED(hr)) {
      Log(kBreak + "[E] Delete failed " + _directory.GetPath() + "/" + *name + kBreak);
      __QvxAssertionFailed(__FILE__, __LINE__, "Delete failed " + *name);
      return hr;
    }
  }
  Log("DF:" + _directory.GetName() + ":");
  return S_OK;
}

HRESULT KOSQvxLocalSaveFilesDirManager::DeleteTransaction(const QvxDirectoryEntry& iEntry)
{
  const HRESULT hr = iEntry.Delete();
  if (FAILED(hr)) Log(kBreak + "[E] Delete failed " + iEntry.GetPath() + kBreak);
  else Log("DT:" + iEntry.GetName() + ":");
  return hr;
}

HRESULT KOSQvxLocalSaveFilesDirManager::CopyFileW(const KOSUnicodeString& iDestination, const KOSUnicodeString& iName)
{
  const KOSUnicodeString source = KOSQvxFileServices::Join(_directory.GetPath(), iName);
  KOSFileStatus status;
  // A missing file is skipped; so is a link, which is never followed.
  if (FAILED(KOSFileStat(source.ConvertToUTF8(), status)) || status.IsLink()) return S_FALSE;
  const KOSUnicodeString destination = KOSQvxFileServices::Join(iDestination, iName);
  const HRESULT hr = KOSFCopy(source.ConvertToUTF8(), destination.ConvertToUTF8(), 1);
  if (FAILED(hr)) Log(kBreak + "[E] Copy failed " + source + " to " + destination + kBreak);
  return hr;
}

// The data come from memory, not from the source directory's file, so the destination gets the
// values the caller holds at this moment.
HRESULT KOSQvxLocalSaveFilesDirManager::CopyIsLogFile(const KOSUnicodeString& iDestination,
                                                      const KOSQvxLocalSaveIsLogData& iIsLog)
{
  if (SUCCEEDED(iIsLog.WriteToDirectory(iDestination))) return S_OK;
  Log(kBreak + "[E] isLog writing failed to " + iDestination + kBreak);
  __QvxAssertionFailed(__FILE__, __LINE__, "isLog writing failed to " + iDestination);
  return E_FAIL;
}

HRESULT KOSQvxLocalSaveFilesDirManager::CopyLocalSaveFiles(const KOSUnicodeString& iDestination,
                                                           const KOSQvxLocalSaveIsLogData& iIsLog)
{
  // The order matters on failure: files before the failing one stay at the destination, nothing is
  // rolled back, and "is.log" is not written. The caller has to deal with the partial copy.
  for (const KOSUnicodeString* name : SessionFiles()) {
    const HRESULT hr = CopyFileW(iDestination, *name);
    if (FAILED(hr)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Copy failed " + *name);
      return hr;
    }
  }
  return CopyIsLogFile(iDestination, iIsLog);
}
