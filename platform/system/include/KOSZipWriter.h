#pragma once

#include <string>

#include "KOSHResult.h"

struct zip;

// Writes one new zip archive (over libzip): Create, add directory trees,
// Close. Files are read, and the archive written, only at Close. Failures
// carry errno (KOSSysErrors.h) where the system gave one, else E_FAIL. One
// thread at a time.
class KOSZipWriter {
 public:
  KOSZipWriter() = default;
  // An archive still open is discarded: nothing is left at its path.
  ~KOSZipWriter();
  KOSZipWriter(const KOSZipWriter&) = delete;
  KOSZipWriter& operator=(const KOSZipWriter&) = delete;

  // Starts a new archive at iPath. E_INVALIDARG for an empty path; the code
  // for EEXIST when something is already there; E_FAIL while this writer
  // has an archive open.
  HRESULT Create(const std::string& iPath);
  // Adds the directory iDirectory and everything under it; entries are
  // named iName + "/" + their path below it (iName empty: no prefix).
  // Symbolic links and special files are left out, never followed, the
  // directory itself included (the code for ELOOP or ENOTDIR). E_FAIL
  // without an open archive. After a failed add the archive is incomplete:
  // drop the writer, which discards it.
  HRESULT AddDirectory(const std::string& iDirectory, const std::string& iName);
  // The same for a directory already open at iDirectoryFd (which the
  // writer does not take; it keeps a duplicate until Close).
  HRESULT AddDirectory(int iDirectoryFd, const std::string& iName);
  // Writes the archive through a temporary file renamed to the path. On
  // failure no file is left at the path. E_FAIL without an open archive.
  HRESULT Close();

 private:
  zip* _archive = nullptr;
};
