// The stream downloaders of "KOSAsyncStreamFoundation": one per protocol
// ("wpt", "broda"), both copying through the vault library's transfers on
// one bounded pool of the library's own threads.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "KOSAsyncStreamFoundation.h"
#include "KOSEnv.h"
#include "KOSIVVSMassiveCopyAsync.h"
#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// A fixed set of workers taking jobs in order. Made on first use and never
// destroyed: a copy may still end while the process exits.
class Pool {
 public:
  static Pool& Get()
  {
    static Pool* pool = new Pool;
    return *pool;
  }
  void Post(std::function<void()> iJob)
  {
    std::lock_guard<std::mutex> guard(_lock);
    _jobs.push_back(std::move(iJob));
    if (_workers < KOSAsyncStreamFoundation::kParallelism && _idle == 0) {
      ++_workers;
      std::thread([this] { Work(); }).detach();
    }
    _wake.notify_one();
  }

 private:
  void Work()
  {
    std::unique_lock<std::mutex> guard(_lock);
    for (;;) {
      ++_idle;
      _wake.wait(guard, [this] { return !_jobs.empty(); });
      --_idle;
      std::function<void()> job = std::move(_jobs.front());
      _jobs.pop_front();
      guard.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      guard.lock();
    }
  }

  std::mutex _lock;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;  // _lock
  int _workers = 0;                         // _lock
  int _idle = 0;                            // _lock
};

using Errors = KOSPlxArray<KOSVVSStreamDownloadError>;
using Promise = KOSAsyncPromise<Errors, std::int32_t>;

std::string Text(const KOSVVSUrl& iUrl) { return iUrl.ToUnicodeString().ConvertToUTF8(); }

std::string Describe(const KOSVVSTransfer& iTransfer)
{
  if (!iTransfer.error.empty()) return iTransfer.error;
  char text[64];
  std::snprintf(text, sizeof text, "transfer failed with 0x%08X", static_cast<unsigned>(iTransfer.result));
  return text;
}

// One copy: its transfers in slices, one pool job each; the last slice to
// end settles the copy.
struct Copy {
  KOSUuid transfer;
  std::optional<KOSUnicodeString> traceDirectory;
  std::vector<std::vector<KOSVVSTransfer>> slices;  // each written by its job only
  std::atomic<std::size_t> left{0};
  Promise promise{"Copy streams"};

  void Finish()
  {
    Errors errors;
    KOSPlxArray<KOSVVSUrl> fully, withFallback;
    std::string lines;
    for (const auto& slice : slices)
      for (const KOSVVSTransfer& t : slice) {
        std::string outcome;
        if (t.status == 3 || t.status == 2) {
          (t.status == 3 ? fully : withFallback).Append(t.source);
          outcome = t.status == 3 ? "cancelled" : "cancelled with fallback";
        } else if (FAILED(t.result)) {
          const std::string why = Describe(t);
          errors.Append(KOSVVSStreamDownloadError{t.source, KOSUnicodeString(why)});
          outcome = "failed: " + why;
        } else {
          outcome = "copied";
        }
        lines += Text(t.source) + " -> " + Text(t.target) + " " + outcome + "\n";
      }
    // Registered before the future completes, as the loader reads them then.
    if (!fully.IsEmpty() || !withFallback.IsEmpty())
      KOSQvxPowerIOCanceledOperations::RegisterCanceledCheckout(transfer, fully, withFallback);
    if (traceDirectory) WriteTrace(traceDirectory->ConvertToUTF8(), lines);
    promise.SetValue(std::move(errors));
  }

  // One line per stream in "<packet directory>/Transfers.txt"; traces are
  // best effort.
  static void WriteTrace(const std::string& iDirectory, const std::string& iLines)
  {
    if (iDirectory.empty()) return;
    const std::string path = iDirectory + "/Transfers.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < iLines.size()) {
      const ssize_t n = ::write(fd, iLines.data() + done, iLines.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
};

bool NamesFailedPacket(const KOSPlxArray<KOSVVSUrl>& iSources)
{
  const char* failing = KOSGetEnv(KOSAsyncStreamFoundation::kFailPacketVariable);
  if (failing == nullptr || *failing == '\0') return false;
  for (int i = 1; i <= iSources.Size(); ++i)
    if (Text(iSources[i]) == failing) return true;
  return false;
}

class Downloader final : public KOSIVVSMassiveCopyAsync {
 public:
  HRESULT QueryInterface(const KOSIID&, void** oInterface) override
  {
    if (oInterface) *oInterface = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return ++_refs; }
  std::uint32_t Release() override
  {
    const std::uint32_t left = --_refs;
    if (left == 0) delete this;
    return left;
  }

  // The flag and the executor are not needed: the future completes on a pool
  // thread and the caller chooses where its continuations run.
  CopyFuture CopyStreamsAsync(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations,
                              KOSUuid iTransfer, bool, KOSPlxSR<KOSIAsyncExecutor>,
                              std::optional<KOSUnicodeString> iTraceDirectory) override
  {
    auto copy = std::make_shared<Copy>();
    CopyFuture future = copy->promise.GetFuture();
    if (iSources.Size() != iDestinations.Size()) {
      copy->promise.SetError(E_INVALIDARG);
      return future;
    }
    if (NamesFailedPacket(iSources)) {
      Pool::Get().Post([copy] { copy->promise.SetError(E_FAIL); });
      return future;
    }
    copy->transfer = iTransfer;
    copy->traceDirectory = std::move(iTraceDirectory);
    const std::size_t count = static_cast<std::size_t>(iSources.Size());
    if (count == 0) {
      copy->promise.SetValue(Errors());
      return future;
    }
    // As many slices as workers (fewer for a small copy), so one copy uses
    // the whole pool and each slice's files are synced together.
    const std::size_t sliceCount = std::min<std::size_t>(KOSAsyncStreamFoundation::kParallelism, count);
    copy->slices.resize(sliceCount);
    for (std::size_t i = 0; i < count; ++i) {
      KOSVVSTransfer t;
      t.source = iSources[static_cast<int>(i) + 1];
      t.target = iDestinations[static_cast<int>(i) + 1];
      copy->slices[i * sliceCount / count].push_back(std::move(t));
    }
    copy->left.store(sliceCount);
    for (std::size_t s = 0; s < sliceCount; ++s)
      Pool::Get().Post([copy, s] {
        KOSVVSUrlAndStreamManager::DownloadUrls(copy->slices[s]);
        if (copy->left.fetch_sub(1, std::memory_order_acq_rel) == 1) copy->Finish();
      });
    return future;
  }

 private:
  std::atomic<std::uint32_t> _refs{0};
};

}  // namespace

extern "C" KOSASF_EXPORT KOSIVVSMassiveCopyAsync* GetAsyncStreamDownloaderImpl(const char* iProtocol)
{
  if (iProtocol == nullptr || (std::strcmp(iProtocol, "wpt") != 0 && std::strcmp(iProtocol, "broda") != 0))
    return nullptr;
  const char* nullOne = KOSGetEnv(KOSAsyncStreamFoundation::kNullDownloaderVariable);
  if (nullOne != nullptr && std::strcmp(nullOne, iProtocol) == 0) return nullptr;
  KOSIVVSMassiveCopyAsync* downloader = new Downloader();
  downloader->AddRef();
  return downloader;
}
