#pragma once

#include <string>
#include <vector>

// A captured call stack. Capturing is cheap (return addresses only); names,
// files and lines are looked up when it is printed, from the debug
// information or, without it, the symbol tables. Any thread; one object
// belongs to one thread at a time.
class KOSBasicStackTrace {
 public:
  KOSBasicStackTrace() = default;
  explicit KOSBasicStackTrace(std::vector<void*> iFrames) : _frames(std::move(iFrames)) {}

  // The frames from the iSkip-th (0 is the capture point's caller) on, at
  // most iMax of them, one line each: "#<n> <function> at <file>:<line>",
  // "#<n> <function>" or "#<n> 0x<address>" when nothing is known.
  std::string Print(int iSkip, int iMax) const;
  std::size_t Size() const { return _frames.size(); }

 private:
  std::vector<void*> _frames;
};

// Captures the calling thread's stack; frame 0 is the caller of KOSStackTrace.
KOSBasicStackTrace KOSStackTrace();
