#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "KOSAsyncVVSDownloader.h"
#include "KOSILockBytes2.h"

namespace kostest {

// Every byte iBytes holds, read from the start.
inline std::string ReadLockBytes(KOSILockBytes2& iBytes)
{
  std::string read;
  iBytes.Open(0, 0, 0, 0);
  char buffer[65536];
  for (std::uint64_t at = 0;;) {
    std::uint32_t got = 0;
    if (FAILED(iBytes.ReadAt(at, buffer, sizeof buffer, &got)) || got == 0) break;
    read.append(buffer, got);
    at += got;
  }
  iBytes.Close(0);
  return read;
}

// What a download notifier was told about one context.
struct Heard {
  int ready = 0, failed = 0;
  unsigned int speed = 0;
  std::string bytes;  // read through the lock bytes it was given
  std::thread::id thread;
};

// Records what it hears of each context, from any thread.
class RecordingNotifier : public KOSIVVSDownloadNotifier {
 public:
  using KOSIVVSDownloadNotifier::OnUrlReady;
  HRESULT OnUrlReady(KOSQvxCioUrlUsageCtx& iContext, KOSILockBytes2& iLockBytes, unsigned int iSpeed) override
  {
    std::string bytes = ReadLockBytes(iLockBytes);
    std::lock_guard<std::mutex> lock(_mutex);
    Heard& heard = _heard[&iContext];
    ++heard.ready;
    heard.speed = iSpeed;
    heard.bytes = std::move(bytes);
    heard.thread = std::this_thread::get_id();
    _changed.notify_all();
    return S_OK;
  }
  HRESULT OnUrlFailed(KOSQvxCioUrlUsageCtx& iContext) override
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Heard& heard = _heard[&iContext];
    ++heard.failed;
    heard.thread = std::this_thread::get_id();
    _changed.notify_all();
    return S_OK;
  }

  std::map<const KOSQvxCioUrlUsageCtx*, Heard> Snapshot() const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _heard;
  }
  std::size_t Count() const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _heard.size();
  }
  // Until iCount contexts were heard of (bounded; a guard against a hang).
  bool WaitFor(std::size_t iCount, std::chrono::seconds iLimit = std::chrono::seconds(180)) const
  {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, iLimit, [&] { return _heard.size() >= iCount; });
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::map<const KOSQvxCioUrlUsageCtx*, Heard> _heard;
};

}  // namespace kostest
