/*
 * Opens bundle files and serves their items. Opening checks the structure of the whole file and
 * builds an index from entry path to the content's place; the contents themselves stay in the file
 * and are fetched when an item is read. Items share the descriptor of their handle but keep their
 * own positions, so they can be read in turn, and the handle must outlive them. The index and read
 * functions also serve the writer when it loads existing items.
 */
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HLMSysRsc.h"
#include "HLMSysRscFormat.h"
#include "KOSFile.h"
#include "KOSSysErrors.h"

struct HLMSysRscHandle {
  int fd = -1;  // the bundle as it was opened, even once the file is replaced
  std::map<std::string, HLMSysRscFormat::Place> index;
  // Raised by each successful item open and lowered by each close; the bundle can be closed only
  // at zero.
  int openItems = 0;
};

struct HLMSysRscItem {
  HLMSysRscHandle* bundle = nullptr;
  HLMSysRscFormat::Place place;
  std::uint64_t position = 0;  // bytes of the item read so far
};

namespace HLMSysRscFormat {

namespace {

// Builds the value from the last byte down, so 2C 01 00 00 gives 1 * 256 + 44 = 300.
std::uint64_t Little(const unsigned char* iBytes, int iCount)
{
  std::uint64_t value = 0;
  for (int i = iCount - 1; i >= 0; --i) value = (value << 8) | iBytes[i];
  return value;
}

}  // namespace

// Delivers exactly iSize bytes or fails, going on after short reads. pread leaves the descriptor's
// own position alone, so items sharing it do not disturb each other.
HRESULT ReadAt(int iFd, std::uint64_t iOffset, void* oBytes, std::uint64_t iSize)
{
  auto* p = static_cast<unsigned char*>(oBytes);
  while (iSize > 0) {
    const ssize_t n = ::pread(iFd, p, iSize, static_cast<off_t>(iOffset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return KOSHRFromErrno(errno);
    }
    if (n == 0) return KOS_E_BAD_RSC_BUNDLE;  // the file ends inside an item
    p += n;
    iOffset += static_cast<std::uint64_t>(n);
    iSize -= static_cast<std::uint64_t>(n);
  }
  return S_OK;
}

// Walks the items from the header to the trailer, keeping at <= end throughout so that end - at
// cannot wrap. oIndex is set only when the whole file has passed.
HRESULT ReadIndex(int iFd, std::map<std::string, Place>& oIndex)
{
  struct stat status = {};
  if (::fstat(iFd, &status) != 0) return KOSHRFromErrno(errno);
  if (!S_ISREG(status.st_mode)) return KOS_E_BAD_RSC_BUNDLE;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(status.st_size);
  // 8 + 4 + 8 = 20 bytes, the size of an empty bundle; a shorter file would make the subtraction
  // for end wrap.
  constexpr std::uint64_t kFixed = sizeof kMagic + 4 + sizeof kTrailer;
  if (fileSize < kFixed) return KOS_E_BAD_RSC_BUNDLE;
  const std::uint64_t end = fileSize - sizeof kTrailer;  // where the trailer starts

  unsigned char head[sizeof kMagic + 4];
  HRESULT hr = ReadAt(iFd, 0, head, sizeof head);
  if (FAILED(hr)) return hr;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return KOS_E_BAD_RSC_BUNDLE;
  const std::uint64_t count = Little(head + sizeof kMagic, 4);

  std::map<std::string, Place> index;
  std::uint64_t at = sizeof head;
  // A count too high for the file does not run on: each item takes at least 13 bytes, and the
  // checks stop at the first that does not fit.
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char length[8];
    if (end - at < 4) return KOS_E_BAD_RSC_BUNDLE;
    if (FAILED(hr = ReadAt(iFd, at, length, 4))) return hr;
    const std::uint64_t pathLength = Little(length, 4);
    at += 4;
    // The 8 reserves room for the content length after the path. The sum cannot wrap, as
    // pathLength comes from 4 bytes, and the check bounds the allocation below.
    if (pathLength == 0 || end - at < pathLength + 8) return KOS_E_BAD_RSC_BUNDLE;
    std::string path(pathLength, '\0');
    if (FAILED(hr = ReadAt(iFd, at, path.data(), pathLength))) return hr;
    at += pathLength;
    if (FAILED(hr = ReadAt(iFd, at, length, 8))) return hr;
    const std::uint64_t size = Little(length, 8);
    at += 8;
    // Compared with the bytes left instead of added to at, because a 64-bit size from the file
    // could make the sum wrap.
    if (end - at < size) return KOS_E_BAD_RSC_BUNDLE;
    if (!index.emplace(std::move(path), Place{at, size}).second) return KOS_E_BAD_RSC_BUNDLE;
    at += size;
  }
  unsigned char trailer[sizeof kTrailer];
  // Refuses bytes between the last item and the trailer, as when the count is too low. In a
  // 38-byte file holding "a" with "first", at runs 12, 16, 17, 25, 30, and end is 30.
  if (at != end) return KOS_E_BAD_RSC_BUNDLE;
  if (FAILED(hr = ReadAt(iFd, end, trailer, sizeof trailer))) return hr;
  if (std::memcmp(trailer, kTrailer, sizeof kTrailer) != 0) return KOS_E_BAD_RSC_BUNDLE;
  oIndex = std::move(index);
  return S_OK;
}

}  // namespace HLMSysRscFormat

KOSUnicodeString HLMSysRscJoinEntryPath(const KOSUnicodeString& iBase, const KOSUnicodeString& iName)
{
  if (iBase.IsEmpty()) return iName;
  const std::string base = iBase.ConvertToUTF8();
  // Looking at the last byte is enough, since in UTF-8 a backslash byte is never part of a longer
  // character. "g" and "g\" with "item2" both give "g\item2".
  return KOSUnicodeString(base.back() == '\\' ? base + iName.ConvertToUTF8() : base + "\\" + iName.ConvertToUTF8());
}

HRESULT HLMSysRscInitializeEx(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iFileName,
                              HLMSysRscHandle*& oHandle)
{
  oHandle = nullptr;
  if (iFileName.IsEmpty()) return E_INVALIDARG;
  const std::string path = KOSMakePath(iDirectory.ConvertToUTF8(), iFileName.ConvertToUTF8());
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? E_NOT_FOUND : KOSHRFromErrno(errno);
  auto* handle = new (std::nothrow) HLMSysRscHandle;
  if (!handle) {
    ::close(fd);
    return E_OUTOFMEMORY;
  }
  handle->fd = fd;
  const HRESULT hr = HLMSysRscFormat::ReadIndex(fd, handle->index);
  if (FAILED(hr)) {
    ::close(fd);
    delete handle;
    return hr;
  }
  oHandle = handle;
  return S_OK;
}

HRESULT HLMSysRscOpenEx(HLMSysRscHandle* iHandle, const KOSUnicodeString& iSearchPath, const KOSUnicodeString& iName,
                        HLMSysRscItem*& oItem)
{
  oItem = nullptr;
  if (!iHandle) return E_INVALIDARG;
  const auto found = iHandle->index.find(HLMSysRscJoinEntryPath(iSearchPath, iName).ConvertToUTF8());
  if (found == iHandle->index.end()) return KOS_E_RSC_NOT_FOUND;
  auto* item = new (std::nothrow) HLMSysRscItem;
  if (!item) return E_OUTOFMEMORY;
  item->bundle = iHandle;
  item->place = found->second;
  // Counted only once the item exists, so a failed open does not keep the bundle from being
  // closed.
  ++iHandle->openItems;
  oItem = item;
  return S_OK;
}

HRESULT HLMSysRscGetInfo(HLMSysRscItem* iItem, std::uint64_t& oSize)
{
  if (!iItem) return E_INVALIDARG;
  oSize = iItem->place.size;
  return S_OK;
}

HRESULT HLMSysRscRead(HLMSysRscItem* iItem, void* oBuffer, std::uint64_t iCount, std::uint64_t& oRead)
{
  oRead = 0;
  if (!iItem || (iCount > 0 && !oBuffer)) return E_INVALIDARG;
  // Cannot wrap, because position never passes the size. With 10 bytes, 8 of them read, a request
  // for 4 yields 2 and the next one 0.
  const std::uint64_t left = iItem->place.size - iItem->position;
  const std::uint64_t count = iCount < left ? iCount : left;
  const HRESULT hr =
      HLMSysRscFormat::ReadAt(iItem->bundle->fd, iItem->place.offset + iItem->position, oBuffer, count);
  if (FAILED(hr)) return hr;
  // Moved only after a full read, so a failed call can be repeated from the same place.
  iItem->position += count;
  oRead = count;
  return S_OK;
}

HRESULT HLMSysRscClose(HLMSysRscItem* iItem)
{
  if (!iItem) return E_INVALIDARG;
  --iItem->bundle->openItems;
  delete iItem;
  return S_OK;
}

HRESULT HLMSysRscFinalizeEx(HLMSysRscHandle* iHandle)
{
  if (!iHandle) return E_INVALIDARG;
  // The handle stays open and usable here, since open items still point to it; close them and call
  // again.
  if (iHandle->openItems != 0) return E_UNEXPECTED;
  ::close(iHandle->fd);
  delete iHandle;
  return S_OK;
}
