#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KOSHResult.h"

// File functions of the system layer. Paths are UTF-8 texts with "/" as
// the separator; path lists separate entries with ":". Failures carry errno
// (KOSSysErrors.h) unless said otherwise. Any thread.

// The temporary directory: "$TMPDIR" when it names a directory, else "/tmp".
// S_OK; a file-layer code when neither exists (oPath empty).
HRESULT KOSGetTempDirectory(std::string& oPath);

// iDirectory and iName joined by one "/" (iName alone when iDirectory is
// empty; no "/" is doubled).
std::string KOSMakePath(const std::string& iDirectory, const std::string& iName);

// Looks iName up in each directory of the ":" list iPathList, in order
// (empty and missing entries are skipped). S_OK with the first match in
// oPath; E_NOT_FOUND; E_INVALIDARG for an empty name.
HRESULT KOSFindPath(const std::string& iName, const std::string& iPathList, std::string& oPath);

// 0 when iPath passes the access test iMode (0 existence, else the R_OK,
// W_OK, X_OK bits), -1 otherwise.
int KOSFileAccess(const std::string& iPath, int iMode);

// Copies the file iSource to iTarget. iFlags 1 replaces an existing target;
// with 0 an existing target is the code for EEXIST. The copy is written
// beside the target and renamed over it, so a reader never sees half.
HRESULT KOSFCopy(const std::string& iSource, const std::string& iTarget, int iFlags = 1);

// Creates iPath and every missing parent (0777 less the umask). S_OK also
// when it exists as a directory; the code for ENOTDIR when something else
// is in the way.
HRESULT KOSMakeDirectoryTree(const std::string& iPath);

// Opens iPath, close-on-exec and never through a final link, and gives a
// descriptor of this layer (never 0, which callers use for "none"; never
// reused). Modes: "r" (read), "w" (create or truncate), "a" (create,
// append), "a+" (create, append, read); a created file gets iCreateMode less
// the umask. E_INVALIDARG for another mode. One thread at a time per
// descriptor.
HRESULT KOSFOpen(const std::string& iPath, const char* iMode, unsigned int& oDescriptor, int iCreateMode = 0666);
// Writes all iSize bytes; oWritten (when given) gets what was written.
// The code for EBADF for a closed or unknown descriptor.
HRESULT KOSFWrite(unsigned int iDescriptor, const void* iData, std::size_t iSize, std::size_t* oWritten = nullptr);
// Writes the zero-terminated text iText (no line feed is added).
HRESULT KOSFPuts(unsigned int iDescriptor, const char* iText);
// Reads one line as fgets does: at most iSize - 1 bytes, up to and with the
// line feed, zero-terminated; oLength (when given) gets the byte count, so a
// line that holds zero bytes reads whole. S_OK; S_FALSE with an empty buffer
// at the end of the file; the code of a read failure.
HRESULT KOSFGets(unsigned int iDescriptor, char* oBuffer, int iSize, std::size_t* oLength = nullptr);
// True when no byte remains to be read (also for an unknown descriptor or
// after a read failure).
bool KOSFEof(unsigned int iDescriptor);
// Closes the descriptor. The code for EBADF for a closed or unknown one.
HRESULT KOSFClose(unsigned int iDescriptor);

// What lstat says of a path (a link is described, not followed).
struct KOSFileStatus {
  std::uint64_t size = 0;  // bytes
  unsigned int mode = 0;   // st_mode: type bits and permissions
  std::int64_t modificationTime = 0;  // seconds since 1970
  bool IsDirectory() const { return (mode & 0xF000u) == 0x4000u; }
  bool IsLink() const { return (mode & 0xF000u) == 0xA000u; }
};
// S_OK with oStatus filled; the file-layer code when there is nothing to describe.
HRESULT KOSFileStat(const std::string& iPath, KOSFileStatus& oStatus);

// Splits iPath at its last "/" (final "/" other than a root one ignored):
// "/a/b" gives "/a" and "b", "/a" gives "/" and "a", "b" gives "" and "b".
// E_INVALIDARG for an empty path.
HRESULT KOSSplitPath(const std::string& iPath, std::string& oDirectory, std::string& oName);
// As KOSSplitPath, with the name cut before its last "." (a leading "." is
// part of the name): "/d/app.bin" gives "/d", "app" and ".bin".
HRESULT KOSSplitPathEx(const std::string& iPath, std::string& oDirectory, std::string& oName,
                       std::string& oExtension);

// Reads the names of a directory, "." and ".." included, in the order the
// file system gives them. A link is never opened as the directory. One
// thread at a time.
class KOSDirectoryReader {
 public:
  KOSDirectoryReader() = default;
  ~KOSDirectoryReader() { Close(); }
  KOSDirectoryReader(const KOSDirectoryReader&) = delete;
  KOSDirectoryReader& operator=(const KOSDirectoryReader&) = delete;

  // S_OK; the file-layer code when iPath is no directory that can be read.
  HRESULT Open(const std::string& iPath);
  // S_OK with the next name; S_FALSE at the end; the code of a read failure.
  HRESULT Next(std::string& oName);
  // S_OK also when it was not open; the code of a failed close.
  HRESULT Close();
  bool IsOpen() const { return _dir != nullptr; }

 private:
  void* _dir = nullptr;  // DIR*
};

// Creates the directory iPath (its parent must exist) for this user only
// (0700), or accepts one that is already there when it is a real directory
// (not a link) owned by this user with no access for others. S_OK;
// E_ACCESSDENIED when something else is in the way; a file-layer code when
// it cannot be made.
HRESULT KOSMakePrivateDirectory(const std::string& iPath);
