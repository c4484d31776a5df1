/*
 * Keeps a tree of named storages and streams in one file, edited in memory and written back as a
 * whole. Opening the root loads the tree or starts an empty one; the storages and streams opened
 * below share its Root, and those on the same Node see each other's changes. A change only marks
 * the root dirty, until Commit on the root storage writes a new file and renames it over the old
 * one. Writers lock the file while they have it open, readers take no lock. Closing the root turns
 * further use of what was opened from it into KOS_E_STG_REVERTED.
 */
#include "KOSStorage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

#include "KOSStorageFormat.h"
#include "KOSSysErrors.h"

using kosstg::Node;
using kosstg::Root;

namespace {

// A writable open retries this often when the file is replaced between its
// open and its lock.
constexpr int kOpenAttempts = 64;

bool ValidName(const KOSUnicodeString& iName)
{
  const std::u16string_view units = iName.Units();
  return !units.empty() && units.find(u'\0') == std::u16string::npos;
}

bool ValidAccess(int iMode) { return (iMode & KOSStorage::kAccessMask) != 3; }
bool WantsWrite(int iMode) { return (iMode & KOSStorage::kAccessMask) != KOSStorage::kRead; }

std::shared_ptr<Node> EmptyNode(int iType)
{
  auto node = std::make_shared<Node>();
  node->type = iType;
  return node;
}

// Writes an empty storage as a new file at iPath, unless one appears there
// first (then that one stands).
HRESULT CreateEmptyFile(KOSStorageFiles& iFiles, const std::string& iPath)
{
  static std::atomic<unsigned> sCount{0};
  // The pid and the counter keep apart the processes and threads that create the same path.
  const std::string temp =
      iPath + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(sCount.fetch_add(1));
  int handle = -1;
  int rc = iFiles.CreateExclusive(temp, handle);
  if (rc == -EEXIST) {  // left by a killed process that had our pid
    iFiles.Remove(temp);
    rc = iFiles.CreateExclusive(temp, handle);
  }
  if (rc != 0) return kosstg::HRFromRc(rc);
  Node empty;
  kosstg::Placements placed;
  HRESULT hr = kosstg::WriteTree(iFiles, handle, -1, empty, placed);
  iFiles.Close(handle);
  if (SUCCEEDED(hr)) {
    rc = iFiles.Rename(temp, iPath, false);
    if (rc == 0) rc = iFiles.SyncDirOf(iPath);
    if (rc == -EEXIST) rc = 0;  // another creator won: its file stands
    hr = kosstg::HRFromRc(rc);
  }
  iFiles.Remove(temp);
  return hr;
}

// Opens, locks, then checks that the path still names the locked file. If another writer commits
// and closes between the open and the lock, the lock is on a file no longer at iPath, so that one
// is closed and the new one opened. A file just created goes through the same loop, whoever made
// it.
HRESULT OpenWritable(KOSStorageFiles& iFiles, const std::string& iPath, bool iMayCreate, int& oHandle)
{
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int handle = -1;
    int rc = iFiles.Open(iPath, true, handle);
    if (rc == -ENOENT) {
      if (!iMayCreate) return KOS_E_STG_NOT_FOUND;
      const HRESULT hr = CreateEmptyFile(iFiles, iPath);
      if (FAILED(hr)) return hr;
      continue;
    }
    if (rc != 0) return kosstg::HRFromRc(rc);
    rc = iFiles.Lock(handle);
    bool same = false;
    if (rc == 0) rc = iFiles.IsAt(handle, iPath, same);
    if (rc != 0 || !same) {
      iFiles.Close(handle);
      // Another writer holds the lock: this is reported at once, not waited for.
      if (rc == -EAGAIN) return KOS_E_STG_LOCKED;
      if (rc != 0) return kosstg::HRFromRc(rc);
      continue;  // replaced by a commit meanwhile: open the new file
    }
    oHandle = handle;
    return S_OK;
  }
  return KOS_E_STG_LOCKED;
}

}  // namespace

// ---- KOSStorage

KOSStorage::KOSStorage(std::shared_ptr<Root> iRoot, std::shared_ptr<Node> iNode, bool iWritable, bool iIsRoot,
                       int iDepth)
    : _root(std::move(iRoot)), _node(std::move(iNode)), _writable(iWritable), _isRoot(iIsRoot), _depth(iDepth)
{
}

KOSStorage::~KOSStorage() = default;

// A reader goes on reading the file it opened even after a commit has renamed a new one over the
// path. A writer gets the old tree only with kKeepContent and without kCreate; otherwise it starts
// empty, yet the file on disk keeps its content until Commit.
HRESULT KOSStorage::OpenRootStg(const KOSUnicodeString& iPath, int iMode, KOSStorage*& oStorage, int iOptions)
{
  oStorage = nullptr;
  if (!ValidAccess(iMode) || iPath.IsEmpty()) return E_INVALIDARG;
  try {
    auto root = std::make_shared<Root>();
    root->files = &KOSStorageGetFiles();
    root->path = iPath.ConvertToUTF8();
    root->writable = WantsWrite(iMode);
    KOSStorageFiles& files = *root->files;
    if (!root->writable) {
      const int rc = files.Open(root->path, false, root->handle);
      if (rc == -ENOENT) return KOS_E_STG_NOT_FOUND;
      if (rc != 0) return kosstg::HRFromRc(rc);
      const HRESULT hr = kosstg::LoadTree(files, root->handle, root->tree);
      if (FAILED(hr)) return hr;
    } else {
      const bool create = (iMode & kCreate) != 0;
      HRESULT hr = OpenWritable(files, root->path, create || (iOptions & kCreateMissing) != 0, root->handle);
      if (FAILED(hr)) return hr;
      if (create || (iOptions & kKeepContent) == 0) {
        root->tree = EmptyNode(KOSStgTypeStorage);
        root->dirty = true;  // the file is replaced at the first commit
      } else {
        hr = kosstg::LoadTree(files, root->handle, root->tree);
        if (FAILED(hr)) return hr;
      }
    }
    oStorage = new KOSStorage(root, root->tree, root->writable, true, 0);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT KOSStorage::_Check(bool iChange) const
{
  if (_root->closed) return KOS_E_STG_REVERTED;
  if (iChange && !_writable) return KOS_E_STG_ACCESS_DENIED;
  return S_OK;
}

HRESULT KOSStorage::OpenStorage(const KOSUnicodeString& iName, int iMode, KOSStorage*& oStorage)
{
  oStorage = nullptr;
  if (!ValidAccess(iMode)) return E_INVALIDARG;
  if (!ValidName(iName)) return KOS_E_STG_INVALID_NAME;
  const bool write = WantsWrite(iMode);
  HRESULT hr = _Check(write);
  if (FAILED(hr)) return hr;
  if (_depth + 1 > kMaxDepth) return E_INVALIDARG;
  try {
    auto& children = _node->children;
    auto found = children.find(std::u16string(iName.Units()));
    // kCreate replaces whatever has this name, a stream as well. Objects still open on the old
    // node keep it alive, but it is out of the tree, so what they write is not committed.
    if (found != children.end() && write && (iMode & kCreate)) {
      found->second = EmptyNode(KOSStgTypeStorage);
      _root->dirty = true;
    } else if (found != children.end()) {
      if (found->second->type != KOSStgTypeStorage) return KOS_E_STG_EXISTS;
    } else {
      if (!write) return KOS_E_STG_NOT_FOUND;
      found = children.emplace(iName.Units(), EmptyNode(KOSStgTypeStorage)).first;
      _root->dirty = true;
    }
    oStorage = new KOSStorage(_root, found->second, write, false, _depth + 1);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT KOSStorage::OpenStream(const KOSUnicodeString& iName, int iMode, KOSStream*& oStream)
{
  oStream = nullptr;
  if (!ValidAccess(iMode)) return E_INVALIDARG;
  if (!ValidName(iName)) return KOS_E_STG_INVALID_NAME;
  const bool write = WantsWrite(iMode);
  HRESULT hr = _Check(write);
  if (FAILED(hr)) return hr;
  try {
    auto& children = _node->children;
    auto found = children.find(std::u16string(iName.Units()));
    if (found != children.end() && write && (iMode & kCreate)) {
      found->second = EmptyNode(KOSStgTypeStream);
      _root->dirty = true;
    } else if (found != children.end()) {
      if (found->second->type != KOSStgTypeStream) return KOS_E_STG_EXISTS;
      // Checked before the stream is handed out, so that a failure here fails the open.
      hr = kosstg::VerifyStream(*_root->files, _root->handle, *found->second);
      if (FAILED(hr)) return hr;
    } else {
      if (!write) return KOS_E_STG_NOT_FOUND;
      found = children.emplace(iName.Units(), EmptyNode(KOSStgTypeStream)).first;
      _root->dirty = true;
    }
    oStream = new KOSStream(_root, found->second, iName, write);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// The position is the last name returned, not an iterator, so elements may be added or destroyed
// between calls: after "b" is returned and destroyed, upper_bound still finds the next name, say
// "c". At the end S_FALSE is returned and the position stays.
HRESULT KOSStorage::EnumElements(bool iRestart, KOSUnicodeString& oName, int& oType)
{
  const HRESULT hr = _Check(false);
  if (FAILED(hr)) return hr;
  if (iRestart) _enumAfter.reset();
  const auto& children = _node->children;
  const auto next = _enumAfter ? children.upper_bound(*_enumAfter) : children.begin();
  if (next == children.end()) return S_FALSE;
  _enumAfter = next->first;
  oName = KOSUnicodeString(next->first);
  oType = next->second->type;
  return S_OK;
}

HRESULT KOSStorage::DestroyElement(const KOSUnicodeString& iName)
{
  if (!ValidName(iName)) return KOS_E_STG_INVALID_NAME;
  const HRESULT hr = _Check(true);
  if (FAILED(hr)) return hr;
  if (_node->children.erase(std::u16string(iName.Units())) == 0) return KOS_E_STG_NOT_FOUND;
  _root->dirty = true;
  return S_OK;
}

// Writes only when called on the root storage with changes pending; on a child it returns S_OK and
// the changes wait for the root. Until the rename succeeds the old file, its handle and the dirty
// mark are left alone, so a failed commit can be tried again.
HRESULT KOSStorage::Commit()
{
  HRESULT hr = _Check(false);
  if (FAILED(hr)) return hr;
  if (!_isRoot || !_root->writable || !_root->dirty) return S_OK;
  Root& root = *_root;
  KOSStorageFiles& files = *root.files;
  // Only the holder of the lock writes this name, so a file there is left
  // by a writer that died.
  const std::string temp = root.path + ".commit";
  files.Remove(temp);
  int handle = -1;
  int rc = files.CreateExclusive(temp, handle);
  if (rc != 0) return kosstg::HRFromRc(rc);
  // Locked before it gets the name, so that no writer can take it.
  rc = files.Lock(handle);
  kosstg::Placements placed;
  // The old handle is passed along because streams not loaded into memory have their bytes only in
  // the old file.
  hr = rc == 0 ? kosstg::WriteTree(files, handle, root.handle, *root.tree, placed) : kosstg::HRFromRc(rc);
  if (SUCCEEDED(hr)) hr = kosstg::HRFromRc(files.Rename(temp, root.path, true));
  if (FAILED(hr)) {
    files.Close(handle);
    files.Remove(temp);
    return hr;
  }
  // The new state is live: the tree now lives in the new file.
  files.Close(root.handle);
  // Handle and offsets must change together: Read applies a node's offset to root.handle, and an
  // offset from one file would find the wrong bytes in the other.
  root.handle = handle;
  kosstg::Adopt(placed);
  root.dirty = false;
  return kosstg::HRFromRc(files.SyncDirOf(root.path));
}

// On the root, changes since the last Commit are dropped. The object deletes itself, so the
// caller's pointer is dead afterwards. The shared Root outlives it while other objects hold it,
// which lets those see the closed flag.
HRESULT KOSStorage::Close(int)
{
  if (_isRoot) {
    _root->closed = true;
    _root->Release();
    _root->tree.reset();
  }
  delete this;
  return S_OK;
}

// ---- KOSStream

KOSStream::KOSStream(std::shared_ptr<Root> iRoot, std::shared_ptr<Node> iNode, KOSUnicodeString iName,
                     bool iWritable)
    : _root(std::move(iRoot)), _node(std::move(iNode)), _name(std::move(iName)), _writable(iWritable)
{
}

KOSStream::~KOSStream() = default;

HRESULT KOSStream::_Check(bool iChange) const
{
  if (_root->closed) return KOS_E_STG_REVERTED;
  if (iChange && !_writable) return KOS_E_STG_ACCESS_DENIED;
  return S_OK;
}

HRESULT KOSStream::Read(void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead)
{
  if (oRead) *oRead = 0;
  HRESULT hr = _Check(false);
  if (FAILED(hr)) return hr;
  if (iSize > 0 && !oBuffer) return E_INVALIDARG;
  Node& node = *_node;
  // With size 10 and position 8, a request for 4 bytes reads 2. At or past the end the count is 0
  // and the call still returns S_OK.
  const std::uint64_t count = _position >= node.size ? 0 : std::min<std::uint64_t>(iSize, node.size - _position);
  auto* out = static_cast<char*>(oBuffer);
  if (count > 0 && node.inMemory) {
    const std::uint64_t stored = node.bytes.size();
    // The size may exceed the bytes held, after SetSize grew the stream. With 6 bytes held, size
    // 10 and position 4, a read of 8 gives count 6: 2 from bytes, then 4 zeros.
    const std::uint64_t fromBytes = _position >= stored ? 0 : std::min(count, stored - _position);
    if (fromBytes > 0) std::memcpy(out, node.bytes.data() + _position, static_cast<std::size_t>(fromBytes));
    std::memset(out + fromBytes, 0, static_cast<std::size_t>(count - fromBytes));
  } else if (count > 0) {
    std::uint64_t done = 0;
    while (done < count) {
      const std::int64_t n = _root->files->ReadAt(_root->handle, node.offset + _position + done, out + done,
                                                 static_cast<std::size_t>(count - done));
      if (n < 0) return KOSHRFromErrno(static_cast<int>(-n));
      if (n == 0) return KOS_E_STG_CORRUPT;
      done += static_cast<std::uint64_t>(n);
    }
  }
  _position += count;
  if (oRead) *oRead = static_cast<std::uint32_t>(count);
  return S_OK;
}

// The stream is brought into memory before it is changed, so the stored file is untouched until
// Commit. Writing past the end fills the gap with zeros: with 3 bytes held and position 5, a write
// of 2 makes 7 bytes, of which those at 3 and 4 are zero.
HRESULT KOSStream::Write(const void* iBuffer, std::uint32_t iSize, std::uint32_t* oWritten)
{
  if (oWritten) *oWritten = 0;
  HRESULT hr = _Check(true);
  if (FAILED(hr)) return hr;
  if (iSize == 0) return S_OK;
  if (!iBuffer) return E_INVALIDARG;
  // Keeps the end computed below from wrapping round.
  if (_position > UINT64_MAX - iSize) return E_INVALIDARG;
  Node& node = *_node;
  try {
    hr = kosstg::LoadStream(*_root->files, _root->handle, node);
    if (FAILED(hr)) return hr;
    const std::uint64_t end = _position + iSize;
    if (end > node.bytes.max_size()) return E_OUTOFMEMORY;
    if (node.bytes.size() < end) node.bytes.resize(static_cast<std::size_t>(end), '\0');
    std::memcpy(node.bytes.data() + _position, iBuffer, iSize);
    node.size = std::max(node.size, end);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  _root->dirty = true;
  _position += iSize;
  if (oWritten) *oWritten = iSize;
  return S_OK;
}

// Origin 0 counts from the start, 1 from the position, 2 from the end. With size 10, a move of -3
// from the end gives 7, and -11 is refused. Positions past the end are allowed: Read gives nothing
// there and Write fills the gap.
HRESULT KOSStream::Seek(std::int64_t iMove, int iOrigin, std::uint64_t* oPosition)
{
  HRESULT hr = _Check(false);
  if (FAILED(hr)) return hr;
  std::int64_t base;
  switch (iOrigin) {
    case 0: base = 0; break;
    case 1: base = static_cast<std::int64_t>(_position); break;
    case 2: base = static_cast<std::int64_t>(_node->size); break;
    default: return E_INVALIDARG;
  }
  std::int64_t target;
  if (__builtin_add_overflow(base, iMove, &target) || target < 0) return E_INVALIDARG;
  _position = static_cast<std::uint64_t>(target);
  if (oPosition) *oPosition = _position;
  return S_OK;
}

HRESULT KOSStream::Stat(KOSStreamStat& oStat)
{
  const HRESULT hr = _Check(false);
  if (FAILED(hr)) return hr;
  oStat.name = _name;
  oStat.type = KOSStgTypeStream;
  oStat.size = _node->size;
  return S_OK;
}

HRESULT KOSStream::SetSize(std::uint64_t iSize)
{
  HRESULT hr = _Check(true);
  if (FAILED(hr)) return hr;
  Node& node = *_node;
  if (iSize == node.size) return S_OK;
  try {
    // Emptying needs none of the stored bytes, so the node is marked as in memory with nothing in
    // it.
    if (!node.inMemory && iSize == 0) {
      node.inMemory = true;
      node.bytes.clear();
    }
    hr = kosstg::LoadStream(*_root->files, _root->handle, node);
    if (FAILED(hr)) return hr;
    // The cut bytes must go, or growing again would show them: 10 bytes set to 4 and then to 8
    // have zeros at 4 to 7.
    if (iSize < node.bytes.size()) node.bytes.resize(static_cast<std::size_t>(iSize));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  node.size = iSize;  // bytes past node.bytes read as zeros
  _root->dirty = true;
  return S_OK;
}

// Writes nothing: a stream's changes reach the file with the root storage's Commit.
HRESULT KOSStream::Commit() { return _Check(false); }

HRESULT KOSStream::Close()
{
  delete this;
  return S_OK;
}
