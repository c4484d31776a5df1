/*
 * Implements a reader/writer lock, with timed variants, on one mutex and one condition variable.
 * The mutex guards only the counters and is released before the caller starts its own work. Queued
 * writers hold off new shared requests, so a steady flow of readers cannot starve them; a thread
 * holding shared access that asks for it again can block behind such a writer.
 */
#include "KOSQvxCcRWLock.h"

// Waiting threads are counted so that a release wakes nobody when nobody
// sleeps: the uncontended take and release cost one mutex round each.

void KOSQvxCcRWLock::lock()
{
  std::unique_lock<std::mutex> guard(_mutex);
  ++_waitingWriters;
  if (_writer || _readers != 0) {
    ++_sleepers;
    _changed.wait(guard, [&] { return !_writer && _readers == 0; });
    --_sleepers;
  }
  --_waitingWriters;
  _writer = true;
}

bool KOSQvxCcRWLock::try_lock_for(std::chrono::milliseconds iWait)
{
  std::unique_lock<std::mutex> guard(_mutex);
  // The free case is taken at once, even with a zero wait and with other writers still queued.
  if (!_writer && _readers == 0) {
    _writer = true;
    return true;
  }
  ++_waitingWriters;
  ++_sleepers;
  const bool got = _changed.wait_until(guard, std::chrono::steady_clock::now() + iWait,
                                       [&] { return !_writer && _readers == 0; });
  --_sleepers;
  --_waitingWriters;
  if (got) _writer = true;
  else if (_sleepers) _changed.notify_all();  // shared requests held off by this one may go on
  return got;
}

void KOSQvxCcRWLock::lock_shared()
{
  std::unique_lock<std::mutex> guard(_mutex);
  if (_writer || _waitingWriters != 0) {
    ++_sleepers;
    _changed.wait(guard, [&] { return !_writer && _waitingWriters == 0; });
    --_sleepers;
  }
  ++_readers;
}

bool KOSQvxCcRWLock::try_lock_shared_for(std::chrono::milliseconds iWait)
{
  std::unique_lock<std::mutex> guard(_mutex);
  if (_writer || _waitingWriters != 0) {
    ++_sleepers;
    // Giving up needs no wake-up here: only _sleepers changed, and no wait condition reads it.
    const bool got = _changed.wait_until(guard, std::chrono::steady_clock::now() + iWait,
                                         [&] { return !_writer && _waitingWriters == 0; });
    --_sleepers;
    if (!got) return false;
  }
  ++_readers;
  return true;
}

void KOSQvxCcRWLock::unlock()
{
  std::lock_guard<std::mutex> guard(_mutex);
  _writer = false;
  if (_sleepers) _changed.notify_all();
}

void KOSQvxCcRWLock::unlock_shared()
{
  std::lock_guard<std::mutex> guard(_mutex);
  if (_readers > 0) --_readers;
  // Only the last reader wakes sleepers, since writers need _readers at 0.
  if (_sleepers && _readers == 0) _changed.notify_all();
}
