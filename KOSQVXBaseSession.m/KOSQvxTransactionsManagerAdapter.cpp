/*
 * Keeps the names and state of local save transactions in memory and records each commit in the
 * db.dat file of an image directory. NewFromPath or LoadFromPath must set the base path first,
 * since CommitWithState refuses to run without it. A commit writes the new name together with the
 * current one, then shifts current to previous. Names passed to the commit, current and merged
 * setters must be one plain name.
 */
#include "KOSIQvxTransactionsManager.h"
#include "KOSMetaClass.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveDbDatFileManager.h"
#include "KOSQvxLocalSaveFilesDirManager.h"

KOS_DEFINE_CLASS(KOSQvxTransactionsManagerAdapter, KOSBaseUnknown, "KOSQvxTransactionsManagerAdapter", "Quorvex")

namespace {
KOSRegisterAdapter sAdapter("KOSQvxTransactionsManagerAdapter", IID_KOSIQvxTransactionsManager, nullptr);

// iLine comes from the caller, so the assertion reports the place of the call and not this helper.
bool CheckName(const KOSUnicodeString& iName, int iLine)
{
  if (KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(iName)) return true;
  __QvxAssertionFailed(__FILE__, iLine, "Transaction name is not one plain name: " + iName);
  return false;
}
}  // namespace

HRESULT KOSQvxTransactionsManagerAdapter::CommitWithState(const KOSUnicodeString& iName,
                                                          LocalSaveTransaction::Mode iMode)
{
  if (!CheckName(iName, __LINE__)) return E_INVALIDARG;
  if (_basePath.IsEmpty()) {
    // Without an image directory the journal would land in the working directory.
    __QvxAssertionFailed(__FILE__, __LINE__, "Commit without image path");
    return E_UNEXPECTED;
  }
  // _currentName still holds the preceding transaction here. Committing A and then B writes A with
  // an empty predecessor, then B with predecessor A.
  const HRESULT written =
      KOSQvxLocalSaveDbDatFileManager(_basePath).WriteTransaction(iName, _currentName.value_or(KOSUnicodeString()), iMode);
  if (written == E_INVALIDARG) return E_INVALIDARG;  // no line fits: nothing was written
  if (FAILED(written)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "LOCALSAVE005", "Could not write transaction to db.dat, local save is broken");
    return E_FAIL;
  }
  // Done only after the write succeeded, so a failed commit leaves the names and mode as they
  // were. The result needs no test because iName already passed CheckName.
  SetCurrentTransactionName(iName, iMode);
  return S_OK;
}

HRESULT KOSQvxTransactionsManagerAdapter::GetBasePath(KOSUnicodeString& oPath)
{
  oPath = _basePath;
  return _basePath.IsEmpty() ? S_FALSE : S_OK;
}

HRESULT KOSQvxTransactionsManagerAdapter::NewFromPath(const KOSUnicodeString& iPath)
{
  if (iPath.IsEmpty()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "No image path");
    return E_UNEXPECTED;
  }
  _basePath = iPath;
  // An image is created only when the path cannot be accessed; an existing one is left as it is.
  if (!QvxDirectoryEntry(iPath).CanBeAccessed(0)) {
    KOSQvxLocalSaveFilesDirManager files(iPath);
    if (const HRESULT hr = files.CreateNewImage(); FAILED(hr)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Image creation failed " + iPath);
      return hr;
    }
  }
  // S_FALSE means the image is there but has no db.dat yet. SUCCEEDED accepts both results, so a
  // caller that cares must compare with S_OK.
  return KOSQvxLocalSaveDbDatFileManager(iPath).HasDBFile() ? S_OK : S_FALSE;
}

HRESULT KOSQvxTransactionsManagerAdapter::LoadFromPath(const KOSUnicodeString& iPath)
{
  if (iPath.IsEmpty()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "No image path");
    return E_UNEXPECTED;
  }
  if (!QvxDirectoryEntry(iPath).IsADirectory()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "No image from this path " + iPath);
    return E_UNEXPECTED;
  }
  if (!KOSQvxLocalSaveDbDatFileManager(iPath).HasDBFile()) {
    __QvxAssertionFailed(__FILE__, __LINE__, "No db.dat found, is this an old image ? path is " + iPath);
    return E_UNEXPECTED;
  }
  // Set after all the checks, so a failed load keeps the earlier base path.
  _basePath = iPath;
  return S_OK;
}

// This and the other E_NOTIMPL methods leave their output arguments untouched.
HRESULT KOSQvxTransactionsManagerAdapter::LoadFromDescriptor(const KOSUnicodeString&) { return E_NOTIMPL; }

bool KOSQvxTransactionsManagerAdapter::IsCurrentTransactionValid() { return _mode == LocalSaveTransaction::Valid; }

HRESULT KOSQvxTransactionsManagerAdapter::GetListTransactionsToRestore(KOSListPtrKOSQvxSessionImageDescriptor&)
{
  return E_NOTIMPL;
}

HRESULT KOSQvxTransactionsManagerAdapter::SetCurrentTransactionName(const KOSUnicodeString& iName,
                                                                    LocalSaveTransaction::Mode iMode)
{
  if (!CheckName(iName, __LINE__)) return E_INVALIDARG;
  // Shifts even when the name repeats: with A current, setting B gives previous A and current B,
  // and setting B again makes both B.
  _previousName = _currentName;
  _currentName = iName;
  _mode = iMode;
  return S_OK;
}

// Forgets the current and previous names and the mode, but keeps the base path and the name of the
// transaction to restore.
void KOSQvxTransactionsManagerAdapter::ResetTransactionNames()
{
  _currentName.reset();
  _previousName.reset();
  _mode = LocalSaveTransaction::None;
}

// Has no value until a name is set, and again after a reset; this differs from an empty name.
std::optional<KOSUnicodeString> KOSQvxTransactionsManagerAdapter::GetCurrentTransactionName() { return _currentName; }

std::optional<KOSUnicodeString> KOSQvxTransactionsManagerAdapter::GetPreviousTransactionName() { return _previousName; }

HRESULT KOSQvxTransactionsManagerAdapter::SetTransactionToRestoreName(const KOSUnicodeString& iName)
{
  _transactionToRestore = iName;
  return S_OK;
}

std::optional<KOSUnicodeString> KOSQvxTransactionsManagerAdapter::GetTransactionToRestoreName()
{
  return _transactionToRestore;
}

HRESULT KOSQvxTransactionsManagerAdapter::SetMergedTransactionName(const KOSUnicodeString& iName)
{
  if (!CheckName(iName, __LINE__)) return E_INVALIDARG;
  // Both names become the merged one, so the transaction before the merge is no longer reported as
  // previous. Nothing is written to db.dat here; the next commit records this name as its
  // predecessor.
  _previousName = iName;
  _currentName = iName;
  _mode = LocalSaveTransaction::Valid;
  return S_OK;
}

HRESULT KOSQvxTransactionsManagerAdapter::GetVaultSite(KOSUnicodeString&) { return E_NOTIMPL; }

KOSPlxSR<KOSIQvxFileTransactionMerger> KOSQvxTransactionsManagerAdapter::GetMerger() { return {}; }

KOSListValKOSUnicodeString KOSQvxTransactionsManagerAdapter::PopUserVisibleTransactions() { return {}; }
