/*
 * Lists the transactions that a local-save image can restore, reading their names and statuses
 * from the db.dat journal under _basePath. ListTransactions does the filtering;
 * LoadFromDescriptor, GetListTransactionsToRestore and PopUserVisibleTransactions build their
 * answers on it, and GetMerger uses the last of these. Work on the image goes through _Image,
 * which can answer null, so its callers test the result. The two name setters give a plain name to
 * the image first and then to the base class.
 */
#include "KOSQvxLocalSaveTransactionManager.h"

#include "KOSMetaClass.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxFileTransactionMerger.h"
#include "KOSQvxLocalSaveDbDatFileManager.h"
#include "KOSQvxLocalSaveImage.h"

KOS_DEFINE_CLASS(KOSQvxLocalSaveTransactionManager, KOSQvxTransactionsManagerAdapter,
                 "KOSQvxLocalSaveTransactionManager", "Quorvex")

namespace {
KOSRegisterDataExtension sExtension("KOSQvxLocalSaveTransactionManager", "KOSQvxLocalSaveImage",
                                    IID_KOSIQvxTransactionsManager, &KOSQvxLocalSaveTransactionManager::Create);

// The cast is unchecked: it holds only for descriptors that ListTransactions made as
// KOSQvxLocalSaveTransaction, so hand it no others.
KOSQvxLocalSaveTransaction* AsTransaction(const KOSQvxSessionImageDescriptor_var& iHolder)
{
  return static_cast<KOSQvxLocalSaveTransaction*>(iHolder.get());
}
}  // namespace

// iLine is the caller's __LINE__, so the assertion report points at the method that needed the
// image. An extended object of another kind gives null just as a missing one does.
KOSQvxLocalSaveImage* KOSQvxLocalSaveTransactionManager::_Image(int iLine) const
{
  KOSBaseUnknown* object = GetExtendedObject();
  auto* image = object && object->IsAKindOf("KOSQvxLocalSaveImage") ? dynamic_cast<KOSQvxLocalSaveImage*>(object)
                                                                     : nullptr;
  if (!image) __QvxAssertionFailed(__FILE__, iLine, "The transactions manager has no local-save image");
  return image;
}

HRESULT KOSQvxLocalSaveTransactionManager::ListTransactions(std::vector<KOSQvxSessionImageDescriptor_var>& oList)
{
  if (_basePath.IsEmpty()) return S_FALSE;
  const KOSQvxLocalSaveDbDatFileManager journal(_basePath);
  if (!journal.HasDBFile()) return S_FALSE;
  KOSListValKOSUnicodeString names, statuses, previous;
  if (const HRESULT hr = journal.ReadDBFile(names, statuses, previous); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Reading db.dat failed in " + _basePath);
    return hr;
  }
  KOSQvxLocalSaveImage* image = _Image(__LINE__);
  if (!image) return E_UNEXPECTED;
  // Holds the latest transaction that loaded but is not restorable. A restorable one that follows
  // clears it, so it survives only at the end of the journal. With A not restorable, B restorable
  // and C usable but not restorable, the result is B, C: B drops A, and C is added after the loop.
  KOSQvxSessionImageDescriptor_var last;
  for (int i = 0; i < names.Size(); ++i) {
    // A name that is not one plain component never becomes a path.
    if (KOSQvxLocalSaveDbDatFileManager::IsTransactionBroken(statuses[i]) ||
        !KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(names[i]))
      continue;
    KOSQvxSessionImageDescriptor_var transaction(new KOSQvxLocalSaveTransaction(image, names[i]));
    if (AsTransaction(transaction)->Load() != S_OK) continue;
    if (AsTransaction(transaction)->IsRestorable()) {
      oList.push_back(std::move(transaction));
      last.Reset();
    } else {
      last = std::move(transaction);
    }
  }
  if (last && AsTransaction(last)->IsUsable()) {
    ImageType status = ImageType_Released;
    image->GetImageStatus(status);
    AsTransaction(last)->SetStatus(status);
    oList.push_back(std::move(last));
  }
  return S_OK;
}

HRESULT KOSQvxLocalSaveTransactionManager::LoadFromDescriptor(const KOSUnicodeString& iPath)
{
  if (const HRESULT hr = LoadFromPath(iPath); FAILED(hr)) return hr;
  std::vector<KOSQvxSessionImageDescriptor_var> list;
  if (const HRESULT hr = ListTransactions(list); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Listing transactions failed in " + iPath);
    return hr;
  }
  // A missing journal and one with nothing to list both end here as S_FALSE; only failures give an
  // error code.
  return list.empty() ? S_FALSE : S_OK;
}

HRESULT KOSQvxLocalSaveTransactionManager::GetListTransactionsToRestore(KOSListPtrKOSQvxSessionImageDescriptor& oList)
{
  KOSQvxLocalSaveImage* image = _Image(__LINE__);
  if (!image) return E_UNEXPECTED;
  // The image's own descriptor goes first and the transactions follow in reverse journal order:
  // for restorable A, B the list is image, B, A. Detach gives each pointer up to oList, so the
  // local holders no longer release it.
  if (image->Load() == S_OK) oList.Append(image->GetImage().Detach());
  std::vector<KOSQvxSessionImageDescriptor_var> list;
  if (const HRESULT hr = ListTransactions(list); FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Listing transactions failed in " + _basePath);
    return hr;
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) oList.Append(it->Detach());
  return S_OK;
}

HRESULT KOSQvxLocalSaveTransactionManager::SetCurrentTransactionName(const KOSUnicodeString& iName,
                                                                     LocalSaveTransaction::Mode iMode)
{
  // Tested before the image is touched, so that a refused name leaves the image's name and
  // directory alone.
  if (!KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(iName))
    return KOSQvxTransactionsManagerAdapter::SetCurrentTransactionName(iName, iMode);  // refuses it
  if (KOSQvxLocalSaveImage* image = _Image(__LINE__)) image->SetTransactionName(iName);
  return KOSQvxTransactionsManagerAdapter::SetCurrentTransactionName(iName, iMode);
}

HRESULT KOSQvxLocalSaveTransactionManager::SetMergedTransactionName(const KOSUnicodeString& iName)
{
  if (!KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(iName))
    return KOSQvxTransactionsManagerAdapter::SetMergedTransactionName(iName);  // refuses it
  if (KOSQvxLocalSaveImage* image = _Image(__LINE__)) image->SetTransactionName(iName);
  return KOSQvxTransactionsManagerAdapter::SetMergedTransactionName(iName);
}

HRESULT KOSQvxLocalSaveTransactionManager::GetVaultSite(KOSUnicodeString& oSite)
{
  oSite = "LocalVaultPXn";
  return S_OK;
}

KOSListValKOSUnicodeString KOSQvxLocalSaveTransactionManager::PopUserVisibleTransactions()
{
  KOSListValKOSUnicodeString names;
  std::vector<KOSQvxSessionImageDescriptor_var> list;
  // A listing without journal answers S_FALSE, which is no failure: the names are then empty and
  // nothing is reported.
  if (FAILED(ListTransactions(list))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Listing transactions failed in " + _basePath);
    return names;
  }
  for (const KOSQvxSessionImageDescriptor_var& transaction : list) names.Append(transaction->GetTransactionName());
  return names;
}

KOSPlxSR<KOSIQvxFileTransactionMerger> KOSQvxLocalSaveTransactionManager::GetMerger()
{
  KOSQvxLocalSaveImage* image = _Image(__LINE__);
  if (!image) return {};
  return KOSPlxSR<KOSIQvxFileTransactionMerger>(
      new KOSQvxFileTransactionMerger(_basePath, PopUserVisibleTransactions(), image->GetIsLogData()));
}
