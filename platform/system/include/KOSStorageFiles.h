#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The file calls of the structured storages (KOSStorage.h), behind one seam
// so that tests can put the storages on a simulated disk that loses unsynced
// data at a power cut. Every call answers 0 (or a count) on success and
// -errno on failure. The default layer is POSIX and safe from any thread.
class KOSStorageFiles {
 public:
  virtual ~KOSStorageFiles() = default;

  // Opens an existing file, for reading, or for reading and writing.
  virtual int Open(const std::string& iPath, bool iWrite, int& oHandle) = 0;
  // Creates a new file (0600) for reading and writing; -EEXIST when the name
  // is taken.
  virtual int CreateExclusive(const std::string& iPath, int& oHandle) = 0;
  // Takes an exclusive open-file-description lock on the whole file, without
  // waiting: -EAGAIN while another open of the file holds one.
  virtual int Lock(int iHandle) = 0;
  // oSame: iPath names the very file that iHandle has open.
  virtual int IsAt(int iHandle, const std::string& iPath, bool& oSame) = 0;
  virtual std::int64_t ReadAt(int iHandle, std::uint64_t iAt, void* oBuffer, std::size_t iSize) = 0;
  // Writes all iSize bytes.
  virtual int WriteAt(int iHandle, std::uint64_t iAt, const void* iBuffer, std::size_t iSize) = 0;
  virtual int Size(int iHandle, std::uint64_t& oSize) = 0;
  virtual int Sync(int iHandle) = 0;
  virtual int Close(int iHandle) = 0;
  // Without iReplace an existing iTo fails with -EEXIST.
  virtual int Rename(const std::string& iFrom, const std::string& iTo, bool iReplace) = 0;
  virtual int Remove(const std::string& iPath) = 0;
  // Syncs the directory that holds iPath.
  virtual int SyncDirOf(const std::string& iPath) = 0;
};

// The layer in use: the POSIX one unless a test set another.
KOSStorageFiles& KOSStorageGetFiles();
// Puts the storages opened from now on onto iFiles (null: back to POSIX).
// Tests only, while no storage is open.
void KOSStorageSetFilesForTest(KOSStorageFiles* iFiles);
