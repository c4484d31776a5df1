/*
 * Moves, copies and deletes cache files and directory contents, returning errors as HRESULT.
 * KOSQvxCcMoveToDatedName builds a stamped name and goes through KOSQvxCcMoveFile, which resolves
 * both parent directories before the rename. KOSQvxCcCopyDirectoryTree checks its source and
 * leaves the work to KOSQvxCcTransferDirectory. The type tests use lstat, so a link is judged as a
 * link and not as what it points to.
 */
#include "KOSQvxCcFileHelpers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "HLMSysPath.h"
#include "KOSFile.h"
#include "KOSSysErrors.h"
#include "KOSSysFile.h"

namespace {

bool LStat(const std::string& iPath, struct stat& oStat) { return ::lstat(iPath.c_str(), &oStat) == 0; }

bool IsRealDirectory(const std::string& iPath)
{
  struct stat st;
  return LStat(iPath, st) && S_ISDIR(st.st_mode);
}

// The real path of iPath's directory joined with its last name, or "".
std::string ResolveDirectory(const std::string& iPath)
{
  // Only the directory is resolved, so a link given as the last name is itself what gets moved.
  // The directory must exist, and a path whose last name is a dot entry is refused.
  std::string dir, name;
  if (FAILED(KOSSplitPath(iPath, dir, name)) || !KOSQvxCcIsPlainName(name)) return std::string();
  char real[PATH_MAX];
  if (!::realpath(dir.empty() ? "." : dir.c_str(), real)) return std::string();
  return KOSMakePath(real, name);
}

std::string DirectoryOf(const std::string& iPath)
{
  // Needs a path with a slash, which holds for the absolute paths ResolveDirectory returns. /file
  // gives /, and /a/file gives /a.
  const std::size_t slash = iPath.rfind('/');
  return slash == 0 ? std::string("/") : iPath.substr(0, slash);
}

}  // namespace

bool KOSQvxCcIsPlainName(const std::string& iName)
{
  // A NUL is refused as well, since it would cut the name short in calls that take c_str().
  return !iName.empty() && iName != "." && iName != ".." && iName.find('/') == std::string::npos &&
         iName.find('\0') == std::string::npos;
}

bool KOSQvxCcFileExists(const KOSUnicodeString& iPath)
{
  struct stat st;
  // A dangling link counts as existing, because lstat does not look for its target.
  return !iPath.IsEmpty() && LStat(iPath.ConvertToUTF8(), st);
}

HRESULT KOSQvxCcMoveFile(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget, bool iWriteThrough,
                         bool iReplace)
{
  const std::string source = ResolveDirectory(iSource.ConvertToUTF8());
  const std::string target = ResolveDirectory(iTarget.ConvertToUTF8());
  if (source.empty() || target.empty()) return E_FAIL;
  const int rc = KOSSysFileRename(source.c_str(), target.c_str(), iReplace);
  if (rc < 0) return KOSHRFromErrno(-rc);
  if (iWriteThrough) {
    // The move is durable once both directories' entries are.
    int sync = KOSSysFileSyncDirOf(target.c_str());
    if (sync == 0 && DirectoryOf(source) != DirectoryOf(target)) sync = KOSSysFileSyncDirOf(source.c_str());
    if (sync < 0) return KOSHRFromErrno(-sync);
  }
  return S_OK;
}

HRESULT KOSQvxCcMoveToDatedName(const KOSUnicodeString& iSource, const KOSUnicodeString& iTargetDir,
                                const KOSUnicodeString& iName, bool iWriteThrough)
{
  if (iTargetDir.IsEmpty() || !KOSQvxCcFileExists(iSource)) return E_FAIL;
  std::string base = iName.ConvertToUTF8();
  // An empty iName keeps the source's own last name.
  if (base.empty()) {
    std::string dir;
    if (FAILED(KOSSplitPath(iSource.ConvertToUTF8(), dir, base))) return E_FAIL;
  }
  if (!KOSQvxCcIsPlainName(base)) return E_INVALIDARG;
  const std::time_t now = std::time(nullptr);
  std::tm t = {};
  ::localtime_r(&now, &t);
  char stamp[96];
  // tm_mon counts from 0 and tm_year from 1900: values of 2 and 100 give M3 and Y2000.
  std::snprintf(stamp, sizeof stamp, "_%u_D%d-M%d-Y%d-H%d-M%d-S%d", static_cast<unsigned>(::getpid()), t.tm_mday,
                t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  base += stamp;
  const std::string dir = iTargetDir.ConvertToUTF8();
  HRESULT hr = E_FAIL;
  // Up to ten names, ending in _1 to _10, are tried without asking for replacement. Any failure
  // leads to the next number, and the last error is returned.
  for (int k = 1; k <= 10; ++k) {
    const std::string target = KOSMakePath(dir, base + "_" + std::to_string(k));
    hr = KOSQvxCcMoveFile(iSource, KOSUnicodeString(target), iWriteThrough, false);
    if (SUCCEEDED(hr)) break;
  }
  return hr;
}

HRESULT KOSQvxCcDeleteDirectoryContent(const KOSUnicodeString& iDir)
{
  const std::string dir = iDir.ConvertToUTF8();
  KOSDirectoryReader reader;
  HRESULT hr = reader.Open(dir);
  if (FAILED(hr)) return hr;
  const HRESULT listed = hr;
  bool failed = false;
  for (std::string name; (hr = reader.Next(name)) == S_OK;) {
    if (name == "." || name == "..") continue;
    HLMSysPath path;
    // One entry that cannot be removed does not stop the others; the loop goes on and the method
    // returns E_FAIL at the end.
    if (FAILED(path.Set(KOSMakePath(dir, name))) || FAILED(path.Remove(1))) failed = true;
  }
  if (FAILED(hr)) return hr;
  return failed ? E_FAIL : listed;
}

HRESULT KOSQvxCcTransferDirectory(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget, bool iMove,
                                  bool iRecursive)
{
  const std::string source = iSource.ConvertToUTF8();
  const std::string target = iTarget.ConvertToUTF8();
  KOSDirectoryReader reader;
  HRESULT hr = reader.Open(source);
  if (FAILED(hr)) return hr;
  struct stat st;
  if (LStat(target, st)) {
    // An existing target directory is merged into; anything else there, even a link to a
    // directory, is refused.
    if (!S_ISDIR(st.st_mode)) return E_FAIL;
  } else {
    hr = HLMSysPath(target).MakeDirectory(true);
    if (FAILED(hr)) return hr;
  }
  std::string name;
  for (HRESULT next; SUCCEEDED(hr) && (next = reader.Next(name)) == S_OK;) {
    if (name == "." || name == "..") continue;
    const std::string from = KOSMakePath(source, name);
    const std::string to = KOSMakePath(target, name);
    if (!LStat(from, st)) {
      hr = KOSHRFromErrno(errno);
    } else if (S_ISDIR(st.st_mode) && iRecursive) {
      // With iRecursive, directories are walked and not moved, so a recursive move leaves the
      // emptied source directories behind. Without it, a move takes each directory as a whole.
      hr = KOSQvxCcTransferDirectory(KOSUnicodeString(from), KOSUnicodeString(to), iMove, iRecursive);
    } else if (iMove) {
      hr = HLMSysPath(from).Move(HLMSysPath(to));
    } else if (S_ISREG(st.st_mode)) {
      hr = KOSFCopy(from, to, 1);
    }  // a link, or a directory without iRecursive, is not copied
    if (FAILED(next)) hr = next;
  }
  return hr;
}

HRESULT KOSQvxCcCopyDirectoryTree(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget)
{
  if (iSource.IsEmpty() || iTarget.IsEmpty() || !IsRealDirectory(iSource.ConvertToUTF8())) return E_FAIL;
  return KOSQvxCcTransferDirectory(iSource, iTarget, false, true);
}

HRESULT KOSQvxCcCopyNamedFiles(const KOSUnicodeString& iSourceDir, const KOSUnicodeString& iTargetDir,
                               const KOSPlxOrderedOSet<KOSUnicodeString>& iNames)
{
  const std::string source = iSourceDir.ConvertToUTF8();
  const std::string target = iTargetDir.ConvertToUTF8();
  HRESULT hr = S_OK;
  for (const KOSUnicodeString& name : iNames) {
    const std::string plain = name.ConvertToUTF8();
    // Names that come before a bad one have already been handled when this returns.
    if (!KOSQvxCcIsPlainName(plain)) return E_INVALIDARG;
    const std::string to = KOSMakePath(target, plain);
    // The old target goes first, so a name that is missing from the source, or is not a regular
    // file there, ends up missing from the target as well.
    KOSSysFileRemove(to.c_str());
    const std::string from = KOSMakePath(source, plain);
    struct stat st;
    if (!LStat(from, st) || !S_ISREG(st.st_mode)) continue;
    hr = KOSFCopy(from, to, 1);
    if (FAILED(hr)) break;
  }
  return hr;
}
