/*
 * Gathers trace lines from all threads in one string and writes them to the standard error stream
 * in large pieces. AppendLine formats a line, pads its channel through _Padded and calls
 * _FlushLocked when room runs short; both helpers expect the caller to hold _mutex. The
 * constructor registers the exit and abort flushes, which come back through Get, while gMade lets
 * the late global destructor find the buffer without making one.
 */
#include "KOSAsyncTraceBuffer.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"

namespace {

std::atomic<KOSAsyncTraceBuffer*> gMade{nullptr};

int FlushAtExit(int)
{
  KOSAsyncTraceBuffer::Get().Flush();
  return 0;
}

void FlushBeforeAbort() { KOSAsyncTraceBuffer::Get().Flush(); }

// Lines written by destructors that run after the exit callbacks still reach
// the stream: the buffer outlives every global.
struct LateFlush {
  ~LateFlush()
  {
    if (KOSAsyncTraceBuffer* buffer = gMade.load()) buffer->Flush();
  }
} gLateFlush;

}  // namespace

KOSAsyncTraceBuffer& KOSAsyncTraceBuffer::Get()
{
  static KOSAsyncTraceBuffer* const sBufferImpl = [] {
    auto* buffer = new KOSAsyncTraceBuffer;
    gMade.store(buffer);
    return buffer;
  }();
  return *sBufferImpl;
}

KOSAsyncTraceBuffer::KOSAsyncTraceBuffer()
{
  _text.reserve(_capacity);
  hlm::internal::v1::exit_callback(&FlushAtExit, 1000);
  KOSSetFatalCheckHook(&FlushBeforeAbort);
}

std::size_t KOSAsyncTraceBuffer::Capacity()
{
  std::lock_guard lock(_mutex);
  return _capacity;
}

const std::string& KOSAsyncTraceBuffer::_Padded(const std::string& iChannel)
{
  const int length = static_cast<int>(iChannel.size());
  // A longer name makes the cached paddings too short, so they are dropped and rebuilt on next
  // use: "Core" sets width 4, "Network" raises it to 7, and "Core" then gets three spaces.
  if (length > _nameWidth) {
    _nameWidth = length;
    _padded.clear();
  }
  auto it = _padded.find(iChannel);
  if (it == _padded.end()) {
    std::string padded = iChannel;
    padded.append(static_cast<std::size_t>(_nameWidth - length), ' ');
    it = _padded.emplace(iChannel, std::move(padded)).first;
  }
  return it->second;
}

void KOSAsyncTraceBuffer::AppendLine(std::string_view iHead, const std::string& iChannel, const std::string& iText,
                                     bool iFlush)
{
  // The kernel's id of a thread never changes; asking for it is a system call.
  thread_local const unsigned int tThread = KOSThreads::GetCurrentThreadId();
  // The process's main thread, not whichever thread wrote first.
  const std::string tag = tThread == KOSThreads::GetMainThreadId() ? "MT" : 'T' + std::to_string(tThread);

  std::lock_guard lock(_mutex);
  std::string line;
  line.reserve(iHead.size() + iChannel.size() + tag.size() + iText.size() + 16);
  line += iHead;
  line += '[';
  line += _Padded(iChannel);
  line += "][";
  line += tag;
  line += "] ";
  line += iText;
  line += '\n';

  bool due = false;
  // A line that does not fit raises the capacity by twice its length, is added, and goes out at
  // once: with 9950 bytes waiting, a 60-byte line lifts 10000 to 10120.
  if (_text.size() + line.size() >= _capacity) {
    _capacity += 2 * line.size();
    _text.reserve(_capacity);
    due = true;
  }
  _text += line;
  // Also writes when another line of this length would not fit: 9800 bytes plus a 100-byte line
  // make 9900, and 9900 + 100 reaches 10000.
  if (due || iFlush || _text.size() + line.size() >= _capacity) _FlushLocked();
}

void KOSAsyncTraceBuffer::Flush()
{
  std::lock_guard lock(_mutex);
  _FlushLocked();
}

void KOSAsyncTraceBuffer::_FlushLocked()
{
  if (!_text.empty()) std::fwrite(_text.data(), 1, _text.size(), stderr);
  std::fflush(stderr);
  _text.clear();
}
