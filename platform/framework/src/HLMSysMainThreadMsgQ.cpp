/*
 * A mutex-guarded queue feeds one loop, and an eventfd gives poll something to wait on. Post
 * queues the message before it writes to the eventfd; Run waits, resets the counter, then takes
 * messages out one at a time and calls their callbacks with the mutex released. Message types and
 * callback names meet in a dictionary with its own mutex, which works without an installed queue.
 */
#include "HLMSysMainThreadMsgQ.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "KOSFatalCheck.h"

namespace {

std::atomic<HLMSysMainThreadMsgQ*> gInstance{nullptr};

struct Dictionary {
  std::mutex mutex;
  std::map<std::string, int> keys;
};

Dictionary& TheDictionary()
{
  static Dictionary* dictionary = new Dictionary;  // outlives every static user
  return *dictionary;
}

}  // namespace

HLMSysMainThreadMsgQ::HLMSysMainThreadMsgQ() : _eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
  KOS_FATAL_CHECK(_eventFd >= 0);
}

HLMSysMainThreadMsgQ::~HLMSysMainThreadMsgQ()
{
  HLMSysMainThreadMsgQ* self = this;
  // Clears the instance only if it is this queue, so destroying another one leaves the installed
  // queue in place. A failed exchange overwrites its first argument, hence the local copy.
  gInstance.compare_exchange_strong(self, nullptr);
  close(_eventFd);
}

HLMSysMainThreadMsgQ* HLMSysMainThreadMsgQ::Instance() { return gInstance.load(std::memory_order_acquire); }

void HLMSysMainThreadMsgQ::Install(HLMSysMainThreadMsgQ* iQueue) { gInstance.store(iQueue, std::memory_order_release); }

int HLMSysMainThreadMsgQ::AddStringInDico(const char* iText, int iAdd)
{
  if (!iText) return 0;
  Dictionary& dictionary = TheDictionary();
  std::lock_guard lock(dictionary.mutex);
  auto found = dictionary.keys.find(iText);
  if (found != dictionary.keys.end()) return found->second;
  if (!iAdd) return 0;
  // Keys start at 1, which leaves 0 for "unknown". Entries are never removed, so size + 1 is
  // always unused.
  const int key = static_cast<int>(dictionary.keys.size()) + 1;
  dictionary.keys.emplace(iText, key);
  return key;
}

HRESULT HLMSysMainThreadMsgQ::RegisterCB(const HLMSysSharedPtr<Callback>& iCallback, const char* iName)
{
  if (!iCallback || !iName) return E_INVALIDARG;
  const int key = AddStringInDico(iName, 1);
  std::lock_guard lock(_mutex);
  if (_refuseRegistration) return E_FAIL;
  _callbacks[key] = iCallback;
  return S_OK;
}

HRESULT HLMSysMainThreadMsgQ::Post(const HLMSysSharedPtr<Message>& iMessage)
{
  if (!iMessage) return E_INVALIDARG;
  {
    std::lock_guard lock(_mutex);
    if (_refusePosts) return E_FAIL;
    _messages.push_back(iMessage);
    ++_postCount;
  }
  const std::uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 unread posts.
  [[maybe_unused]] ssize_t written = write(_eventFd, &one, sizeof one);
  return S_OK;
}

int HLMSysMainThreadMsgQ::Run(int iTimeoutMs)
{
  pollfd descriptor{_eventFd, POLLIN, 0};
  int polled;
  do {
    polled = poll(&descriptor, 1, iTimeoutMs);
  } while (polled < 0 && errno == EINTR);
  std::uint64_t counter;
  // Resetting before the drain keeps wake-ups: a post arriving later sets the counter again, at
  // worst causing a Run that handles 0. The descriptor is non-blocking, so this returns at once
  // after a time-out.
  [[maybe_unused]] ssize_t read_ = read(_eventFd, &counter, sizeof counter);

  int handled = 0;
  for (;;) {
    HLMSysSharedPtr<Message> message;
    HLMSysSharedPtr<Callback> callback;
    {
      std::lock_guard lock(_mutex);
      if (_messages.empty()) break;
      message = std::move(_messages.front());
      _messages.pop_front();
      // Copying the callback out lets OnMessage call Post or RegisterCB without deadlock, and
      // keeps it alive if it is replaced meanwhile.
      auto found = _callbacks.find(message->GetType());
      if (found != _callbacks.end()) callback = found->second;
    }
    if (callback) callback->OnMessage(message);
    ++handled;
  }
  return handled;
}

void HLMSysMainThreadMsgQ::RefuseRegistration(bool iRefuse)
{
  std::lock_guard lock(_mutex);
  _refuseRegistration = iRefuse;
}

void HLMSysMainThreadMsgQ::RefusePosts(bool iRefuse)
{
  std::lock_guard lock(_mutex);
  _refusePosts = iRefuse;
}

int HLMSysMainThreadMsgQ::GetPostCount() const
{
  std::lock_guard lock(_mutex);
  return _postCount;
}
