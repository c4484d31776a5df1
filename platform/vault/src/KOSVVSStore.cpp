// The stand-in vaults and cache store: URL to file resolution kept beneath
// each root, cache URLs, deletion under the in-use rule, transfers and the
// faults planted on them.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "KOSEnv.h"
#include "KOSVVSHttpStore.h"
#include "KOSIntSHA_256.h"
#include "KOSVVSFaultInjection.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

// Puts the errno in the low 16 bits under 0x8007, so ENOENT (2) becomes 0x80070002. Callers
// compare results with FromErrno(ENOENT) to recognise a missing file, so the mapping must stay one
// to one for errno values.
HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }
constexpr HRESULT kSharingViolation = KOSMakeHR(0x80070020u);

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int iFd) : fd(iFd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& iOther) noexcept : fd(iOther.Release()) {}
  Fd& operator=(Fd&& iOther) noexcept
  {
    // Release empties the source before Reset runs, so moving an Fd onto itself keeps its
    // descriptor: the old value is already -1 when Reset would close it.
    Reset(iOther.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  // Takes ownership of iFd and closes the descriptor held before. Passing the number already held
  // would close it and then keep the dead number. Any negative value means empty.
  void Reset(int iFd = -1)
  {
    if (fd >= 0) ::close(fd);
    fd = iFd;
  }
  // Hands the descriptor to the caller, who must close it from then on.
  int Release()
  {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Where a URL's file lies: a root directory and the components under it.
struct Location {
  // An absolute path. Locate and ArchiveLocation strip trailing slashes so that Absolute and
  // prefix comparisons see one form.
  std::string root;
  // Directory names with the file name last. They come from SplitPath or are checked on their own
  // before they are added, so none can hold a slash or step upwards.
  std::vector<std::string> components;
  bool cache = false;
  int site = 0;
  // A stream of a vault that a server keeps: its server URL (no root then).
  std::string url;
  // Joins the first iCount components: for "@k", "a", "b" and a count of 2 it gives "@k/a". A
  // count of one less than the size names the directory that holds the file.
  std::string Relative(std::size_t iCount) const
  {
    std::string rel;
    for (std::size_t i = 0; i < iCount; ++i) rel += (i ? "/" : "") + components[i];
    return rel;
  }
  std::string Relative() const { return Relative(components.size()); }
  std::string Absolute() const { return root + "/" + Relative(); }
};

// Accepts a name that stands for exactly one directory entry. A NUL byte is refused because
// c_str() would end the name there and the system call would see a different, shorter one.
bool PlainComponent(const std::string& iName)
{
  return !iName.empty() && iName != "." && iName != ".." && iName.find('/') == std::string::npos &&
         iName.find('\0') == std::string::npos;
}

// Appends the parts of iPath to what ioComponents already holds. An empty path, a leading or
// trailing slash and a doubled slash each yield an empty part and so E_ACCESSDENIED. On failure
// the parts before the bad one stay in the list, so it must not be used then.
HRESULT SplitPath(const std::string& iPath, std::vector<std::string>& ioComponents)
{
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = iPath.find('/', start);
    const std::string part = iPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!PlainComponent(part)) return E_ACCESSDENIED;
    ioComponents.push_back(part);
    if (slash == std::string::npos) return S_OK;
    start = slash + 1;
  }
}

std::string SiteProperty(int iSite, const char* iKey)
{
  KOSUnicodeString value;
  // The result code is dropped; callers judge the property by whether the returned text is empty.
  KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(iSite, KOSUnicodeString(iKey), value);
  return value.ConvertToUTF8();
}

// The protocol of a cache site's URLs: its "FVS.Schema", else, for a site
// that keeps files ("FVS.SessionCacheHead") without one, its own name, so
// that its URLs name it alone. Empty for other sites.
std::string CacheSchema(int iSite)
{
  std::string schema = SiteProperty(iSite, "FVS.Schema");
  if (schema.empty() && !SiteProperty(iSite, "FVS.SessionCacheHead").empty()) {
    KOSUnicodeString name, component;
    if (SUCCEEDED(KOSVVSPLMAndVaultSiteManager::GetVaultSiteName(iSite, name, component))) schema = name.ConvertToUTF8();
  }
  return schema;
}

bool IsCacheSite(int iSite, const KOSVVSUrl& iUrl)
{
  const std::string schema = CacheSchema(iSite);
  // The test for an empty schema comes first so that a URL without a protocol cannot match a site
  // that keeps no cache.
  return !schema.empty() && schema == iUrl.GetProtocol().GetUTF8();
}

// Turns a URL into either root plus components or a server URL. E_FAIL means that no site can
// serve it as configured, which LocateCache later maps to E_INVALIDARG; E_ACCESSDENIED means that
// a key or path part is not a plain name. oLocation may be half filled on failure and counts on
// success alone.
HRESULT Locate(const KOSVVSUrl& iUrl, Location& oLocation)
{
  oLocation = Location();
  if (!iUrl.IsSet()) return E_INVALIDARG;
  int site = 0;
  if (FAILED(KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteInChargeofUrl(iUrl, site))) return E_FAIL;
  oLocation.site = site;
  oLocation.cache = IsCacheSite(site, iUrl);
  // A vault with a base URL is read from its server, whatever else it names.
  const std::string base = oLocation.cache ? std::string() : SiteProperty(site, "FVS.VaultURL");
  // A base URL that KOSVVSHttpStore does not accept is an error. Falling back to "FVS.VaultRoot"
  // here would read the stream from another place than the site names.
  if (!base.empty() && !KOSVVSHttpStore::IsBase(base)) return E_FAIL;
  if (base.empty()) {
    oLocation.root = SiteProperty(site, oLocation.cache ? "FVS.SessionCacheHead" : "FVS.VaultRoot");
    while (oLocation.root.size() > 1 && oLocation.root.back() == '/') oLocation.root.pop_back();
    // A relative root would be resolved against the working directory of the process, so it is
    // refused.
    if (oLocation.root.empty() || oLocation.root[0] != '/') return E_FAIL;
  }
  std::string path = iUrl.GetPath().ConvertToUTF8();
  if (!oLocation.cache) {
    const std::string key = iUrl.GetKey().GetUTF8();
    // The key skips SplitPath, hence this check of its own. "." and ".." need none, since the "@"
    // put before the key makes them ordinary names such as "@..", and an empty key becomes the
    // directory "@".
    if (key.find('/') != std::string::npos || key.find('\0') != std::string::npos) return E_ACCESSDENIED;
    oLocation.components.push_back("@" + key);
    // One slash is dropped and no more: "/a/b" becomes "a/b", while "//a" keeps an empty first
    // part and is refused by SplitPath.
    if (!path.empty() && path[0] == '/') path.erase(0, 1);  // vault paths are rooted at their key
  }
  if (path.empty()) return E_INVALIDARG;
  const HRESULT hr = SplitPath(path, oLocation.components);
  // The server URL is built from the checked components, so a path that would be refused on disk
  // never reaches a server either.
  if (SUCCEEDED(hr) && !base.empty()) oLocation.url = KOSVVSHttpStore::ServerUrl(base, oLocation.components);
  if (FAILED(hr) || !oLocation.cache) return hr;
  // A cache URL is D1/D2/name (D2 decimal), kept as the file D1/"D2-name":
  // one directory per process, none per URL.
  std::vector<std::string>& c = oLocation.components;
  // SplitPath has ruled out an empty D2, so passing this test means at least one digit. "T/7/part"
  // becomes the components "T" and "7-part". As D2 holds digits alone, the first hyphen ends it,
  // and two different URLs cannot share a file.
  if (c.size() != 3 || c[1].find_first_not_of("0123456789") != std::string::npos) return E_INVALIDARG;
  c[1] += "-" + c[2];
  c.pop_back();
  return S_OK;
}

// Opens iPath relative to iDirFd and returns the descriptor, or -1 with errno set for OpenError to
// translate. An interrupted call is repeated.
long Openat2(int iDirFd, const std::string& iPath, int iFlags, mode_t iMode)
{
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(iFlags | O_CLOEXEC);
  // openat2 rejects a mode that is not zero when no file is to be created, so iMode is passed on
  // with O_CREAT alone.
  how.mode = (iFlags & O_CREAT) ? iMode : 0;
  // The kernel applies these rules to each step of the path while it resolves it. A link put in
  // place between a check and the open therefore cannot lead out of the directory.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, iDirFd, iPath.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return fd;
}

HRESULT OpenError(int iErr)
{
  // A link on the way (ELOOP) or a way out of the root (EXDEV) is refused.
  return iErr == ELOOP || iErr == EXDEV ? E_ACCESSDENIED : FromErrno(iErr);
}

HRESULT OpenRoot(const Location& iLocation, Fd& oRoot)
{
  if (!iLocation.url.empty()) return E_NOTIMPL;  // a server's streams have no file here
  int fd;
  // O_PATH is enough, since the descriptor serves as a starting point for other opens. Links in
  // the root's own path are followed here; the stricter rules of Openat2 begin beneath it.
  do fd = ::open(iLocation.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return FromErrno(errno);
  oRoot.Reset(fd);
  return S_OK;
}

// The directory that holds the file (made when iCreate), as a descriptor.
HRESULT OpenParent(const Location& iLocation, const Fd& iRoot, bool iCreate, Fd& oParent)
{
  // Works on a duplicate so that the walk can close each level it leaves while iRoot stays open
  // for the caller. With a single component the loop does not run and the root itself is returned.
  Fd dir(::dup(iRoot.fd));
  if (dir.fd < 0) return FromErrno(errno);
  for (std::size_t i = 0; i + 1 < iLocation.components.size(); ++i) {
    const std::string& name = iLocation.components[i];
    // EEXIST is no error: the directory may be there already or have just been made by another
    // process. Whether the name really is a directory, and not a file or a link, is settled by the
    // open that follows.
    if (iCreate && ::mkdirat(dir.fd, name.c_str(), 0700) < 0 && errno != EEXIST) return FromErrno(errno);
    const long next = Openat2(dir.fd, name, O_PATH | O_DIRECTORY, 0);
    if (next < 0) return OpenError(errno);
    dir.Reset(static_cast<int>(next));
  }
  oParent.Reset(dir.Release());
  return S_OK;
}

// Opens the file itself beneath its root.
HRESULT OpenFile(const Location& iLocation, int iFlags, Fd& oFd)
{
  Fd root;
  HRESULT hr = OpenRoot(iLocation, root);
  if (FAILED(hr)) return hr;
  // openat2 creates the last component at most, so the directories above it are made first.
  if (iFlags & O_CREAT) {
    Fd parent;
    hr = OpenParent(iLocation, root, true, parent);
    if (FAILED(hr)) return hr;
  }
  // Resolves the whole relative path again from the root, even when OpenParent has just walked it,
  // so that one call covers every component with the rules of Openat2.
  const long fd = Openat2(root.fd, iLocation.Relative(), iFlags, 0600);
  if (fd < 0) return OpenError(errno);
  oFd.Reset(static_cast<int>(fd));
  return S_OK;
}

// Tries to lock the whole file (a length of 0 runs to the end) without waiting; a conflict shows
// as EAGAIN or EACCES. These locks belong to the open file description and not to the process, so
// two opens within one process conflict as well, and a lock goes when its description is closed.
int SetLock(int iFd, short iType)
{
  struct flock lock = {};
  lock.l_type = iType;
  lock.l_whence = SEEK_SET;
  int rc;
  do rc = ::fcntl(iFd, F_OFD_SETLK, &lock);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Deletes a cache file unless a connection has it open: S_OK (also when gone),
// S_FALSE when in use. The exclusive lock is held from the check until the
// unlink, so a reader arriving meanwhile finds the file gone.
HRESULT DeleteCacheFile(const Location& iLocation)
{
  Fd root;
  HRESULT hr = OpenRoot(iLocation, root);
  // A missing root or directory means that the file is gone too, which is what the caller wanted,
  // so it counts as success.
  if (FAILED(hr)) return hr == FromErrno(ENOENT) ? S_OK : hr;
  Fd parent;
  hr = OpenParent(iLocation, root, false, parent);
  if (FAILED(hr)) return hr == FromErrno(ENOENT) ? S_OK : hr;
  const std::string& name = iLocation.components.back();
  int fd;
  // An exclusive lock needs a descriptor open for writing, hence O_RDWR. O_NOFOLLOW makes a link
  // fail with ELOOP, reported as access denied. O_NONBLOCK keeps the open from waiting if the name
  // is something other than a regular file, which fstat then refuses.
  do fd = ::openat(parent.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? S_OK : OpenError(errno);
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return E_ACCESSDENIED;
  // A shared lock, such as the one StartTransfer takes on a cache source, makes this fail and the
  // file is left alone.
  if (SetLock(fd, F_WRLCK) < 0) return errno == EAGAIN || errno == EACCES ? S_FALSE : FromErrno(errno);
  if (::unlinkat(parent.fd, name.c_str(), 0) < 0) return errno == ENOENT ? S_OK : FromErrno(errno);
  file.Reset();
  return S_OK;
}

// A token of this process for cache directory names, made again after a fork.
std::string ProcessToken()
{
  static std::mutex sMutex;
  static pid_t sPid = 0;
  static std::string sToken;
  std::lock_guard<std::mutex> guard(sMutex);
  // A forked child inherits sPid and sToken. Its own pid differs from the stored one, so it makes
  // a fresh token and does not write into its parent's directory.
  if (sPid != ::getpid()) {
    std::uint8_t bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      std::memcpy(bytes, &sPid, sizeof sPid < sizeof bytes ? sizeof sPid : sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    // The pid tells apart the processes alive together, the random part
    // those that had the same pid before.
    char pid[16];
    std::snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(::getpid()));
    sToken = pid;
    sToken += '-';
    // Appends twelve digits, the high half of each byte first. Pid 4660 thus gives "1234-"
    // followed by the twelve digits.
    for (std::uint8_t b : bytes) sToken += kHex[b >> 4], sToken += kHex[b & 15];
    // Set last, so that a token whose building was cut short by an exception is made again on the
    // next call.
    sPid = ::getpid();
  }
  return sToken;
}

// Yields 1, 2, 3 and so on, with no number handed out twice in a process. Cache URLs and temporary
// file names draw on the same counter, so either sequence may have gaps.
std::uint64_t NextCounter()
{
  static std::atomic<std::uint64_t> sCounter{0};
  return ++sCounter;
}

// Builds a URL without touching the disk; the directory appears when the file is first opened with
// O_CREAT or is the target of a transfer. oUrl stays unset on failure.
HRESULT CreateCacheUrl(int iSite, const std::string& iName, KOSVVSUrl& oUrl)
{
  oUrl = KOSVVSUrl();
  const std::string schema = CacheSchema(iSite);
  if (schema.empty()) return E_FAIL;
  if (!PlainComponent(iName)) return E_ACCESSDENIED;
  Location location;
  location.site = iSite;
  location.cache = true;
  location.root = SiteProperty(iSite, "FVS.SessionCacheHead");
  // Keeps a site with an unusable root from handing out URLs that Locate would refuse.
  if (location.root.empty() || location.root[0] != '/') return E_FAIL;
  // The process's token and a counter of its own: no other URL has both.
  const std::string d1 = ProcessToken();
  std::string path = d1 + "/" + std::to_string(NextCounter()) + "/" + iName;
  // With token T, counter 5 and name "part" the path is "T/5/part.T", or "T/5/part" under other
  // schemas. CloneURL takes the suffix off again before it makes the next URL.
  if (schema == "PW") path += "." + d1;
  oUrl = KOSVVSUrl(KOSPlxKeyString(schema), KOSPlxKeyString(), KOSUnicodeString(path));
  return S_OK;
}

// Faults -----------------------------------------------------------------

std::mutex& FaultMutex()
{
  static std::mutex sMutex;
  return sMutex;
}

// Callers must hold FaultMutex. The first call fills the map from the file named by
// KOS_VVS_FAULT_FILE, if there is one; later calls do not read it again, so Clear also removes
// those faults for good.
std::map<std::string, KOSVVSFaultInjection::Fault>& Faults()
{
  static std::map<std::string, KOSVVSFaultInjection::Fault> sFaults = [] {
    std::map<std::string, KOSVVSFaultInjection::Fault> faults;
    const char* file = KOSGetEnv("KOS_VVS_FAULT_FILE");
    if (!file || !*file) return faults;
    Fd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return faults;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Each line is URL, kind and argument separated by tabs, the argument being optional. Lines
    // without a tab or with an unknown kind are skipped.
    for (std::size_t end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::size_t t1 = line.find('\t');
      if (t1 == std::string::npos) continue;
      const std::size_t t2 = line.find('\t', t1 + 1);
      const std::string kind = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
      const std::string arg = t2 == std::string::npos ? "" : line.substr(t2 + 1);
      KOSVVSFaultInjection::Fault fault;
      using K = KOSVVSFaultInjection::Kind;
      // The argument of "fail" is read as hexadecimal, so "80070005" plants the result 0x80070005.
      // "truncate" counts bytes and "delay" milliseconds, both decimal; the two cancels take a
      // transaction id.
      if (kind == "fail") fault = {K::Fail, static_cast<std::int64_t>(std::strtoll(arg.c_str(), nullptr, 16))};
      else if (kind == "truncate") fault = {K::Truncate, std::strtoll(arg.c_str(), nullptr, 10)};
      else if (kind == "delay") fault = {K::Delay, std::strtoll(arg.c_str(), nullptr, 10)};
      else if (kind == "cancel") fault = {K::Cancel, 0, KOSUuid(arg.c_str())};
      else if (kind == "cancel_fallback") fault = {K::CancelWithFallback, 0, KOSUuid(arg.c_str())};
      else continue;
      // A later line for the same URL replaces an earlier one.
      faults[line.substr(0, t1)] = fault;
    }
    return faults;
  }();
  return sFaults;
}

// Transfers --------------------------------------------------------------

// One transfer between its copy into a temporary file and its rename.
struct PendingTransfer {
  // Points into the caller's vector of transfers, which must not be resized while this is pending.
  KOSVVSTransfer* transfer = nullptr;
  Fd parent;  // the target's directory
  Fd temp;    // the copy, not yet synced
  std::string tempName, name;
  // A source on a server: its URL and the bytes kept of it (planted
  // truncation), fetched into temp when the batch finishes.
  std::string serverUrl;
  // INT64_MAX stands for no limit.
  std::int64_t limit = INT64_MAX;
};

// While this is null, planted cancels are not registered anywhere and count as ordinary failures
// in TransferAll.
std::atomic<KOSVVSFaultInjection::CanceledCheckoutRegistrar> gCanceledCheckoutRegistrar{nullptr};
std::atomic<std::uint64_t> gTransferCount{0};

// Copies the source into a temporary file beside the target; on failure (or
// a planted cancel or failure) the transfer is settled and false returned.
// oFault is the fault that applied.
bool StartTransfer(KOSVVSTransfer& ioTransfer, PendingTransfer& oPending, KOSVVSFaultInjection::Fault& oFault)
{
  ioTransfer.status = 0;
  ioTransfer.error.clear();
  // Counted before faults and checks, so the total includes transfers that fail or are cancelled.
  gTransferCount.fetch_add(1, std::memory_order_relaxed);
  KOSVVSFaultInjection::Fault& fault = oFault;
  fault = KOSVVSFaultInjection::Get(ioTransfer.source);
  // A fault on the source takes precedence; the target's is looked up when the source has none.
  if (fault.kind == KOSVVSFaultInjection::Kind::None) fault = KOSVVSFaultInjection::Get(ioTransfer.target);
  using K = KOSVVSFaultInjection::Kind;
  // Status 3 marks a plain cancel and 2 one with a fallback; RegisterCanceledCheckouts sorts them
  // by it. A delay holds up the calling thread and then lets the transfer go on. Truncate passes
  // through here and takes effect as the byte limit of the copy.
  switch (fault.kind) {
    case K::Fail: ioTransfer.result = KOSMakeHR(static_cast<std::uint32_t>(fault.argument)); return false;
    case K::Cancel: ioTransfer.result = E_ABORT, ioTransfer.status = 3; return false;
    case K::CancelWithFallback: ioTransfer.result = E_ABORT, ioTransfer.status = 2; return false;
    case K::Delay: std::this_thread::sleep_for(std::chrono::milliseconds(fault.argument)); break;
    default: break;
  }
  Location from, to;
  HRESULT hr = Locate(ioTransfer.source, from);
  if (SUCCEEDED(hr)) hr = Locate(ioTransfer.target, to);
  if (SUCCEEDED(hr) && !to.url.empty()) {
    ioTransfer.result = E_NOTIMPL;
    // This text is kept, because TransferAll fills in a description only where the error is still
    // empty.
    ioTransfer.error = "the vault at " + KOSVVSHttpStore::Shown(to.url) + " takes no copies";
    return false;
  }
  Fd source;
  // A cache source gets a shared lock right after the open. If that is refused, DeleteCacheFile
  // may be removing the file at this moment, so the transfer reports it as not found.
  if (SUCCEEDED(hr) && from.url.empty()) hr = OpenFile(from, O_RDONLY, source);
  // A cache file read is in use like any connection's.
  if (SUCCEEDED(hr) && from.cache && SetLock(source.fd, F_RDLCK) < 0) hr = FromErrno(ENOENT);
  Fd root;
  if (SUCCEEDED(hr)) hr = OpenRoot(to, root);
  if (SUCCEEDED(hr)) hr = OpenParent(to, root, true, oPending.parent);
  oPending.name = SUCCEEDED(hr) ? to.components.back() : std::string();
  struct stat st;
  // A target that does not exist yet makes fstatat fail, which is fine: the check concerns an
  // existing entry that is not a regular file.
  if (SUCCEEDED(hr) && ::fstatat(oPending.parent.fd, oPending.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    hr = E_ACCESSDENIED;  // never replace a link or a directory
  if (FAILED(hr)) {
    ioTransfer.result = hr;
    return false;
  }
  // The temporary file lies in the target's own directory so that the later rename stays within
  // one file system. Pid and counter keep copies apart: "part" becomes, say, ".part.tmp812.7".
  // O_EXCL refuses a name that is already taken.
  oPending.tempName =
      "." + oPending.name + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(NextCounter());
  int out;
  do out = ::openat(oPending.parent.fd, oPending.tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  while (out < 0 && errno == EINTR);
  if (out < 0) {
    ioTransfer.result = FromErrno(errno);
    return false;
  }
  oPending.temp.Reset(out);
  std::int64_t left = fault.kind == K::Truncate ? fault.argument : INT64_MAX;
  // Nothing is fetched yet. The empty temporary file and the limit wait for FinishTransfers, which
  // asks for all server sources of the batch together.
  if (!from.url.empty()) {
    oPending.serverUrl = from.url;
    oPending.limit = left;
    oPending.transfer = &ioTransfer;
    return true;
  }
  char buffer[65536];
  while (left > 0 && SUCCEEDED(hr)) {
    // Never asks for more than is left: with a limit of 100000 and full reads, the first takes
    // 65536 bytes and the second 34464. A limit of 0 leaves an empty copy.
    const ssize_t n = ::read(source.fd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buffer)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) hr = FromErrno(errno);
    if (n <= 0) break;
    // write may take fewer bytes than offered, so the rest is offered again until the block is out
    // or an error occurs.
    for (ssize_t done = 0; done < n && SUCCEEDED(hr);) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) hr = FromErrno(errno);
      else done += w;
    }
    left -= n;
  }
  if (FAILED(hr)) {
    // The target has not been touched so far; dropping the temporary file leaves things as they
    // were.
    oPending.temp.Reset();
    ::unlinkat(oPending.parent.fd, oPending.tempName.c_str(), 0);
    ioTransfer.result = hr;
    return false;
  }
  oPending.transfer = &ioTransfer;
  return true;
}

// The MD5 of what iFd reads from its current offset to the end.
HRESULT MD5OfFile(int iFd, KOSMD5& oMD5)
{
  oMD5 = KOSMD5::DEFAULT_KOSMD5;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    // Freeing a null context is allowed, so this serves both a failed allocation and a failed
    // start.
    EVP_MD_CTX_free(ctx);
    return E_FAIL;
  }
  HRESULT hr = S_OK;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(iFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) hr = FromErrno(errno);
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
  }
  unsigned int length = 0;
  // Reached after a read error too, where the digest is skipped and the default value is put back
  // below, so no partial digest gets out.
  if (SUCCEEDED(hr) && (EVP_DigestFinal_ex(ctx, oMD5.bytes, &length) != 1 || length != 16)) hr = E_FAIL;
  EVP_MD_CTX_free(ctx);
  if (FAILED(hr)) oMD5 = KOSMD5::DEFAULT_KOSMD5;
  return hr;
}

// A copy whose transfer expects a digest must have it before it replaces
// its target: a short or altered copy never becomes the stream.
HRESULT CheckExpectedDigest(const PendingTransfer& iPending)
{
  // DEFAULT_KOSMD5 means that the transfer expects no particular digest.
  if (iPending.transfer->expected == KOSMD5::DEFAULT_KOSMD5) return S_OK;
  int in;
  // Opened anew because the copy's own descriptor was write-only; the new one also starts at
  // offset 0, where MD5OfFile has to begin.
  do in = ::openat(iPending.parent.fd, iPending.tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  while (in < 0 && errno == EINTR);
  if (in < 0) return FromErrno(errno);
  Fd fd;
  fd.Reset(in);
  KOSMD5 got;
  const HRESULT hr = MD5OfFile(fd.fd, got);
  if (FAILED(hr)) return hr;
  return got == iPending.transfer->expected ? S_OK : E_FAIL;
}

// Syncs the copies (several at once: the file system commits them together)
// and moves each over its target.
void FinishTransfers(std::vector<PendingTransfer>& ioPending)
{
  // The server sources first, all in one run; a failed fetch is settled
  // with its text and its temporary file dropped below.
  std::vector<KOSVVSHttpStore::Request> requests(ioPending.size());
  // Holds pointers into requests, which is why that vector gets its full size at the start:
  // growing it later would leave them dangling. Both vectors below use the same index as
  // ioPending.
  std::vector<KOSVVSHttpStore::Request*> fetches;
  for (std::size_t i = 0; i < ioPending.size(); ++i) {
    if (ioPending[i].serverUrl.empty()) continue;
    requests[i].url = ioPending[i].serverUrl;
    requests[i].fd = ioPending[i].temp.fd;
    requests[i].limit = ioPending[i].limit;
    fetches.push_back(&requests[i]);
  }
  KOSVVSHttpStore::RunAll(fetches);
  std::vector<HRESULT> fetched(ioPending.size(), S_OK);
  for (std::size_t i = 0; i < ioPending.size(); ++i) {
    if (ioPending[i].serverUrl.empty() || SUCCEEDED(requests[i].result)) continue;
    fetched[i] = requests[i].result;
    ioPending[i].transfer->error = requests[i].error;
  }
  std::vector<int> synced(ioPending.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each index is claimed by one thread through the atomic counter, so no two threads write the
    // same element of synced. errno is per thread and is therefore stored here for the caller to
    // read after the join.
    for (std::size_t i; (i = next.fetch_add(1)) < ioPending.size();)
      if (SUCCEEDED(fetched[i])) synced[i] = ::fsync(ioPending[i].temp.fd) == 0 ? 0 : errno;
  };
  std::vector<std::thread> threads;
  // At most 16 workers, the calling thread included: five pending copies start four threads. An
  // empty batch starts none, and work() returns at once.
  const std::size_t count = std::min<std::size_t>(16, ioPending.size());
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ioPending.size(); ++i) {
    PendingTransfer& p = ioPending[i];
    p.temp.Reset();
    // A failed fetch outranks a failed sync; its file was not synced in the first place.
    HRESULT hr = FAILED(fetched[i]) ? fetched[i] : synced[i] ? FromErrno(synced[i]) : S_OK;
    if (SUCCEEDED(hr)) hr = CheckExpectedDigest(p);
    // renameat replaces the target in one step, so others see either the old stream or the
    // complete new one. Sync and digest check must come before it, or an unproven copy could take
    // the target's name.
    if (SUCCEEDED(hr) && ::renameat(p.parent.fd, p.tempName.c_str(), p.parent.fd, p.name.c_str()) < 0)
      hr = FromErrno(errno);
    if (FAILED(hr)) ::unlinkat(p.parent.fd, p.tempName.c_str(), 0);
    p.transfer->result = hr;
    p.transfer->status = SUCCEEDED(hr) ? 1 : 0;
  }
  // Closes the directory descriptors of the batch but keeps the reserved capacity for the next
  // one.
  ioPending.clear();
}

// The cancels planted under transactions, registered once per transaction
// (in order of first appearance); each transfer registered is marked.
void RegisterCanceledCheckouts(const std::vector<KOSVVSTransfer>& iTransfers,
                               const std::vector<KOSUuid>& iTransactions, std::vector<bool>& oRegistered)
{
  const KOSVVSFaultInjection::CanceledCheckoutRegistrar registrar =
      gCanceledCheckoutRegistrar.load(std::memory_order_acquire);
  // Leaves every oRegistered entry false, so TransferAll reports the cancels as failures.
  if (!registrar) return;
  std::vector<KOSUuid> order;
  // For each transaction, the first list takes the sources cancelled plainly (status 3), the
  // second those with a fallback. The map sorts by id, so the order of appearance is kept
  // separately.
  std::map<KOSUuid, std::pair<KOSPlxArray<KOSVVSUrl>, KOSPlxArray<KOSVVSUrl>>> lists;
  for (std::size_t i = 0; i < iTransfers.size(); ++i) {
    if (iTransactions[i].IsNull()) continue;
    auto [it, added] = lists.try_emplace(iTransactions[i]);
    if (added) order.push_back(iTransactions[i]);
    (iTransfers[i].status == 3 ? it->second.first : it->second.second).Append(iTransfers[i].source);
    oRegistered[i] = true;
  }
  for (const KOSUuid& id : order) registrar(id, lists[id].first, lists[id].second);
}

std::string DescribeFailure(const KOSVVSTransfer& iTransfer)
{
  // Tested before the result so that a cancel is described as such and not by its code, E_ABORT.
  if (iTransfer.status == 2 || iTransfer.status == 3) return "transfer cancelled";
  if (iTransfer.result == FromErrno(ENOENT)) return "stream not found in the vault";
  if (iTransfer.result == E_ACCESSDENIED) return "access denied to the stream";
  char text[64];
  std::snprintf(text, sizeof text, "transfer failed with 0x%08X", static_cast<unsigned>(iTransfer.result));
  return text;
}

HRESULT TransferAll(std::vector<KOSVVSTransfer>& ioTransfers)
{
  constexpr std::size_t kBatch = 256;  // two open descriptors each
  std::vector<PendingTransfer> pending;
  pending.reserve(kBatch);
  // The transaction of each transfer cancelled under one (null otherwise).
  std::vector<KOSUuid> canceledUnder(ioTransfers.size(), KOSUuid::Null());
  for (std::size_t i = 0; i < ioTransfers.size(); ++i) {
    KOSVVSTransfer& t = ioTransfers[i];
    KOSVVSFaultInjection::Fault fault;
    // The entry is made first and filled in place. Popping it after a failed start closes the
    // descriptors it had gathered.
    pending.emplace_back();
    if (!StartTransfer(t, pending.back(), fault)) pending.pop_back();
    if (t.status == 2 || t.status == 3) canceledUnder[i] = fault.transaction;
    // Bounds the number of open descriptors: 600 transfers that all start are finished as 256, 256
    // and 88, the last group by the call after the loop.
    if (pending.size() == kBatch) FinishTransfers(pending);
  }
  FinishTransfers(pending);
  std::vector<bool> registered(ioTransfers.size(), false);
  RegisterCanceledCheckouts(ioTransfers, canceledUnder, registered);
  HRESULT first = S_OK;
  for (std::size_t i = 0; i < ioTransfers.size(); ++i) {
    KOSVVSTransfer& t = ioTransfers[i];
    if (SUCCEEDED(t.result)) t.error.clear();
    else if (t.error.empty()) t.error = DescribeFailure(t);
    // Returns the first failure in list order. A registered cancel keeps its own E_ABORT but does
    // not fail the whole call, since the registrar has been told of it.
    if (FAILED(t.result) && !registered[i] && SUCCEEDED(first)) first = t.result;
  }
  return first;
}

// Runs a batch of one on a copy and writes it back, so that result, status and error reach the
// caller.
void Transfer(KOSVVSTransfer& ioTransfer)
{
  std::vector<KOSVVSTransfer> one{ioTransfer};
  TransferAll(one);
  ioTransfer = one[0];
}

std::mutex& PosterMutex()
{
  static std::mutex sMutex;
  return sMutex;
}

// Callers must hold PosterMutex while they use the reference.
KOSVVSUrlAndStreamManager::Poster& ThePoster()
{
  static KOSVVSUrlAndStreamManager::Poster sPoster;
  return sPoster;
}

HRESULT SizeOfFile(const Location& iLocation, std::uint64_t& oBytes)
{
  oBytes = 0;
  Fd fd;
  // O_PATH suffices for fstat, so the size can be had without permission to read the file.
  const HRESULT hr = OpenFile(iLocation, O_PATH, fd);
  if (FAILED(hr)) return hr;
  struct stat st;
  if (::fstat(fd.fd, &st) < 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return E_ACCESSDENIED;
  oBytes = static_cast<std::uint64_t>(st.st_size);
  return S_OK;
}

// The sizes of several streams; those on servers are asked together (HEAD).
void SizesOf(const std::vector<KOSVVSUrl>& iUrls, std::vector<std::pair<std::uint64_t, HRESULT>>& oSizes)
{
  oSizes.assign(iUrls.size(), {0, S_OK});
  // Same index as iUrls. A request whose url stays empty was answered from disk or failed in
  // Locate, and the last loop leaves its entry alone.
  std::vector<KOSVVSHttpStore::Request> requests(iUrls.size());
  std::vector<KOSVVSHttpStore::Request*> heads;
  for (std::size_t i = 0; i < iUrls.size(); ++i) {
    Location location;
    HRESULT hr = Locate(iUrls[i], location);
    if (SUCCEEDED(hr) && !location.url.empty()) {
      requests[i].url = location.url;
      requests[i].head = true;
      heads.push_back(&requests[i]);
      continue;
    }
    if (SUCCEEDED(hr)) hr = SizeOfFile(location, oSizes[i].first);
    oSizes[i].second = hr;
  }
  KOSVVSHttpStore::RunAll(heads);
  for (std::size_t i = 0; i < iUrls.size(); ++i)
    if (!requests[i].url.empty()) oSizes[i] = {SUCCEEDED(requests[i].result) ? requests[i].bytes : 0, requests[i].result};
}

HRESULT SizeOf(const KOSVVSUrl& iUrl, std::uint64_t& oBytes)
{
  std::vector<std::pair<std::uint64_t, HRESULT>> sizes;
  SizesOf({iUrl}, sizes);
  oBytes = sizes[0].first;
  return sizes[0].second;
}

HRESULT LocateCache(const KOSVVSUrl& iUrl, Location& oLocation)
{
  const HRESULT hr = Locate(iUrl, oLocation);
  // For a cache call, a URL that no site can serve is a wrong argument and not a general failure.
  if (FAILED(hr)) return hr == E_FAIL ? E_INVALIDARG : hr;
  return oLocation.cache ? S_OK : E_INVALIDARG;
}

int CacheSite()
{
  // The first site with a schema: the cache the utility works on.
  for (int index : KOSVVSPLMAndVaultSiteManager::GetVaultSiteIndexes())
    if (!SiteProperty(index, "FVS.Schema").empty()) return index;
  // 0 stands for no cache site, and callers treat it so. A site that has a cache root but no
  // "FVS.Schema" is passed over, although CacheSchema would give it a schema from its name.
  return 0;
}

}  // namespace

// URL and stream manager -------------------------------------------------

HRESULT KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(int iSiteIndex, const KOSVVSUrl& iPattern, KOSVVSUrl& oUrl,
                                                           void*)
{
  // The pattern's whole path becomes the file name, so one with a slash in it is refused with
  // E_ACCESSDENIED.
  return CreateCacheUrl(iSiteIndex, iPattern.GetPath().ConvertToUTF8(), oUrl);
}

HRESULT KOSVVSUrlAndStreamManager::CreateUrlForUrlInCache(int iSiteIndex, const KOSVVSUrl& iUrl, KOSVVSUrl& oUrl)
{
  std::string path = iUrl.GetPath().ConvertToUTF8();
  const std::size_t slash = path.rfind('/');
  // Keeps the last part of the path: "/a/b.prt" gives "b.prt". A path that is empty or ends in a
  // slash leaves nothing, hence the substitute name.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = "stream";
  return CreateCacheUrl(iSiteIndex, name, oUrl);
}

HRESULT KOSVVSUrlAndStreamManager::CloneURL(const KOSVVSUrl& iUrl, KOSVVSUrl& oClone)
{
  oClone = KOSVVSUrl();
  Location location;
  HRESULT hr = LocateCache(iUrl, location);
  if (FAILED(hr)) return hr;
  const std::string path = iUrl.GetPath().ConvertToUTF8();
  std::string name = path.substr(path.rfind('/') + 1);
  if (iUrl.GetProtocol().GetUTF8() == "PW") {
    // The suffix is rebuilt from the first path part: "T/5/part.T" gives ".T" and the name "part".
    // Without this, CreateCacheUrl would add a second suffix and names would grow with each clone.
    // The size test keeps a name from being cut to nothing.
    const std::string suffix = "." + path.substr(0, path.find('/'));
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
  }
  KOSVVSUrl clone;
  hr = CreateCacheUrl(location.site, name, clone);
  if (FAILED(hr)) return hr;
  hr = CopyUrlToUrl(iUrl, clone);
  // The new URL is handed out after the copy has succeeded, so oClone never names a file that was
  // not written.
  if (SUCCEEDED(hr)) oClone = clone;
  return hr;
}

HRESULT KOSVVSUrlAndStreamManager::QueryUrl(const KOSVVSUrl& iUrl, void*)
{
  std::uint64_t bytes = 0;
  const HRESULT hr = SizeOf(iUrl, bytes);
  // S_FALSE counts as success for SUCCEEDED, so callers must compare with S_OK to know that the
  // stream exists.
  if (hr == FromErrno(ENOENT)) return S_FALSE;
  return hr;
}

HRESULT KOSVVSUrlAndStreamManager::ReleaseURL(const KOSVVSUrl& iUrl)
{
  Location location;
  const HRESULT hr = LocateCache(iUrl, location);
  // Passes on S_FALSE when the file is in use and was therefore kept; a file already gone gives
  // S_OK.
  return FAILED(hr) ? hr : DeleteCacheFile(location);
}

HRESULT KOSVVSFileDescriptionServices::DeleteFileDescription(const KOSVVSUrl& iUrl)
{
  return KOSVVSUrlAndStreamManager::ReleaseURL(iUrl);
}

HRESULT KOSVVSFileDescriptionServices::GetHMAppdataDefaultPath(KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString();
  // A relative value is ignored as if unset. XDG_CACHE_HOME comes first, then ".cache" under HOME;
  // with neither usable the result is E_FAIL.
  if (const char* cache = KOSGetEnv("XDG_CACHE_HOME"); cache && cache[0] == '/') oPath = KOSUnicodeString(cache);
  else if (const char* home = KOSGetEnv("HOME"); home && home[0] == '/') oPath = KOSUnicodeString(std::string(home) + "/.cache");
  return oPath.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT KOSVVSUrlAndStreamManager::OpenConnection(const KOSVVSUrl& iUrl, KOSVVSURLConnection& oConnection, int iMode)
{
  oConnection = KOSVVSURLConnection();
  if (iMode != 0 && iMode != 1) return E_INVALIDARG;
  Location location;
  HRESULT hr = Locate(iUrl, location);
  Fd fd;
  // Mode 1 creates a missing file with its directories but does not truncate an existing one. Mode
  // 0 needs the file to exist. A stream kept on a server ends here with E_NOTIMPL, as it has no
  // file.
  if (SUCCEEDED(hr)) hr = OpenFile(location, iMode == 1 ? O_RDWR | O_CREAT : O_RDONLY, fd);
  if (FAILED(hr)) return hr;
  KOSILockBytes2* bytes = nullptr;
  // Release gives up the descriptor, so the Fd will not close it under the lock bytes object when
  // this method returns.
  hr = KOSILockBytes2::OpenOnDescriptor(fd.Release(), location.Absolute(), iMode == 1 ? 2 : 0, true, bytes);
  if (FAILED(hr)) return hr;
  oConnection.InitWith(iUrl, bytes);
  // InitWith has taken a reference of its own; this drops the one obtained from OpenOnDescriptor.
  bytes->Release();
  return S_OK;
}

HRESULT KOSVVSUrlAndStreamManager::DownloadUrls(std::vector<KOSVVSTransfer>& ioTransfers)
{
  return TransferAll(ioTransfers);
}

HRESULT KOSVVSUrlAndStreamManager::UploadUrls(std::vector<KOSVVSTransfer>& ioTransfers)
{
  // The same work as DownloadUrls: the direction follows from the source and target of each
  // transfer.
  return TransferAll(ioTransfers);
}

HRESULT KOSVVSUrlAndStreamManager::CopyUrlToUrl(const KOSVVSUrl& iSource, const KOSVVSUrl& iTarget)
{
  KOSVVSTransfer transfer;
  transfer.source = iSource;
  transfer.target = iTarget;
  Transfer(transfer);
  return transfer.result;
}

namespace {
std::atomic<KOSVVSUrlAndStreamManager::LargeFileAnswer> gLargeFileAnswer{nullptr};
}  // namespace

HRESULT KOSVVSUrlAndStreamManager::SupportLargeFile(const KOSVVSUrl& iUrl)
{
  const LargeFileAnswer answer = gLargeFileAnswer.load(std::memory_order_acquire);
  // Without an answer function set, the question is reported as not implemented.
  return answer ? answer(iUrl) : E_NOTIMPL;
}

void KOSVVSUrlAndStreamManager::SetLargeFileAnswerForTest(LargeFileAnswer iAnswer)
{
  gLargeFileAnswer.store(iAnswer, std::memory_order_release);
}

void KOSVVSUrlAndStreamManager::SetPoster(Poster iPoster)
{
  std::lock_guard<std::mutex> guard(PosterMutex());
  ThePoster() = std::move(iPoster);
}

HRESULT KOSVVSUrlAndStreamManager::DownloadUrlsAsync(std::vector<KOSVVSTransfer> iTransfers, TransfersDone iDone)
{
  if (!iDone) return E_INVALIDARG;
  // The transfers and the callback move into the thread, which outlives this call. S_OK therefore
  // means that the work was started; its outcome reaches the caller through iDone alone.
  std::thread worker([transfers = std::move(iTransfers), done = std::move(iDone)]() mutable {
    const HRESULT hr = TransferAll(transfers);
    Poster poster;
    {
      // Copies the poster under the lock and calls it outside, so that a poster or callback that
      // calls SetPoster does not deadlock.
      std::lock_guard<std::mutex> guard(PosterMutex());
      poster = ThePoster();
    }
    // Owns the transfers, so a poster may run it later on another thread. Without a poster the
    // callback runs on this worker thread.
    auto report = [transfers = std::move(transfers), done = std::move(done), hr]() mutable { done(transfers, hr); };
    if (poster)
      poster(std::move(report));
    else
      report();
  });
  worker.detach();
  return S_OK;
}

HRESULT KOSVVSUrlAndStreamManager::GetStreamMD5(const KOSVVSUrl& iUrl, KOSMD5& oMD5)
{
  oMD5 = KOSMD5::DEFAULT_KOSMD5;
  Location location;
  HRESULT hr = Locate(iUrl, location);
  Fd fd;
  // A fresh descriptor starts at offset 0, so the digest covers the whole stream. Streams on a
  // server give E_NOTIMPL.
  if (SUCCEEDED(hr)) hr = OpenFile(location, O_RDONLY, fd);
  if (FAILED(hr)) return hr;
  return MD5OfFile(fd.fd, oMD5);
}

HRESULT KOSVVSUrlAndStreamManager::GetSizeOfStreams(const std::vector<KOSVVSUrl>& iUrls,
                                                    std::vector<KOSVVSStreamSizes>& oSizes)
{
  oSizes.clear();
  std::vector<std::pair<std::uint64_t, HRESULT>> sizes;
  SizesOf(iUrls, sizes);
  HRESULT first = S_OK;
  for (const auto& [bytes, hr] : sizes) {
    // One entry per URL in the same order, failed ones included, so callers can match them by
    // index even when the call returns an error.
    oSizes.emplace_back(bytes, hr);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT KOSVVSUrlAndStreamManager::GetSizeOfAWStream(const KOSVVSUrl& iUrl, std::uint64_t& oBytes)
{
  return SizeOf(iUrl, oBytes);
}

// Connections ------------------------------------------------------------

KOSVVSURLConnection::KOSVVSURLConnection(const KOSVVSURLConnection& iOther) { InitWith(iOther._url, iOther._pBytes); }

KOSVVSURLConnection& KOSVVSURLConnection::operator=(const KOSVVSURLConnection& iOther)
{
  if (this != &iOther) InitWith(iOther._url, iOther._pBytes);
  return *this;
}

KOSVVSURLConnection::~KOSVVSURLConnection()
{
  if (_pBytes) _pBytes->Release();
}

void KOSVVSURLConnection::InitWith(const KOSVVSUrl& iUrl, KOSILockBytes2* iBytes)
{
  // AddRef comes before Release because both pointers may be the same object, whose count could
  // otherwise drop to zero in between.
  if (iBytes) iBytes->AddRef();
  if (_pBytes) _pBytes->Release();
  _pBytes = iBytes;
  _url = iUrl;
}

KOSILockBytes2* KOSVVSURLConnection::GetILockBytes2() const
{
  // The caller receives a reference of its own and must release it; the pointer is null when
  // nothing is connected.
  if (_pBytes) _pBytes->AddRef();
  return _pBytes;
}

// The copy shares the same lock bytes object. The overload below opens the URL anew for reading,
// with a separate descriptor.
KOSVVSURLConnection* KOSVVSURLConnection::Clone() const { return new (std::nothrow) KOSVVSURLConnection(*this); }

HRESULT KOSVVSURLConnection::Clone(KOSVVSURLConnection& oClone) const
{
  if (!_pBytes) return E_UNEXPECTED;
  return KOSVVSUrlAndStreamManager::OpenConnection(_url, oClone, 0);
}

// Digests ----------------------------------------------------------------

const KOSMD5 KOSMD5::DEFAULT_KOSMD5 = {};

std::string KOSMD5::ToHex() const
{
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) text += kHex[b >> 4], text += kHex[b & 15];
  return text;
}

bool operator==(const KOSMD5& a, const KOSMD5& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// Faults -----------------------------------------------------------------

void KOSVVSFaultInjection::Set(const KOSVVSUrl& iUrl, const Fault& iFault)
{
  std::lock_guard<std::mutex> guard(FaultMutex());
  // The key is the URL's string form, the same text that starts a line in the fault file. A fault
  // already set for the URL is replaced.
  Faults()[iUrl.ToUnicodeString().ConvertToUTF8()] = iFault;
}

void KOSVVSFaultInjection::Clear()
{
  std::lock_guard<std::mutex> guard(FaultMutex());
  Faults().clear();
}

std::uint64_t KOSVVSFaultInjection::GetTransferCount() { return gTransferCount.load(std::memory_order_relaxed); }

void KOSVVSFaultInjection::SetCanceledCheckoutRegistrar(CanceledCheckoutRegistrar iRegistrar)
{
  gCanceledCheckoutRegistrar.store(iRegistrar, std::memory_order_release);
}

KOSVVSFaultInjection::Fault KOSVVSFaultInjection::Get(const KOSVVSUrl& iUrl)
{
  std::lock_guard<std::mutex> guard(FaultMutex());
  const auto it = Faults().find(iUrl.ToUnicodeString().ConvertToUTF8());
  // Returned by value, so the caller can use it after the lock is gone and other threads may
  // change the map.
  return it == Faults().end() ? Fault() : it->second;
}

// Cache utility ----------------------------------------------------------

KOSUnicodeString KOSFVSArchiveEntryId::ConvertToString() const
{
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Upper-case digits, unlike KOSMD5::ToHex.
  for (std::uint8_t b : bytes) text += kHex[b >> 4], text += kHex[b & 15];
  return KOSUnicodeString(text);
}

bool operator==(const KOSFVSArchiveEntryId& a, const KOSFVSArchiveEntryId& b)
{
  return std::memcmp(a.bytes, b.bytes, 32) == 0;
}

HRESULT KOSVvsCacheUtil::CreateUrlFromUrlPattern(const KOSVVSUrl& iPattern, KOSVVSUrl& oUrl)
{
  const int site = CacheSite();
  if (site == 0) {
    oUrl = KOSVVSUrl();
    return E_FAIL;
  }
  return KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(site, iPattern, oUrl);
}

HRESULT KOSVvsCacheUtil::OpenConnection(const KOSVVSUrl& iUrl, KOSVVSURLConnection& oConnection, int iMode)
{
  return KOSVVSUrlAndStreamManager::OpenConnection(iUrl, oConnection, iMode);
}

HRESULT KOSVvsCacheUtil::QueryUrl(const KOSVVSUrl& iUrl) { return KOSVVSUrlAndStreamManager::QueryUrl(iUrl); }

HRESULT KOSVvsCacheUtil::GetSizeOfStream(const KOSVVSUrl& iUrl, std::uint64_t& oBytes)
{
  return SizeOf(iUrl, oBytes);
}

HRESULT KOSVvsCacheUtil::FromUrlToAWInfos(const KOSVVSUrl& iUrl, KOSUnicodeString& oDirectory,
                                          KOSUnicodeString& oName, KOSFVSArchiveEntryId& oEntry)
{
  oDirectory = oName = KOSUnicodeString();
  oEntry = KOSFVSArchiveEntryId();
  Location location;
  const HRESULT hr = LocateCache(iUrl, location);
  if (FAILED(hr)) return hr;
  // For root "/c" and the path "T/5/part" the directory is "/c/T" and the name "5-part".
  // ArchiveLocation accepts this pair and leads back to the same file.
  oDirectory = KOSUnicodeString(location.root + (location.components.size() > 1 ? "/" : "") +
                                location.Relative(location.components.size() - 1));
  oName = KOSUnicodeString(location.components.back());
  const std::string path = iUrl.GetPath().ConvertToUTF8();
  std::uint32_t words[8];
  // Hashes the URL's path as written and not the name on disk, so the entry id depends on neither
  // the root nor the way files are kept.
  KOSIntSHA_256(path.data(), path.size(), words);
  // Stores each word with its lowest byte first: 0x11223344 becomes 44 33 22 11. Shifting makes
  // this independent of the machine's byte order.
  for (int w = 0; w < 8; ++w)
    for (int b = 0; b < 4; ++b) oEntry.bytes[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  return S_OK;
}

namespace {

// The archive (directory under the cache root, file name) as a location.
HRESULT ArchiveLocation(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName, Location& oLocation)
{
  oLocation = Location();
  const int site = CacheSite();
  if (site == 0) return E_FAIL;
  oLocation.site = site;
  oLocation.cache = true;
  oLocation.root = SiteProperty(site, "FVS.SessionCacheHead");
  while (oLocation.root.size() > 1 && oLocation.root.back() == '/') oLocation.root.pop_back();
  const std::string directory = iDirectory.ConvertToUTF8();
  const std::string name = iName.ConvertToUTF8();
  // The directory must begin with the root's text; the root had its trailing slashes removed above
  // so that both have the form FromUrlToAWInfos gives out.
  if (oLocation.root.empty() || directory.compare(0, oLocation.root.size(), oLocation.root) != 0) return E_ACCESSDENIED;
  if (!PlainComponent(name)) return E_ACCESSDENIED;
  if (directory.size() > oLocation.root.size()) {
    // A shared prefix is not enough: with root "/var/c", the directory "/var/cx" passes the
    // comparison but is no child of it. SplitPath then refuses ".." and empty parts in the
    // remainder.
    if (directory[oLocation.root.size()] != '/') return E_ACCESSDENIED;
    const HRESULT hr = SplitPath(directory.substr(oLocation.root.size() + 1), oLocation.components);
    if (FAILED(hr)) return hr;
  }
  oLocation.components.push_back(name);
  return S_OK;
}

}  // namespace

HRESULT KOSVvsCacheUtil::GetArchivePath(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName,
                                        KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString();
  Location location;
  const HRESULT hr = ArchiveLocation(iDirectory, iName, location);
  // The path is put together from text alone, so success does not mean that the file exists.
  if (SUCCEEDED(hr)) oPath = KOSUnicodeString(location.Absolute());
  return hr;
}

HRESULT KOSVvsCacheUtil::UnloadAndDeleteArchive(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName)
{
  Location location;
  HRESULT hr = ArchiveLocation(iDirectory, iName, location);
  if (FAILED(hr)) return hr;
  hr = DeleteCacheFile(location);
  // "In use" is S_FALSE from DeleteCacheFile, which SUCCEEDED would accept; here it becomes a real
  // failure, so that callers do not take the archive for deleted.
  return hr == S_FALSE ? kSharingViolation : hr;
}
