#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxSQList.h"

class KOSQvxCommandAsyncBase;

// One queued post: the command (one reference, released with the message)
// and the datum, which the command's handler owns; a message destroyed
// unread (the queue dies at exit) hands its datum to the command's
// DiscardData.
struct KOSQvxThrMessageAsync {
  KOSQvxThrMessageAsync(KOSQvxCommandAsyncBase* iCommand, void* iData);
  ~KOSQvxThrMessageAsync();
  KOSQvxThrMessageAsync(const KOSQvxThrMessageAsync&) = delete;
  KOSQvxThrMessageAsync& operator=(const KOSQvxThrMessageAsync&) = delete;

  KOSQvxCommandAsyncBase* command;
  void* data;
};

// Base of the commands that carry work from any thread to the main thread.
// Any thread posts a datum (PostDataMessage); the main thread hands it to the
// command's Handler when it drains the process-wide queue, either through
// ForceReadingMessages or, in an interactive host with a main-thread queue,
// on the single outstanding "KOSQvxWakeUpAsyncMsg" wake-up. The queue is a
// synchronized list; the reference count and the pending wake-ups are
// atomic; a mutex guards only the one-time registration with the host.
class KOSQvxCommandAsyncBase {
 private:
  using Queue = KOSPlxSQList<KOSQvxThrMessageAsync*, 1, 2147483647, 1073741823>;
  struct Node;

 public:
  class KeptMessage;

  KOSQvxCommandAsyncBase(const KOSQvxCommandAsyncBase&) = delete;
  KOSQvxCommandAsyncBase& operator=(const KOSQvxCommandAsyncBase&) = delete;

  // Reference counting, any thread: the holder whose Release drops the count
  // below 1 deletes the command.
  void AddRef();
  void Release();

  // Queues iData for Handler (the integer is not passed on: Handler gets
  // -1). Any thread. BeforePostingMessage's failure is returned and nothing
  // is queued; otherwise S_OK, or the host's answer when this post sent a
  // wake-up.
  HRESULT PostDataMessage(void* iData, int iUnused);
  // The same through a message its poster keeps (see KeptMessage): no
  // allocation and no reference per post. ioMessage must not be queued.
  HRESULT PostKeptMessage(KeptMessage& ioMessage, void* iData);

  // Hands every queued message to its handler in posting order, those posted
  // by handlers meanwhile included. With iWait the first read waits for a
  // post, at most the base time-out of the helper-process constants. Main
  // thread only. S_OK when a message was handled, S_FALSE otherwise.
  static HRESULT ForceReadingMessages(bool iWait);

  // Messages queued and not yet drained. Any thread.
  static int GetQueuedCount();
  // Wake-ups posted to the host and not yet handled. Any thread.
  static int GetPendingWakeUps();

 protected:
  // Count 1; registers the wake-up handler with the host the first time a
  // command is made in an interactive host (retried until it succeeds).
  KOSQvxCommandAsyncBase();
  virtual ~KOSQvxCommandAsyncBase();

  // Called on the main thread with a posted datum and -1.
  virtual void Handler(void* iData, int iUnused) = 0;
  // Asked before every post; a failure is returned by PostDataMessage.
  virtual HRESULT BeforePostingMessage();
  // Frees a datum that no handler will see; the default leaves it.
  virtual void DiscardData(void* iData);

 private:
  friend struct KOSQvxThrMessageAsync;
  class WakeUpCallback;
  class MessageQueue;

  // Queues iNode and wakes the host; iBefore is what BeforePostingMessage
  // answered, returned unless the host answers a wake-up.
  HRESULT Post(Node* iNode, HRESULT iBefore);
  static void TreatMessage(KOSQvxThrMessageAsync* iMessage);
  static int InitMainThreadMsgQueue();
  static void RegisterWakeUpOnce();

  // On a line of its own (the whole line, so a derived command's fields
  // start past it): every post takes a reference for its message on the
  // posting thread, which would otherwise take the line holding the fields
  // the main thread reads for each message.
  struct alignas(64) RefCount {
    std::atomic<std::int32_t> value{1};
  };
  RefCount _refCount;

  static MessageQueue _MessagesStoredSQList;
  static unsigned char _bMessageRead;  // main thread
  static std::atomic<std::int32_t> _pendingWakeUps;
  static std::atomic<bool> _wakeUpRegistered;
};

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
  static void* operator new(std::size_t iSize);
  static void operator delete(void* iBlock, std::size_t iSize) noexcept;

  KOSQvxThrMessageAsync message;
  // A kept node (see KeptMessage) stays with its poster once handled, and
  // whether it is queued is known. Main thread, but for the poster's
  // writes before it queues the node.
  bool kept = false;
  bool queued = false;
};

// A message that its poster owns and posts again once it was handled, never
// twice at once (a worker's completion: its next job comes only after it was
// handled). The poster holds a reference on the command while it posts; the
// message ends on the main thread once the poster stopped posting, and if it
// is still queued then it is handled or dropped as any other message. Its
// node has a cache line of its own: the poster writes it, the main thread
// reads it.
class KOSQvxCommandAsyncBase::KeptMessage {
 public:
  explicit KeptMessage(KOSQvxCommandAsyncBase* iCommand);
  // Retire, if not done.
  ~KeptMessage() { Retire(); }
  // Main thread, once the poster posts no more, while the command lives.
  void Retire();
  KeptMessage(const KeptMessage&) = delete;
  KeptMessage& operator=(const KeptMessage&) = delete;

 private:
  friend class KOSQvxCommandAsyncBase;
  struct Line;
  Node* _node;
};
