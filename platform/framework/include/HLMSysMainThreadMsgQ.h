#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "HLMSysSharedPtr.h"
#include "KOSHResult.h"

// The host's main-thread message queue: any thread posts messages, the
// host's loop (Run) hands each to the callback registered under its type on
// the loop's thread. A process has one only when a host installed it
// (Install); Instance is null otherwise. Posts wake the loop through an
// eventfd. RegisterCB, Post and the refusal switches take the queue's mutex
// and may be called from any thread; Run belongs to the loop's thread.
class HLMSysMainThreadMsgQ {
 public:
  // A posted message; its type is a dictionary key (AddStringInDico).
  class Message {
   public:
    explicit Message(int iType) : _type(iType) {}
    virtual ~Message() = default;
    int GetType() const { return _type; }

   private:
    int _type;
  };

  // Handles the messages of one type on the loop's thread.
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void OnMessage(const HLMSysSharedPtr<Message>& iMessage) = 0;
  };

  HLMSysMainThreadMsgQ();
  ~HLMSysMainThreadMsgQ();
  HLMSysMainThreadMsgQ(const HLMSysMainThreadMsgQ&) = delete;
  HLMSysMainThreadMsgQ& operator=(const HLMSysMainThreadMsgQ&) = delete;

  // The installed queue, or null. Any thread.
  static HLMSysMainThreadMsgQ* Instance();
  // Installs iQueue (not owned; null uninstalls). Meant for start-up and
  // tear-down, while no other thread reaches the queue.
  static void Install(HLMSysMainThreadMsgQ* iQueue);
  // The key of iText in the framework's process-wide dictionary; the same
  // text always gives the same key. iAdd 0 only looks up (0 when unknown).
  static int AddStringInDico(const char* iText, int iAdd);

  // Registers iCallback for the messages whose type is the key of iName
  // (a later registration under the same name replaces it). S_OK;
  // E_INVALIDARG without callback or name; E_FAIL while refusing.
  HRESULT RegisterCB(const HLMSysSharedPtr<Callback>& iCallback, const char* iName);
  // Queues iMessage and wakes the loop. S_OK; E_INVALIDARG without message;
  // E_FAIL while refusing (nothing is queued).
  HRESULT Post(const HLMSysSharedPtr<Message>& iMessage);

  // Waits up to iTimeoutMs (-1: no bound) for a post, then handles every
  // message queued, those posted by the callbacks included. Gives the number
  // handled. A message with no callback for its type is dropped.
  int Run(int iTimeoutMs);

  // Test and host switches: make RegisterCB or Post fail.
  void RefuseRegistration(bool iRefuse);
  void RefusePosts(bool iRefuse);
  // Messages posted successfully so far.
  int GetPostCount() const;

 private:
  mutable std::mutex _mutex;
  std::deque<HLMSysSharedPtr<Message>> _messages;  // under _mutex
  std::map<int, HLMSysSharedPtr<Callback>> _callbacks;  // under _mutex
  bool _refuseRegistration = false;  // under _mutex
  bool _refusePosts = false;         // under _mutex
  int _postCount = 0;                // under _mutex
  int _eventFd = -1;
};
