/*
 * Builds a zip archive from directory trees through libzip. Create opens a new archive,
 * AddDirectory walks a tree and registers its entries, and Close makes libzip read the files and
 * write the archive. File contents are therefore read at Close, not when added, through
 * FileCallback, which reopens each file relative to a Tree descriptor kept open for that purpose.
 * Destroying the writer without Close discards the pending archive.
 */
#include "KOSZipWriter.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "KOSSysErrors.h"

namespace {

// One descriptor on a directory added to the archive, shared by the file
// sources under it until libzip frees the last one.
struct Tree {
  explicit Tree(int iFd) : fd(iFd) {}
  ~Tree() { ::close(fd); }
  int fd;
};

// Opens iParts (directories, then a file) below iTree without following a
// link at any step; -1 with errno set otherwise.
int OpenBeneath(const Tree& iTree, const std::vector<std::string>& iParts)
{
  int dir = iTree.fd;
  // Holds the intermediate directory opened here, if any, so that the tree's own descriptor is
  // never closed.
  int owned = -1;
  for (std::size_t i = 0; i + 1 < iParts.size(); ++i) {
    const int next = ::openat(dir, iParts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the openat result is saved first.
    const int saved = errno;
    if (owned >= 0) ::close(owned);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = owned = next;
  }
  // Non-blocking, so that a FIFO put in a file's place cannot hold the open.
  const int fd = ::openat(dir, iParts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  const int saved = errno;
  if (owned >= 0) ::close(owned);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  struct stat st;
  // The type is checked on the opened descriptor, since the name may refer to something else than
  // during the walk.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// A file of the tree, opened only while libzip reads it, so that an archive
// of many files holds one file descriptor at a time.
struct FileSource {
  std::shared_ptr<Tree> tree;
  std::vector<std::string> parts;
  time_t mtime = 0;
  int fd = -1;
  zip_error_t error;
};

// Serves libzip's commands for one file. Errors are stored in the source with their errno, which
// libzip fetches through ZIP_SOURCE_ERROR and CodeOf can later turn into a result code.
zip_int64_t FileCallback(void* iUserData, void* ioData, zip_uint64_t iLength, zip_source_cmd_t iCommand)
{
  auto* source = static_cast<FileSource*>(iUserData);
  switch (iCommand) {
    case ZIP_SOURCE_OPEN:
      source->fd = OpenBeneath(*source->tree, source->parts);
      if (source->fd < 0) {
        zip_error_set(&source->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      for (;;) {
        const ssize_t n = ::read(source->fd, ioData, iLength);
        // 0 tells libzip that the file has ended.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (source->fd >= 0) ::close(source->fd);
      source->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      if (iLength < sizeof(zip_stat_t)) {
        zip_error_set(&source->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(ioData);
      zip_stat_init(st);
      st->mtime = source->mtime;
      // Only the time is marked as known; the size is left open because the file is read later.
      st->valid |= ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, ioData, iLength);
    case ZIP_SOURCE_FREE:
      // Covers a source freed while its file is still open.
      if (source->fd >= 0) ::close(source->fd);
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

HRESULT CodeOf(zip_error_t* iError)
{
  // Only system errors carry an errno; libzip's own errors all become E_FAIL.
  if (zip_error_system_type(iError) == ZIP_ET_SYS && zip_error_code_system(iError) > 0)
    return KOSHRFromErrno(zip_error_code_system(iError));
  return E_FAIL;
}

std::string Join(const std::string& iPrefix, const std::string& iName)
{
  return iPrefix.empty() ? iName : iPrefix + "/" + iName;
}

// Adds the entries under the directory open at iDirFd (which it closes):
// directories as directory entries, regular files as lazy sources.
HRESULT AddTree(zip* ioArchive, const std::shared_ptr<Tree>& iTree, int iDirFd, const std::string& iPrefix,
                std::vector<std::string>& ioParts)
{
  // On success the stream owns iDirFd and closedir closes it; on failure it is still ours to
  // close.
  DIR* dir = ::fdopendir(iDirFd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(iDirFd);
    return KOSHRFromErrno(saved);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) {
    const int saved = errno;
    ::closedir(dir);
    return KOSHRFromErrno(saved);
  }
  // Makes the order of entries independent of the order in which the file system lists them.
  std::sort(names.begin(), names.end());
  HRESULT rc = S_OK;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = KOSHRFromErrno(errno);
      break;
    }
    const std::string entryName = Join(iPrefix, name);
    // ioParts is the path below the tree's descriptor, without iPrefix, and is popped again after
    // each entry. For prefix "p" and file "a/b" the entry is "p/a/b" and the parts are "a" and
    // "b".
    ioParts.push_back(name);
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        rc = KOSHRFromErrno(errno);
      } else if (zip_dir_add(ioArchive, entryName.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        rc = CodeOf(zip_get_error(ioArchive));
        ::close(sub);
      } else {
        // The recursive call takes over sub and closes it on every path.
        rc = AddTree(ioArchive, iTree, sub, entryName, ioParts);
      }
    } else if (S_ISREG(st.st_mode)) {
      auto* source = new FileSource;
      source->tree = iTree;
      source->parts = ioParts;
      source->mtime = st.st_mtime;
      zip_error_init(&source->error);
      zip_source_t* zs = zip_source_function(ioArchive, FileCallback, source);
      if (zs == nullptr) {
        // No libzip source exists to send the free command, so the data is released here.
        zip_error_fini(&source->error);
        delete source;
        rc = E_OUTOFMEMORY;
      } else if (zip_file_add(ioArchive, entryName.c_str(), zs, ZIP_FL_ENC_UTF_8) < 0) {
        rc = CodeOf(zip_get_error(ioArchive));
        // libzip takes the source over only when the add succeeds; freeing it here runs
        // FileCallback, which deletes the data. The error is read before that.
        zip_source_free(zs);
      }
    }
    ioParts.pop_back();
    // Entries added before the failure stay in the pending archive.
    if (FAILED(rc)) break;
  }
  ::closedir(dir);
  return rc;
}

}  // namespace

KOSZipWriter::~KOSZipWriter()
{
  if (_archive != nullptr) zip_discard(_archive);
}

HRESULT KOSZipWriter::Create(const std::string& iPath)
{
  if (iPath.empty()) return E_INVALIDARG;
  if (_archive != nullptr) return E_FAIL;
  int error = 0;
  // ZIP_EXCL refuses an existing file instead of adding to it.
  _archive = zip_open(iPath.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (_archive != nullptr) return S_OK;
  // Handled apart because it is not a system error and CodeOf would report E_FAIL.
  if (error == ZIP_ER_EXISTS) return KOSHRFromErrno(EEXIST);
  zip_error_t details;
  // Picks up the current errno for system errors, so no other call may come between zip_open and
  // this.
  zip_error_init_with_code(&details, error);
  const HRESULT rc = CodeOf(&details);
  zip_error_fini(&details);
  return rc;
}

HRESULT KOSZipWriter::AddDirectory(const std::string& iDirectory, const std::string& iName)
{
  if (_archive == nullptr) return E_FAIL;
  const int fd = ::open(iDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return KOSHRFromErrno(errno);
  const HRESULT rc = AddDirectory(fd, iName);
  ::close(fd);
  return rc;
}

// The caller keeps iDirectoryFd. An empty iName puts the entries at the archive's root without a
// directory entry of their own.
HRESULT KOSZipWriter::AddDirectory(int iDirectoryFd, const std::string& iName)
{
  if (_archive == nullptr) return E_FAIL;
  // The duplicate outlives this call, because the sources open their files through it at Close.
  const int tree = ::fcntl(iDirectoryFd, F_DUPFD_CLOEXEC, 0);
  if (tree < 0) return KOSHRFromErrno(errno);
  // The walk reads through an open file of its own, from the start.
  const int walk = ::openat(iDirectoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (walk < 0) {
    const int saved = errno;
    ::close(tree);
    return KOSHRFromErrno(saved);
  }
  const auto shared = std::make_shared<Tree>(tree);
  if (!iName.empty() && zip_dir_add(_archive, iName.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
    ::close(walk);
    return CodeOf(zip_get_error(_archive));
  }
  std::vector<std::string> parts;
  return AddTree(_archive, shared, walk, iName, parts);
}

HRESULT KOSZipWriter::Close()
{
  if (_archive == nullptr) return E_FAIL;
  if (zip_close(_archive) == 0) {
    _archive = nullptr;
    return S_OK;
  }
  // The error lives in the archive, so it is read before zip_discard frees it. A failed zip_close
  // leaves the archive allocated, unlike a successful one.
  const HRESULT rc = CodeOf(zip_get_error(_archive));
  zip_discard(_archive);
  _archive = nullptr;
  return rc;
}
