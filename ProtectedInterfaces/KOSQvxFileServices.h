#pragma once

#include <cstdint>
#include <memory>

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSILockBytes2;
class KOSDirectoryReader;

// File and directory services of the session storage. Paths are
// KOSUnicodeString values with "/" as the separator. Failures are reported
// through the assertion reporter and returned as codes. Symbolic links are
// never followed: a visit sees a link as an entry of its own, a copy skips
// it, a size counts it as 0 and a deletion removes the link itself. Any
// thread, one object per thread.

// One entry of a directory: its last name and its full path. Plain value.
class KOSQVX_EXPORT QvxDirectoryEntry {
 public:
  // The entry iName of iDirectory.
  QvxDirectoryEntry(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName);
  // The entry at iPath, named by its last component.
  explicit QvxDirectoryEntry(const KOSUnicodeString& iPath);

  const KOSUnicodeString& GetName() const { return _name; }
  const KOSUnicodeString& GetPath() const { return _path; }

  // The directory part of the path ("" when there is none).
  KOSUnicodeString GetContainingDirectory() const;
  // True when the path is a directory itself (a link to one is not).
  bool IsADirectory() const;
  // True when the access test iMode (0 existence, else R_OK/W_OK/X_OK bits) passes.
  bool CanBeAccessed(int iMode) const;
  // Creates the path as a directory with its missing parents.
  HRESULT CreateAsDirectory() const;
  // Removes the file, link or directory with all it holds. S_FALSE when
  // nothing is there; a file-layer code on failure.
  HRESULT Delete() const;
  // Copies the entry into iTarget (created with its parents when missing),
  // recursively for a directory, replacing files already there. The first
  // failure met; siblings of a failed entry are still copied. A link is
  // skipped (S_OK).
  HRESULT CopyToDir(const KOSUnicodeString& iTarget) const;
  // Bytes of the file, or of every file under the directory; 0 when it
  // cannot be measured (reported).
  std::int64_t GetSizeOnDisk64() const;
  // The same, saturated at the largest 32-bit value.
  std::int32_t GetSizeOnDisk() const;

 private:
  KOSUnicodeString _name;
  KOSUnicodeString _path;
};

// Called for each entry that VisitDirectory meets.
class KOSQVX_EXPORT QvxDirectoryVisitor {
 public:
  virtual ~QvxDirectoryVisitor() = default;
  // S_FALSE stops the visit after this entry; a failure is kept as the
  // visit's result without stopping it.
  virtual HRESULT VisitDirectoryEntry(const QvxDirectoryEntry& iEntry) = 0;
};

// Copies each entry it visits into its target directory.
class KOSQVX_EXPORT QvxDirectoryCopyVisitor : public QvxDirectoryVisitor {
 public:
  explicit QvxDirectoryCopyVisitor(KOSUnicodeString iTarget) : _target(std::move(iTarget)) {}
  HRESULT VisitDirectoryEntry(const QvxDirectoryEntry& iEntry) override { return iEntry.CopyToDir(_target); }

 private:
  KOSUnicodeString _target;
};

// The subdirectories of a directory, one by one (files, links and entries
// that cannot be described are skipped).
class KOSQVX_EXPORT QvxDirectoryEntryIterator {
 public:
  // A directory that cannot be opened is reported and yields nothing.
  explicit QvxDirectoryEntryIterator(const KOSUnicodeString& iDirectory);
  ~QvxDirectoryEntryIterator();
  QvxDirectoryEntryIterator(const QvxDirectoryEntryIterator&) = delete;
  QvxDirectoryEntryIterator& operator=(const QvxDirectoryEntryIterator&) = delete;

  // The next subdirectory, or null at the end; the entry belongs to the
  // iterator and stays valid until the next call.
  const QvxDirectoryEntry* Next();

 private:
  KOSUnicodeString _directory;
  std::unique_ptr<KOSDirectoryReader> _reader;
  std::unique_ptr<QvxDirectoryEntry> _current;
};

// Base of the iterators that other libraries implement.
class KOSQVX_EXPORT KOSQvxIterator {
 public:
  virtual ~KOSQvxIterator() = default;
  // Back to the first element.
  virtual void Reset() = 0;
  // Whether an element remains.
  virtual bool HasNext() const = 0;
};

// Reads one file whole.
class KOSQVX_EXPORT KOSQvxBinaryFileReader {
 public:
  // Opens iPath for reading (never through a final link).
  explicit KOSQvxBinaryFileReader(const KOSUnicodeString& iPath);
  ~KOSQvxBinaryFileReader();
  KOSQvxBinaryFileReader(const KOSQvxBinaryFileReader&) = delete;
  KOSQvxBinaryFileReader& operator=(const KOSQvxBinaryFileReader&) = delete;

  // S_OK with oContent replaced by every byte of the file; S_FALSE when the
  // file could not be opened or is empty; E_UNEXPECTED when its size cannot
  // be read; E_FAIL (oContent unchanged) on a short or failed read.
  HRESULT ReadFileContent(KOSBinary& oContent);

 private:
  int _fd = -1;
};

class KOSQVX_EXPORT KOSQvxFileServices {
 public:
  KOSQvxFileServices() = delete;

  // iDirectory and iName joined by one "/".
  static KOSUnicodeString Join(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName);
  // The directory part and the last component of iPath; an empty path is a
  // programming error (fatal check).
  static KOSUnicodeString DirPath(const KOSUnicodeString& iPath);
  static KOSUnicodeString LastName(const KOSUnicodeString& iPath);

  // Calls iVisitor for each entry of iDirectory but "." and ".." until the
  // end or a visit that answers S_FALSE. The first failure of a visit, else
  // the last visit's answer (S_OK with none); E_INVALIDARG when the
  // directory cannot be opened; E_UNEXPECTED when it cannot be closed.
  static HRESULT VisitDirectory(const KOSUnicodeString& iDirectory, QvxDirectoryVisitor& iVisitor);
  // Copies what iSource holds into iTarget, made with its missing parents
  // (E_UNEXPECTED when it cannot be). The visit's result.
  static HRESULT CopyDirectoryContent(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget);
  // Bytes under iPath (QvxDirectoryEntry::GetSizeOnDisk), saturated at the
  // largest 32-bit value; GetSizeOnDisk64 in full.
  static std::int32_t GetSizeOnDisk(const KOSUnicodeString& iPath);
  static std::int64_t GetSizeOnDisk64(const KOSUnicodeString& iPath);

  // Opens iPath (created 0600 when missing) and holds it: no other holder,
  // in this process or another, gets it until oILB is closed or released or
  // the process ends; a child process inherits nothing. iMode 0 and 1 both
  // hold exclusively. oILB must be null on entry (fatal check). S_OK with
  // oILB holding one reference for the caller; E_FAIL with oILB null when
  // the file cannot be opened or is held elsewhere.
  static HRESULT TryLockFile(const KOSUnicodeString& iPath, KOSILockBytes2*& oILB, unsigned char iMode);
};
