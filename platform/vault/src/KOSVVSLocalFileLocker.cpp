// The managed directory of the vault's local files and the locks that
// session images hold on them.
#include "KOSVVSLocalFileLocker.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSSysErrors.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

constexpr HRESULT kNoManagedDirectory = KOSMakeHR(0x80040A46u);
constexpr HRESULT kManagedDirectoryMissing = KOSMakeHR(0x80040A47u);
constexpr HRESULT kManagedDirectoryNotADirectory = KOSMakeHR(0x80040A48u);
constexpr const char* kLocksDirectory = ".KOSVVSLocks";
constexpr const char* kListSuffix = ".list";
constexpr const char* kLockFile = "LockFile";

// Directory chosen at run time. The flag tells "never set" from "set to empty", because an empty
// path set on purpose also hides the environment's value.
struct ManagedSetting {
  std::mutex mutex;
  bool set = false;
  std::string path;
};

ManagedSetting& Setting()
{
  static ManagedSetting* setting = new ManagedSetting();
  return *setting;
}

// Read once per process. A value that is not an absolute path counts as no directory.
const std::string& EnvironmentDirectory()
{
  static const std::string path = [] {
    const char* value = KOSGetEnv("KOS_VVS_MANAGED_DIRECTORY");
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
  }();
  return path;
}

// The process's current locking context, and the lock of every list file
// change of this process.
std::mutex gContextMutex;
// Null while no context is recorded, and LockLocalFile then refuses to work. Guarded by
// gContextMutex.
KOSUuid gContext = KOSUuid::Null();

HRESULT FromErrno(int iErrno) { return KOSHRFromErrno(iErrno); }

// The lock directory of the managed directory, made private when missing.
HRESULT LocksDirectory(std::string& oPath, std::string* oManaged = nullptr)
{
  // oPath stays empty on failure, and the codes of RetrieveManagedDirectory pass through unchanged
  // to the callers of the locking methods.
  oPath.clear();
  KOSUnicodeString managed;
  HRESULT hr = KOSVVSFileDescriptionServices::RetrieveManagedDirectory(managed);
  if (FAILED(hr)) return hr;
  const std::string path = KOSMakePath(managed.ConvertToUTF8(), kLocksDirectory);
  if (FAILED(hr = KOSMakePrivateDirectory(path))) return hr;
  oPath = path;
  if (oManaged) *oManaged = managed.ConvertToUTF8();
  return S_OK;
}

// Each context has one list, named by its identifier. StreamToLockFile finds the lists by this
// suffix and cuts it off to get the identifier back.
std::string ListPath(const std::string& iLocks, const KOSUuid& iId)
{
  return KOSMakePath(iLocks, iId.ToString() + kListSuffix);
}

// Reads a file of this lock directory (never through a link); S_FALSE when missing.
HRESULT ReadLines(const std::string& iPath, std::vector<std::string>& oLines)
{
  oLines.clear();
  const int fd = ::open(iPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // S_FALSE passes a FAILED test, so a caller that does not look for it goes on as if the list
  // were empty.
  if (fd < 0) return errno == ENOENT ? S_FALSE : FromErrno(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return FromErrno(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::size_t start = 0;
  // Empty lines are skipped, and a last line without a newline still counts.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) oLines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return S_OK;
}

// Replaces iPath by a file holding iLines (0600): a temporary name beside
// it, synced when asked, then renamed over it.
HRESULT WriteLines(const std::string& iPath, const std::vector<std::string>& iLines, bool iSync)
{
  std::string text;
  for (const std::string& line : iLines) text += line + "\n";
  // The temporary file lies in the same directory because rename cannot cross file systems.
  // Readers therefore find the old list or the new one, not a half-written one.
  const std::string temporary = iPath + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL fails on an existing file, so a leftover of an interrupted write has to be unlinked
  // just before. Callers hold gContextMutex, which keeps two threads of this process from using
  // the same temporary name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FromErrno(errno);
  std::size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    // EINTR leaves both error and done unchanged, so the same write is tried again; a short write
    // advances done and the loop goes on with the rest.
    if (put < 0 && errno != EINTR) error = errno;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (error == 0 && iSync && ::fsync(fd) != 0) error = errno;
  // close can report a delayed write failure. It runs after an error too, to release the
  // descriptor, but the first error is the one kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  // Reached with error still 0 only when all the data was written, so a failed write leaves the
  // old list in place.
  if (error == 0 && ::rename(temporary.c_str(), iPath.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return FromErrno(error);
  }
  return S_OK;
}

// One or more plain components: no "/" at either end, no "", "." or "..".
bool IsPlainRelativePath(const std::string& iPath)
{
  // A newline ends an entry in the lists, and a tab separates identifier and path in the lock
  // file, so a path may hold neither.
  if (iPath.empty() || iPath.find('\n') != std::string::npos || iPath.find('\t') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = iPath.find('/', start);
    // "/a", "a/" and "a//b" each yield an empty part and are refused; "a/../b" is refused at its
    // second part.
    const std::string part = iPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

KOSPlxSR<KOSError> UnlockError(const std::string& iPath)
{
  KOSPlxSR<KOSError> error = KOSPlxSR<KOSError>::Adopt(new KOSError("VVS_LocalFileUnlock", "KOSVVSLocalFileLocker"));
  KOSListValKOSUnicodeString parameters;
  parameters.Append(KOSUnicodeString(iPath));
  error->SetNLSParameters(parameters);
  return error;
}

}  // namespace

// Checks the directory anew on each call, so one that was removed or replaced since it was set is
// noticed. oPath is filled only on success.
HRESULT KOSVVSFileDescriptionServices::RetrieveManagedDirectory(KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString();
  std::string path;
  {
    ManagedSetting& setting = Setting();
    std::lock_guard lock(setting.mutex);
    // The lock covers just the copy of the path; the file system is asked after its release.
    path = setting.set ? setting.path : EnvironmentDirectory();
  }
  if (path.empty()) return kNoManagedDirectory;
  struct stat status {};
  // lstat describes a link itself instead of its target, which lets the next test refuse a link
  // even when it leads to a directory.
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? kManagedDirectoryMissing : FromErrno(errno);
  if (S_ISLNK(status.st_mode)) return E_ACCESSDENIED;
  if (!S_ISDIR(status.st_mode)) return kManagedDirectoryNotADirectory;
  oPath = KOSUnicodeString(path);
  return S_OK;
}

// Does not look whether the directory exists; RetrieveManagedDirectory does that at each use. An
// empty path is valid and means no managed directory, whatever the environment says.
HRESULT KOSVVSFileDescriptionServices::SetManagedDirectory(const KOSUnicodeString& iPath)
{
  const std::string path = iPath.ConvertToUTF8();
  if (!path.empty() && path[0] != '/') return E_INVALIDARG;
  ManagedSetting& setting = Setting();
  std::lock_guard lock(setting.mutex);
  setting.set = true;
  setting.path = path;
  return S_OK;
}

// Makes iId the context that later LockLocalFile calls add to. An existing list is kept, so
// recording a known identifier again continues with its earlier locks.
HRESULT KOSVVSLocalFileLocker::RecordLockingContext(const KOSUuid& iId)
{
  std::lock_guard lock(gContextMutex);
  std::string locks;
  HRESULT hr = LocksDirectory(locks);
  if (FAILED(hr)) return hr;
  const std::string list = ListPath(locks, iId);
  std::vector<std::string> lines;
  hr = ReadLines(list, lines);
  // lines is empty here, so a new context gets an empty list on disk before any file is locked.
  if (hr == S_FALSE) hr = WriteLines(list, lines, true);
  if (FAILED(hr)) return hr;
  // Set last, so that a failure above leaves the previous context in force.
  gContext = iId;
  return S_OK;
}

// A lock is just an entry in the current context's list: the file itself is neither opened nor
// checked for existence.
HRESULT KOSVVSLocalFileLocker::LockLocalFile(const KOSUnicodeString& iRelativePath)
{
  const std::string path = iRelativePath.ConvertToUTF8();
  if (!IsPlainRelativePath(path)) return E_INVALIDARG;
  std::lock_guard lock(gContextMutex);
  if (gContext.IsNull()) return E_FAIL;
  std::string locks;
  HRESULT hr = LocksDirectory(locks);
  if (FAILED(hr)) return hr;
  const std::string list = ListPath(locks, gContext);
  std::vector<std::string> lines;
  if (FAILED(hr = ReadLines(list, lines))) return hr;
  // Locking a path twice keeps one entry, and the second call writes nothing.
  for (const std::string& line : lines)
    if (line == path) return S_OK;
  lines.push_back(path);
  return WriteLines(list, lines, true);
}

// An identifier without a list gives S_OK and an empty array, the same as a context that has
// locked nothing.
HRESULT KOSVVSLocalFileLocker::GetLockedFiles(const KOSUuid& iId, KOSPlxArray<KOSUnicodeString>& oFiles)
{
  oFiles = KOSPlxArray<KOSUnicodeString>();
  std::lock_guard lock(gContextMutex);
  std::string locks;
  HRESULT hr = LocksDirectory(locks);
  if (FAILED(hr)) return hr;
  std::vector<std::string> lines;
  if (FAILED(hr = ReadLines(ListPath(locks, iId), lines))) return hr;
  for (const std::string& line : lines) oFiles.Append(KOSUnicodeString(line));
  return S_OK;
}

// Drops all the locks of iId by deleting its list. A file that is gone adds an error and makes the
// result E_FAIL, but does not keep the list. Without a list the result is S_OK.
HRESULT KOSVVSLocalFileLocker::UnlockLocalFilesFromContext(const KOSUuid& iId, Errors& ioErrors)
{
  std::lock_guard lock(gContextMutex);
  std::string locks, managed;
  HRESULT hr = LocksDirectory(locks, &managed);
  if (FAILED(hr)) return hr;
  const std::string list = ListPath(locks, iId);
  std::vector<std::string> lines;
  hr = ReadLines(list, lines);
  if (hr == S_FALSE) return S_OK;
  if (FAILED(hr)) return hr;
  bool failed = false;
  for (const std::string& line : lines) {
    // Lines come back from disk, so each is checked again before it is joined to the managed
    // directory.
    struct stat status {};
    // A listed file must still be there: a lock on nothing means the image lost it.
    if (!IsPlainRelativePath(line) || ::lstat(KOSMakePath(managed, line).c_str(), &status) != 0) {
      ioErrors.Append(UnlockError(line));
      failed = true;
    }
  }
  // Another process may have deleted the list meanwhile, and the locks are then gone all the same.
  if (::unlink(list.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  // LockLocalFile then fails until a context is recorded again, instead of bringing the deleted
  // list back.
  if (gContext == iId) gContext = KOSUuid::Null();
  return failed ? E_FAIL : S_OK;
}

// Gathers the lists of all contexts into one file, each line holding identifier, tab and path.
// Only iMode 1 has it synced to disk.
HRESULT KOSVVSLocalFileLocker::StreamToLockFile(int iMode)
{
  std::lock_guard lock(gContextMutex);
  std::string locks;
  HRESULT hr = LocksDirectory(locks);
  if (FAILED(hr)) return hr;
  KOSDirectoryReader reader;
  if (FAILED(hr = reader.Open(locks))) return hr;
  std::vector<std::string> names;
  // Any code but S_OK ends the loop; the test after it stops the method only when that code is a
  // failure.
  for (std::string name; (hr = reader.Next(name)) == S_OK;) {
    const std::size_t suffix = std::string(kListSuffix).size();
    // The name must be longer than the suffix, so that no identifier is empty. The lock file
    // itself and ".list.tmp" leftovers do not end in the suffix and are passed over.
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kListSuffix) == 0) names.push_back(name);
  }
  if (FAILED(hr)) return hr;
  // Directory order is arbitrary; sorting makes the same lists give the same file.
  std::sort(names.begin(), names.end());
  std::vector<std::string> all;
  for (const std::string& name : names) {
    std::vector<std::string> lines;
    // A list deleted since the directory was read gives S_FALSE and adds no lines.
    if (FAILED(hr = ReadLines(KOSMakePath(locks, name), lines))) return hr;
    const std::string id = name.substr(0, name.size() - std::string(kListSuffix).size());
    for (const std::string& line : lines) all.push_back(id + "\t" + line);
  }
  return WriteLines(KOSMakePath(locks, kLockFile), all, iMode == 1);
}
