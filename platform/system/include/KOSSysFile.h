#pragma once

#include <cstddef>
#include <cstdint>

// Thin layer over the POSIX file calls the library makes, so that every one of
// them goes through one place. Each call retries EINTR and returns 0 (or a
// count) on success and -errno on failure. Safe from any thread.

enum class KOSSysFileMode {
  Read,            // O_RDONLY
  WriteTruncate,   // O_WRONLY|O_CREAT|O_TRUNC
  CreateExclusive,      // O_WRONLY|O_CREAT|O_EXCL
  PrivateWriteTruncate  // O_WRONLY|O_CREAT|O_TRUNC, created 0600 (files that may hold secrets)
};

// Opens iPath with O_CLOEXEC|O_NOFOLLOW added to the mode's flags (0666, or
// 0600 for PrivateWriteTruncate, before the umask); oFd receives the
// descriptor, or -1.
int KOSSysFileOpen(const char* iPath, KOSSysFileMode iMode, int& oFd);
// Reads up to iSize bytes; the count delivered (0 at end of file) or -errno.
std::int64_t KOSSysFileRead(int iFd, void* oBuf, std::size_t iSize);
// Writes all iSize bytes; 0 or -errno.
int KOSSysFileWrite(int iFd, const void* iBuf, std::size_t iSize);
// fsync of the file's data and metadata.
int KOSSysFileSync(int iFd);
// Size of the open file.
int KOSSysFileSize(int iFd, std::int64_t& oSize);
// Closes the descriptor (never retried: Linux frees it even on EINTR).
int KOSSysFileClose(int iFd);
// Renames iFrom to iTo; without iReplace an existing iTo fails with -EEXIST.
int KOSSysFileRename(const char* iFrom, const char* iTo, bool iReplace);
// A second name iTo for the file iFrom (a hard link); an existing iTo fails with -EEXIST.
int KOSSysFileLink(const char* iFrom, const char* iTo);
// Unlinks iPath (a symbolic link itself, never its target).
int KOSSysFileRemove(const char* iPath);
// fsync of the file at iPath (opened for reading, never through a link).
int KOSSysFileSyncPath(const char* iPath);
// fsync of the directory that holds iPath, so that its entries survive a crash.
int KOSSysFileSyncDirOf(const char* iPath);
