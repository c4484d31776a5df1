#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "KOSHResult.h"
#include "KOSIID.h"

inline constexpr KOSIID IID_KOSILockBytes2 = KOSIID::FromText("{7C1D52A0-3E6B-4F2C-9A81-D04B6E25F913}");
inline constexpr KOSIID IID_KOSIUnknownRoot = KOSIID::FromText("{00000000-0000-0000-C000-000000000046}");

// What Stat tells of a byte stream.
struct KOSLockBytesStat {
  std::uint64_t size = 0;
  std::int64_t modificationTime = 0;  // seconds since the epoch
  // The file's identity, so that a holder can tell whether a path still
  // names the file it holds.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A byte stream that can be opened, read and written at any offset, resized,
// flushed and closed; reference counted (the last Release deletes it). Not
// meant to be used from two threads at once (AddRef and Release excepted).
//
// Open mode bits (the first Open argument): the low two bits give the access
// (0 read, 1 write, 2 read and write; a writer may read too); kHold holds
// the file: an exclusive open-file-description lock on the whole file, taken
// at once or not at all, that keeps every other holder out (threads and
// processes alike) until Close or the end of the process, and that no child
// inherits. kCreate, in the mode or in the second argument, creates a
// missing file (0600). Links are never followed at the last component; other
// bits are accepted and change nothing. A stream made with iInUse holds a
// shared lock on its file while it is open, so that deleters see it in use.
class KOSILockBytes2 {
 public:
  static constexpr int kAccessMask = 0x3;
  static constexpr int kHold = 0x800;
  static constexpr int kCreate = 0x800000;

  // A stream over the file at iPath; the file is opened by Open. The new
  // object holds one reference for the caller.
  static KOSILockBytes2* CreateOnFile(const std::string& iPath, bool iInUse = false);
  // A stream open on iFd (taken over in every case: closed by Close, or at
  // once on failure), opened with mode iMode; it reopens iPath (never through
  // a link at its last component) when opened again after a Close. With
  // iInUse the shared lock is taken first: a file that a deleter holds or has
  // unlinked gives the code for ENOENT. oStream gets one reference, or null.
  static HRESULT OpenOnDescriptor(int iFd, const std::string& iPath, int iMode, bool iInUse,
                                  KOSILockBytes2*& oStream);

  // S_OK with this object (one reference added) for IID_KOSILockBytes2 and
  // the root identifier; E_NOINTERFACE otherwise (null).
  virtual HRESULT QueryInterface(const KOSIID& iIID, void** oInterface);
  virtual std::uint32_t AddRef() { return _refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  virtual std::uint32_t Release()
  {
    const std::uint32_t left = _refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // Reads up to iSize bytes at iOffset; oRead gets the count (short at the
  // end). E_UNEXPECTED when not open.
  virtual HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) = 0;
  // Writes iSize bytes at iOffset; oWritten gets the count. E_ACCESSDENIED
  // when opened for reading, E_UNEXPECTED when not open.
  virtual HRESULT WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize,
                          std::uint32_t* oWritten) = 0;
  // Forces written bytes to stable storage.
  virtual HRESULT Flush() = 0;
  // Cuts or extends the stream to iSize bytes.
  virtual HRESULT SetSize(std::uint64_t iSize) = 0;
  // Locks or unlocks a byte range; iType 0 shared, 1 exclusive. A range held
  // by another open stream gives 0x80030021 (lock violation); no wait.
  virtual HRESULT LockRegion(std::uint64_t iOffset, std::uint64_t iLength, int iType) = 0;
  virtual HRESULT UnlockRegion(std::uint64_t iOffset, std::uint64_t iLength, int iType) = 0;
  virtual HRESULT Stat(KOSLockBytesStat& oStat) = 0;
  // The size alone.
  HRESULT Stat(std::uint64_t& oSize)
  {
    KOSLockBytesStat stat;
    const HRESULT hr = Stat(stat);
    oSize = stat.size;
    return hr;
  }
  // Opens the stream (see the modes above); S_OK when it is open already;
  // 0x80070000 | EAGAIN when another holder has it (nothing stays open);
  // 0x80070000 | errno when it cannot be opened.
  virtual HRESULT Open(int iMode, int iShare, int iFlags, int iOptions) = 0;
  // Closes the stream; S_OK when it was not open.
  virtual HRESULT Close(int iFlags) = 0;
  // Drops whatever the stream keeps in memory; the next reads go to the file.
  virtual HRESULT Purge() = 0;

 protected:
  KOSILockBytes2() = default;
  virtual ~KOSILockBytes2() = default;
  KOSILockBytes2(const KOSILockBytes2&) = delete;
  KOSILockBytes2& operator=(const KOSILockBytes2&) = delete;

 private:
  std::atomic<std::uint32_t> _refs{1};
};

// Makes a file stream over iPath into *oLockBytes (one reference for the
// caller). E_INVALIDARG for an empty path or a null out pointer.
HRESULT KOSCreateFileILockBytes2(const std::string& iPath, KOSILockBytes2** oLockBytes);
