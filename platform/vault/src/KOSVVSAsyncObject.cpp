// The transaction forms of the transfers: the asynchronous download with its
// object, and the upload that checks digests.
#include <atomic>
#include <utility>

#include "KOSVVSAsyncObject.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// Process-wide function that receives the end of asynchronous downloads; while it is null they end
// without a delivery.
std::atomic<KOSVVSAsyncObject::Delivery> gDelivery{nullptr};

// Pairs of the same rank; false for arrays of different lengths.
bool Pair(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations,
          std::vector<KOSVVSTransfer>& oTransfers)
{
  // Checked before oTransfers is touched. Two empty arrays are a valid pair and give an empty
  // list.
  if (iSources.Size() != iDestinations.Size()) return false;
  oTransfers.clear();
  oTransfers.reserve(static_cast<std::size_t>(iSources.Size()));
  // KOSPlxArray counts from 1, the vector from 0: source 1 and destination 1 become transfer 0.
  for (int i = 1; i <= iSources.Size(); ++i) oTransfers.push_back({iSources[i], iDestinations[i]});
  return true;
}

}  // namespace

KOSVVSAsyncObject::KOSVVSAsyncObject(const KOSVVSAsyncObject& iOther)
    : _taskId(iOther._taskId), _transactionId(iOther._transactionId), _noDigestCheck(iOther._noDigestCheck)
{
  // Set through SetCallBack, not in the initialiser list, so that the copy holds a reference of
  // its own and its destructor can release it.
  SetCallBack(iOther._callBack);
}

KOSVVSAsyncObject& KOSVVSAsyncObject::operator=(const KOSVVSAsyncObject& iOther)
{
  if (this != &iOther) {
    _taskId = iOther._taskId;
    _transactionId = iOther._transactionId;
    _noDigestCheck = iOther._noDigestCheck;
    SetCallBack(iOther._callBack);
  }
  return *this;
}

KOSVVSAsyncObject::~KOSVVSAsyncObject() { SetCallBack(nullptr); }

// Takes a reference on the new callback before releasing the old one, so setting the same callback
// again cannot destroy it. Null just releases.
void KOSVVSAsyncObject::SetCallBack(KOSBaseUnknown* iCallBack)
{
  if (iCallBack) iCallBack->AddRef();
  if (_callBack) _callBack->Release();
  _callBack = iCallBack;
}

void KOSVVSAsyncObject::SetDelivery(Delivery iDelivery) { gDelivery.store(iDelivery, std::memory_order_release); }

KOSVVSAsyncObject::Delivery KOSVVSAsyncObject::GetDelivery() { return gDelivery.load(std::memory_order_acquire); }

// Arrays of different lengths return E_INVALIDARG at once and nothing is delivered.
HRESULT KOSVVSUrlAndStreamManager::DownloadUrlsAsync(const KOSPlxArray<KOSVVSUrl>& iSources,
                                                     const KOSPlxArray<KOSVVSUrl>& iDestinations,
                                                     const KOSVVSAsyncObject& iObject)
{
  std::vector<KOSVVSTransfer> transfers;
  if (!Pair(iSources, iDestinations, transfers)) return E_INVALIDARG;
  // The object travels with the download: the callback lives until the end
  // is delivered, whoever else lets go of it.
  return DownloadUrlsAsync(std::move(transfers),
                           [object = iObject](std::vector<KOSVVSTransfer>& ioTransfers, HRESULT iResult) mutable {
                             // The delivery function is looked up when the download ends, not when
                             // it starts, so a SetDelivery made in between takes effect. It works
                             // on the copied object, not on the caller's.
                             if (KOSVVSAsyncObject::Delivery deliver = KOSVVSAsyncObject::GetDelivery()) deliver(object, ioTransfers, iResult);
                           });
}

HRESULT KOSVVSUrlAndStreamManager::UploadUrls(const KOSPlxArray<KOSVVSUrl>& iSources,
                                              const KOSPlxArray<KOSVVSUrl>& iDestinations, KOSVVSTransaction*,
                                              const KOSPlxArray<KOSMD5>& iDigests)
{
  std::vector<KOSVVSTransfer> transfers;
  if (!Pair(iSources, iDestinations, transfers)) return E_INVALIDARG;
  // Digests are all or nothing: an empty array leaves the expected digests unset, while 2 digests
  // for 3 sources are refused before any transfer begins.
  if (iDigests.Size() != 0 && iDigests.Size() != iSources.Size()) return E_INVALIDARG;
  // Digest 1 belongs to transfer 0, as in Pair.
  for (int i = 1; i <= iDigests.Size(); ++i) transfers[static_cast<std::size_t>(i - 1)].expected = iDigests[i];
  return UploadUrls(transfers);
}

// Builds the transfers itself because these lists hold pointers and count from 0, unlike the
// arrays Pair takes. The URLs are copied into the transfers, so the lists are not needed to keep
// them.
HRESULT KOSVVSUrlAndStreamManager::CopyUrlToUrl(const KOSListPtrKOSVVSUrl& iSources,
                                                const KOSListPtrKOSVVSUrl& iTargets, KOSVVSTransaction*)
{
  if (iSources.Size() != iTargets.Size()) return E_INVALIDARG;
  std::vector<KOSVVSTransfer> transfers(static_cast<std::size_t>(iSources.Size()));
  for (int i = 0; i < iSources.Size(); ++i) {
    // A null entry at any rank refuses the whole call, since the upload starts only after the
    // loop.
    if (!iSources[i] || !iTargets[i]) return E_INVALIDARG;
    transfers[static_cast<std::size_t>(i)].source = *iSources[i];
    transfers[static_cast<std::size_t>(i)].target = *iTargets[i];
  }
  return UploadUrls(transfers);
}
