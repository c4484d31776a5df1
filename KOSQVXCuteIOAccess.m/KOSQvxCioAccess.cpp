/*
 * Opens lists of streams and answers questions about them: sizes, pointed URLs and pointed local
 * data. The public OpenConnections overloads meet in one internal method, which hands the list to
 * the streams loader, or to the legacy downloader when an environment switch or a notifier asks
 * for it. The legacy path may split the list into cached and not cached streams and open each part
 * its own way, guarded by one process-wide flag. The size query asks the cache first and the vault
 * for the rest; the pointed-data queries open the list, then read each stream.
 */
#include "KOSQvxCioAccess.h"

#include <atomic>
#include <string>

#include "KOSAsyncTrace.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSILockBytes2.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSNuxPerfoTraces.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvsNetworkStats.h"
#include "KOSQvxCioAccessInternal.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxExposedCacheServicesForDownload.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxVariables.h"
#include "KOSStreamsLoader.h"
#include "KOSVVSEnv.h"

namespace {

using List = KOSPlxList<KOSQvxCioUrlUsageCtx>;

// Only presence counts: a variable set to 0 still turns its switch on.
bool Defined(const char* iName) { return KOSGetEnv(iName) != nullptr; }

bool LegacySwitch()
{
  // Read once, at the first call; changing the variable later in the process has no effect. The
  // two switches below work alike.
  static const bool on = Defined("NUX_USE_LEGACY_OPEN_CONNECTIONS");
  return on;
}

bool OrderSwitch()
{
  static const bool on = Defined("NotInvertOrderOpenConnection");
  return on;
}

bool ParallelVeto()
{
  static const bool on = Defined("QVX_NO_PARALLEL_DOWNLOAD");
  return on;
}

bool SplitByStore() { return KOSAsyncVVSEnv::env()._SplitByStore; }

// Cleared while the legacy path's parallel part runs, so that a nested
// legacy call (from a callback) opens its list in-process.
std::atomic<bool> g_parallelPath{true};
std::atomic<int> g_fastOpenCounter{0};

List Copy(const KOSListPtrKOSQvxCioUrlUsageCtx& iList)
{
  List list;
  list.Reserve(iList.Size());
  // This list is indexed from 0 with [], whereas List is read from 1 with Get.
  for (int i = 0; i < iList.Size(); ++i) list.Append(iList[i]);
  return list;
}

std::string ProbeTag(const List& iList) { return "urls=" + std::to_string(iList.Size()); }

const char* TrueFalse(bool iValue) { return iValue ? "TRUE" : "FALSE"; }

}  // namespace

// The choice -------------------------------------------------------------------

HRESULT KOSQvxCioAccessInternal::_OpenConnections(const KOSIQvxCioNotifier* iNotifier, const List& iList,
                                                  List* oCanceled, KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  if (iList.IsEmpty()) return S_OK;
  KOSPlxPerfProbe probe("KOSQvxCioAccessInternal::_OpenConnections", ProbeTag(iList).c_str());
  if (LegacySwitch()) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "QVS_CUTEIOACCESS",
                     iNotifier ? "Using the legacy KOSQvxCioAccess::OpenConnections() passing in a not null "
                                 "KOSIQvxCioNotifier"
                               : "Using the legacy KOSQvxCioAccess::OpenConnections()");
    return _LegacyOpenConnections(iNotifier, iList, oCanceled, iCallBack);
  }
  if (iNotifier) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "QVS_CUTEIOACCESS",
                     "KOSIQvxCioNotifier is deprecated and is not supposed to be passed in!");
    return _LegacyOpenConnections(iNotifier, iList, oCanceled, iCallBack);
  }
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(iList);
  // Status 1 alone becomes E_FAIL; any other loader status is reported as S_OK.
  const HRESULT hr = result.status == 1 ? E_FAIL : S_OK;
  // A list of one leaves oCanceled untouched, even when its stream was cancelled.
  if (oCanceled && iList.Size() > 1) {
    for (int i = 1; i <= iList.Size(); ++i) {
      const KOSQvxCioUrlUsageCtx::TransactionStatus status = iList.Get(i)->GetTransactionStatus();
      if (status == KOSQvxCioUrlUsageCtx::CanceledWithFallback || status == KOSQvxCioUrlUsageCtx::Canceled)
        oCanceled->Append(iList.Get(i));
    }
  }
  return hr;
}

// The legacy path ----------------------------------------------------------------

HRESULT KOSQvxCioAccessInternal::_LegacyOpenConnections(const KOSIQvxCioNotifier* iNotifier, const List& iList,
                                                        List* oCanceled, KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  KOSPlxPerfProbe probe(iNotifier ? "KOSQvxCioAccessInternal::_LegacyOpenConnections(notifier)"
                                  : "KOSQvxCioAccessInternal::_LegacyOpenConnections(callback)",
                        ProbeTag(iList).c_str());
  KOSLegacyStreamDownloader downloader;
  KOSQvxPowerIOAutoTransaction level(1);
  KOSUuid downloadId = KOSUuid::Null();
  if (SUCCEEDED(KOSQvxExposedCacheServicesForDownload::ReserveDLId(downloadId)))
    KOSQvxExposedCacheServicesForDownload::AddDLId(downloadId);

  HRESULT hr = S_OK;
  // Filled by the classification below, which may stop half-way; the in-process branch therefore
  // ignores them and opens iList as a whole.
  List cached, notCached;
  bool expected = true;
  // Taking the flag is the test: a nested call finds it cleared.
  if (g_parallelPath.load() && _IsParallelDownloadSupported(iList, cached, notCached) &&
      g_parallelPath.compare_exchange_strong(expected, false)) {
    bool done = false;
    // By default cached streams open first, and a failure there skips the download. With the
    // switch set the order turns round: the download runs first, and cached streams open only if
    // it succeeded.
    if (!OrderSwitch() && !cached.IsEmpty()) {
      hr = downloader.OpenConnectionsZOLTASide(iNotifier, cached);
      done = FAILED(hr);
    }
    if (!done && !notCached.IsEmpty()) {
      const KOSUuid statisticsId;
      KOSQvsNetworkStats::Get().OnDownloadRequestStart(statisticsId, notCached);
      unsigned int timer = static_cast<unsigned int>(-1);
      KOSUnicodeString key;
      KOSNuxPerfoTraces::Start(g_fastOpenCounter.fetch_add(1), KOSUnicodeString("FastOpenConnection"), timer, key);
      hr = downloader.FastOpenConnectionWithControl(notCached, iCallBack);
      KOSNuxPerfoTraces::Stop(timer, key, KOSListValKOSUnicodeString());
      KOSQvsNetworkStats::Get().OnDownloadRequestEnd(statisticsId, FAILED(hr));
    }
    if (!done && OrderSwitch() && SUCCEEDED(hr) && !cached.IsEmpty()) hr = downloader.OpenConnectionsZOLTASide(iNotifier, cached);
    // Given back by the call that took it; until then, legacy calls on other threads also open
    // their lists in-process.
    g_parallelPath.store(true);
  } else {
    // Reached when the flag is taken or the list is refused: the whole list, cached or not, opens
    // here in one go.
    hr = downloader.OpenConnectionsZOLTASide(iNotifier, iList);
  }

  if (!(downloadId == KOSUuid::Null())) KOSQvxExposedCacheServicesForDownload::DetachDLId(downloadId);
  // Looks up the not cached streams alone, and only when there are at least two. A failed lookup
  // is logged and leaves hr as it was.
  if (oCanceled && notCached.Size() > 1) {
    KOSQvxCuteIOTransactionsManager* manager = nullptr;
    KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager);
    KOS_NULL_CHECK(manager);
    if (FAILED(manager->GetCanceledStreams(notCached, *oCanceled, true)))
      KOSPlx::LogError(2, __FILE__, __LINE__, "QVX_PowerIO", "Cannot provide canceled streams for transaction");
  }
  return hr;
}

bool KOSQvxCioAccessInternal::_IsParallelDownloadSupported(const List& iList, List& oCached, List& oNotCached)
{
  bool supported = !iList.IsEmpty() && !ParallelVeto() && KOSQvxVariables::CheckAsyncTasksAreAuthorizedForJOVQ(false);
  bool largeFile = false, notM1 = false;
  if (supported) {
    static const KOSPlxKeyString wpt("wpt"), broda("broda");
    const KOSVVSEnv& vault = KOSVVSEnv::env();
    KOSPlxKeyString store;
    for (int i = 1; i <= iList.Size(); ++i) {
      // Cleared for each stream and set again only at the end of the loop body, so any break means
      // refusal. The lists keep what was sorted before it: with store keys A, A, B and no split by
      // store, the third stream causes the refusal when two are already sorted.
      supported = false;
      KOSQvxCioUrlUsageCtx* urlCxt = iList.Get(i);
      KOS_FATAL_CHECK(NULL != urlCxt);
      KOSVVSUrl url;
      int number = 0;
      urlCxt->GetUrlToBeOpened(url, number);
      // broda passes only with both the protocol and its asynchronous mode activated; wpt needs
      // neither.
      if (!(url.GetProtocol() == wpt) &&
          !(url.GetProtocol() == broda && vault.IsBrodaProtocolActivated() && vault.IsBrodaAsyncModeActivated())) {
        notM1 = true;
        break;
      }
      if (KOSVVSUrlAndStreamManager::SupportLargeFile(url) >= 0) {
        largeFile = true;
        break;
      }
      // Without the split, a parallel download must stay within one store key: the first stream
      // sets it, and the others must match.
      if (!SplitByStore()) {
        if (i == 1)
          store = url.GetKey();
        else if (!(url.GetKey() == store))
          break;
      }
      KOSUnicodeString lateType;
      urlCxt->GetStreamDescriptorLateType(lateType);
      const bool inCache = KOSQvxExposedCacheServices::HasThisURLBeenStreamed(
          url, number, lateType, static_cast<KOSQvxCioTypeOfCache>(0xFFFFFFFF));
      (inCache ? oCached : oNotCached).Append(urlCxt);
      supported = true;
    }
  }
  KOSAsync::Trace trace("VVS");
  trace.StartNewTrace(KOSAsync::TraceInfo)
      << "_IsParallelDownloadSupported: nbUrls=" << iList.Size() << " isSupported=" << TrueFalse(supported)
      << " DeactivateForLargeFile=" << TrueFalse(largeFile) << " DeactNotM1=" << TrueFalse(notM1)
      << " NbInCache=" << oCached.Size() << " NbNotInCache=" << oNotCached.Size() << KOSAsync::EoT();
  return supported;
}

// The public entry ----------------------------------------------------------------

HRESULT KOSQvxCioAccess::OpenConnections(const KOSIQvxCioNotifier* iNotifier, const List& iList)
{
  return KOSQvxCioAccessInternal::_OpenConnections(iNotifier, iList, nullptr, nullptr);
}

HRESULT KOSQvxCioAccess::OpenConnections(const KOSIQvxCioNotifier* iNotifier, const List& iList, List& oCanceled)
{
  return KOSQvxCioAccessInternal::_OpenConnections(iNotifier, iList, &oCanceled, nullptr);
}

HRESULT KOSQvxCioAccess::OpenConnections(const KOSIQvxCioNotifier* iNotifier, const List& iList,
                                         KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  return KOSQvxCioAccessInternal::_OpenConnections(iNotifier, iList, nullptr, iCallBack);
}

HRESULT KOSQvxCioAccess::OpenConnections(const KOSIQvxCioNotifier* iNotifier, const KOSListPtrKOSQvxCioUrlUsageCtx& iList)
{
  return KOSQvxCioAccessInternal::_OpenConnections(iNotifier, Copy(iList), nullptr, nullptr);
}

HRESULT KOSQvxCioAccess::GetSizeOfStreams(const List& iList, KOSQvxStreamSizes& oSizes) const
{
  // Entries must come from this call alone, so a table already in use is refused.
  if (oSizes.Size() != 0) return E_INVALIDARG;
  KOSPlxArray<KOSQvxResourceReference> notFound;
  {
    // The inner scope ends this transaction level before the vault is asked.
    KOSQvxPowerIOAutoTransaction level(1);
    KOSQvxPowerIOCachingBusinessLogic* logic = level.Held();
    if (!logic) return E_FAIL;
    for (int i = 1; i <= iList.Size(); ++i) {
      const KOSQvxResourceReference ref = iList.Get(i)->GetSDRefToOpen();
      long long size = 0;
      unsigned char flag = 0;
      // Compared with S_OK, not SUCCEEDED: another success code such as S_FALSE also sends the
      // stream to the vault query.
      if (logic->GetSizeOfStreamByte(ref, size, flag) == S_OK)
        oSizes.AddStreamSizeInByte(ref, size, KOSQvxCioTypeOfCache_PersistentCache, flag != 0);
      else
        notFound.Append(ref);
    }
  }
  if (notFound.IsEmpty()) return S_OK;
  KOSPlxArray<KOSVVSUrl> urls;
  urls.Reserve(notFound.Size());
  // urls and notFound share their indexes, so entry i of one describes entry i of the other below.
  for (int i = 1; i <= notFound.Size(); ++i) urls.Append(notFound[i].GetVVSUrl());
  KOSVVSStreamSizes sizes;
  const HRESULT hr = KOSVVSUrlAndStreamManager::GetSizeOfStreams(urls, sizes, nullptr);
  // Sizes already found in the cache stay in oSizes after this failure.
  if (FAILED(hr)) return hr;
  for (int i = 1; i <= notFound.Size(); ++i) {
    long long size = 0;
    bool flag = false;
    // A stream without a size here is left out and the result stays S_OK, so oSizes can hold fewer
    // entries than iList.
    if (sizes.GetStreamSizeByte(urls[i], size, flag) >= 0)
      oSizes.AddStreamSizeInByte(notFound[i], size, KOSQvxCioTypeOfCache_VaultCache, flag);
  }
  return S_OK;
}

HRESULT KOSQvxCioAccess::GetSizeOfStreams(const KOSListPtrKOSQvxCioUrlUsageCtx& iList, KOSQvxStreamSizes& oSizes) const
{
  return GetSizeOfStreams(Copy(iList), oSizes);
}

namespace {

// Opens iList, then asks iAsk (lock-bytes) for each context's answer.
template <class Ask, class Keep>
HRESULT OpenAndAsk(const List& iList, KOSPlxArray<long>& oResults, Ask&& iAsk, Keep&& iKeep)
{
  // No notifier is passed, so the loader runs unless the environment switch asks for the legacy
  // path. A failed opening returns before anything is appended.
  const HRESULT opened = KOSQvxCioAccessInternal::_OpenConnections(nullptr, iList, nullptr, nullptr);
  if (FAILED(opened)) return opened;
  for (int i = 1; i <= iList.Size(); ++i) {
    KOSILockBytes2* bytes = nullptr;
    HRESULT hr = iList.Get(i)->GetILockBytes2(bytes);
    if (SUCCEEDED(hr) && bytes) {
      hr = iAsk(bytes);
      bytes->Release();
    } else {
      iKeep();  // nothing to ask: an empty answer
    }
    // One result per stream, in list order. iAsk or iKeep appends one answer as well, so result i
    // and answer i belong to stream i.
    oResults.Append(static_cast<long>(hr));
  }
  // Reports the opening alone; a caller must read oResults to see which streams failed.
  return opened;
}

}  // namespace

HRESULT KOSQvxCioAccess::GetPointedUrls(const List& iList, KOSPlxArray<KOSVVSUrl>& oUrls, KOSPlxArray<long>& oResults)
{
  // Outputs must start empty, or their indexes would no longer match those of iList.
  if (iList.IsEmpty() || !oUrls.IsEmpty() || !oResults.IsEmpty()) return E_FAIL;
  return OpenAndAsk(
      iList, oResults,
      [&](KOSILockBytes2* iBytes) {
        KOSVVSUrl url;
        const HRESULT hr = KOSVVSFileDescriptionServices::GetPointedUrl(iBytes, url, nullptr);
        // Appended even when the call failed, to keep the arrays aligned.
        oUrls.Append(url);
        return hr;
      },
      [&] { oUrls.Append(KOSVVSUrl()); });
}

HRESULT KOSQvxCioAccess::GetPointedLocalData(const List& iList, KOSPlxList<FileDescriptionData>& oData,
                                             KOSPlxArray<long>& oResults)
{
  if (iList.IsEmpty() || !oData.IsEmpty() || !oResults.IsEmpty()) return E_FAIL;
  return OpenAndAsk(
      iList, oResults,
      [&](KOSILockBytes2* iBytes) {
        FileDescriptionData* data = nullptr;
        const HRESULT hr = KOSVVSFileDescriptionServices::GetPointedData(iBytes, data);
        oData.Append(data);  // a reference of the list's own
        // Gives back the reference received from GetPointedData; the list's own keeps the data
        // alive.
        if (data) data->Release();
        return hr;
      },
      [&] { oData.Append(static_cast<FileDescriptionData*>(nullptr)); });
}
