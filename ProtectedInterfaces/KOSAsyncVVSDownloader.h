#pragma once

#include <memory>

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSPlxList.h"
#include "KOSPlxVector.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"

class KOSILockBytes2;

// What a caller of the vault downloader implements to hear, stream by
// stream, that a stream is ready to read or has failed.
class KOSQVX_EXPORT KOSIVVSDownloadNotifier : public KOSPlxSharable {
 public:
  virtual ~KOSIVVSDownloadNotifier();
  virtual HRESULT OnUrlReady(KOSQvxCioUrlUsageCtx& iContext);
  // iSpeed: KB per second, 0 when not measured. The lock bytes are the
  // context's own, released after the call. Default: the form above.
  virtual HRESULT OnUrlReady(KOSQvxCioUrlUsageCtx& iContext, KOSILockBytes2& iLockBytes, unsigned int iSpeed);
  virtual HRESULT OnUrlFailed(KOSQvxCioUrlUsageCtx& iContext) = 0;
};

// Downloads URL usage contexts and reports each through the notifier, which
// it holds for its life. SetUrls starts and reports as streams become
// ready; DownloadUrlsAndWait downloads, then reports.
class KOSQVX_EXPORT KOSAsyncVVSDownloader : public KOSPlxSharable {
 public:
  // The legacy variant when "QVS_USE_LEGACY_ASYNC_VVS_DOWNLOADER" is true,
  // else the multi-threaded one; oDownloader gets one reference. S_OK.
  static HRESULT CreateWithNotifier(KOSIVVSDownloadNotifier& iNotifier, KOSAsyncVVSDownloader*& oDownloader);

  virtual ~KOSAsyncVVSDownloader();
  KOSAsyncVVSDownloader(const KOSAsyncVVSDownloader&) = delete;
  KOSAsyncVVSDownloader& operator=(const KOSAsyncVVSDownloader&) = delete;

  virtual HRESULT SetUrls(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts) = 0;
  virtual HRESULT DownloadUrlsAndWait(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts) = 0;

  // A cancelled context (status 2 or 3) fails; otherwise it is ready when
  // its lock bytes can be had (speed 0), else it fails.
  static void NotifyReadiness(KOSIVVSDownloadNotifier& iNotifier, KOSQvxCioUrlUsageCtx& iContext);

 protected:
  explicit KOSAsyncVVSDownloader(KOSIVVSDownloadNotifier& iNotifier);
  KOSPlxSR<KOSIVVSDownloadNotifier> _spNotifier;
};

// Runs the streams loader; every context is reported exactly once, from
// whichever thread settles it (SetUrls) or on the calling thread
// (DownloadUrlsAndWait). Both return 0.
class KOSQVX_EXPORT KOSAsyncVVSDownloaderMT final : public KOSAsyncVVSDownloader {
 public:
  explicit KOSAsyncVVSDownloaderMT(KOSIVVSDownloadNotifier& iNotifier) : KOSAsyncVVSDownloader(iNotifier) {}
  HRESULT SetUrls(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts) override;
  HRESULT DownloadUrlsAndWait(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts) override;
};

// Opens the cached streams in-process and downloads the others on a logical
// task of the legacy downloader. Main thread only (with
// "QVS_LEGACY_ASYNC_VVS_DOWNLOADER_ON_MAIN" the work is posted there and
// both operations return 0 at once). Destruction terminates the tasks it
// started that have not completed; their completions then only report.
class KOSQVX_EXPORT KOSAsyncVVSDownloaderLegacy final : public KOSAsyncVVSDownloader {
 public:
  explicit KOSAsyncVVSDownloaderLegacy(KOSIVVSDownloadNotifier& iNotifier);
  ~KOSAsyncVVSDownloaderLegacy() override;

  // 1 for an empty vector, 0x80004005 without cache business logic, the
  // in-process opening's failure (each cached context then reported
  // failed, nothing downloaded), the task road's failure, else 0.
  HRESULT SetUrls(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts) override;
  // SetUrls' steps, then a wait for each task listed; 0 or a negative code.
  HRESULT DownloadUrlsAndWait(const KOSPlxVector<KOSQvxCioUrlUsageCtx>& iContexts) override;

  // The tasks started and not yet seen complete.
  int RunningTasks() const;
  // KB per second of iKB over iElapsedMs, truncated; 0 when no time was
  // measured, at most UINT_MAX.
  static unsigned int SpeedOf(long long iKB, long iElapsedMs);

  // What a completion reaches the downloader through; cleared by its
  // destruction.
  struct BackReference {
    KOSAsyncVVSDownloaderLegacy* downloader = nullptr;
  };

 private:
  friend class KOSAsyncVVSDownloaderLegacyCallBack;
  HRESULT _SetUrls(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts);
  void _TaskCompleted(const KOSUuid& iId);

  struct State;
  std::unique_ptr<State> _state;
  std::shared_ptr<BackReference> _back;
};
