#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// Structured storages: one file holding a tree of named storages (folders)
// and streams (byte arrays). The file format is described in
// docs/storage-format.md.
//
// A root storage opened for writing works on a copy in memory of the tree
// (streams that are not changed stay in the file); only Commit of the root
// writes, by building a whole new file, syncing it and renaming it over the
// old one, so the file always holds one committed state. A writable root
// holds an open-file-description lock on its file: a second writer, in this
// process or another, fails with KOS_E_STG_LOCKED. Readers take no lock and
// see the state that was committed when they opened.
//
// A tree of storages and streams (a root, and every storage and stream opened
// through it) is used by one thread at a time.

// Codes of the structured storages.
inline constexpr HRESULT KOS_E_STG_NOT_FOUND = KOSMakeHR(0x8004B501u);      // no such file or element
inline constexpr HRESULT KOS_E_STG_ACCESS_DENIED = KOSMakeHR(0x8004B502u);  // a change through a read-only open
inline constexpr HRESULT KOS_E_STG_LOCKED = KOSMakeHR(0x80030021u);         // another writer holds the file
inline constexpr HRESULT KOS_E_STG_EXISTS = KOSMakeHR(0x8004B503u);         // the name is an element of the other kind
inline constexpr HRESULT KOS_E_STG_INVALID_NAME = KOSMakeHR(0x8004B504u);   // empty name or one with a NUL
inline constexpr HRESULT KOS_E_STG_CORRUPT = KOSMakeHR(0x8004B505u);        // the file is damaged or not a storage
inline constexpr HRESULT KOS_E_STG_REVERTED = KOSMakeHR(0x8004B506u);       // its root was closed

enum KOSStorageElementType : int {
  KOSStgTypeStorage = 1,
  KOSStgTypeStream = 2,
  KOSStgTypeLockBytes = 3,  // never produced by this platform
  KOSStgTypeProperty = 4,   // never produced by this platform
};

struct KOSStreamStat {
  KOSUnicodeString name;
  int type = KOSStgTypeStream;
  std::uint64_t size = 0;
};

class KOSStream;

namespace kosstg {
struct Node;
struct Root;
}  // namespace kosstg

class KOSStorage {
 public:
  // Access, the low two bits of every mode: 0 read, 1 write, 2 read and write
  // (a writer may read too); 3 is refused. Other bits are accepted and change
  // nothing, except kCreate.
  static constexpr int kAccessMask = 0x3;
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;
  static constexpr int kReadWrite = 2;
  // With write access: start from an empty storage or stream, creating a
  // missing one (a root file is replaced at its first commit).
  static constexpr int kCreate = 0x1000;
  // Root options. kCreateMissing: a write open creates a missing file.
  // kKeepContent: a write open without kCreate keeps what the file holds;
  // without it the open starts from an empty storage. Other bits change
  // nothing. Read opens ignore the options: the file must exist.
  static constexpr int kCreateMissing = 0x800000;
  static constexpr int kKeepContent = 0x2;

  // Opens the storage file at iPath. oStorage gets the root (free it with
  // Close), or null with: KOS_E_STG_NOT_FOUND (no file, or nothing to
  // create it), KOS_E_STG_CORRUPT (not a sound storage file), KOS_E_STG_LOCKED
  // (a writer holds it), E_INVALIDARG (access 3), or a file-layer code.
  // A write open creates a missing file at once (empty, durable).
  static HRESULT OpenRootStg(const KOSUnicodeString& iPath, int iMode, KOSStorage*& oStorage, int iOptions);

  // Opens the child storage or stream iName. With write access a missing one
  // is created, and kCreate replaces an existing element (of either kind)
  // by an empty one. Codes: KOS_E_STG_INVALID_NAME (empty, or holding a NUL),
  // KOS_E_STG_NOT_FOUND, KOS_E_STG_EXISTS (the element is of the other kind),
  // KOS_E_STG_ACCESS_DENIED (write access through a read-only storage),
  // KOS_E_STG_CORRUPT (a stream whose bytes do not match their checksum),
  // E_INVALIDARG (access 3, or a storage nested deeper than kMaxDepth).
  HRESULT OpenStorage(const KOSUnicodeString& iName, int iMode, KOSStorage*& oStorage);
  HRESULT OpenStream(const KOSUnicodeString& iName, int iMode, KOSStream*& oStream);
  HRESULT CreateStorage(const KOSUnicodeString& iName, KOSStorage*& oStorage)
  {
    return OpenStorage(iName, kReadWrite | kCreate, oStorage);
  }
  HRESULT CreateStream(const KOSUnicodeString& iName, KOSStream*& oStream)
  {
    return OpenStream(iName, kReadWrite | kCreate, oStream);
  }

  // One element per call, in the order of their names (UTF-16 units): S_OK
  // with its name and type, S_FALSE after the last. iRestart starts over;
  // otherwise the call goes on after the name it gave last, so destroying or
  // adding elements meanwhile neither skips nor repeats one.
  HRESULT EnumElements(bool iRestart, KOSUnicodeString& oName, int& oType);
  // Removes the element iName (a storage with everything under it).
  HRESULT DestroyElement(const KOSUnicodeString& iName);

  // On the root: makes every change of the tree durable and visible to new
  // readers in one step; S_OK at once when nothing changed. On a child: S_OK
  // (changes are part of the root's tree as they are made). A failure leaves
  // the file as it was and the changes in memory.
  HRESULT Commit();
  // Frees this object. Closing the root drops its uncommitted changes,
  // releases the file and its lock; storages and streams still open under it
  // then answer KOS_E_STG_REVERTED. iFlags is accepted and changes nothing.
  HRESULT Close(int iFlags = 0);

  bool IsRoot() const { return _isRoot; }

  // Storages nest at most this deep under the root.
  static constexpr int kMaxDepth = 256;

  KOSStorage(const KOSStorage&) = delete;
  KOSStorage& operator=(const KOSStorage&) = delete;

 private:
  KOSStorage(std::shared_ptr<kosstg::Root> iRoot, std::shared_ptr<kosstg::Node> iNode, bool iWritable, bool iIsRoot,
             int iDepth);
  ~KOSStorage();
  HRESULT _Check(bool iChange) const;

  std::shared_ptr<kosstg::Root> _root;
  std::shared_ptr<kosstg::Node> _node;
  bool _writable;
  bool _isRoot;
  int _depth;                                // 0 for the root
  std::optional<std::u16string> _enumAfter;  // last name EnumElements gave
};

class KOSStream {
 public:
  // Reads up to iSize bytes at the current position and moves it; oRead (may
  // be null) gets the count, short at the end.
  HRESULT Read(void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead);
  // Writes iSize bytes at the current position (extending the stream) and
  // moves it. KOS_E_STG_ACCESS_DENIED when opened for reading.
  HRESULT Write(const void* iBuffer, std::uint32_t iSize, std::uint32_t* oWritten);
  // Moves the position: iOrigin 0 from the start, 1 from the current
  // position, 2 from the end. E_INVALIDARG for another origin or a position
  // before the start. oPosition (may be null) gets the new position.
  HRESULT Seek(std::int64_t iMove, int iOrigin, std::uint64_t* oPosition);
  HRESULT Stat(KOSStreamStat& oStat);
  // Cuts or extends (with zeros) the stream to iSize bytes.
  HRESULT SetSize(std::uint64_t iSize);
  // S_OK: the bytes reach the file with the root's commit.
  HRESULT Commit();
  // Frees this object.
  HRESULT Close();

  KOSStream(const KOSStream&) = delete;
  KOSStream& operator=(const KOSStream&) = delete;

 private:
  friend class KOSStorage;
  KOSStream(std::shared_ptr<kosstg::Root> iRoot, std::shared_ptr<kosstg::Node> iNode, KOSUnicodeString iName,
            bool iWritable);
  ~KOSStream();
  HRESULT _Check(bool iChange) const;

  std::shared_ptr<kosstg::Root> _root;
  std::shared_ptr<kosstg::Node> _node;
  KOSUnicodeString _name;
  bool _writable;
  std::uint64_t _position = 0;
};
