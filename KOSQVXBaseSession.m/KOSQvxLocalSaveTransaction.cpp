/*
 * Answers for one transaction of an image: where its directory is, which session files it holds
 * and what its is.log says. The same members serve as the base of an image, whose transaction
 * directory is the image directory itself. An empty _transactionDirectory marks a name that cannot
 * be used, and the path getters, ReadCopy and Load then return E_INVALIDARG. Load or ReadCopy
 * fills _isLog from the disk, and IsUsable and IsRestorable judge only what is in it.
 */
#include "KOSQvxLocalSaveTransaction.h"

#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSMetaClass.h"
#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveDbDatFileManager.h"
#include "KOSQvxLocalSaveFilesDirManager.h"
#include "KOSQvxSessionRecordServices.h"

KOS_DEFINE_CLASS(KOSQvxLocalSaveTransaction, QvxSessionImageAdapter, "KOSQvxLocalSaveTransaction", "Quorvex")

namespace {
const KOSUnicodeString& UFOFileName()
{
  static const KOSUnicodeString name("mem.ufo");
  return name;
}
}  // namespace

// Used for the image itself. _image stays empty, so GetTimes and GetSizeKB of this class would
// fail; the image class has its own.
KOSQvxLocalSaveTransaction::KOSQvxLocalSaveTransaction(const KOSUnicodeString& iPath)
    : _transactionDirectory(iPath), _imagePath(iPath)
{
}

KOSQvxLocalSaveTransaction::KOSQvxLocalSaveTransaction(QvxSessionImageAdapter* iImage, const KOSUnicodeString& iName)
    : _transactionName(iName)
{
  if (!iImage) KOSFatalCheckFailed("iImage", __FILE__, __LINE__);
  _image = KOSQvxSessionImageDescriptor_var::Share(iImage);
  // The result is not tested; an image without a path shows as an empty _imagePath, which the next
  // test catches.
  iImage->GetImagePath(_imagePath);
  // Only a plain name is joined to the image path. With another name the object still exists and
  // returns that name, but has no directory.
  if (KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(iName) && !_imagePath.IsEmpty())
    _transactionDirectory = KOSQvxFileServices::Join(_imagePath, iName);
}

void KOSQvxLocalSaveTransaction::SetTransactionName(const KOSUnicodeString& iName)
{
  _transactionName = iName;
  // An empty name goes back to the image directory. A name that is not plain clears the directory,
  // as keeping the old one would pair the new name with another transaction's files.
  if (iName.IsEmpty()) _transactionDirectory = _imagePath;
  else if (KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(iName) && !_imagePath.IsEmpty())
    _transactionDirectory = KOSQvxFileServices::Join(_imagePath, iName);
  else _transactionDirectory = KOSUnicodeString();
}

HRESULT KOSQvxLocalSaveTransaction::GetTimes(KOSTime& oCreation, KOSTime& oModification)
{
  if (!_image) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Transaction without image");
    return E_UNEXPECTED;
  }
  const HRESULT hr = _image->GetTimes(oCreation, oModification);
  // Only the creation time is the image's. The modification time is that of this transaction's
  // is.log, which Load sets, so call Load first.
  oModification = _time;
  return hr;
}

HRESULT KOSQvxLocalSaveTransaction::GetImageStatus(ImageType& oStatus)
{
  oStatus = static_cast<ImageType>(_isLog._status);
  return S_OK;
}

HRESULT KOSQvxLocalSaveTransaction::GetName(KOSUnicodeString& oName)
{
  oName = _isLog._name;
  return S_OK;
}

HRESULT KOSQvxLocalSaveTransaction::GetSizeKB(std::int32_t& oSize)
{
  if (!_image) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Transaction without image");
    return E_UNEXPECTED;
  }
  // The size is that of the whole image, not of this transaction's directory.
  return _image->GetSizeKB(oSize);
}

// S_FALSE still gives the full path, only with no file there yet. E_INVALIDARG gives an empty
// path, so a caller cannot go on with an old one.
HRESULT KOSQvxLocalSaveTransaction::_FilePath(const KOSUnicodeString& iName, KOSUnicodeString& oPath) const
{
  if (_transactionDirectory.IsEmpty()) {
    oPath = KOSUnicodeString();
    return E_INVALIDARG;
  }
  oPath = KOSQvxFileServices::Join(_transactionDirectory, iName);
  return KOSFileAccess(oPath.ConvertToUTF8(), 0) == 0 ? S_OK : S_FALSE;
}

HRESULT KOSQvxLocalSaveTransaction::GetSessionPreviewFilePath(KOSUnicodeString& oPath)
{
  return _FilePath(KOSQvxLocalSaveFilesDirManager::SnapFileName(), oPath);
}

HRESULT KOSQvxLocalSaveTransaction::GetTOSFilePath(KOSUnicodeString& oPath)
{
  return _FilePath(KOSQvxLocalSaveFilesDirManager::TOSFileName(), oPath);
}

HRESULT KOSQvxLocalSaveTransaction::GetUFOFilePath(KOSUnicodeString& oPath) { return _FilePath(UFOFileName(), oPath); }

HRESULT KOSQvxLocalSaveTransaction::GetEditorsFilePath(KOSUnicodeString& oPath) const
{
  return _FilePath(KOSQvxLocalSaveFilesDirManager::EditorsFileName(), oPath);
}

HRESULT KOSQvxLocalSaveTransaction::GetInfraEditorsFilePath(KOSUnicodeString& oPath) const
{
  return _FilePath(KOSQvxLocalSaveFilesDirManager::InfraEditorsFileName(), oPath);
}

HRESULT KOSQvxLocalSaveTransaction::GetLoginParts(KOSUnicodeString& oUser, KOSUnicodeString& oServerName,
                                                  KOSUnicodeString& oSecurityContext, KOSUnicodeString& oServerPort)
{
  return _isLog.GetLoginInfos(oUser, oServerName, oSecurityContext, oServerPort);
}

KOSQvxSessionImageDescriptor_var KOSQvxLocalSaveTransaction::GetImage() { return _image; }

KOSUnicodeString KOSQvxLocalSaveTransaction::GetTransactionName() { return _transactionName; }

HRESULT KOSQvxLocalSaveTransaction::GetLocalSaveId(KOSUuid& oId)
{
  // Filled in even when S_FALSE says that there is no identifier, so the result has to be tested
  // before oId is used.
  oId = _isLog._localSaveId;
  return _isLog._hasId ? S_OK : S_FALSE;
}

HRESULT KOSQvxLocalSaveTransaction::GetLoginInfos(KOSQVXUnicodeStringHTab& oTable)
{
  return oTable.Unmarshall(_isLog._loginText);
}

// Reads is.log alone: unlike Load it does not ask for "men.tos" and leaves _time as it is.
HRESULT KOSQvxLocalSaveTransaction::ReadCopy()
{
  if (_transactionDirectory.IsEmpty()) return E_INVALIDARG;
  return _isLog.ReadFromDirectory(_transactionDirectory);
}

HRESULT KOSQvxLocalSaveTransaction::Load()
{
  // A new image has no saved state to read, so what is in memory stands.
  if (_isLog._status == ImageType_New) return S_OK;
  if (_transactionDirectory.IsEmpty()) return E_INVALIDARG;
  KOSUnicodeString tos;
  // S_FALSE counts as failure here: without "men.tos" the transaction is refused before its is.log
  // is looked at.
  if (GetTOSFilePath(tos) != S_OK) return E_FAIL;
  const KOSUnicodeString isLog = KOSQvxFileServices::Join(_transactionDirectory, KOSQvxLocalSaveIsLogData::FileName());
  KOSFileStatus status;
  if (FAILED(KOSFileStat(isLog.ConvertToUTF8(), status)) || status.IsDirectory()) return E_FAIL;
  // Set before the reading, so it stays even if is.log then does not parse. ReadCopy may also
  // return S_FALSE, which is not a loaded transaction.
  _time = KOSTime(status.modificationTime);
  return ReadCopy();
}

bool KOSQvxLocalSaveTransaction::IsUsable() const
{
  // Online both numbers must be nonzero: 1 and 0 are not enough. Offline the numbers do not
  // matter.
  return (_isLog._validity1 != 0 && _isLog._validity2 != 0) || KOSQvxSessionRecordServices::IsOffline();
}

bool KOSQvxLocalSaveTransaction::IsRestorable() const
{
  // Needs the status that SetCurrentTransactionRestorable puts into the copy; a plain copy made by
  // CopyToCurrentTransaction carries the image's status at that moment.
  return _isLog._status == ImageType_RestorableCopy && IsUsable();
}
