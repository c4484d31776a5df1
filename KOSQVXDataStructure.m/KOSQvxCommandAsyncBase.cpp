#include "KOSQvxCommandAsyncBase.h"

#include <cstddef>
#include <mutex>
#include <new>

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

void* KOSQvxCommandAsyncBase::Node::operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }

void KOSQvxCommandAsyncBase::Node::operator delete(void* iBlock, std::size_t iSize) noexcept
{
  KOSPlxAnyPool::Free(iBlock, iSize);
}

// The process-wide queue; at its end (exit) it frees what is left as a
// drain would, so a kept message is never deleted under its poster.
class KOSQvxCommandAsyncBase::MessageQueue : public Queue {
 public:
  ~MessageQueue() override
  {
    while (Block* block = _GetNoWait()) {
      Node* node = static_cast<Node*>(block);
      node->queued = false;
      if (!node->kept) {
        delete node;
      } else if (node->message.data) {
        node->message.command->DiscardData(node->message.data);
        node->message.data = nullptr;
      }
    }
  }
};

// The kept node, on its own cache line; made without a reference on the
// command (the poster holds one), given one if it outlives the poster.
struct alignas(64) KOSQvxCommandAsyncBase::KeptMessage::Line : Node {
  explicit Line(KOSQvxCommandAsyncBase* iCommand) : Node(nullptr, nullptr)
  {
    message.command = iCommand;
    kept = true;
  }
  static void* operator new(std::size_t iSize) { return ::operator new(iSize, std::align_val_t(64)); }
  static void operator delete(void* iBlock) noexcept { ::operator delete(iBlock, std::align_val_t(64)); }
};

KOSQvxCommandAsyncBase::KeptMessage::KeptMessage(KOSQvxCommandAsyncBase* iCommand) : _node(new Line(iCommand)) {}

void KOSQvxCommandAsyncBase::KeptMessage::Retire()
{
  Node* node = _node;
  if (node == nullptr) return;
  _node = nullptr;
  // Still queued, the node becomes an ordinary message, freed once drained,
  // with a reference of its own.
  if (node->queued) {
    node->kept = false;
    node->message.command->AddRef();
    return;
  }
  node->message.command = nullptr;
  delete node;
}

class KOSQvxCommandAsyncBase::WakeUpCallback : public HLMSysMainThreadMsgQ::Callback {
 public:
  void OnMessage(const HLMSysSharedPtr<HLMSysMainThreadMsgQ::Message>&) override
  {
    _pendingWakeUps.fetch_sub(1);
    ForceReadingMessages(false);
  }
};

KOSQvxCommandAsyncBase::MessageQueue KOSQvxCommandAsyncBase::_MessagesStoredSQList;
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
  return Post(new Node(this, iData), before);
}

HRESULT KOSQvxCommandAsyncBase::PostKeptMessage(KeptMessage& ioMessage, void* iData)
{
  const HRESULT before = BeforePostingMessage();
  if (FAILED(before)) return before;
  KOS_FATAL_CHECK(ioMessage._node != nullptr);
  Node& node = *ioMessage._node;
  KOS_FATAL_CHECK(node.kept && !node.queued && node.message.command == this);
  node.message.data = iData;
  node.queued = true;
  return Post(&node, before);
}

HRESULT KOSQvxCommandAsyncBase::Post(Node* iNode, HRESULT iBefore)
{
  _MessagesStoredSQList._PutWait(iNode);

  // Without our handler at the host a wake-up would never be handled and
  // would keep the pending count raised for good.
  HLMSysMainThreadMsgQ* host = HLMSysMainThreadMsgQ::Instance();
  if (!host || !IsInteractiveHost() || !_wakeUpRegistered.load(std::memory_order_acquire)) return iBefore;
  // A wake-up on its way drains this message too. Two posters may both see
  // 0 and both wake the host: the second drain finds less or nothing.
  if (_pendingWakeUps.load() != 0) return iBefore;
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
  // The handler owns the datum: cleared first, since a kept message may be
  // posted again from inside the handler.
  void* data = iMessage->data;
  iMessage->data = nullptr;
  iMessage->command->Handler(data, -1);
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
    // A kept node may be posted again inside the handler: not touched after.
    const bool kept = pMsgAsyncNode->kept;
    pMsgAsyncNode->queued = false;
    TreatMessage(&pMsgAsyncNode->message);
    // The handler took the datum; the node releases the command.
    if (!kept) delete pMsgAsyncNode;
    // The count is written under the queue's lock before its unlock, so a
    // message posted before anything this thread synchronised with is seen;
    // an empty queue costs no lock (the poster's lock is then left alone).
    block = _MessagesStoredSQList.SeemsFilled() ? _MessagesStoredSQList._GetNoWait() : nullptr;
  }
  return _bMessageRead ? S_OK : S_FALSE;
}

int KOSQvxCommandAsyncBase::GetQueuedCount() { return _MessagesStoredSQList.GetCount(); }

int KOSQvxCommandAsyncBase::GetPendingWakeUps() { return _pendingWakeUps.load(); }
