#include "KOSQvxBackgroundServices.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSIAsyncBGTask.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSSysErrors.h"
#include "KOSThreads.h"
#include "KOSUuid.h"

HRESULT KOSQvxBackgroundResult::WaitForCompletion()
{
  std::unique_lock lock(_mutex);
  if (_eventReleased) return E_FAIL;
  if (KOSThreads::IsMainThread()) {
    // A pool worker is free again only once the main thread has handled its
    // completion: a copy still waiting for a worker would never get one if
    // the main thread only blocked here. So it reads its queue between short
    // waits on the event, as the tasks' own waits do.
    while (!_signalled) {
      lock.unlock();
      KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks();
      const bool read = KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK;
      lock.lock();
      if (!read) _changed.wait_for(lock, std::chrono::milliseconds(10), [this] { return _signalled; });
    }
  } else {
    _changed.wait(lock, [this] { return _signalled; });
  }
  _eventReleased = true;
  return S_OK;
}

void KOSQvxBackgroundResult::Complete(HRESULT iCode)
{
  _code.store(iCode, std::memory_order_release);
  _completed.store(true, std::memory_order_release);
  {
    std::lock_guard lock(_mutex);
    _signalled = true;
  }
  _changed.notify_all();
}

namespace {

// Makes a free name for what is written beside its target before it takes
// its place; iMake creates it (O_EXCL semantics) and leaves errno on failure.
template <class Make>
bool MakeBeside(std::string& oName, Make iMake)
{
  static std::atomic<unsigned> sCounter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    oName = ".kos-copy-" + std::to_string(::getpid()) + "-" + std::to_string(sCounter.fetch_add(1));
    if (iMake(oName)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Moves the temporary iTemporary of iDir to iName, or removes it.
HRESULT PutInPlace(int iDir, const std::string& iTemporary, const char* iName, bool iOk)
{
  if (iOk && ::renameat(iDir, iTemporary.c_str(), iDir, iName) == 0) return S_OK;
  ::unlinkat(iDir, iTemporary.c_str(), 0);
  return E_FAIL;
}

// A file is written beside its target and renamed over it, so a copy that
// fails leaves nothing half written under its name.
HRESULT CopyFile(int iSourceDir, const char* iName, int iTargetDir)
{
  // Not blocking on an entry swapped for a pipe since it was looked at.
  const int in = ::openat(iSourceDir, iName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return E_FAIL;
  struct stat status {};
  if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(in);
    return E_FAIL;
  }
  int out = -1;
  std::string temporary;
  if (!MakeBeside(temporary, [&](const std::string& iTry) {
        out = ::openat(iTargetDir, iTry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        return out >= 0;
      })) {
    ::close(in);
    return E_FAIL;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; done < got && ok;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ok = false;
      else done += put;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return PutInPlace(iTargetDir, temporary, iName, ok);
}

// A link is copied as a link with the same target text; what it points to
// is neither read nor touched.
HRESULT CopyLink(int iSourceDir, const char* iName, const struct stat& iStatus, int iTargetDir)
{
  std::string target(static_cast<std::size_t>(iStatus.st_size > 0 ? iStatus.st_size : 255) + 1, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(iSourceDir, iName, target.data(), target.size());
    if (got < 0) return E_FAIL;
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      break;
    }
    target.resize(target.size() * 2);  // changed since it was looked at
  }
  std::string temporary;
  if (!MakeBeside(temporary, [&](const std::string& iTry) {
        return ::symlinkat(target.c_str(), iTargetDir, iTry.c_str()) == 0;
      }))
    return E_FAIL;
  return PutInPlace(iTargetDir, temporary, iName, true);
}

// Copies the entries of the open directory iSource (closed here) into the
// open directory iTarget. Every entry is tried; the first failure is kept.
// Links are never followed: a link is copied as a link. Other special
// files (pipes, sockets, devices) hold no data to copy and are left out.
HRESULT CopyTree(int iSource, int iTarget)
{
  DIR* dir = ::fdopendir(iSource);
  if (!dir) {
    const HRESULT hr = KOSHRFromErrno(errno);
    ::close(iSource);
    return hr;
  }
  HRESULT code = S_OK;
  auto keep = [&code](HRESULT iStep) {
    if (FAILED(iStep) && SUCCEEDED(code)) code = iStep;
  };
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(iSource, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      keep(KOSHRFromErrno(errno));
    } else if (S_ISREG(status.st_mode)) {
      keep(CopyFile(iSource, name.c_str(), iTarget));
    } else if (S_ISLNK(status.st_mode)) {
      keep(CopyLink(iSource, name.c_str(), status, iTarget));
    } else if (S_ISDIR(status.st_mode)) {
      if (::mkdirat(iTarget, name.c_str(), 0700) != 0 && errno != EEXIST) {
        keep(KOSHRFromErrno(errno));
      } else {
        const int from = ::openat(iSource, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        const int fromError = errno;
        const int to = ::openat(iTarget, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (from < 0) keep(KOSHRFromErrno(fromError));
        else if (to < 0) keep(KOSHRFromErrno(errno));
        if (from >= 0 && to >= 0) keep(CopyTree(from, to));
        else if (from >= 0) ::close(from);
        if (to >= 0) ::close(to);
      }
    }
    errno = 0;
  }
  if (errno != 0) keep(KOSHRFromErrno(errno));
  ::closedir(dir);
  return code;
}

HRESULT Copy(const std::string& iSource, const std::string& iDestination)
{
  const int from = ::open(iSource.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (from < 0) return KOSHRFromErrno(errno);
  const int to = ::open(iDestination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (to < 0) {
    const HRESULT hr = KOSHRFromErrno(errno);
    ::close(from);
    return hr;
  }
  const HRESULT hr = CopyTree(from, to);
  ::close(to);
  return hr;
}

}  // namespace

// The copy as the background request's task: it keeps its result alive
// until it has completed it.
class KOSQvxBackgroundCopyTask : public KOSIAsyncBGTask {
 public:
  KOSQvxBackgroundCopyTask(const HLMSysPath& iSource, const HLMSysPath& iDestination,
                           const KOSPlxSR<KOSQvxBackgroundResult>& iResult)
      : _source(iSource), _destination(iDestination), _result(iResult)
  {
  }
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    _result->SetRunning();
    _code = Copy(_source.Get(), _destination.Get());
    _result->Complete(_code);
    return SUCCEEDED(_code) ? KOSAsyncBGTask_Success : KOSAsyncBGTask_FunctionalError;
  }

 private:
  HLMSysPath _source, _destination;
  KOSPlxSR<KOSQvxBackgroundResult> _result;
  HRESULT _code = E_FAIL;  // of the last run
};

HRESULT KOSQvxBackgroundServices::CopyDictionaryAsync(HLMSysPath& iSource, HLMSysPath& iDestination,
                                                       KOSPlxSR<KOSQvxBackgroundResult>& oResult)
{
  oResult = KOSPlxSR<KOSQvxBackgroundResult>(new KOSQvxBackgroundResult());
  KOSAsyncBackgroundRequest::Params params;
  KOSQvxBackgroundCopyTask* task = new KOSQvxBackgroundCopyTask(iSource, iDestination, oResult);
  task->AddRef();  // the parameters' reference
  params.Task = task;
  const KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  const KOSPlxSR<KOSAsyncTaskCompletionCallBackBase_NG> callBack =
      KOSPlxSR<KOSAsyncTaskCompletionCallBackBase_NG>::Adopt(new KOSAsyncTaskCompletionCallBackBase_NG);
  KOSUuid id;
  HRESULT hr = KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr);
  if (SUCCEEDED(hr)) hr = KOSAsyncTasksServices_NG().StartAsyncTask(id);
  // A task that never runs would leave its waiters waiting for ever.
  if (FAILED(hr)) oResult->Complete(hr);
  return hr;
}
