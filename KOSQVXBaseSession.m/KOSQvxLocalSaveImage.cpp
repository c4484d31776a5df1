/*
 * Holds a session image: a directory whose is.log stays open, and so held, while the object uses
 * it. Create makes a new directory, and Check takes over an existing one after testing its is.log,
 * identifier, name and journal; one of them has to come first, since the setters refuse to write
 * without the hold. The setters change _isLog in memory and then write it whole through that hold.
 * CopyToCurrentTransaction puts the session files and this state into the current transaction's
 * directory. ReleaseImage, Delete and the destructor give the hold up.
 */
#include "KOSQvxLocalSaveImage.h"

#include <algorithm>
#include <vector>

#include "HLMLocalSaveSettingsCoordinator.h"
#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSILockBytes2.h"
#include "KOSIQvxTransactionsManager.h"
#include "KOSMetaClass.h"
#include "KOSPlxLogError.h"
#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxExposedCacheServicesForLocalSave.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveFilesDirManager.h"
#include "KOSQvxSessionRecordServices.h"

KOS_DEFINE_CLASS(KOSQvxLocalSaveImage, KOSQvxLocalSaveTransaction, "KOSQvxLocalSaveImage", "Quorvex")

namespace {

using LocalSave = KOSQvxExposedCacheServicesForLocalSave;

bool RecoverBrokenImages()
{
  // The environment is read at the first call and the answer kept for the life of the process.
  // Being set is enough, whatever the value.
  static const bool sRecover = KOSGetEnv("PLM_RecoverBrokenLocalSaveImages") != nullptr;
  return sRecover;
}

// Lower case, cut before the first ".exe".
KOSUnicodeString NormalisedName(KOSUnicodeString iName)
{
  // Lowering comes first so that ".EXE" is found too: "Tool.EXE" and "tool" both become "tool".
  iName.ToLower();
  const int exe = iName.SearchSubString(".exe");
  return exe >= 0 ? iName.SubString(0, exe) : iName;
}

// A whole decimal number, with an optional sign.
bool ReadNumber(const KOSUnicodeString& iToken, int& oValue)
{
  const std::u16string_view units = iToken.Units();
  // An empty token and a lone sign both leave i equal to the size and are refused below.
  std::size_t i = !units.empty() && (units[0] == u'-' || units[0] == u'+') ? 1 : 0;
  if (i == units.size()) return false;
  long long value = 0;
  for (; i < units.size(); ++i) {
    if (units[i] < u'0' || units[i] > u'9') return false;
    value = value * 10 + (units[i] - u'0');
    // Tested after each digit, so value cannot overflow however long the token is. The limit
    // applies before the sign, so -2147483647 is the lowest number read.
    if (value > 0x7FFFFFFF) return false;
  }
  oValue = static_cast<int>(units[0] == u'-' ? -value : value);
  return true;
}

}  // namespace

// Both times are the moment of construction until something better is known: the directory name
// gives the creation time and the file status of is.log the modification time.
KOSQvxLocalSaveImage::KOSQvxLocalSaveImage(const KOSUnicodeString& iImageDirectory)
    : KOSQvxLocalSaveTransaction(iImageDirectory),
      _creationTime(KOSTime::GetCurrentLocalTime()),
      _modificationTime(_creationTime)
{
}

// Only the hold is given up here. Nothing is written, so is.log keeps the status of its last
// write.
KOSQvxLocalSaveImage::~KOSQvxLocalSaveImage()
{
  if (_isLogLock) {
    _isLogLock->Close(0);
    _isLogLock->Release();
  }
}

// iLine is the caller's line, so that the assertion points at the method that needed the manager.
// The result may be null and has to be tested.
KOSIQvxTransactionsManager_var KOSQvxLocalSaveImage::_Manager(int iLine)
{
  KOSIQvxTransactionsManager_var manager = KOSIQvxTransactionsManager_var::Query(this);
  if (!manager) __QvxAssertionFailed(__FILE__, iLine, "The image has no transactions manager");
  return manager;
}

HRESULT KOSQvxLocalSaveImage::_OpenIsLog()
{
  // Calling again while the file is held does nothing, which also keeps the first modification
  // time.
  if (_isLogLock) return S_OK;
  const HRESULT hr = KOSQvxLocalSaveIsLogData::OpenHeld(_imagePath, _isLogLock);
  // S_FALSE counts as success here: an image whose is.log would not open still gets its
  // modification time, but _isLogLock stays null. Callers that need the hold must therefore test
  // for S_OK and not just for failure.
  if (SUCCEEDED(hr)) {
    KOSFileStatus status;
    const KOSUnicodeString path = KOSQvxFileServices::Join(_imagePath, KOSQvxLocalSaveIsLogData::FileName());
    _modificationTime = SUCCEEDED(KOSFileStat(path.ConvertToUTF8(), status)) ? KOSTime(status.modificationTime)
                                                                             : KOSTime::GetCurrentLocalTime();
  } else {
    const KOSUnicodeString directory = _imagePath;
    KOSPlx::LogError(1, __FILE__, __LINE__, "LOCALSAVE002",
                     [directory] { return "Can't open is.log in " + directory.ConvertToUTF8(); });
  }
  return hr;
}

// The file is written through the hold, which stays: no other process can
// take the image between two writes.
HRESULT KOSQvxLocalSaveImage::_WriteIsLog(int iLine)
{
  if (!_isLogLock) {
    __QvxAssertionFailed(__FILE__, iLine, "is.log of the image is not held");
    return E_UNEXPECTED;
  }
  // A failed write does not undo the change in _isLog; a caller that wants the old value back
  // restores it itself, as SetImageName does.
  const HRESULT hr = _isLog.Write(_isLogLock);
  if (FAILED(hr)) __QvxAssertionFailed(__FILE__, iLine, "Writing is.log failed in " + _imagePath);
  return hr;
}

// Takes the creation time from a name such as "my_app_2024_5_17_9_30_0". Its 8 tokens make first
// 2, so "my_app" is the process name and the numbers start at "2024". S_FALSE means that the image
// belongs to another process name, E_FAIL that the name holds no usable date.
HRESULT KOSQvxLocalSaveImage::_ParseDirectoryName()
{
  const KOSUnicodeString name = KOSQvxFileServices::LastName(_imagePath);
  if (name.IsEmpty()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "The image path has no name: " + _imagePath);
    return E_FAIL;
  }
  std::vector<KOSUnicodeString> tokens;
  for (int start = 0;;) {
    const int at = name.SearchSubString("_", start);
    tokens.push_back(name.SubString(start, at < 0 ? -1 : at - start));
    if (at < 0) break;
    start = at + 1;
  }
  // The process name may hold "_" itself: the date is the last six tokens.
  // A shorter name keeps its first token as the process name.
  std::size_t first = 1;
  KOSUnicodeString processPart = tokens.front();
  if (tokens.size() > 7) {
    first = tokens.size() - 6;
    for (std::size_t i = 1; i < first; ++i) processPart += "_" + tokens[i];
  }
  HLMLocalSaveSettingsCoordinator platform;
  if (NormalisedName(processPart) != NormalisedName(platform.GetProcessName())) return S_FALSE;
  int numbers[6] = {0, 0, 0, 0, 0, 0};
  // Tokens missing at the end leave their numbers 0, and FromParts then decides whether that makes
  // a time.
  for (std::size_t i = 0; i < 6 && first + i < tokens.size(); ++i)
    if (!ReadNumber(tokens[first + i], numbers[i])) return E_FAIL;
  KOSTime::Parts parts;
  parts.year = numbers[0];
  parts.month = numbers[1];
  parts.day = numbers[2];
  parts.hour = numbers[3];
  parts.minute = numbers[4];
  parts.second = numbers[5];
  KOSTime time;
  if (FAILED(KOSTime::FromParts(KOSTime::Local, parts, time))) return E_FAIL;
  // Set only once all parts are accepted, so a refused name leaves the earlier creation time.
  _creationTime = time;
  return S_OK;
}

// Tells whether an existing image can be restored, and with S_OK leaves it held. The hold is taken
// before the reading, so the tests see the content that is kept. Once taken, it stays even when a
// later test fails, until ReleaseImage, Delete or the destructor.
HRESULT KOSQvxLocalSaveImage::Check(unsigned char iKeepEmpty)
{
  // Read replaces this status only when the whole file parses, so an image with an unreadable
  // is.log is left as available.
  _isLog._status = ImageType_Available;
  _fromHibernated = 1;
  if (const HRESULT hr = _OpenIsLog(); hr != S_OK) return hr;
  if (const HRESULT hr = _isLog.Read(_isLogLock); hr != S_OK) return hr;
  if (_isLog._valid == 0) return E_FAIL;
  // S_FALSE is refused as well: the identifier must be known to belong, not merely be free of
  // errors.
  if (!_isLog._hasId || LocalSave::IsLsIdBelongs(_isLog._localSaveId) != S_OK) return E_FAIL;
  if (const HRESULT hr = _ParseDirectoryName(); hr != S_OK) return hr;
  const KOSIQvxTransactionsManager_var manager = _Manager(__LINE__);
  if (!manager) return E_UNEXPECTED;
  const HRESULT restorable = manager->LoadFromDescriptor(_imagePath);
  if (FAILED(restorable)) return restorable;
  HRESULT outcome = S_OK;
  // A broken image ends in E_ABORT or E_FAIL even when recovery is on. What recovery changes is
  // the status, which becomes available in memory, so that Hibernate no longer refuses the image;
  // is.log is not rewritten here.
  if (_isLog._status == ImageType_Broken) {
    if (!RecoverBrokenImages()) return E_ABORT;
    _isLog._status = ImageType_Available;
    outcome = E_ABORT;
  } else if (restorable == S_OK) {
    return S_OK;
  }
  // Reached when the manager had no plain S_OK or the image was broken. Online, with iKeepEmpty 0,
  // _validity1 1 and _validity2 0 give E_FAIL, while 1 and 1 give the outcome. Offline, _validity2
  // is not looked at and the presence of "quenzel.data" decides between S_OK and S_FALSE.
  if (iKeepEmpty || _isLog._validity1 != 0) {
    if (!KOSQvxSessionRecordServices::IsOffline()) {
      if (_isLog._validity2 == 0) return E_FAIL;
      return outcome;
    }
    if (outcome == E_ABORT) return E_ABORT;
    const KOSUnicodeString quenzel = KOSQvxFileServices::Join(_imagePath, "quenzel.data");
    return KOSFileAccess(quenzel.ConvertToUTF8(), 0) == 0 ? S_OK : S_FALSE;
  }
  return E_FAIL;
}

// Takes ownership of iHeldIsLog in every case, even when it then fails: it becomes the hold of
// this image, or is closed at once when there is one already. The caller must not use or release
// it afterwards.
HRESULT KOSQvxLocalSaveImage::Create(KOSILockBytes2* iHeldIsLog)
{
  if (iHeldIsLog) {
    if (_isLogLock) {
      iHeldIsLog->Close(0);
      iHeldIsLog->Release();
    } else {
      _isLogLock = iHeldIsLog;
    }
  }
  if (KOSFileAccess(_imagePath.ConvertToUTF8(), 4) != 0) {
    KOSQvxLocalSaveFilesDirManager directory(_imagePath);
    if (FAILED(directory.CreateNewImage())) {
      __QvxAssertionFailed(__FILE__, __LINE__, "The image directory cannot be made: " + _imagePath);
      return E_UNEXPECTED;
    }
  }
  const KOSIQvxTransactionsManager_var manager = _Manager(__LINE__);
  if (!manager) return E_UNEXPECTED;
  // Only S_FALSE will do: S_OK would mean a journal is there already, and a failure is treated the
  // same way.
  if (manager->NewFromPath(_imagePath) != S_FALSE) {
    __QvxAssertionFailed(__FILE__, __LINE__, "A new image already has a journal: " + _imagePath);
    return E_UNEXPECTED;
  }
  // This status, with no identifier yet, is what makes _EnsureId reserve a new one. Nothing is
  // written to is.log here; that comes with the first setter.
  _isLog._status = ImageType_New;
  return _OpenIsLog();
}

// The identifier of the image; with iForUse an identifier that is gone or
// cannot be had is no failure (S_FALSE) and is not added to the session.
HRESULT KOSQvxLocalSaveImage::_EnsureId(bool iForUse)
{
  // A new image reserves an identifier once. On a second call _hasId is already 1, so the existing
  // identifier is tested instead of another being reserved.
  if (_isLog._status != ImageType_New || _isLog._hasId) {
    const long belongs = LocalSave::IsLsIdBelongs(_isLog._localSaveId);
    if (FAILED(belongs)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "LocalSave id not available in PowerIO !");
      return belongs;
    }
    if (belongs == S_FALSE) return S_FALSE;
    if (!_isLog._hasId) {
      __QvxAssertionFailed(__FILE__, __LINE__, "A reserved local-save id without id");
      return E_UNEXPECTED;
    }
  } else {
    KOSUuid id = KOSUuid::Null();
    const long reserved = LocalSave::ReserveLsId(id);
    if (reserved != S_OK) {
      if (FAILED(reserved) && iForUse) __QvxAssertionFailed(__FILE__, __LINE__, "ReserveLsId failed");
      return reserved;
    }
    // Kept in memory only; it reaches the disk with the next write of is.log. SetStatusInUse
    // writes straight after, AttachLocalSaveId does not.
    _isLog._localSaveId = id;
    _isLog._hasId = 1;
  }
  if (FAILED(LocalSave::AddLSId(_isLog._localSaveId))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "AddLSId failed");
    return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT KOSQvxLocalSaveImage::AttachLocalSaveId() { return _EnsureId(false); }

HRESULT KOSQvxLocalSaveImage::SetStatusInUse()
{
  // S_FALSE passes this test, so the session goes on and is marked in use even though no
  // identifier was added.
  if (const HRESULT hr = _EnsureId(true); FAILED(hr)) return hr;
  _isLog._status = ImageType_InUse;
  return _WriteIsLog(__LINE__);
}

// May be called more than once, as the pointer is cleared. The released status stays in memory and
// is.log keeps what was last written. Setters return E_UNEXPECTED until the file is opened again.
void KOSQvxLocalSaveImage::ReleaseImage()
{
  _isLog._status = ImageType_Released;
  if (_isLogLock) {
    _isLogLock->Close(0);
    _isLogLock->Release();
    _isLogLock = nullptr;
  }
}

void KOSQvxLocalSaveImage::Delete(HLMLocalSaveSettingsCoordinator& iPlatform)
{
  // Released earlier (activation lets go of the images not chosen): another
  // process may have taken it since, so it is deleted only under our hold.
  // A file that cannot be opened at all holds nobody's session.
  if (!_isLogLock && _OpenIsLog() == S_FALSE) {
    _isLog._status = ImageType_Released;
    return;
  }
  // The directory goes while the hold is still ours, and only then is the hold released; the other
  // order would let another process take an image that is being deleted.
  const HRESULT deleted = iPlatform.DeleteImage(_imagePath);
  ReleaseImage();
  if (FAILED(deleted)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "The image cannot be deleted: " + _imagePath);
    return;
  }
  // Reached only after the directory is gone. When deletion fails the identifier stays reserved,
  // because the directory that carries it still exists.
  if (_isLog._hasId && FAILED(LocalSave::ReleaseLSId(_isLog._localSaveId)))
    __QvxAssertionFailed(__FILE__, __LINE__, "ReleaseLSId failed");
}

HRESULT KOSQvxLocalSaveImage::Hibernate()
{
  const KOSIQvxTransactionsManager_var manager = _Manager(__LINE__);
  if (!manager) return E_UNEXPECTED;
  manager->ResetTransactionNames();
  // Keeps the broken mark from being overwritten with available. The transaction names have been
  // reset by then, for a broken image too.
  if (_isLog._status == ImageType_Broken) return E_FAIL;
  _isLog._status = ImageType_Available;
  return _WriteIsLog(__LINE__);
}

HRESULT KOSQvxLocalSaveImage::SetImageName(const KOSUnicodeString& iName)
{
  if (iName.SearchSubString("\n") >= 0) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Image Name should not contain enter character");
    return E_FAIL;
  }
  // The name is the last line of the file, so the reader finds it whatever
  // it is; an empty one would read back as "Default".
  const KOSUnicodeString previous = _isLog._name;
  _isLog._name = iName.IsEmpty() ? KOSUnicodeString("Default") : iName;
  const HRESULT hr = _WriteIsLog(__LINE__);
  if (FAILED(hr)) _isLog._name = previous;
  return hr;
}

HRESULT KOSQvxLocalSaveImage::SetImageBroken()
{
  _isLog._status = ImageType_Broken;
  return _WriteIsLog(__LINE__);
}

// Leaves the two validity numbers as they are. With 0 written, a later Check of this image returns
// E_FAIL.
HRESULT KOSQvxLocalSaveImage::SetImageValidity(unsigned char iValid)
{
  _isLog._valid = iValid;
  return _WriteIsLog(__LINE__);
}

HRESULT KOSQvxLocalSaveImage::SetImageValidity(unsigned char iValid, std::int32_t iNumber1, std::int32_t iNumber2)
{
  // Both numbers are set before the other overload runs, so that its single write stores all three
  // values.
  _isLog._validity1 = iNumber1;
  _isLog._validity2 = iNumber2;
  QvxSessionImageAdapter& self = *this;
  if (const HRESULT hr = self.SetImageValidity(iValid); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "SetImageValidity failed");
    return hr;
  }
  if (!iValid) return S_OK;
  // In effect a move of the session files into the current transaction: copy first, delete the
  // originals only after a complete copy. A failed copy leaves them where they were.
  const HRESULT copied = CopyToCurrentTransaction();
  if (FAILED(copied)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "CopyToCurrentTransaction failed");
    return copied;
  }
  // Nothing was copied: the session files are the only copy, keep them.
  if (copied != S_OK) return S_OK;
  KOSQvxLocalSaveFilesDirManager directory(_imagePath);
  if (const HRESULT hr = directory.DeleteLocalSaveFiles(); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "DeleteLocalSaveFiles failed");
    return hr;
  }
  return S_OK;
}

HRESULT KOSQvxLocalSaveImage::SetLoginInfos(const KOSQVXUnicodeStringHTab& iTable)
{
  // Marshalled into a local text, so a table that fails leaves the previous login text in place.
  KOSUnicodeString text;
  if (const HRESULT hr = iTable.Marshall(text); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "The login table does not marshal");
    return hr;
  }
  _isLog._loginText = text;
  return _WriteIsLog(__LINE__);
}

// S_FALSE means that there is no current transaction and nothing was copied. Callers that delete
// the originals must tell it from S_OK.
HRESULT KOSQvxLocalSaveImage::CopyToCurrentTransaction()
{
  const KOSIQvxTransactionsManager_var manager = _Manager(__LINE__);
  if (!manager) return E_UNEXPECTED;
  if (!manager->IsCurrentTransactionValid()) return S_FALSE;
  const std::optional<KOSUnicodeString> name = manager->GetCurrentTransactionName();
  if (!name) return S_FALSE;
  const KOSUnicodeString destination = KOSQvxFileServices::Join(_imagePath, *name);
  KOSQvxLocalSaveFilesDirManager directory(_imagePath);
  if (const HRESULT hr = directory.CopyLocalSaveFiles(destination, _isLog); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "CopyLocalSaveFiles failed");
    return hr;
  }
  return S_OK;
}

HRESULT KOSQvxLocalSaveImage::SetCurrentTransactionRestorable()
{
  // The status is changed only while the copy is made, so the transaction's is.log says restorable
  // copy, which is what IsRestorable looks for, while the image's own file is untouched. It is put
  // back on failure too.
  const std::int32_t status = _isLog._status;
  _isLog._status = ImageType_RestorableCopy;
  const HRESULT hr = CopyToCurrentTransaction();
  _isLog._status = status;
  return hr;
}

HRESULT KOSQvxLocalSaveImage::IsSessionInitializedFromHibernatedSession(unsigned char& oFlag)
{
  // Set as soon as Check starts, whatever Check then returns.
  oFlag = _fromHibernated;
  return S_OK;
}

HRESULT KOSQvxLocalSaveImage::GetTimes(KOSTime& oCreation, KOSTime& oModification)
{
  oCreation = _creationTime;
  oModification = _modificationTime;
  return S_OK;
}

HRESULT KOSQvxLocalSaveImage::GetSizeKB(std::int32_t& oSize)
{
  // Rounds up from 574 bytes over a whole kilobyte: 573 bytes give 1023 / 1024 = 0, 574 give 1024
  // / 1024 = 1. The minimum is taken in 64 bits, so a huge image gives the largest int instead of
  // a negative size.
  const std::int64_t kilobytes = (KOSQvxFileServices::GetSizeOnDisk64(_imagePath) + 450) / 1024;
  oSize = static_cast<std::int32_t>(std::min<std::int64_t>(kilobytes, 0x7FFFFFFF));
  return S_OK;
}

// An image is its own image, whereas a transaction returns the one it was built with.
KOSQvxSessionImageDescriptor_var KOSQvxLocalSaveImage::GetImage() { return KOSQvxSessionImageDescriptor_var::Share(this); }

HRESULT KOSQvxLocalSaveImage::GetImagePath(KOSUnicodeString& oPath)
{
  oPath = _imagePath;
  return S_OK;
}
