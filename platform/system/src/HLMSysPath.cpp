/*
 * Handles paths as text and acts on what they name. Normalized and GetParent only rewrite the
 * text, so they work for paths that do not exist and do not resolve links. The other operations
 * ask the system and mostly turn errno into an HRESULT.
 */
#include "HLMSysPath.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSFile.h"
#include "KOSSysErrors.h"

// Takes over iDirFd and closes it on every path. Goes on after an entry that fails, so as much as
// possible is removed, and returns the first errno, or 0.
int HLMSysRemoveDirectoryContent(int iDirFd)
{
  DIR* dir = ::fdopendir(iDirFd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(iDirFd);
    return saved;
  }
  int error = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (::unlinkat(::dirfd(dir), name, 0) == 0) continue;
    // These two codes are what unlinking a directory gives, so the entry is tried as one; other
    // errors are recorded.
    if (errno != EISDIR && errno != EPERM) {
      if (!error) error = errno;
      continue;
    }
    // Opening relative to the parent's descriptor and refusing links keeps the recursion inside
    // the tree, even if the entry is swapped for a link meanwhile.
    const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!error) error = errno;
      continue;
    }
    if (const int e = HLMSysRemoveDirectoryContent(sub); e && !error) error = e;
    if (::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0 && !error) error = errno;
  }
  ::closedir(dir);
  return error;
}

HRESULT HLMSysPath::Set(const std::string& iPath)
{
  if (iPath.empty()) return E_INVALIDARG;
  _path = iPath;
  return S_OK;
}

bool HLMSysPath::Exists() const
{
  struct stat st;
  return !_path.empty() && ::lstat(_path.c_str(), &st) == 0;
}

bool HLMSysPath::IsDirectory() const
{
  // stat follows links, so a link to a directory counts here, while Exists also accepts a dangling
  // link.
  struct stat st;
  return !_path.empty() && ::stat(_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

HLMSysPath HLMSysPath::Normalized() const
{
  if (_path.empty()) return HLMSysPath();
  const bool absolute = _path[0] == '/';
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= _path.size()) {
    std::size_t to = _path.find('/', from);
    if (to == std::string::npos) to = _path.size();
    const std::string part = _path.substr(from, to - from);
    from = to + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it, is dropped at the root, and is kept at the start of a
      // relative path: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return HLMSysPath(out.empty() ? std::string(".") : out);
}

// Examples: "/a/b/" gives "/a", "a" gives ".", "." gives "..", ".." gives "../.." and "/" stays
// "/".
HLMSysPath HLMSysPath::GetParent() const
{
  if (_path.empty()) return HLMSysPath();
  const std::string path = Normalized().Get();
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path == "/") return HLMSysPath(path);
  if (path == ".") return HLMSysPath(std::string(".."));
  if (last == "..") return HLMSysPath(path + "/..");
  if (slash == std::string::npos) return HLMSysPath(std::string("."));
  return HLMSysPath(slash == 0 ? std::string("/") : path.substr(0, slash));
}

HRESULT HLMSysPath::Remove(int iRecursive) const
{
  if (_path.empty()) return E_INVALIDARG;
  struct stat st;
  if (::lstat(_path.c_str(), &st) != 0) return KOSHRFromErrno(errno);
  // Since lstat was used, a link is removed itself and its target is untouched.
  if (!S_ISDIR(st.st_mode)) return ::unlink(_path.c_str()) == 0 ? S_OK : KOSHRFromErrno(errno);
  if (iRecursive == 1) {
    const int fd = ::open(_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return KOSHRFromErrno(errno);
    // If any content could not be removed, the directory itself is left and the first error is
    // returned.
    if (const int error = HLMSysRemoveDirectoryContent(fd)) return KOSHRFromErrno(error);
  }
  return ::rmdir(_path.c_str()) == 0 ? S_OK : KOSHRFromErrno(errno);
}

HRESULT HLMSysPath::MakeDirectory(bool iParents) const
{
  if (_path.empty()) return E_INVALIDARG;
  if (iParents) return KOSMakeDirectoryTree(_path);
  return ::mkdir(_path.c_str(), 0777) == 0 ? S_OK : KOSHRFromErrno(errno);
}

HRESULT HLMSysPath::Move(const HLMSysPath& iTarget) const
{
  if (_path.empty() || iTarget._path.empty()) return E_INVALIDARG;
  // An existing target file is replaced; a move to another file system fails, as rename does not
  // copy.
  return ::rename(_path.c_str(), iTarget._path.c_str()) == 0 ? S_OK : KOSHRFromErrno(errno);
}
