/*
 * Wraps the platform's file calls for paths held as KOSUnicodeString: it describes, copies,
 * deletes and measures entries, lists subdirectories, reads whole files and takes an exclusive
 * hold on a file. Work on a directory's content goes through VisitDirectory, which hands each
 * entry to a visitor. The size visitor calls back into the entry's own measuring, so a tree is
 * walked by mutual recursion. Paths are turned into UTF-8 at the border to the platform layer.
 */
#include "KOSQvxFileServices.h"

#include <limits>

#include "HLMSysPath.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSILockBytes2.h"
#include "KOSQvxAsserts.h"
#include "KOSSysFile.h"

namespace {

std::string U8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

void Report(int iLine, const KOSUnicodeString& iMessage) { __QvxAssertionFailed(__FILE__, iLine, iMessage); }

// Adds the size of every entry it visits.
class SizeVisitor final : public QvxDirectoryVisitor {
 public:
  // Returns S_OK even when the entry could not be measured and counted as 0, so one unreadable
  // entry does not spoil the rest of the sum.
  HRESULT VisitDirectoryEntry(const QvxDirectoryEntry& iEntry) override
  {
    _total += iEntry.GetSizeOnDisk64();
    return S_OK;
  }
  std::int64_t Total() const { return _total; }

 private:
  std::int64_t _total = 0;
};

}  // namespace

// QvxDirectoryEntry

QvxDirectoryEntry::QvxDirectoryEntry(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName)
    : _name(iName), _path(KOSQvxFileServices::Join(iDirectory, iName))
{
}

QvxDirectoryEntry::QvxDirectoryEntry(const KOSUnicodeString& iPath)
    : _name(KOSQvxFileServices::LastName(iPath)), _path(iPath)
{
}

KOSUnicodeString QvxDirectoryEntry::GetContainingDirectory() const { return KOSQvxFileServices::DirPath(_path); }

bool QvxDirectoryEntry::IsADirectory() const
{
  KOSFileStatus status;
  return SUCCEEDED(KOSFileStat(U8(_path), status)) && status.IsDirectory();
}

bool QvxDirectoryEntry::CanBeAccessed(int iMode) const { return KOSFileAccess(U8(_path), iMode) == 0; }

HRESULT QvxDirectoryEntry::CreateAsDirectory() const { return KOSMakeDirectoryTree(U8(_path)); }

HRESULT QvxDirectoryEntry::Delete() const
{
  KOSFileStatus status;
  if (FAILED(KOSFileStat(U8(_path), status))) return S_FALSE;  // nothing there (a dangling link is there)
  return HLMSysPath(U8(_path)).Remove(status.IsDirectory() ? 1 : 0);
}

// Puts the entry under its own name into iTarget, which is created if needed: /a/b copied to /t
// ends up as /t/b.
HRESULT QvxDirectoryEntry::CopyToDir(const KOSUnicodeString& iTarget) const
{
  if (FAILED(KOSMakeDirectoryTree(U8(iTarget)))) {
    Report(__LINE__, "Cannot create the directory " + iTarget);
    return E_UNEXPECTED;
  }
  const KOSUnicodeString destination = KOSQvxFileServices::Join(iTarget, _name);
  KOSFileStatus status;
  if (HRESULT hr = KOSFileStat(U8(_path), status); FAILED(hr)) {
    Report(__LINE__, "Cannot describe " + _path);
    return hr;
  }
  // A link is left out and counts as success, so its presence does not make the copy of a tree
  // fail.
  if (status.IsLink()) return S_OK;
  if (status.IsDirectory()) {
    if (FAILED(KOSMakeDirectoryTree(U8(destination)))) {
      Report(__LINE__, "Cannot create the directory " + destination);
      return E_UNEXPECTED;
    }
    QvxDirectoryCopyVisitor copier(destination);
    return KOSQvxFileServices::VisitDirectory(_path, copier);
  }
  const HRESULT hr = KOSFCopy(U8(_path), U8(destination), 1);
  if (FAILED(hr)) Report(__LINE__, "Copy failed " + _path + " to " + destination);
  return hr;
}

// A directory is the sum of its entries, taken recursively: a 100-byte file beside a subdirectory
// holding a 50-byte file gives 150. Links add 0 and are not followed. Failures are reported and
// also give 0, so 0 alone does not prove that the entry is empty.
std::int64_t QvxDirectoryEntry::GetSizeOnDisk64() const
{
  KOSFileStatus status;
  if (FAILED(KOSFileStat(U8(_path), status))) {
    Report(__LINE__, "Cannot describe " + _path);
    return 0;
  }
  if (status.IsLink()) return 0;
  if (!status.IsDirectory()) return static_cast<std::int64_t>(status.size);
  SizeVisitor sizes;
  if (FAILED(KOSQvxFileServices::VisitDirectory(_path, sizes))) {
    Report(__LINE__, "Cannot measure " + _path);
    return 0;
  }
  return sizes.Total();
}

std::int32_t QvxDirectoryEntry::GetSizeOnDisk() const
{
  // Sizes beyond 32 bits are capped rather than wrapped: 3000000000 bytes come out as 2147483647.
  const std::int64_t size = GetSizeOnDisk64();
  return size > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                         : static_cast<std::int32_t>(size);
}

// QvxDirectoryEntryIterator

QvxDirectoryEntryIterator::QvxDirectoryEntryIterator(const KOSUnicodeString& iDirectory)
    : _directory(iDirectory), _reader(std::make_unique<KOSDirectoryReader>())
{
  // A constructor has no result to return, so a failed open shows only in the report and in Next
  // giving null at once.
  if (FAILED(_reader->Open(U8(iDirectory)))) Report(__LINE__, "Cannot open the directory " + iDirectory);
}

QvxDirectoryEntryIterator::~QvxDirectoryEntryIterator()
{
  if (FAILED(_reader->Close())) Report(__LINE__, "Cannot close the directory " + _directory);
}

// Gives the next subdirectory, passing over files. The iterator owns the entry and destroys it on
// the following call, so callers must not keep the pointer or delete it.
const QvxDirectoryEntry* QvxDirectoryEntryIterator::Next()
{
  _current.reset();
  if (!_reader->IsOpen()) return nullptr;
  std::string name;
  while (_reader->Next(name) == S_OK) {
    if (name == "." || name == "..") continue;
    auto entry = std::make_unique<QvxDirectoryEntry>(_directory, KOSUnicodeString(name));
    if (!entry->IsADirectory()) continue;
    _current = std::move(entry);
    return _current.get();
  }
  return nullptr;
}

// KOSQvxBinaryFileReader

KOSQvxBinaryFileReader::KOSQvxBinaryFileReader(const KOSUnicodeString& iPath)
{
  // Whatever a failed open left in _fd is replaced by -1, the value that tells the other methods
  // there is no file.
  if (KOSSysFileOpen(U8(iPath).c_str(), KOSSysFileMode::Read, _fd) != 0) _fd = -1;
}

KOSQvxBinaryFileReader::~KOSQvxBinaryFileReader()
{
  if (_fd >= 0) KOSSysFileClose(_fd);
}

// S_FALSE means there is nothing to read: the file did not open or is empty. oContent is set only
// after a complete read, so on any other outcome it keeps its old value.
HRESULT KOSQvxBinaryFileReader::ReadFileContent(KOSBinary& oContent)
{
  if (_fd < 0) return S_FALSE;
  std::int64_t size = 0;
  if (KOSSysFileSize(_fd, size) != 0) {
    Report(__LINE__, "Cannot read the size of the file");
    return E_UNEXPECTED;
  }
  if (size == 0) return S_FALSE;
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    Report(__LINE__, "Cannot allocate the file's bytes");
    return E_UNEXPECTED;
  }
  std::size_t done = 0;
  // One read may give fewer bytes than asked: 10 bytes may arrive as 6, then 4. Getting none
  // before the end means an error or a file that has become shorter.
  while (done < bytes.size()) {
    const std::int64_t n = KOSSysFileRead(_fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return E_FAIL;
    done += static_cast<std::size_t>(n);
  }
  oContent = KOSBinary(std::move(bytes));
  return S_OK;
}

// KOSQvxFileServices

KOSUnicodeString KOSQvxFileServices::Join(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName)
{
  return KOSUnicodeString(KOSMakePath(U8(iDirectory), U8(iName)));
}

KOSUnicodeString KOSQvxFileServices::DirPath(const KOSUnicodeString& iPath)
{
  std::string directory, name;
  KOSSplitPath(U8(iPath), directory, name);
  return KOSUnicodeString(directory);
}

KOSUnicodeString KOSQvxFileServices::LastName(const KOSUnicodeString& iPath)
{
  std::string directory, name;
  KOSSplitPath(U8(iPath), directory, name);
  return KOSUnicodeString(name);
}

// A failing entry does not stop the walk, but the first failure is what the caller gets: S_OK,
// E_FAIL, S_OK gives E_FAIL. S_FALSE from the visitor stops the walk early and is returned if
// nothing failed before. An empty directory gives S_OK, and one that cannot be opened
// E_INVALIDARG.
HRESULT KOSQvxFileServices::VisitDirectory(const KOSUnicodeString& iDirectory, QvxDirectoryVisitor& iVisitor)
{
  KOSDirectoryReader reader;
  if (FAILED(reader.Open(U8(iDirectory)))) return E_INVALIDARG;
  HRESULT result = S_OK;
  bool failed = false;
  std::string name;
  while (reader.Next(name) == S_OK) {
    // These name the directory itself and its parent; a recursive visitor given them would loop or
    // climb out of the tree.
    if (name == "." || name == "..") continue;
    const HRESULT hr = iVisitor.VisitDirectoryEntry(QvxDirectoryEntry(iDirectory, KOSUnicodeString(name)));
    if (!failed) result = hr;
    if (FAILED(hr)) failed = true;
    if (hr == S_FALSE) break;
  }
  if (FAILED(reader.Close())) {
    Report(__LINE__, "Cannot close the directory " + iDirectory);
    return E_UNEXPECTED;
  }
  return result;
}

// The copier is aimed at iTarget itself, whereas CopyToDir adds the source's own name: the content
// of /a/b goes to /t here and to /t/b there.
HRESULT KOSQvxFileServices::CopyDirectoryContent(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget)
{
  if (FAILED(KOSMakeDirectoryTree(U8(iTarget)))) {
    Report(__LINE__, "Cannot create the directory " + iTarget);
    return E_UNEXPECTED;
  }
  QvxDirectoryCopyVisitor copier(iTarget);
  return VisitDirectory(iSource, copier);
}

std::int32_t KOSQvxFileServices::GetSizeOnDisk(const KOSUnicodeString& iPath)
{
  return QvxDirectoryEntry(iPath).GetSizeOnDisk();
}

std::int64_t KOSQvxFileServices::GetSizeOnDisk64(const KOSUnicodeString& iPath)
{
  return QvxDirectoryEntry(iPath).GetSizeOnDisk64();
}

HRESULT KOSQvxFileServices::TryLockFile(const KOSUnicodeString& iPath, KOSILockBytes2*& oILB, unsigned char iMode)
{
  // oILB must be null on entry, as an object already held there would be overwritten. It is set
  // only once the open has succeeded, and the caller then owns the reference.
  KOS_FATAL_CHECK(!oILB);
  KOSILockBytes2* lockBytes = nullptr;
  if (FAILED(KOSCreateFileILockBytes2(U8(iPath), &lockBytes))) return E_FAIL;
  // Both modes hold the file exclusively (write access, hold, create).
  const int mode = iMode ? 0x4800801 : 0x800801;
  if (FAILED(lockBytes->Open(mode, 2, 0, 0))) {
    lockBytes->Release();
    return E_FAIL;
  }
  oILB = lockBytes;
  return S_OK;
}
