#pragma once

// Internal: the in-memory tree of a structured storage and its file format
// (docs/storage-format.md).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KOSHResult.h"
#include "KOSStorageFiles.h"

namespace kosstg {

inline constexpr char kMagic[8] = {'K', 'O', 'S', 'S', 'T', 'G', '\r', '\n'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kHeaderSize = 40;

// One element. A stream's bytes are either in the root's file (offset, crc;
// checked against the crc once, before first use) or, once changed, in
// memory: bytes, then zeros up to size.
struct Node {
  int type = 1;  // KOSStorageElementType: 1 storage, 2 stream
  std::map<std::u16string, std::shared_ptr<Node>> children;  // storages only
  bool inMemory = true;
  std::string bytes;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
  bool verified = false;
};

// What a root and everything opened under it share.
struct Root {
  KOSStorageFiles* files = nullptr;
  std::string path;
  int handle = -1;      // the committed file (locked when writable)
  bool writable = false;
  bool closed = false;  // Close of the root: the others are reverted
  bool dirty = false;   // changes since the last commit
  std::shared_ptr<Node> tree;

  ~Root() { Release(); }
  void Release()
  {
    if (handle >= 0) files->Close(handle);
    handle = -1;
  }
};

// Reads and checks the header and directory of the file open on iHandle.
HRESULT LoadTree(KOSStorageFiles& iFiles, int iHandle, std::shared_ptr<Node>& oTree);
struct Placed {
  std::uint64_t offset;
  std::uint32_t crc;
};
using Placements = std::vector<std::pair<Node*, Placed>>;

// Writes iTree as a whole new file on iHandle and syncs it (stream bytes that
// are still in the file are copied from iSourceHandle and checked against
// their crc). oPlaced tells where each stream went.
HRESULT WriteTree(KOSStorageFiles& iFiles, int iHandle, int iSourceHandle, Node& iTree, Placements& oPlaced);
// Once the new file is in place: its streams refer to it, their memory freed.
void Adopt(const Placements& iPlaced);
// Makes sure a stream's file bytes match their crc (once).
HRESULT VerifyStream(KOSStorageFiles& iFiles, int iHandle, Node& ioStream);
// Brings a stream's bytes into memory.
HRESULT LoadStream(KOSStorageFiles& iFiles, int iHandle, Node& ioStream);
HRESULT HRFromRc(int iRc);

}  // namespace kosstg
