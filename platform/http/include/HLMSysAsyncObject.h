#pragma once

#include <atomic>
#include <cstdint>

#include "KOSHResult.h"

// One record handed to a receive object: a client error code (0, or a
// positive code of the list in HLMSysHTTPErrors.h), then the bytes of one
// piece of the answer. A record with error 0 and no bytes ends the answer.
// The buffer comes from malloc; the receiver takes it with TakeBuffer or
// frees it with FreeBuffer, and the client frees whatever is left.
struct HLMSysAsyncReceiveInfo {
  std::uint32_t error = 0;
  char* buffer = nullptr;
  std::uint64_t length = 0;

  void FreeBuffer();
};

// Base of the objects that an asynchronous HLMSysHTTPCommunication calls
// back on its network thread, one call at a time. Reference counted (the
// count starts at 1; the holder whose Release drops it to 0 deletes the
// object); AddRef and Release may be called from any thread.
class HLMSysAsyncObject {
 public:
  HLMSysAsyncObject() = default;
  HLMSysAsyncObject(const HLMSysAsyncObject&) = delete;
  HLMSysAsyncObject& operator=(const HLMSysAsyncObject&) = delete;

  void AddRef() { _refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release()
  {
    if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // One record (never null from the client). Network thread. The result is
  // the receiver's own and the client ignores it.
  virtual HRESULT ReceiveCallBack(HLMSysAsyncReceiveInfo* iInfo) = 0;

 protected:
  virtual ~HLMSysAsyncObject() = default;

 private:
  std::atomic<std::int32_t> _refCount{1};
};
