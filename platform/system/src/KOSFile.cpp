/*
 * Wraps POSIX file and directory calls behind HRESULTs and string paths. Opened files live in a
 * mutex-guarded table that maps the numbers callers see to kernel descriptors, and the read,
 * write, close and end-of-file calls start by looking the number up there. Line reads go through a
 * read-ahead buffer kept per file, while writes go straight to the kernel. The path helpers work
 * without the table, and the directory reader keeps its own handle between opening and closing.
 */
#include "KOSFile.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSSysErrors.h"

namespace {

// Reads errno, so it has to run before any cleanup call that may change it; the failure paths
// below store its result before they close a descriptor.
HRESULT LastError() { return KOSHRFromErrno(errno); }

bool IsDirectory(const std::string& iPath)
{
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes.
  return ::stat(iPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Descriptors of this layer: numbers from 1, never reused, so a stale one
// can never reach another file.
struct OpenFile {
  int fd = -1;
  std::string pending;     // bytes read ahead and not handed out yet
  // Never exceeds pending.size(); when the two are equal, nothing is buffered.
  std::size_t at = 0;      // first byte of pending not handed out
  // Once set, Fill reads no more, even if the file grows later.
  bool atEnd = false;      // a read met the end of the file or failed
};

struct Descriptors {
  std::mutex mutex;
  std::map<unsigned int, OpenFile> open;
  unsigned int next = 1;
};

// Reads more bytes into iFile's pending buffer: true when some came.
bool Fill(OpenFile& iFile, int& oError)
{
  oError = 0;
  if (iFile.atEnd) return false;
  // The buffer is emptied only when it is used up; otherwise new bytes are appended behind the
  // unread ones.
  if (iFile.at == iFile.pending.size()) {
    iFile.pending.clear();
    iFile.at = 0;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(iFile.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) oError = errno;
      iFile.atEnd = true;
      return false;
    }
    iFile.pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

Descriptors& TheDescriptors()
{
  // Never destroyed, so the table still works while static destructors run.
  static Descriptors* const descriptors = new Descriptors;
  return *descriptors;
}

bool WriteAll(int iFd, const char* iData, std::size_t iSize, std::size_t& oWritten)
{
  oWritten = 0;
  while (oWritten < iSize) {
    const ssize_t n = ::write(iFd, iData + oWritten, iSize - oWritten);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, and callers build their result from errno, so one is supplied
      // here.
      if (n == 0) errno = EIO;
      return false;
    }
    oWritten += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HRESULT KOSGetTempDirectory(std::string& oPath)
{
  oPath.clear();
  // A relative TMPDIR, or one that is not a directory, is passed over in favour of /tmp.
  if (const char* tmp = KOSGetEnv("TMPDIR"); tmp && *tmp == '/' && IsDirectory(tmp)) {
    oPath = tmp;
    while (oPath.size() > 1 && oPath.back() == '/') oPath.pop_back();
    return S_OK;
  }
  if (IsDirectory("/tmp")) {
    oPath = "/tmp";
    return S_OK;
  }
  return KOSHRFromErrno(ENOENT);
}

std::string KOSMakePath(const std::string& iDirectory, const std::string& iName)
{
  // An empty directory returns the name untouched. Otherwise exactly one slash joins the parts:
  // "/a//" and "/b" give "/a/b", and "/" and "b" give "/b".
  if (iDirectory.empty()) return iName;
  std::string path = iDirectory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t start = 0;
  while (start < iName.size() && iName[start] == '/') ++start;
  if (path != "/") path += '/';
  return path + iName.substr(start);
}

HRESULT KOSFindPath(const std::string& iName, const std::string& iPathList, std::string& oPath)
{
  oPath.clear();
  if (iName.empty()) return E_INVALIDARG;
  std::size_t begin = 0;
  // The last entry ends at size(), which sets begin to size() + 1 and stops the loop. For "/a:/b"
  // begin takes the values 0, 3 and 6. Empty entries are skipped and do not mean the current
  // directory.
  while (begin <= iPathList.size()) {
    std::size_t end = iPathList.find(':', begin);
    if (end == std::string::npos) end = iPathList.size();
    const std::string dir = iPathList.substr(begin, end - begin);
    if (!dir.empty()) {
      const std::string candidate = KOSMakePath(dir, iName);
      if (::access(candidate.c_str(), F_OK) == 0) {
        oPath = candidate;
        return S_OK;
      }
    }
    begin = end + 1;
  }
  return E_NOT_FOUND;
}

int KOSFileAccess(const std::string& iPath, int iMode)
{
  return ::access(iPath.c_str(), iMode == 0 ? F_OK : iMode) == 0 ? 0 : -1;
}

HRESULT KOSFCopy(const std::string& iSource, const std::string& iTarget, int iFlags)
{
  // Only the flag value 1 lets an existing target be replaced.
  if (iFlags != 1 && ::access(iTarget.c_str(), F_OK) == 0) return KOSHRFromErrno(EEXIST);
  const int in = ::open(iSource.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return LastError();
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const HRESULT hr = S_ISDIR(st.st_mode) ? KOSHRFromErrno(EISDIR) : LastError();
    ::close(in);
    return hr;
  }
  // The copy is built beside the target so that the rename stays within one file system. Until
  // then the target name keeps its old content, and a failed copy leaves it alone.
  std::string temporary = iTarget + ".XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    const HRESULT hr = LastError();
    ::close(in);
    return hr;
  }
  HRESULT hr = S_OK;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      hr = LastError();
      break;
    }
    if (n == 0) break;
    std::size_t written = 0;
    if (!WriteAll(out, buffer, static_cast<std::size_t>(n), written)) {
      hr = LastError();
      break;
    }
  }
  ::close(in);
  // mkostemp creates the file with mode 0600, so the source's permission bits are applied
  // explicitly.
  if (SUCCEEDED(hr) && ::fchmod(out, st.st_mode & 07777) != 0) hr = LastError();
  // close can report a write error that came late, so it is checked before the rename.
  if (::close(out) != 0 && SUCCEEDED(hr)) hr = LastError();
  if (SUCCEEDED(hr) && ::rename(temporary.c_str(), iTarget.c_str()) != 0) hr = LastError();
  if (FAILED(hr)) ::unlink(temporary.c_str());
  return hr;
}

HRESULT KOSMakeDirectoryTree(const std::string& iPath)
{
  if (iPath.empty()) return E_INVALIDARG;
  std::size_t pos = 0;
  for (;;) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a" and then "/a/b". At
    // npos, substr takes the whole path and the loop ends.
    pos = iPath.find('/', pos + 1);
    const std::string partial = iPath.substr(0, pos);
    // EEXIST is accepted for anything of that name, even a plain file; the directory test at the
    // end catches that for the full path.
    if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return LastError();
    if (pos == std::string::npos) break;
  }
  return IsDirectory(iPath) ? S_OK : KOSHRFromErrno(ENOTDIR);
}

HRESULT KOSFOpen(const std::string& iPath, const char* iMode, unsigned int& oDescriptor, int iCreateMode)
{
  oDescriptor = 0;
  if (iMode == nullptr) return E_INVALIDARG;
  int flags;
  if (std::strcmp(iMode, "r") == 0) flags = O_RDONLY;
  else if (std::strcmp(iMode, "w") == 0) flags = O_WRONLY | O_CREAT | O_TRUNC;
  else if (std::strcmp(iMode, "a") == 0) flags = O_WRONLY | O_CREAT | O_APPEND;
  else if (std::strcmp(iMode, "a+") == 0) flags = O_RDWR | O_CREAT | O_APPEND;
  else return E_INVALIDARG;
  // O_NOFOLLOW refuses a path whose last component is a symbolic link. The create mode matters
  // only for the modes with O_CREAT.
  const int fd = ::open(iPath.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(iCreateMode));
  if (fd < 0) return LastError();
  Descriptors& table = TheDescriptors();
  std::lock_guard lock(table.mutex);
  // Numbers start at 1, so the 0 set on entry marks a failed open.
  oDescriptor = table.next++;
  table.open[oDescriptor].fd = fd;
  return S_OK;
}

HRESULT KOSFWrite(unsigned int iDescriptor, const void* iData, std::size_t iSize, std::size_t* oWritten)
{
  if (oWritten) *oWritten = 0;
  int fd;
  {
    Descriptors& table = TheDescriptors();
    std::lock_guard lock(table.mutex);
    auto it = table.open.find(iDescriptor);
    if (it == table.open.end()) return KOSHRFromErrno(EBADF);
    fd = it->second.fd;
  }
  if (iSize == 0) return S_OK;
  if (iData == nullptr) return E_INVALIDARG;
  std::size_t written = 0;
  const bool ok = WriteAll(fd, static_cast<const char*>(iData), iSize, written);
  if (oWritten) *oWritten = written;
  return ok ? S_OK : LastError();
}

HRESULT KOSFClose(unsigned int iDescriptor)
{
  int fd;
  {
    Descriptors& table = TheDescriptors();
    std::lock_guard lock(table.mutex);
    auto it = table.open.find(iDescriptor);
    if (it == table.open.end()) return KOSHRFromErrno(EBADF);
    fd = it->second.fd;
    // The entry goes before the close, so the number is invalid afterwards even if close fails.
    table.open.erase(it);
  }
  return ::close(fd) == 0 ? S_OK : LastError();
}

HRESULT KOSFPuts(unsigned int iDescriptor, const char* iText)
{
  if (iText == nullptr) return E_INVALIDARG;
  return KOSFWrite(iDescriptor, iText, std::strlen(iText));
}

HRESULT KOSFGets(unsigned int iDescriptor, char* oBuffer, int iSize, std::size_t* oLength)
{
  if (oLength) *oLength = 0;
  if (oBuffer == nullptr || iSize < 1) return E_INVALIDARG;
  oBuffer[0] = 0;
  Descriptors& table = TheDescriptors();
  std::lock_guard lock(table.mutex);
  auto it = table.open.find(iDescriptor);
  if (it == table.open.end()) return KOSHRFromErrno(EBADF);
  OpenFile& file = it->second;
  // One byte is reserved for the terminator. With iSize 4, the line "abcdef" and its newline come
  // back as "abc", "def" and then the newline alone.
  const std::size_t room = static_cast<std::size_t>(iSize) - 1;
  std::size_t length = 0;
  int error = 0;
  while (length < room) {
    if (file.at == file.pending.size() && !Fill(file, error)) break;
    const char c = file.pending[file.at++];
    oBuffer[length++] = c;
    if (c == '\n') break;
  }
  oBuffer[length] = 0;
  if (oLength) *oLength = length;
  // Any bytes gathered make the call a success, so S_FALSE means that nothing was read and no
  // error was met.
  if (length > 0) return S_OK;
  return error ? KOSHRFromErrno(error) : S_FALSE;
}

bool KOSFEof(unsigned int iDescriptor)
{
  Descriptors& table = TheDescriptors();
  std::lock_guard lock(table.mutex);
  auto it = table.open.find(iDescriptor);
  if (it == table.open.end()) return true;
  OpenFile& file = it->second;
  int error = 0;
  // Finding out may take a real read; bytes it brings in stay in pending for the next KOSFGets.
  return file.at == file.pending.size() && !Fill(file, error);
}

HRESULT KOSFileStat(const std::string& iPath, KOSFileStatus& oStatus)
{
  oStatus = KOSFileStatus();
  struct stat st;
  if (iPath.empty()) return E_INVALIDARG;
  // lstat describes a symbolic link itself, not its target.
  if (::lstat(iPath.c_str(), &st) != 0) return LastError();
  oStatus.size = static_cast<std::uint64_t>(st.st_size);
  oStatus.mode = st.st_mode;
  oStatus.modificationTime = st.st_mtim.tv_sec;
  return S_OK;
}

HRESULT KOSSplitPath(const std::string& iPath, std::string& oDirectory, std::string& oName)
{
  oDirectory.clear();
  oName.clear();
  if (iPath.empty()) return E_INVALIDARG;
  std::string path = iPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    oName = path;
  } else {
    // "/a/b/" gives "/a" and "b", "/a" gives "/" and "a", and "/" gives "/" with an empty name.
    oDirectory = slash == 0 ? "/" : path.substr(0, slash);
    oName = path == "/" ? "" : path.substr(slash + 1);
  }
  return S_OK;
}

HRESULT KOSSplitPathEx(const std::string& iPath, std::string& oDirectory, std::string& oName,
                       std::string& oExtension)
{
  oExtension.clear();
  const HRESULT hr = KOSSplitPath(iPath, oDirectory, oName);
  if (FAILED(hr)) return hr;
  const std::size_t dot = oName.rfind('.');
  // A dot in first place is part of the name, so ".profile" has no extension. "a.tar.gz" splits
  // into "a.tar" and ".gz", with the dot kept in the extension.
  if (dot != std::string::npos && dot > 0) {
    oExtension = oName.substr(dot);
    oName.resize(dot);
  }
  return S_OK;
}

HRESULT KOSDirectoryReader::Open(const std::string& iPath)
{
  Close();
  if (iPath.empty()) return E_INVALIDARG;
  const int fd = ::open(iPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LastError();
  DIR* dir = ::fdopendir(fd);
  // On success the DIR owns fd and closedir closes it; only on failure does it have to be closed
  // here.
  if (dir == nullptr) {
    const HRESULT hr = LastError();
    ::close(fd);
    return hr;
  }
  _dir = dir;
  return S_OK;
}

HRESULT KOSDirectoryReader::Next(std::string& oName)
{
  oName.clear();
  if (_dir == nullptr) return KOSHRFromErrno(EBADF);
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared first.
  errno = 0;
  const struct dirent* entry = ::readdir(static_cast<DIR*>(_dir));
  if (entry == nullptr) return errno ? LastError() : S_FALSE;
  oName = entry->d_name;
  return S_OK;
}

HRESULT KOSDirectoryReader::Close()
{
  if (_dir == nullptr) return S_OK;
  DIR* dir = static_cast<DIR*>(_dir);
  // Cleared before closedir, so a failed close is not tried again on the same handle.
  _dir = nullptr;
  return ::closedir(dir) == 0 ? S_OK : LastError();
}

HRESULT KOSMakePrivateDirectory(const std::string& iPath)
{
  if (iPath.empty()) return E_INVALIDARG;
  if (::mkdir(iPath.c_str(), 0700) != 0 && errno != EEXIST) return LastError();
  struct stat st{};
  if (::lstat(iPath.c_str(), &st) != 0) return LastError();
  // A directory that was already there must meet the same terms as a new one: not a link, owned by
  // this user, and closed to group and others. Mode 0750 fails, since 0750 & 077 is 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return E_ACCESSDENIED;
  return S_OK;
}
