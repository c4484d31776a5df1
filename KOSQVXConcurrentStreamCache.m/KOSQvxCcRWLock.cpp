#include "KOSQvxCcRWLock.h"

void KOSQvxCcRWLock::lock()
{
  std::unique_lock<std::mutex> guard(_mutex);
  ++_waitingWriters;
  _changed.wait(guard, [&] { return !_writer && _readers == 0; });
  --_waitingWriters;
  _writer = true;
}

bool KOSQvxCcRWLock::try_lock_until(std::chrono::steady_clock::time_point iDeadline)
{
  std::unique_lock<std::mutex> guard(_mutex);
  ++_waitingWriters;
  const bool got = _changed.wait_until(guard, iDeadline, [&] { return !_writer && _readers == 0; });
  --_waitingWriters;
  if (got) _writer = true;
  else _changed.notify_all();  // shared requests held off by this one may go on
  return got;
}

void KOSQvxCcRWLock::lock_shared()
{
  std::unique_lock<std::mutex> guard(_mutex);
  _changed.wait(guard, [&] { return !_writer && _waitingWriters == 0; });
  ++_readers;
}

bool KOSQvxCcRWLock::try_lock_shared_until(std::chrono::steady_clock::time_point iDeadline)
{
  std::unique_lock<std::mutex> guard(_mutex);
  if (!_changed.wait_until(guard, iDeadline, [&] { return !_writer && _waitingWriters == 0; })) return false;
  ++_readers;
  return true;
}

void KOSQvxCcRWLock::unlock()
{
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _writer = false;
  }
  _changed.notify_all();
}

void KOSQvxCcRWLock::unlock_shared()
{
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_readers > 0) --_readers;
  }
  _changed.notify_all();
}
