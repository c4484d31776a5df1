#include "KOSQvxCommandAsyncBase.h"

#include <cstddef>
#include <mutex>

#include "HLMSysMainThreadMsgQ.h"
#include "KOSApplication.h"
#include "KOSFatalCheck.h"
#include "KOSPlxAnyPool.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSSpinWait.h"

namespace {

constexpr const char* kWakeUpName = "KOSQvxWakeUpAsyncMsg";

bool IsInteractiveHost()
{
  KOSApplication* application = KOSApplication::MainApplication();
  return application != nullptr && application->IsAKindOf("KOSInteractiveApplication");
}

std::mutex& RegistrationMutex()
{
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// The list node: use count 1 and the message, held inside the node so a
// post costs one allocation, from the block pool: workers make the nodes and
// the main thread frees them, which the general allocator pays dearly for
// (a free into another thread's heap). A node deleted unread (the queue dies
// with messages in it) hands the datum to the command's DiscardData.
struct KOSQvxCommandAsyncBase::Node : Queue::Block {
  Node(KOSQvxCommandAsyncBase* iCommand, void* iData) : message(iCommand, iData)
  {
    count = 1;
    data[0] = &message;
  }
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }
  KOSQvxThrMessageAsync message;
};

class KOSQvxCommandAsyncBase::WakeUpCallback : public HLMSysMainThreadMsgQ::Callback {
 public:
  void OnMessage(const HLMSysSharedPtr<HLMSysMainThreadMsgQ::Message>&) override
  {
    _pendingWakeUps.fetch_sub(1);
    ForceReadingMessages(false);
  }
};

KOSQvxCommandAsyncBase::Queue KOSQvxCommandAsyncBase::_MessagesStoredSQList;
unsigned char KOSQvxCommandAsyncBase::_bMessageRead = 0;
std::atomic<std::int32_t> KOSQvxCommandAsyncBase::_pendingWakeUps{0};
std::atomic<bool> KOSQvxCommandAsyncBase::_wakeUpRegistered{false};

KOSQvxThrMessageAsync::KOSQvxThrMessageAsync(KOSQvxCommandAsyncBase* iCommand, void* iData)
    : command(iCommand), data(iData)
{
  if (command) command->AddRef();
}

KOSQvxThrMessageAsync::~KOSQvxThrMessageAsync()
{
  if (!command) return;
  if (data) command->DiscardData(data);
  command->Release();
}

KOSQvxCommandAsyncBase::KOSQvxCommandAsyncBase() { RegisterWakeUpOnce(); }

KOSQvxCommandAsyncBase::~KOSQvxCommandAsyncBase() = default;

void KOSQvxCommandAsyncBase::AddRef() { _refCount.value.fetch_add(1, std::memory_order_relaxed); }

void KOSQvxCommandAsyncBase::Release()
{
  if (_refCount.value.fetch_sub(1, std::memory_order_acq_rel) - 1 < 1) delete this;
}

HRESULT KOSQvxCommandAsyncBase::BeforePostingMessage() { return S_OK; }

void KOSQvxCommandAsyncBase::DiscardData(void*) {}

void KOSQvxCommandAsyncBase::RegisterWakeUpOnce()
{
  if (_wakeUpRegistered.load(std::memory_order_acquire)) return;
  std::lock_guard lock(RegistrationMutex());
  if (_wakeUpRegistered.load(std::memory_order_relaxed) || !IsInteractiveHost()) return;
  if (InitMainThreadMsgQueue() == 0) {
    _wakeUpRegistered.store(true, std::memory_order_release);
  } else {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_CommandAsync", "Could not init HLMSysMainThreadMsgQ!");
  }
}

int KOSQvxCommandAsyncBase::InitMainThreadMsgQueue()
{
  HLMSysMainThreadMsgQ* host = HLMSysMainThreadMsgQ::Instance();
  if (!host) return -1;
  HLMSysSharedPtr<HLMSysMainThreadMsgQ::Callback> callback = std::make_shared<WakeUpCallback>();
  return SUCCEEDED(host->RegisterCB(callback, kWakeUpName)) ? 0 : -1;
}

HRESULT KOSQvxCommandAsyncBase::PostDataMessage(void* iData, int)
{
  const HRESULT before = BeforePostingMessage();
  if (FAILED(before)) return before;
  _MessagesStoredSQList._PutWait(new Node(this, iData));

  // Without our handler at the host a wake-up would never be handled and
  // would keep the pending count raised for good.
  HLMSysMainThreadMsgQ* host = HLMSysMainThreadMsgQ::Instance();
  if (!host || !IsInteractiveHost() || !_wakeUpRegistered.load(std::memory_order_acquire)) return before;
  // A wake-up on its way drains this message too. Two posters may both see
  // 0 and both wake the host: the second drain finds less or nothing.
  if (_pendingWakeUps.load() != 0) return before;
  _pendingWakeUps.fetch_add(1);
  auto wakeUp = std::make_shared<HLMSysMainThreadMsgQ::Message>(HLMSysMainThreadMsgQ::AddStringInDico(kWakeUpName, 1));
  const HRESULT posted = host->Post(wakeUp);
  // A refused wake-up will never be handled: leaving the count raised would
  // stop every later wake-up.
  if (FAILED(posted)) _pendingWakeUps.fetch_sub(1);
  return posted;
}

void KOSQvxCommandAsyncBase::TreatMessage(KOSQvxThrMessageAsync* iMessage)
{
  if (!iMessage || !iMessage->command) return;
  // The message holds its command until the node goes, after this call.
  iMessage->command->Handler(iMessage->data, -1);
  iMessage->data = nullptr;  // the handler owns it now
  _bMessageRead = 1;
}

HRESULT KOSQvxCommandAsyncBase::ForceReadingMessages(bool iWait)
{
  _bMessageRead = 0;
  Queue::Block* block;
  if (iWait) {
    // Workers answer within microseconds as a rule: poll a moment before
    // sleeping, so that neither side pays a wake-up.
    static thread_local KOSSpinWait::Adaptive poll;
    block = poll.Until([] { return _MessagesStoredSQList.SeemsFilled(); })
                ? _MessagesStoredSQList._GetNoWait()
                : nullptr;
    if (!block) {
      const KOSQvxAsyncMPConstants* constants = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
      block = _MessagesStoredSQList._GetFor(constants ? static_cast<int>(constants->GetWaitingTime()) : 3000);
      if (block) poll.Answered();
    }
  } else {
    block = _MessagesStoredSQList._GetNoWait();
  }
  while (block) {
    Node* pMsgAsyncNode = static_cast<Node*>(block);
    KOS_FATAL_CHECK(pMsgAsyncNode->count == 1 && pMsgAsyncNode->data[0] == &pMsgAsyncNode->message);
    TreatMessage(&pMsgAsyncNode->message);
    // The handler took the datum; the node releases the command.
    delete pMsgAsyncNode;
    // The count is written under the queue's lock before its unlock, so a
    // message posted before anything this thread synchronised with is seen;
    // an empty queue costs no lock (the poster's lock is then left alone).
    block = _MessagesStoredSQList.SeemsFilled() ? _MessagesStoredSQList._GetNoWait() : nullptr;
  }
  return _bMessageRead ? S_OK : S_FALSE;
}

int KOSQvxCommandAsyncBase::GetQueuedCount() { return _MessagesStoredSQList.GetCount(); }

int KOSQvxCommandAsyncBase::GetPendingWakeUps() { return _pendingWakeUps.load(); }
