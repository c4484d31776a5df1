#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "KOSHResult.h"

// A byte stream over a file that can be opened, read and written at any
// offset, resized, flushed and closed; reference counted (the last Release
// deletes it). Not meant to be used from two threads at once.
//
// Open mode bits (the first Open argument): the low two bits give the access
// (0 read, 1 write, 2 read and write); kHold holds the file: an exclusive
// open-file-description lock on the whole file, taken at once or not at all,
// that keeps every other holder out (other threads and processes alike) until
// Close or the end of the process, and that no child inherits. kCreate, in
// the mode or in the second argument, creates a missing file (0600). Links
// are never followed; other bits are accepted and change nothing.
class KOSILockBytes2 {
 public:
  static constexpr int kAccessMask = 0x3;
  static constexpr int kHold = 0x800;
  static constexpr int kCreate = 0x800000;

  // A stream over the file at iPath; the file is opened by Open. The new
  // object holds one reference for the caller.
  static KOSILockBytes2* CreateOnFile(const std::string& iPath);

  void AddRef() { _refs.fetch_add(1, std::memory_order_relaxed); }
  void Release()
  {
    if (_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Opens the file with the mode bits above (iFlags and iOptions are
  // accepted as 0). S_OK when it is open, also when it already was;
  // 0x80070000 | EAGAIN when another holder has it (nothing stays open);
  // 0x80070000 | errno when it cannot be opened.
  virtual HRESULT Open(int iMode, int iShare, int iFlags, int iOptions) = 0;
  // Reads up to iSize bytes at iOffset; oRead gets the count (short at the end).
  virtual HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) = 0;
  // Writes all iSize bytes at iOffset; oWritten (when given) gets the count.
  virtual HRESULT WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize,
                          std::uint32_t* oWritten) = 0;
  // The size of the open file.
  virtual HRESULT Stat(std::uint64_t& oSize) = 0;
  // Cuts or extends (with zero bytes) the open file to iSize bytes.
  virtual HRESULT SetSize(std::uint64_t iSize) = 0;
  // Makes what was written durable (fdatasync).
  virtual HRESULT Flush() = 0;
  // Closes the stream and ends a hold; S_OK when it was not open.
  virtual HRESULT Close(int iFlags) = 0;

 protected:
  KOSILockBytes2() = default;
  virtual ~KOSILockBytes2() = default;
  KOSILockBytes2(const KOSILockBytes2&) = delete;
  KOSILockBytes2& operator=(const KOSILockBytes2&) = delete;

 private:
  std::atomic<int> _refs{1};
};

// Makes a file stream over iPath into *oLockBytes (one reference for the
// caller). E_INVALIDARG for an empty path or a null out pointer.
HRESULT KOSCreateFileILockBytes2(const std::string& iPath, KOSILockBytes2** oLockBytes);
