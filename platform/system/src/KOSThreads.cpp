/*
 * Runs Body on one std::thread per object and keeps its thread id and exit code. Run starts it
 * once, and Join, which the destructor also calls, waits for it. tCurrent is thread-local, so code
 * inside Body can find the object it runs under.
 */
#include "KOSThreads.h"

#include <system_error>

#include <unistd.h>

namespace {

thread_local KOSThreads* tCurrent = nullptr;
std::atomic<unsigned int> gMainThread{0};  // 0: the process's first thread

}  // namespace

KOSThreads::KOSThreads(const char* iName, void* iArgument, int, int, int) : _name(iName), _argument(iArgument) {}

KOSThreads::~KOSThreads() { Join(); }

HRESULT KOSThreads::Run(int)
{
  std::lock_guard lock(_mutex);
  if (_started) return E_UNEXPECTED;
  try {
    _thread = std::thread([this] {
      tCurrent = this;
      _threadId.store(GetCurrentThreadId());
      _exitCode.store(Body());
      tCurrent = nullptr;
    });
  } catch (const std::system_error&) {
    return E_FAIL;
  }
  // Set only after a successful start, so a failed Run can be repeated but a finished thread
  // cannot be run again.
  _started = true;
  return S_OK;
}

HRESULT KOSThreads::Join()
{
  std::thread thread;
  {
    std::lock_guard lock(_mutex);
    if (!_thread.joinable()) return S_FALSE;
    if (_thread.get_id() == std::this_thread::get_id()) return E_UNEXPECTED;
    thread = std::move(_thread);
  }
  // Waits outside the lock, so Run and other Join calls are not held until Body ends.
  thread.join();
  return S_OK;
}

int KOSThreads::Body() { return 0; }

unsigned int KOSThreads::GetCurrentThreadId() { return static_cast<unsigned int>(::gettid()); }

KOSThreads* KOSThreads::GetCurrentThread() { return tCurrent; }

unsigned int KOSThreads::GetMainThreadId()
{
  const unsigned int named = gMainThread.load();
  // On Linux the first thread's id equals the process id.
  return named != 0 ? named : static_cast<unsigned int>(::getpid());
}

void KOSThreads::SetMainThread() { gMainThread.store(GetCurrentThreadId()); }
