/*
 * Builds the paths of trace directories and does file work on them relative to a given root.
 * Labels go from LabelChain through Component into Build, which yields a path. The file operations
 * take that root and path, have Below split the text into checked parts, and walk from descriptor
 * to descriptor with openat, refusing symbolic links under the root; the root itself may be a link
 * and must exist. They answer E_ACCESSDENIED for a path not below the root, otherwise the errno of
 * the failed call, which is saved before close because close may change it.
 */
#include "KOSAsyncTraceDirectory.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HLMSysPath.h"
#include "KOSAsyncLogicalTask.h"
#include "KOSAsyncTask.h"
#include "KOSSysErrors.h"
#include "KOSVVSUtils.h"

namespace {

// The components of iPath below iRoot; false when iPath is not below it
// or holds an empty, "." or ".." component.
bool Below(const std::string& iRoot, const std::string& iPath, std::vector<std::string>& oParts)
{
  oParts.clear();
  if (iRoot.empty() || iRoot[0] != '/') return false;
  std::string prefix = iRoot;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps siblings out: root "/tmp/t" gives the prefix "/tmp/t/", which
  // "/tmp/tx/a" does not start with, while "/tmp/t/a/b" yields "a" and "b".
  if (prefix != "/") prefix += '/';
  if (iPath.size() <= prefix.size() || iPath.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t at = prefix.size();
  // Runs once more when at equals the size, so a path that ends in a slash gives an empty last
  // part and is refused.
  while (at <= iPath.size()) {
    std::size_t slash = iPath.find('/', at);
    if (slash == std::string::npos) slash = iPath.size();
    const std::string part = iPath.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    oParts.push_back(part);
    at = slash + 1;
  }
  return !oParts.empty();
}

// Opens the root, then every part but the last without following links.
// The parent's descriptor, or -1 with errno set.
int OpenParent(const std::string& iRoot, const std::vector<std::string>& iParts)
{
  int fd = ::open(iRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // With a single part the loop does not run and the root's own descriptor is the parent. A failed
  // openat sets fd to -1, which ends the loop with its errno kept.
  for (std::size_t i = 0; fd >= 0 && i + 1 < iParts.size(); ++i) {
    const int next = ::openat(fd, iParts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = next;
  }
  return fd;
}

}  // namespace

std::string KOSAsyncTraceDirectory::GetRoot()
{
  KOSUnicodeString path;
  // An empty result means there is no usable root; Build and Below both refuse it.
  if (FAILED(KOSVVSUtils::GetNewDirectoryPath(path))) return std::string();
  std::string root = path.ConvertToUTF8();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root.empty() || root[0] != '/' ? std::string() : root;
}

std::string KOSAsyncTraceDirectory::Component(const KOSUnicodeString& iName)
{
  std::string text = iName.ConvertToUTF8();
  // "a/b" becomes "a_b" and ".." becomes "_..", so the result is one path part. The unsigned cast
  // matters: without it, UTF-8 bytes from 0x80 up could count as negative and be replaced too.
  for (char& c : text)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (text.empty() || text == "." || text == "..") text = "_" + text;
  return text;
}

std::vector<KOSUnicodeString> KOSAsyncTraceDirectory::LabelChain(const KOSAsyncTask& iTask)
{
  std::vector<KOSUnicodeString> labels;
  const KOSAsyncTask* top = &iTask;
  for (const KOSAsyncTask* task = &iTask; task != nullptr; task = task->GetParent()) {
    // Inserting at the front turns the walk from task to parent into a chain that starts at the
    // topmost task.
    labels.insert(labels.begin(), task->GetTraceLabel());
    top = task;
  }
  // A tree under a virtual parent is named below that parent's chain.
  const auto* logical = dynamic_cast<const KOSAsyncLogicalTask*>(top);
  if (logical != nullptr && logical->GetVirtualParent() != nullptr) {
    std::vector<KOSUnicodeString> above = LabelChain(*logical->GetVirtualParent());
    labels.insert(labels.begin(), above.begin(), above.end());
  }
  return labels;
}

HRESULT KOSAsyncTraceDirectory::Build(const std::string& iRoot, const std::vector<KOSUnicodeString>& iNames,
                                      const std::string& iSuffix, std::string& oPath)
{
  oPath.clear();
  // The suffix does not pass through Component, so a slash in it has to be refused here.
  if (iRoot.empty() || iRoot[0] != '/' || iNames.empty() || iSuffix.find('/') != std::string::npos)
    return E_INVALIDARG;
  std::string path = iRoot;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const KOSUnicodeString& name : iNames) {
    if (path.back() != '/') path += '/';
    path += Component(name);
  }
  // Extends the last part only: root "/r/", names "A" and "B/C" and suffix ".txt" give
  // "/r/A/B_C.txt".
  path += iSuffix;
  oPath = std::move(path);
  return S_OK;
}

// On success the caller owns oFd and has to close it; on failure it is -1.
HRESULT KOSAsyncTraceDirectory::OpenDirectory(const std::string& iRoot, const std::string& iPath, int& oFd)
{
  oFd = -1;
  std::vector<std::string> parts;
  if (!Below(iRoot, iPath, parts)) return E_ACCESSDENIED;
  const int parent = OpenParent(iRoot, parts);
  if (parent < 0) return KOSHRFromErrno(errno);
  oFd = ::openat(parent, parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int saved = errno;
  ::close(parent);
  return oFd >= 0 ? S_OK : KOSHRFromErrno(saved);
}

HRESULT KOSAsyncTraceDirectory::MakeDirectory(const std::string& iRoot, const std::string& iPath)
{
  std::vector<std::string> parts;
  if (!Below(iRoot, iPath, parts)) return E_ACCESSDENIED;
  int fd = ::open(iRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return KOSHRFromErrno(errno);
  for (const std::string& part : parts) {
    // An existing entry is accepted here, but the openat below still fails when it is a file or a
    // link. Levels made before a failure stay.
    if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int saved = errno;
      ::close(fd);
      return KOSHRFromErrno(saved);
    }
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(fd);
    if (next < 0) return KOSHRFromErrno(saved);
    fd = next;
  }
  ::close(fd);
  return S_OK;
}

HRESULT KOSAsyncTraceDirectory::Remove(const std::string& iRoot, const std::string& iPath)
{
  std::vector<std::string> parts;
  if (!Below(iRoot, iPath, parts)) return E_ACCESSDENIED;
  const int parent = OpenParent(iRoot, parts);
  if (parent < 0) return KOSHRFromErrno(errno);
  const char* name = parts.back().c_str();
  int error = 0;
  struct stat st;
  // Looks at the entry itself, so a link to a directory takes the unlink branch and its target is
  // left alone.
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0) error = errno;
  } else {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else {
      error = HLMSysRemoveDirectoryContent(fd);
      // Tried even after an error in the content; the first error is the one returned.
      if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && !error) error = errno;
    }
  }
  ::close(parent);
  return error ? KOSHRFromErrno(error) : S_OK;
}

// Succeeds when iPath is free or already a regular file; a directory, a link or another kind gives
// EEXIST. A missing parent directory is an error, not a free slot.
HRESULT KOSAsyncTraceDirectory::CheckFileSlot(const std::string& iRoot, const std::string& iPath)
{
  std::vector<std::string> parts;
  if (!Below(iRoot, iPath, parts)) return E_ACCESSDENIED;
  const int parent = OpenParent(iRoot, parts);
  if (parent < 0) return KOSHRFromErrno(errno);
  struct stat st;
  HRESULT rc = S_OK;
  if (::fstatat(parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) rc = KOSHRFromErrno(EEXIST);
  } else if (errno != ENOENT) {
    rc = KOSHRFromErrno(errno);
  }
  ::close(parent);
  return rc;
}

HRESULT KOSAsyncTraceDirectory::Rename(const std::string& iRoot, const std::string& iFrom, const std::string& iTo)
{
  std::vector<std::string> from;
  std::vector<std::string> to;
  // Both paths must lie below the same root, and both parent directories must exist, as none is
  // created here. An existing file at iTo is replaced, as usual for renameat.
  if (!Below(iRoot, iFrom, from) || !Below(iRoot, iTo, to)) return E_ACCESSDENIED;
  const int fromParent = OpenParent(iRoot, from);
  if (fromParent < 0) return KOSHRFromErrno(errno);
  const int toParent = OpenParent(iRoot, to);
  if (toParent < 0) {
    const int saved = errno;
    ::close(fromParent);
    return KOSHRFromErrno(saved);
  }
  // renameat moves a link itself, never what it points to.
  const int rc = ::renameat(fromParent, from.back().c_str(), toParent, to.back().c_str());
  const int saved = errno;
  ::close(fromParent);
  ::close(toParent);
  return rc == 0 ? S_OK : KOSHRFromErrno(saved);
}
