/*
 * Copies directory trees and files from disk into a structured storage and back, a directory
 * becoming a sub-storage and a regular file a stream. Each direction has its own recursive walk,
 * and both end in CopyThrough and CopyBytes, which see only lock-bytes objects on either side. One
 * Replication passes through the whole walk with the locked files and the first incomplete copy.
 * Failures to open, create or list stop the walk, an incomplete file does not, and Outcome
 * combines the two at the end.
 */
#include "KOSQvxDirectoryInStorageServices.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "KOSFile.h"
#include "KOSHashDico.h"
#include "KOSILockBytes2.h"
#include "KOSQvxAsserts.h"
#include "KOSStorage.h"
#include "KOSStreamLockBytes.h"
#include "KOSSysErrors.h"

namespace {

using Services = KOSQvxDirectoryInStorageServices;

void Report(int iLine, const char* iMessage)
{
  __QvxAssertionFailed(__FILE__, iLine, KOSUnicodeString(iMessage));
}

// Keeps the first failure.
void Keep(HRESULT& ioFirst, HRESULT iResult)
{
  if (SUCCEEDED(ioFirst) && FAILED(iResult)) ioFirst = iResult;
}

// Releases a lock-bytes object at the end of a scope.
struct LockBytesRef {
  // May stay null, as when a locked file serves as the source. The reference is released but not
  // closed, which is left to CopyThrough, and the struct must not be copied, or the object would
  // be released twice.
  KOSILockBytes2* p = nullptr;
  ~LockBytesRef()
  {
    if (p) p->Release();
  }
};

// Copies the bytes of iSource into iTarget in blocks, and cuts the target at
// what was copied. S_OK, or E_FAIL when a block could not be read or written
// (what was copied before stays).
HRESULT CopyBytes(KOSILockBytes2& iSource, KOSILockBytes2& iTarget)
{
  // The size is read once and bounds the loop. For two full blocks and 10 bytes, three reads
  // follow, the last one returning 10.
  std::uint64_t size = 0;
  if (FAILED(iSource.Stat(size))) {
    Report(__LINE__, "Unable to get source size.");
    return E_FAIL;
  }
  unsigned char buf[Services::kBlockSize];
  std::uint64_t sourceOffset = 0;
  std::uint64_t targetOffset = 0;
  HRESULT result = S_OK;
  while (sourceOffset < size) {
    std::uint32_t sourceReadLength = 0;
    if (FAILED(iSource.ReadAt(sourceOffset, buf, Services::kBlockSize, &sourceReadLength))) {
      Report(__LINE__, "iSource->ReadAt(sourceOffset, buf, BUFFER_SIZE, &sourceReadLength)");
      result = E_FAIL;
      break;
    }
    // The source ended before the size read at the start. Stopping here avoids an endless loop,
    // and the shorter copy counts as a success.
    if (sourceReadLength == 0) break;
    std::uint32_t targetWriteLength = 0;
    const HRESULT written = iTarget.WriteAt(targetOffset, buf, sourceReadLength, &targetWriteLength);
    // Advances by what was really written, even on failure: if 40 of 100 bytes went through, the
    // target is later cut after those 40.
    targetOffset += targetWriteLength;
    if (FAILED(written) || targetWriteLength != sourceReadLength) {
      Report(__LINE__, "iTarget->WriteAt(targetOffset, buf, sourceReadLength, &targetWriteLength)");
      result = E_FAIL;
      break;
    }
    sourceOffset += sourceReadLength;
  }
  // A target that held more before ends where the copy ended.
  if (FAILED(iTarget.SetSize(targetOffset))) result = E_FAIL;
  return result;
}

// One replication: the locked files, and the first file that was not copied
// whole. Such a file does not stop the replication; other failures do.
struct Replication {
  // Borrowed, and null when no file is locked. It maps a full path to the lock-bytes object
  // already open on that file.
  KOSHashDico* lockedFiles = nullptr;
  HRESULT copyFailure = S_OK;
};

// Opens iSource for reading unless it is the caller's (open already) and
// iTarget for writing, copies, flushes and closes what it opened. A failed
// open is reported and the copy still tried (it then fails).
HRESULT CopyThrough(KOSILockBytes2& iSource, bool iOpenSource, KOSILockBytes2& iTarget)
{
  HRESULT result = S_OK;
  if (iOpenSource && FAILED(iSource.Open(0, 0, 0, 0))) {
    Report(__LINE__, "ILockBytes2 open failed.");
    result = E_FAIL;
  }
  if (FAILED(iTarget.Open(1 | KOSILockBytes2::kCreate, 0, 0, 0))) {
    Report(__LINE__, "ILockBytes2 open failed.");
    result = E_FAIL;
  }
  // Keep lets an earlier open failure win over the copy failure that follows from it. Flush comes
  // before Close so that its failure still reaches the result.
  Keep(result, CopyBytes(iSource, iTarget));
  Keep(result, iTarget.Flush());
  iTarget.Close(0);
  // A source that the caller had open stays open for its owner.
  if (iOpenSource) iSource.Close(0);
  return result;
}

// Returns only the failures that must stop the walk; a failed copy goes into copyFailure, and the
// next file is still tried.
HRESULT FileToStream(const KOSUnicodeString& iPath, const KOSUnicodeString& iName, KOSStorage& iStorage,
                     Replication& ioReplication)
{
  KOSStream* stream = nullptr;
  HRESULT hr = iStorage.OpenStream(iName, KOSStorage::kWrite, stream);
  if (FAILED(hr)) {
    Report(__LINE__, "Unable to open the stream of a file");
    return hr;
  }
  LockBytesRef source, target;
  // Found by the path exactly as the walk builds it, so the keys must have the same form. The
  // object is used but not stored in source, whose destructor would release a reference not taken
  // here.
  KOSILockBytes2* held =
      ioReplication.lockedFiles ? static_cast<KOSILockBytes2*>(ioReplication.lockedFiles->Locate(iPath)) : nullptr;
  if (held == nullptr && FAILED(KOSCreateFileILockBytes2(iPath.ConvertToUTF8(), &source.p))) {
    Report(__LINE__, "Unable to create an ILockBytes2 from source file");
    stream->Close();
    return E_FAIL;
  }
  if (FAILED(KOSCreateStreamILockBytes2(stream, &target.p))) {
    stream->Close();
    return E_FAIL;
  }
  Keep(ioReplication.copyFailure, CopyThrough(held ? *held : *source.p, held == nullptr, *target.p));
  // A failure to close the stream stops the walk, unlike a failed copy.
  return stream->Close();
}

// Declared ahead because directories and their entries call each other.
HRESULT EntryToStorage(const KOSUnicodeString& iPath, const KOSUnicodeString& iName, KOSStorage& iParent,
                       Replication& ioReplication);

HRESULT DirectoryToStorage(const KOSUnicodeString& iPath, const KOSUnicodeString& iName, KOSStorage& iParent,
                           Replication& ioReplication)
{
  KOSStorage* child = nullptr;
  HRESULT hr = iParent.OpenStorage(iName, KOSStorage::kWrite, child);
  if (FAILED(hr)) {
    Report(__LINE__, "Unable to open the storage of a directory");
    return hr;
  }
  KOSDirectoryReader reader;
  hr = reader.Open(iPath.ConvertToUTF8());
  // An unreadable directory skips the loop but still reaches the commit and close of the child
  // below.
  if (FAILED(hr)) Report(__LINE__, "Unable to open a directory");
  for (std::string name; SUCCEEDED(hr);) {
    const HRESULT next = reader.Next(name);
    // A success code other than S_OK is the normal end of the directory; only a failure code is
    // passed on.
    if (next != S_OK) {
      if (FAILED(next)) hr = next;
      break;
    }
    // Following "." would recurse without end, and ".." would copy the parent.
    if (name.empty() || name == "." || name == "..") continue;
    hr = EntryToStorage(KOSUnicodeString(KOSMakePath(iPath.ConvertToUTF8(), name)), KOSUnicodeString(name), *child,
                        ioReplication);
  }
  reader.Close();
  // Committed even after a failure, so the entries already copied are kept; Keep preserves the
  // earlier error.
  Keep(hr, child->Commit());
  child->Close();
  return hr;
}

// A directory or a regular file; links and other kinds are left out (S_OK).
HRESULT EntryToStorage(const KOSUnicodeString& iPath, const KOSUnicodeString& iName, KOSStorage& iParent,
                       Replication& ioReplication)
{
  KOSFileStatus status;
  if (FAILED(KOSFileStat(iPath.ConvertToUTF8(), status))) {
    Report(__LINE__, "Unable to read the file information of an entry");
    return E_FAIL;
  }
  if (status.IsDirectory()) return DirectoryToStorage(iPath, iName, iParent, ioReplication);
  if (S_ISREG(status.mode)) return FileToStream(iPath, iName, iParent, ioReplication);
  return S_OK;
}

// Creates the directory iPath, or accepts a real directory there.
HRESULT MakeDirectory(const std::string& iPath)
{
  // Creating first and looking afterwards leaves no gap between a test and the creation. Only the
  // last part of the path is made, so the parent must exist.
  if (::mkdir(iPath.c_str(), 0700) == 0) return S_OK;
  // Saved at once, because KOSFileStat may change errno before it is converted.
  const int error = errno;
  KOSFileStatus status;
  if (error == EEXIST && SUCCEEDED(KOSFileStat(iPath, status)) && status.IsDirectory()) return S_OK;
  Report(__LINE__, "Unable to create a directory");
  return KOSHRFromErrno(error);
}

// The bytes of iStream into the file iPath; the copy's result.
HRESULT StreamToFile(KOSStream& iStream, const std::string& iPath)
{
  // Leaves iStream itself for the caller to close.
  LockBytesRef source, target;
  if (FAILED(KOSCreateStreamILockBytes2(&iStream, &source.p))) return E_FAIL;
  if (FAILED(KOSCreateFileILockBytes2(iPath, &target.p))) {
    Report(__LINE__, "Unable to create an ILockBytes2 on the target file");
    return E_FAIL;
  }
  return CopyThrough(*source.p, true, *target.p);
}

HRESULT StorageContentToDirectory(KOSStorage& iStorage, const std::string& iDirectory, Replication& ioReplication);

HRESULT ElementToDirectory(KOSStorage& iParent, const KOSUnicodeString& iName, int iType,
                           const std::string& iDirectory, Replication& ioReplication)
{
  // The name becomes part of a disk path, where ".." or "a/b" would lead out of iDirectory. Such a
  // name stops the whole replication.
  if (!Services::IsPlainName(iName)) {
    Report(__LINE__, "A storage element name is not a plain file name");
    return E_INVALIDARG;
  }
  const std::string path = KOSMakePath(iDirectory, iName.ConvertToUTF8());
  if (iType == KOSStgTypeStorage) {
    KOSStorage* child = nullptr;
    HRESULT hr = iParent.OpenStorage(iName, KOSStorage::kRead, child);
    if (FAILED(hr)) {
      Report(__LINE__, "Unable to open a sub-storage");
      return hr;
    }
    // Made only once the sub-storage is open, so a failed open leaves no empty directory behind.
    hr = MakeDirectory(path);
    if (SUCCEEDED(hr)) hr = StorageContentToDirectory(*child, path, ioReplication);
    Keep(hr, child->Commit());
    child->Close();
    return hr;
  }
  if (iType == KOSStgTypeStream) {
    KOSStream* stream = nullptr;
    const HRESULT hr = iParent.OpenStream(iName, KOSStorage::kRead, stream);
    if (FAILED(hr)) return hr;
    // An incomplete file is only noted, and the following elements are still written.
    Keep(ioReplication.copyFailure, StreamToFile(*stream, path));
    return stream->Close();
  }
  return S_OK;  // neither a storage nor a stream: left out
}

// Every element of iStorage into the existing directory iDirectory; the first
// failure stops.
HRESULT StorageContentToDirectory(KOSStorage& iStorage, const std::string& iDirectory, Replication& ioReplication)
{
  KOSUnicodeString name;
  int type = 0;
  // Only the first call restarts the enumeration; restarting each time would return the first
  // element for ever.
  for (bool restart = true;; restart = false) {
    const HRESULT next = iStorage.EnumElements(restart, name, type);
    if (next != S_OK) return FAILED(next) ? next : S_OK;
    const HRESULT hr = ElementToDirectory(iStorage, name, type, iDirectory, ioReplication);
    if (FAILED(hr)) return hr;
  }
}

// The replication's answer: a failure that stopped it, else the first file
// not copied whole.
HRESULT Outcome(HRESULT iResult, const Replication& iReplication)
{
  // With E_INVALIDARG from the walk and E_FAIL from a file, the answer is E_INVALIDARG; if the
  // walk succeeded, it is E_FAIL.
  return FAILED(iResult) ? iResult : iReplication.copyFailure;
}

}  // namespace

bool KOSQvxDirectoryInStorageServices::IsPlainName(const KOSUnicodeString& iName)
{
  if (iName.IsEmpty() || iName == KOSUnicodeString(".") || iName == KOSUnicodeString("..")) return false;
  // A slash would split the name into several path parts, and a null would cut it short as a C
  // string. Names such as "a.b" or "..." pass.
  for (const char16_t unit : iName.Units())
    if (unit == u'/' || unit == u'\0') return false;
  return true;
}

// Destroys what it can: a failed element does not stop the others, and the first failure is
// returned. Nothing is committed here, which is left to the caller.
HRESULT KOSQvxDirectoryInStorageServices::CleanStorage(KOSStorage* iStorage)
{
  if (iStorage == nullptr) {
    Report(__LINE__, "CleanStorage without a storage");
    return E_UNEXPECTED;
  }
  HRESULT result = S_OK;
  KOSUnicodeString name;
  int type = 0;
  // The enumeration continues after each DestroyElement without a restart, so it relies on the
  // storage keeping its place.
  for (bool restart = true; iStorage->EnumElements(restart, name, type) == S_OK; restart = false)
    Keep(result, iStorage->DestroyElement(name));
  return result;
}

// The result goes under the last part of iPath: "/a/b" becomes the element "b" of iStorage.
// Committing and closing iStorage stay with the caller.
HRESULT KOSQvxDirectoryInStorageServices::ReplicateDirectoryToStorage(const KOSUnicodeString& iPath,
                                                                      KOSStorage* iStorage,
                                                                      KOSHashDico* iLockedFiles)
{
  if (iStorage == nullptr) {
    Report(__LINE__, "ReplicateDirectoryToStorage without a storage");
    return E_INVALIDARG;
  }
  std::string directory, name;
  KOSFileStatus status;
  // The last part names the new element, so a path without one is refused.
  if (FAILED(KOSSplitPath(iPath.ConvertToUTF8(), directory, name)) || name.empty() ||
      FAILED(KOSFileStat(iPath.ConvertToUTF8(), status))) {
    Report(__LINE__, "Unable to read the file information of the path");
    return E_FAIL;
  }
  Replication replication;
  replication.lockedFiles = iLockedFiles;
  if (status.IsDirectory())
    return Outcome(DirectoryToStorage(iPath, KOSUnicodeString(name), *iStorage, replication), replication);
  if (S_ISREG(status.mode))
    return Outcome(FileToStream(iPath, KOSUnicodeString(name), *iStorage, replication), replication);
  Report(__LINE__, "The path is neither a directory nor a file");
  return E_FAIL;
}

// Writes the elements straight into iDirectory, with no level added for iStorage. If "/a/b" was
// stored before, replicating to "/x" gives "/x/b".
HRESULT KOSQvxDirectoryInStorageServices::ReplicateStorageToDirectory(KOSStorage* iStorage,
                                                                      const KOSUnicodeString& iDirectory)
{
  if (iStorage == nullptr) {
    Report(__LINE__, "ReplicateStorageToDirectory without a storage");
    return E_INVALIDARG;
  }
  const std::string directory = iDirectory.ConvertToUTF8();
  const HRESULT hr = MakeDirectory(directory);
  if (FAILED(hr)) return hr;
  Replication replication;
  return Outcome(StorageContentToDirectory(*iStorage, directory, replication), replication);
}

// With a single file there is no walk to continue, so a failed copy is returned directly.
HRESULT KOSQvxDirectoryInStorageServices::ReplicateStreamToFile(KOSStream* iStream, const KOSUnicodeString& iPath)
{
  if (iStream == nullptr) {
    Report(__LINE__, "ReplicateStreamToFile without a stream");
    return E_INVALIDARG;
  }
  return StreamToFile(*iStream, iPath.ConvertToUTF8());
}
