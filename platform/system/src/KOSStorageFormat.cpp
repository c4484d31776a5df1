/*
 * Reads and writes a storage file laid out as a 40-byte header, the stream bytes and then a
 * directory that runs to the end of the file. LoadTree checks the header and directory and builds
 * nodes that merely point at their stream bytes, which VerifyStream or LoadStream check later
 * against the crc. WriteTree writes a complete new file and reports where each stream landed
 * without changing the nodes. Adopt then switches the nodes to those places, so it belongs after a
 * successful WriteTree, once the source handle's file has been superseded.
 */
#include "KOSStorageFormat.h"

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "KOSStorage.h"
#include "KOSSysErrors.h"

namespace kosstg {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::uint32_t Crc(std::uint32_t iCrc, const void* iData, std::size_t iSize)
{
  // zlib takes the length as a uInt, so larger data is fed in pieces of at most 1 GiB. Passing the
  // previous result as iCrc continues a checksum over several buffers; 0 starts a new one.
  const auto* p = static_cast<const Bytef*>(iData);
  while (iSize > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(iSize, 1u << 30));
    iCrc = static_cast<std::uint32_t>(::crc32(iCrc, p, n));
    p += n;
    iSize -= n;
  }
  return iCrc;
}

void Put32(std::string& ioOut, std::uint32_t iValue)
{
  for (int i = 0; i < 4; ++i) ioOut.push_back(static_cast<char>((iValue >> (8 * i)) & 0xFF));
}

void Put64(std::string& ioOut, std::uint64_t iValue)
{
  for (int i = 0; i < 8; ++i) ioOut.push_back(static_cast<char>((iValue >> (8 * i)) & 0xFF));
}

// Little-endian, the reverse of Put32 and Put64: starting from the last byte, 28 01 00 00 (hex)
// gives 0x128 = 296.
std::uint64_t Get(const unsigned char* iBytes, int iCount)
{
  std::uint64_t value = 0;
  for (int i = iCount - 1; i >= 0; --i) value = (value << 8) | iBytes[i];
  return value;
}

// Reads exactly iSize bytes at iAt; a short read means the file is shorter
// than its directory says.
HRESULT ReadExactly(KOSStorageFiles& iFiles, int iHandle, std::uint64_t iAt, void* oBuffer, std::size_t iSize)
{
  auto* p = static_cast<char*>(oBuffer);
  while (iSize > 0) {
    const std::int64_t n = iFiles.ReadAt(iHandle, iAt, p, iSize);
    if (n < 0) return KOSHRFromErrno(static_cast<int>(-n));
    if (n == 0) return KOS_E_STG_CORRUPT;
    p += n;
    iAt += static_cast<std::uint64_t>(n);
    iSize -= static_cast<std::size_t>(n);
  }
  return S_OK;
}

// The directory: one entry per element, depth first, children in name order.
//   u8 type, u32 name length in UTF-16 units, the units (u16 each)
//   storage: u32 child count, then the children
//   stream:  u64 offset, u64 size, u32 crc32 of its bytes
class DirectoryReader {
 public:
  // Keeps a pointer into iBytes, which must therefore outlive the reader. iDataEnd is where the
  // directory starts in the file, and so the limit for stream bytes.
  DirectoryReader(const std::string& iBytes, std::uint64_t iDataEnd)
      : _p(reinterpret_cast<const unsigned char*>(iBytes.data())), _left(iBytes.size()), _dataEnd(iDataEnd)
  {
  }

  HRESULT ReadRoot(std::shared_ptr<Node>& oTree)
  {
    std::u16string name;
    int type = 0;
    if (!Header(type, name, true) || type != KOSStgTypeStorage) return KOS_E_STG_CORRUPT;
    oTree = std::make_shared<Node>();
    if (!Children(*oTree, 0)) return KOS_E_STG_CORRUPT;
    // Bytes left over after the root's last descendant mean the directory is malformed, even
    // though its crc matched.
    return _left == 0 ? S_OK : KOS_E_STG_CORRUPT;
  }

 private:
  bool Take(std::size_t iCount, const unsigned char*& oBytes)
  {
    if (iCount > _left) return false;
    oBytes = _p;
    _p += iCount;
    _left -= iCount;
    return true;
  }

  bool Number(int iCount, std::uint64_t& oValue)
  {
    const unsigned char* bytes;
    if (!Take(static_cast<std::size_t>(iCount), bytes)) return false;
    oValue = Get(bytes, iCount);
    return true;
  }

  bool Header(int& oType, std::u16string& oName, bool iRoot)
  {
    std::uint64_t type, length;
    if (!Number(1, type) || !Number(4, length)) return false;
    if (type != KOSStgTypeStorage && type != KOSStgTypeStream) return false;
    if (iRoot ? length != 0 : length == 0) return false;
    // Dividing _left instead of doubling length bounds the name before anything is allocated. It
    // also guarantees that the Take below succeeds, which is why its result is not looked at.
    if (length > _left / 2) return false;
    const unsigned char* units;
    Take(static_cast<std::size_t>(length) * 2, units);
    oName.resize(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < oName.size(); ++i) {
      oName[i] = static_cast<char16_t>(Get(units + 2 * i, 2));
      if (oName[i] == 0) return false;
    }
    oType = static_cast<int>(type);
    return true;
  }

  bool Children(Node& ioStorage, int iDepth)
  {
    std::uint64_t count;
    if (!Number(4, count)) return false;
    // The smallest child is an empty storage with a one-unit name: type 1, name length 4, name 2,
    // child count 4, so 11 bytes. With 30 bytes left, a count above 2 is refused at once.
    constexpr std::size_t kSmallestEntry = 1 + 4 + 2 + 4;
    if (count > _left / kSmallestEntry) return false;
    // Points at the key inside the map; std::map never moves its elements on insertion, so the
    // pointer stays valid for the next comparison.
    const std::u16string* previous = nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::u16string name;
      int type;
      if (!Header(type, name, false)) return false;
      if (previous && !(*previous < name)) return false;  // sorted, no duplicate
      auto node = std::make_shared<Node>();
      node->type = type;
      if (type == KOSStgTypeStorage) {
        // The depth test comes before the recursive call, so a deeply nested directory cannot
        // drive the recursion past kMaxDepth.
        if (iDepth + 1 > KOSStorage::kMaxDepth || !Children(*node, iDepth + 1)) return false;
      } else {
        std::uint64_t offset, size, crc;
        if (!Number(8, offset) || !Number(8, size) || !Number(4, crc)) return false;
        // The size is compared with the room left rather than adding offset and size, which could
        // wrap. With offset 40 and _dataEnd 100, size may be at most 60.
        if (offset < kHeaderSize || offset > _dataEnd || size > _dataEnd - offset) return false;
        node->inMemory = false;
        node->offset = offset;
        node->size = size;
        node->crc = static_cast<std::uint32_t>(crc);
      }
      auto placed = ioStorage.children.emplace(std::move(name), std::move(node)).first;
      previous = &placed->first;
    }
    return true;
  }

  const unsigned char* _p;
  std::size_t _left;
  std::uint64_t _dataEnd;
};

class TreeWriter {
 public:
  TreeWriter(KOSStorageFiles& iFiles, int iHandle, int iSource)
      : _files(iFiles), _handle(iHandle), _source(iSource), _buffer(kChunk)
  {
  }

  // Streams goes first because Entry needs the offset and crc it records for each stream. With two
  // streams of 10 and 5 bytes, they land at 40 and 50 and the directory at 55. The header goes
  // last, when the directory's offset, length and crc are known; until then a new file has no
  // valid magic and LoadTree refuses it.
  HRESULT Write(Node& iTree)
  {
    std::string directory;
    HRESULT hr = Streams(iTree);
    if (FAILED(hr)) return hr;
    Entry(directory, iTree, u"");
    const std::uint64_t dirOffset = _at;
    hr = Out(directory.data(), directory.size());
    if (FAILED(hr)) return hr;

    std::string header(kMagic, sizeof kMagic);
    Put32(header, kVersion);
    Put32(header, 0);
    Put64(header, dirOffset);
    Put64(header, directory.size());
    Put32(header, Crc(0, directory.data(), directory.size()));
    // Covers the 36 bytes gathered so far, including the directory's crc, and completes the
    // 40-byte header.
    Put32(header, Crc(0, header.data(), header.size()));
    const int rc = _files.WriteAt(_handle, 0, header.data(), header.size());
    if (rc != 0) return HRFromRc(rc);
    return S_OK;
  }

  Placements& TakePlaced() { return _placed; }

 private:
  HRESULT Out(const void* iData, std::size_t iSize)
  {
    const int rc = _files.WriteAt(_handle, _at, iData, iSize);
    if (rc != 0) return HRFromRc(rc);
    _at += iSize;
    return S_OK;
  }

  HRESULT Streams(Node& iStorage)
  {
    for (auto& [name, child] : iStorage.children) {
      HRESULT hr = child->type == KOSStgTypeStorage ? Streams(*child) : Stream(*child);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Appends one stream at _at and records its place. The node itself stays as it was, so a failed
  // write leaves the tree usable with its old file.
  HRESULT Stream(Node& iStream)
  {
    Placed placed{_at, 0};
    if (iStream.inMemory) {
      placed.crc = Crc(0, iStream.bytes.data(), iStream.bytes.size());
      HRESULT hr = Out(iStream.bytes.data(), iStream.bytes.size());
      if (FAILED(hr)) return hr;
      // The buffer may still hold file bytes copied for an earlier stream, so it is cleared before
      // serving as the zero tail.
      std::fill(_buffer.begin(), _buffer.end(), '\0');
      // Writes the zeros that size implies beyond bytes. With 3 bytes held and size 100000, the
      // tail of 99997 goes out as 65536 and 34461. bytes must not be longer than size, or this
      // unsigned difference wraps.
      for (std::uint64_t left = iStream.size - iStream.bytes.size(); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        placed.crc = Crc(placed.crc, _buffer.data(), n);
        hr = Out(_buffer.data(), n);
        if (FAILED(hr)) return hr;
        left -= n;
      }
    } else {
      for (std::uint64_t done = 0; done < iStream.size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(iStream.size - done, kChunk));
        HRESULT hr = ReadExactly(_files, _source, iStream.offset + done, _buffer.data(), n);
        if (FAILED(hr)) return hr;
        placed.crc = Crc(placed.crc, _buffer.data(), n);
        hr = Out(_buffer.data(), n);
        if (FAILED(hr)) return hr;
        done += n;
      }
      // Bytes that changed under us since the open are not carried on.
      if (placed.crc != iStream.crc) return KOS_E_STG_CORRUPT;
    }
    // The list goes to Adopt, which needs nodes it can change; the map gives Entry its lookup by
    // node.
    _placed.emplace_back(&iStream, placed);
    _offsets[&iStream] = placed;
    return S_OK;
  }

  // The field order must match what DirectoryReader takes. Children come out in the map's name
  // order, which satisfies the reader's strictly ascending check.
  void Entry(std::string& ioOut, const Node& iNode, const std::u16string& iName)
  {
    ioOut.push_back(static_cast<char>(iNode.type));
    Put32(ioOut, static_cast<std::uint32_t>(iName.size()));
    for (char16_t unit : iName) {
      ioOut.push_back(static_cast<char>(unit & 0xFF));
      ioOut.push_back(static_cast<char>(unit >> 8));
    }
    if (iNode.type == KOSStgTypeStorage) {
      Put32(ioOut, static_cast<std::uint32_t>(iNode.children.size()));
      for (const auto& [name, child] : iNode.children) Entry(ioOut, *child, name);
    } else {
      const Placed& placed = _offsets.at(&iNode);
      Put64(ioOut, placed.offset);
      Put64(ioOut, iNode.size);
      Put32(ioOut, placed.crc);
    }
  }

  KOSStorageFiles& _files;
  int _handle;
  int _source;
  std::vector<char> _buffer;
  std::uint64_t _at = kHeaderSize;
  Placements _placed;
  std::unordered_map<const Node*, Placed> _offsets;
};

}  // namespace

// Expects 0 or a negated errno, as the KOSStorageFiles methods return: -ENOSPC is passed on as
// ENOSPC.
HRESULT HRFromRc(int iRc) { return iRc == 0 ? S_OK : KOSHRFromErrno(-iRc); }

HRESULT LoadTree(KOSStorageFiles& iFiles, int iHandle, std::shared_ptr<Node>& oTree)
{
  try {
    std::uint64_t fileSize = 0;
    int rc = iFiles.Size(iHandle, fileSize);
    if (rc != 0) return HRFromRc(rc);
    if (fileSize < kHeaderSize) return KOS_E_STG_CORRUPT;
    unsigned char header[kHeaderSize];
    HRESULT hr = ReadExactly(iFiles, iHandle, 0, header, sizeof header);
    if (FAILED(hr)) return hr;
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return KOS_E_STG_CORRUPT;
    // The header's own crc is checked before its version, offsets or lengths are used.
    if (Get(header + 36, 4) != Crc(0, header, 36)) return KOS_E_STG_CORRUPT;
    if (Get(header + 8, 4) != kVersion || Get(header + 12, 4) != 0) return KOS_E_STG_CORRUPT;
    const std::uint64_t dirOffset = Get(header + 16, 8);
    const std::uint64_t dirLength = Get(header + 24, 8);
    // The directory must fill the file exactly from dirOffset on: in a 100-byte file with
    // dirOffset 55, dirLength must be 45. A cut or extended file fails here, and the allocation
    // below cannot exceed the file's size.
    if (dirOffset < kHeaderSize || dirOffset > fileSize || dirLength != fileSize - dirOffset)
      return KOS_E_STG_CORRUPT;
    std::string directory(static_cast<std::size_t>(dirLength), '\0');
    hr = ReadExactly(iFiles, iHandle, dirOffset, directory.data(), directory.size());
    if (FAILED(hr)) return hr;
    if (Get(header + 32, 4) != Crc(0, directory.data(), directory.size())) return KOS_E_STG_CORRUPT;
    return DirectoryReader(directory, dirOffset).ReadRoot(oTree);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WriteTree(KOSStorageFiles& iFiles, int iHandle, int iSourceHandle, Node& iTree, Placements& oPlaced)
{
  try {
    TreeWriter writer(iFiles, iHandle, iSourceHandle);
    const HRESULT hr = writer.Write(iTree);
    if (FAILED(hr)) return hr;
    const int rc = iFiles.Sync(iHandle);
    if (rc != 0) return HRFromRc(rc);
    // Handed over only after the sync succeeded. The entries hold raw node pointers, so the tree
    // must stay alive and keep its nodes until Adopt has run.
    oPlaced = std::move(writer.TakePlaced());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void Adopt(const Placements& iPlaced)
{
  for (const auto& [node, placed] : iPlaced) {
    node->inMemory = false;
    // Swapping with an empty string releases the buffer, whereas clear() may keep its capacity.
    std::string().swap(node->bytes);
    node->offset = placed.offset;
    node->crc = placed.crc;
    // The recorded crc was computed from the very bytes handed to the write, so the stream is not
    // read again to check it.
    node->verified = true;
  }
}

// Reads in chunks, so a large stream is checked without being held in memory. A failure leaves
// verified false, and the next call checks again.
HRESULT VerifyStream(KOSStorageFiles& iFiles, int iHandle, Node& ioStream)
{
  if (ioStream.inMemory || ioStream.verified) return S_OK;
  try {
    std::vector<char> buffer(kChunk);
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < ioStream.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ioStream.size - done, kChunk));
      const HRESULT hr = ReadExactly(iFiles, iHandle, ioStream.offset + done, buffer.data(), n);
      if (FAILED(hr)) return hr;
      crc = Crc(crc, buffer.data(), n);
      done += n;
    }
    if (crc != ioStream.crc) return KOS_E_STG_CORRUPT;
    ioStream.verified = true;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT LoadStream(KOSStorageFiles& iFiles, int iHandle, Node& ioStream)
{
  if (ioStream.inMemory) return S_OK;
  try {
    std::string bytes(static_cast<std::size_t>(ioStream.size), '\0');
    HRESULT hr = ReadExactly(iFiles, iHandle, ioStream.offset, bytes.data(), bytes.size());
    if (FAILED(hr)) return hr;
    if (Crc(0, bytes.data(), bytes.size()) != ioStream.crc) return KOS_E_STG_CORRUPT;
    // The node changes only after the whole stream was read and its crc matched; a failed load
    // leaves it referring to the file.
    ioStream.bytes = std::move(bytes);
    ioStream.inMemory = true;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace kosstg
