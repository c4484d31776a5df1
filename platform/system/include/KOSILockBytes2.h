#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "KOSHResult.h"

// A byte stream that can be opened, read at any offset and closed; reference
// counted (the last Release deletes it). Not meant to be used from two
// threads at once.
class KOSILockBytes2 {
 public:
  // A stream over the file at iPath; the file is opened by Open. The new
  // object holds one reference for the caller.
  static KOSILockBytes2* CreateOnFile(const std::string& iPath);

  void AddRef() { _refs.fetch_add(1, std::memory_order_relaxed); }
  void Release()
  {
    if (_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Opens the stream for reading; the four arguments (mode, share, flags,
  // options) are accepted as 0. A failure code when the file cannot be opened.
  virtual HRESULT Open(int iMode, int iShare, int iFlags, int iOptions) = 0;
  // Reads up to iSize bytes at iOffset; oRead gets the count (short at the end).
  virtual HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) = 0;
  // Closes the stream; S_OK when it was not open.
  virtual HRESULT Close(int iFlags) = 0;

 protected:
  KOSILockBytes2() = default;
  virtual ~KOSILockBytes2() = default;
  KOSILockBytes2(const KOSILockBytes2&) = delete;
  KOSILockBytes2& operator=(const KOSILockBytes2&) = delete;

 private:
  std::atomic<int> _refs{1};
};
