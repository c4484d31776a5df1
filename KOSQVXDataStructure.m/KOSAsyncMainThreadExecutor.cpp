// The main-thread executor of the asynchronous library: its work travels
// through the process-wide main-thread queue, so it runs wherever the task
// platform drains that queue (ForceReadingMessages, the executor's waits, the
// host's wake-up) and in posting order with the queue's other messages.
#include <mutex>
#include <utility>

#include "KOSAsyncLibrary.h"
#include "KOSQvxCommandAsyncBase.h"

namespace {

class MainThreadCommand final : public KOSQvxCommandAsyncBase {
 protected:
  void Handler(void* iData, int) override
  {
    auto* work = static_cast<KOSAsyncWork*>(iData);
    if (work->run) work->run();
    delete work;
  }
  void DiscardData(void* iData) override { delete static_cast<KOSAsyncWork*>(iData); }
};

class KOSAsyncMainThreadExecutor final : public KOSIAsyncExecutor {
 public:
  // The priority cannot reorder a queue that other messages share: work
  // runs in posting order.
  void Post(KOSAsyncWork iWork) override
  {
    std::call_once(_made, [this] { _command = new MainThreadCommand; });
    _command->PostDataMessage(new KOSAsyncWork(std::move(iWork)), 0);
  }

 private:
  std::once_flag _made;
  MainThreadCommand* _command = nullptr;  // one reference, kept for the process
};

// Installed when the library is loaded.
const bool kInstalled = [] {
  KOSAsyncLibrary::SetMainThreadExecutor(KOSPlxSR<KOSIAsyncExecutor>(new KOSAsyncMainThreadExecutor));
  return true;
}();

}  // namespace
