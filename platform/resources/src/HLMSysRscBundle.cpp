/*
 * Keeps a bundle's whole content in a map while it is being written. Opening takes the writers'
 * lock and, in mode 0, loads the existing items into the map. Each entry gathers its bytes in its
 * own buffer and reaches the map only when it is closed, so the final write sees closed items
 * alone. Finalizing streams the map out in the bundle format, then frees the writer and with it
 * the lock; abandoning skips the write.
 */
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "HLMSysRsc.h"
#include "HLMSysRscFormat.h"
#include "KOSSysErrors.h"
#include "KOSWPlxBinaryStream.h"

// A node of its bundle's open list; the pointer handed to the caller is the address of this node.
struct HLMSysRscBundleEntry {
  HLMSysRscBundle* bundle = nullptr;
  std::string path;
  std::int64_t announced = -1;  // the size given at the open, -1 for none
  std::string content;
};

struct HLMSysRscBundle {
  std::string path;
  int lockFd = -1;                           // holds the writers' lock of the bundle
  // The map keeps paths unique, as the format demands, and sorted, so items are written in byte
  // order of their paths.
  std::map<std::string, std::string> items;  // entry path -> content
  // A list, because its nodes never move: entry pointers stay valid while other entries are opened
  // and closed.
  std::list<HLMSysRscBundleEntry> open;      // entries not closed yet
};

namespace {

// How long a writer waits for another process's writer of the same bundle.
constexpr std::chrono::seconds kLockWait{60};

// Takes the writers' lock of iPath: "<iPath>.lock", an open-file-description
// lock, which ends with its descriptor or the process.
HRESULT LockWriters(const std::string& iPath, int& oFd)
{
  int fd;
  // The lock file is not removed afterwards: a writer locking a deleted file and one locking its
  // successor would not exclude each other.
  do fd = ::open((iPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return KOSHRFromErrno(errno);
  // Zero start and length cover the whole file, and this kind of lock requires a zero l_pid.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  // Tried without blocking, since the blocking form has no time limit. The lock belongs to this
  // open, so a second writer in the same process waits too, and times out if the first is never
  // ended.
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    // Saved at once, because the later calls may change errno.
    const int error = errno;
    if (error == EINTR) continue;
    if ((error != EAGAIN && error != EACCES) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return error == EAGAIN || error == EACCES ? KOS_E_TIMEOUT : KOSHRFromErrno(error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  oFd = fd;
  return S_OK;
}

// The items of the bundle file iPath; none when there is no file.
HRESULT ReadItems(const std::string& iPath, std::map<std::string, std::string>& oItems)
{
  int fd;
  do fd = ::open(iPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  while (fd < 0 && errno == EINTR);
  // A missing file counts as an empty bundle, so mode 0 can also create one.
  if (fd < 0) return errno == ENOENT ? S_OK : KOSHRFromErrno(errno);
  std::map<std::string, HLMSysRscFormat::Place> index;
  HRESULT hr = HLMSysRscFormat::ReadIndex(fd, index);
  // ReadIndex has already checked each size against the file's length, which bounds the allocation
  // below.
  for (auto it = index.begin(); SUCCEEDED(hr) && it != index.end(); ++it) {
    std::string content(it->second.size, '\0');
    hr = HLMSysRscFormat::ReadAt(fd, it->second.offset, content.data(), it->second.size);
    oItems.emplace(it->first, std::move(content));
  }
  ::close(fd);
  return hr;
}

// Appends the low iCount bytes of iValue, lowest first: 300 in 4 bytes becomes 2C 01 00 00.
void PutLittle(std::string& ioBytes, std::uint64_t iValue, int iCount)
{
  for (int i = 0; i < iCount; ++i) ioBytes.push_back(static_cast<char>(iValue >> (8 * i)));
}

// Writes header, items and trailer in one pass. One item "a" holding "first" gives 12 + (4 + 1 + 8
// + 5) + 8 = 38 bytes.
HRESULT WriteBundle(const HLMSysRscBundle& iBundle)
{
  KOSIPlxBinaryStream* raw = nullptr;
  HRESULT hr = KOSWPlxBinaryStream::CreateAtomicFileStream(KOSUnicodeString(iBundle.path), raw);
  if (FAILED(hr)) return hr;
  KOSWPlxBinaryStream stream(raw);
  std::string head(HLMSysRscFormat::kMagic, sizeof HLMSysRscFormat::kMagic);
  PutLittle(head, iBundle.items.size(), 4);
  stream.WriteBytes(head.data(), static_cast<std::int64_t>(head.size()));
  for (const auto& [path, content] : iBundle.items) {
    std::string header;
    PutLittle(header, path.size(), 4);
    header += path;
    PutLittle(header, content.size(), 8);
    stream.WriteBytes(header.data(), static_cast<std::int64_t>(header.size()));
    stream.WriteBytes(content.data(), static_cast<std::int64_t>(content.size()));
  }
  stream.WriteBytes(HLMSysRscFormat::kTrailer, sizeof HLMSysRscFormat::kTrailer);
  // The single writes are not checked; the state is asked once here, before Close can put the new
  // file in place.
  hr = stream.GetState();
  // Releasing the stream without Close leaves the earlier file in place.
  return FAILED(hr) ? hr : raw->Close();
}

// Closing the descriptor ends the lock, and the delete also destroys the entries still open, so
// their pointers die here.
void Free(HLMSysRscBundle* iBundle)
{
  if (iBundle->lockFd >= 0) ::close(iBundle->lockFd);
  delete iBundle;
}

}  // namespace

HRESULT HLMSysRscBundleInitialize(const KOSUnicodeString& iPath, int iMode, HLMSysRscBundle*& oBundle)
{
  oBundle = nullptr;
  if (iPath.IsEmpty() || (iMode != 0 && iMode != 1)) return E_INVALIDARG;
  auto* bundle = new (std::nothrow) HLMSysRscBundle;
  if (!bundle) return E_OUTOFMEMORY;
  bundle->path = iPath.ConvertToUTF8();
  HRESULT hr = LockWriters(bundle->path, bundle->lockFd);
  // Read under the lock, so that what another writer finished is kept.
  if (SUCCEEDED(hr) && iMode == 0) hr = ReadItems(bundle->path, bundle->items);
  if (FAILED(hr)) {
    Free(bundle);
    return hr;
  }
  oBundle = bundle;
  return S_OK;
}

HRESULT HLMSysRscBundleFinalize(HLMSysRscBundle* iBundle)
{
  if (!iBundle) return E_INVALIDARG;
  const HRESULT hr = WriteBundle(*iBundle);
  // Only after the write, so that the next writer in mode 0 reads the new file and not the one
  // before it.
  Free(iBundle);
  return hr;
}

void HLMSysRscBundleAbandon(HLMSysRscBundle* iBundle)
{
  if (iBundle) Free(iBundle);
}

HRESULT HLMSysRscBundleEntryOpen(HLMSysRscBundle* iBundle, const KOSUnicodeString& iEntryPath, std::int64_t iSize,
                                 int, bool iReplace, bool iCompress, HLMSysRscBundleEntry*& oEntry)
{
  oEntry = nullptr;
  if (!iBundle || iEntryPath.IsEmpty() || iSize < -1) return E_INVALIDARG;
  if (iCompress) return E_NOTIMPL;
  std::string path = iEntryPath.ConvertToUTF8();
  if (!iReplace && iBundle->items.count(path) != 0) return KOS_E_ALREADY_EXISTS;
  // An earlier item of the same path stays in the map until this entry is closed, so a dropped
  // entry leaves it intact.
  HLMSysRscBundleEntry& entry = iBundle->open.emplace_back();
  entry.bundle = iBundle;
  entry.path = std::move(path);
  entry.announced = iSize;
  oEntry = &entry;
  return S_OK;
}

HRESULT HLMSysRscBundleEntryWrite(HLMSysRscBundleEntry* iEntry, const void* iBytes, std::size_t iCount)
{
  if (!iEntry || (iCount > 0 && !iBytes)) return E_INVALIDARG;
  iEntry->content.append(static_cast<const char*>(iBytes), iCount);
  return S_OK;
}

HRESULT HLMSysRscBundleEntryClose(HLMSysRscBundleEntry* iEntry)
{
  if (!iEntry) return E_INVALIDARG;
  HLMSysRscBundle* bundle = iEntry->bundle;
  // Worked out before the move below empties the content. With 5 announced and 4 written this is
  // false, and the item is dropped.
  const bool whole =
      iEntry->announced < 0 || static_cast<std::uint64_t>(iEntry->announced) == iEntry->content.size();
  if (whole) bundle->items.insert_or_assign(iEntry->path, std::move(iEntry->content));
  // The entry is found by its address and destroyed; iEntry must not be used after this, which is
  // why the bundle pointer was copied first.
  for (auto it = bundle->open.begin(); it != bundle->open.end(); ++it)
    if (&*it == iEntry) {
      bundle->open.erase(it);
      break;
    }
  return whole ? S_OK : E_FAIL;
}
