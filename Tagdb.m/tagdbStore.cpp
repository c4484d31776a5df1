// Store files, version tables and transaction phases. The tree and the node
// cache are in tagdbStoreTree.cpp.

#include "tagdbStore.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "KOSVVSCacheTrace.h"
#include "KOSFatalCheck.h"
#include "tagdbEngineBase.h"
#include "tagdbItrBase.h"

namespace Tagdb {

namespace {

constexpr int RootAttempts = 100;
constexpr int LoadAttempts = 100;

// Reports of a failed root write in commit, by the step that failed.
const char* const CommitReports[] = {"Tagdb::S::commit::open root file", "Tagdb::S::commit::writeInteger",
                                     "Tagdb::S::commit::close root file"};

}  // namespace

tagdbStore::tagdbStore(tagdbEngineBase* iDb, const KOSUnicodeString& iPath, KeyReader iKeyReader,
                       RecordReader iRecordReader)
    : _db(iDb), _path(iPath), _path8(iPath.ConvertToUTF8()), _keyReader(iKeyReader), _recordReader(iRecordReader)
{
  KOS_FATAL_CHECK(_db);
  _file = _db->fileFactory()();
  KOS_FATAL_CHECK(_file);
  _file->informOnFileAccess(_db->fileAccessCallback());
  _buckets.resize(static_cast<size_t>(_db->cacheSize() > 0 ? _db->cacheSize() : 1));
  for (tagdbListElem& b : _buckets) b.initialise();
  _lru.initialise();
  _keyReader(_keyProto, nullptr);
  _recordReader(_recProto, nullptr);
  _itrs.reserve(16);
}

tagdbStore::~tagdbStore()
{
  dropCache(False, nullptr);
  delete _file;
  if (_keyProto) _keyProto->release();
  if (_recProto) _recProto->release();
}

int tagdbStore::nextVersion(int iVersion)
{
  return iVersion == INT32_MAX || iVersion + 1 < 0 ? 2 : iVersion + 1;
}

int tagdbStore::currentVersion(tagdbId iId) const
{
  const size_t i = static_cast<size_t>(iId);
  return _newVersions[i] != 0 ? _newVersions[i] : _committed[i];
}

std::string tagdbStore::controlFilePath(int iVersion) const { return _path8 + "-x-" + std::to_string(iVersion); }

std::string tagdbStore::versionNodePath(tagdbId iId, int iVersion) const
{
  return _path8 + "-" + std::to_string(iId) + "-" + std::to_string(std::abs(iVersion));
}

tagdbFile* tagdbStore::openNode(tagdbId iId, FileMode iMode)
{
  return _file->open(currentNodePath(iId), iMode) == Ok ? _file : nullptr;
}

void tagdbStore::report(const std::string& iMessage) const { NewCacheTraceInAbendFile(iMessage, E_FAIL, _path8); }

void tagdbStore::resetTables(tagdbId iCount)
{
  _nodeCount = iCount;
  _capacity = iCount == 1 ? 16 : 2 * iCount + 2;
  _committed.assign(static_cast<size_t>(_capacity), 0);
  _newVersions.assign(static_cast<size_t>(_capacity), 0);
  _written.assign(static_cast<size_t>(_capacity), 0);
  _freeScan = iCount;
}

// ---- root file

Status tagdbStore::readRoot(int& oVersion)
{
  for (int attempt = 1;; ++attempt) {
    if (_file->open(_path8, ReadMode) == Ok) {
      int version = 0;
      const Status st = _file->readInteger(version);
      // More than the one integer is no version (start refuses 0).
      if (st == Ok && _file->bytesLeft() > 0) version = 0;
      if (_file->close() == Ok && st == Ok) {
        oVersion = version;
        return Ok;
      }
    } else if (_file->lastError() == ENOENT) {
      // Only a missing root is created, and only when nobody else did.
      if (writeRoot(1, true) != Ok) {
        report("Tagdb::S::start::open root file");
        return Failure;
      }
    } else {
      report("Tagdb::S::start::open root file");
      return Failure;
    }
    if (attempt >= RootAttempts) {
      report("Tagdb::S::start stat");
      return Failure;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status tagdbStore::writeRoot(int iVersion, bool iCreate, int* oStep)
{
  int step = RootOpen;
  if (!oStep) oStep = &step;
  *oStep = RootOpen;
  static std::atomic<unsigned> counter{0};
  const std::string tmp = _path8 + "-r-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // The callback hears of the root, the name that changes for other processes.
  _file->announce(_path8, WriteMode);
  if (_file->fileCreateExclusive(tmp) != Ok) {
    if (_file->lastError() != EEXIST) return Failure;
    _file->fileRemove(tmp);  // left by a killed process that had our pid
    if (_file->fileCreateExclusive(tmp) != Ok) return Failure;
  }
  *oStep = RootWrite;
  Status st = _file->writeInteger(iVersion);
  if (st == Ok) {
    *oStep = RootClose;
    st = _file->sync();
  }
  if (_file->close() != Ok) st = Failure;
  if (st != Ok) {
    _file->fileRemove(tmp);
    return Failure;
  }
  Status placed = _file->fileRename(tmp, _path8, iCreate ? False : True);
  bool linked = false;
  if (placed != Ok && iCreate && _file->lastError() == EINVAL) {
    // File systems without a rename that refuses to replace (network shares,
    // many FUSE mounts): a hard link refuses to replace as well.
    placed = _file->fileLink(tmp, _path8);
    linked = placed == Ok;
  }
  const bool taken = placed != Ok && iCreate && _file->lastError() == EEXIST;
  if (placed != Ok || linked) _file->fileRemove(tmp);
  // A creator that finds a root made meanwhile keeps it: nobody empties a live store.
  if (placed != Ok) return taken ? Ok : Failure;
  return _file->fileSyncDir(_path8);
}

// ---- phases

Status tagdbStore::start()
{
  int version = 1;
  if (_db->transMode() != EmptyStore && readRoot(version) != Ok) return Failure;
  if (version == _controlVersion && version > 0) return Ok;
  if (_changed) {
    // Rebuilding the tables would drop this transaction's new versions.
    report("Tagdb::S::start::tryload");
    return Failure;
  }
  std::vector<int> old = std::move(_committed);
  const tagdbId oldCount = _controlVersion > 0 ? _nodeCount : 0;
  _controlVersion = version;
  if (version <= 0 || tryload() != Ok) {
    // Nothing loaded: the next start reads everything again.
    _controlVersion = 0;
    resetTables(0);
    dropCache(False, nullptr);
    report("Tagdb::S::start::tryload");
    return Failure;
  }
  dropCache(False, oldCount ? old.data() : nullptr, oldCount);
  ++_reloads;
  return Reloaded;
}

Status tagdbStore::tryload()
{
  if (_controlVersion == 1) {
    resetTables(1);
    _committed[0] = 1;
    _freeScan = 1;
    return Ok;
  }
  if (_file->open(controlFilePath(_controlVersion), ReadMode) != Ok) return Failure;
  tagdbId count = 0;
  Status st = _file->readtagdbId(count);
  const std::int64_t left = _file->bytesLeft();
  if (st == Ok && (count < 1 || count > INT32_MAX / 4 || (left >= 0 && count * 4 != left))) st = Failure;
  if (st == Ok) {
    resetTables(count);
    for (tagdbId i = 0; i < count && st == Ok; ++i) {
      int& version = _committed[static_cast<size_t>(i)];
      st = _file->readInteger(version);
      // Every listed identifier has a file or a free mark; the mark's absolute value names a file.
      if (st == Ok && (version == 0 || version == INT32_MIN)) st = Failure;
    }
  }
  if (_file->close() != Ok) st = Failure;
  if (st == Ok && _committed[0] <= 0) st = Failure;  // the root is never free
  if (st != Ok) {
    resetTables(0);
    return Failure;
  }
  _freeScan = count;
  for (tagdbId i = 0; i < count; ++i)
    if (_committed[static_cast<size_t>(i)] < 0) {
      _freeScan = i;
      break;
    }
  return Ok;
}

Status tagdbStore::prepare()
{
  if (!_changed) return Ok;
  // Writers must be serialised by the caller; one that finds another's commit
  // in force fails here rather than write over the same names.
  int inForce = 0;
  if (_db->transMode() != EmptyStore && (readRoot(inForce) != Ok || inForce != _controlVersion)) {
    report("Tagdb::S::prepare, root changed by another writer");
    return Failure;
  }
  for (tagdbListElem* e = _lru._next; e != &_lru; e = e->_next) {
    tagdbNode* node = static_cast<tagdbCachedNode*>(e->_owner)->_node;
    if (_newVersions[static_cast<size_t>(node->_id)] != 0 && writeNode(node) != Ok) return Failure;
  }
  for (tagdbId id : _unsynced) {
    const int version = currentVersion(id);
    if (version > 0 && _written[static_cast<size_t>(id)] && _file->fileSyncPath(versionNodePath(id, version)) != Ok) {
      report("Tagdb::N::flush::file::close");
      return Failure;
    }
  }
  _unsynced.clear();
  _newControlVersion = nextVersion(_controlVersion);
  const std::string path = controlFilePath(_newControlVersion);
  if (_file->open(path, WriteMode) != Ok) {
    report("Tagdb::S::prepare::open of " + path);
    return Failure;
  }
  Status st = _file->writetagdbId(_nodeCount);
  for (tagdbId i = 0; i < _nodeCount && st == Ok; ++i) st = _file->writeInteger(currentVersion(i));
  if (st == Ok) st = _file->sync();
  if (_file->close() != Ok) st = Failure;
  // The root may name the new files only once their directory entries are durable.
  if (st == Ok) st = _file->fileSyncDir(path);
  if (st != Ok) {
    report("Tagdb::S::prepare::close of " + path);
    return Failure;
  }
  return Ok;
}

Status tagdbStore::commit()
{
  if (!_changed) return Ok;
  int step = RootOpen;
  if (writeRoot(_newControlVersion, false, &step) != Ok) {
    report(CommitReports[step]);
    return Failure;
  }
  return Ok;
}

Status tagdbStore::cleanup()
{
  if (!_changed) return Ok;
  for (tagdbId i = 0; i < _nodeCount; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (_newVersions[k] < 0 && _written[k]) _file->remove(versionNodePath(i, _newVersions[k]));
  }
  // The empty store (version 1) has no files of its own.
  const bool hadFiles = _controlVersion > 1;
  if (hadFiles) _file->remove(controlFilePath(_controlVersion));
  _controlVersion = _newControlVersion;
  for (tagdbId i = 0; i < _nodeCount; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (_newVersions[k] == 0) continue;
    if (_committed[k] > 0 && hadFiles) _file->remove(versionNodePath(i, _committed[k]));
    _committed[k] = _newVersions[k];
    _newVersions[k] = 0;
    _written[k] = 0;
  }
  _changed = 0;
  return Ok;
}

Status tagdbStore::recover()
{
  if (!_changed) return Ok;
  if (writeRoot(_controlVersion, false) == Ok) return Ok;
  _recoverFailed = 1;
  return Failure;
}

Status tagdbStore::abort()
{
  if (!_changed) return Aborted;
  // After a failed recovery the root may already name the new files: keep them
  // all, and let the next start read whichever tree the root names.
  for (tagdbId i = 0; i < _nodeCount && !_recoverFailed; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (_written[k]) _file->remove(versionNodePath(i, _newVersions[k]));
  }
  _recoverFailed = 0;
  _unsynced.clear();
  dropCache(False, nullptr);
  _controlVersion = 0;
  _changed = 0;
  return Aborted;
}

// ---- version tables

Status tagdbStore::newNode(tagdbNode*& oNode)
{
  oNode = nullptr;
  tagdbId id = _freeScan;
  for (; id < _nodeCount; ++id)
    if (currentVersion(id) < 0) break;
  _freeScan = id;
  if (id < _nodeCount) {
    tagdbCachedNode* stale;
    if (lookup(id, stale)) remove(stale->_node);  // the freed node's object, never written again
    const size_t k = static_cast<size_t>(id);
    _newVersions[k] = -currentVersion(id);
  } else {
    if (_nodeCount >= INT32_MAX / 4) return Failure;
    id = _nodeCount++;
    if (_nodeCount > _capacity) {
      _capacity *= 2;
      _committed.resize(static_cast<size_t>(_capacity), 0);
      _newVersions.resize(static_cast<size_t>(_capacity), 0);
      _written.resize(static_cast<size_t>(_capacity), 0);
    }
  }
  oNode = new tagdbNode(this, id);
  return Ok;
}

void tagdbStore::reclaim(tagdbId iId)
{
  const size_t k = static_cast<size_t>(iId);
  if (_newVersions[k] == 0) _newVersions[k] = nextVersion(_committed[k]);
  _changed = 1;
  if (_newVersions[k] > 0) _newVersions[k] = -_newVersions[k];
  if (iId < _freeScan) _freeScan = iId;
}

void tagdbStore::update(tagdbId iId)
{
  const size_t k = static_cast<size_t>(iId);
  if (_newVersions[k] == 0) _newVersions[k] = nextVersion(_committed[k]);
  _changed = 1;
}

// ---- node files

Status tagdbStore::readNodeFile(tagdbNode* ioNode)
{
  const tagdbId id = ioNode->_id;
  if (id < 0 || id >= _nodeCount || currentVersion(id) <= 0) return Failure;
  if (!openNode(id, ReadMode)) return Failure;
  int kind = -1, depth = 0, count = 0;
  Status st = _file->readInteger(kind);
  if (st == Ok) st = _file->readInteger(depth);
  if (st == Ok) st = _file->readInteger(count);
  // A leaf is exactly the depth-1 node; counts beyond the slots never load.
  if (st == Ok && (kind < 0 || kind > 1 || depth < 1 || (kind == 1) != (depth == 1) || count < 1 || count > MaxOrder))
    st = Failure;
  if (st == Ok) {
    ioNode->_kind = kind;
    ioNode->_depth = depth;
  }
  for (int i = 0; i < count && st == Ok; ++i) {
    st = _keyReader(ioNode->_key[i], _file);
    if (st != Ok) break;
    ioNode->_count = i + 1;  // from here on clear() releases the entry
    // Only the last entry lacks its key (an ancestor holds it), and keys ascend.
    tagdbKey* key = ioNode->_key[i];
    if ((key == nullptr) != (i == count - 1) || (i > 0 && key && ioNode->_key[i - 1]->compare(key) >= 0)) {
      st = Failure;
      break;
    }
    if (kind == 1) {
      st = _recordReader(ioNode->_ptr[i].rec, _file);
    } else {
      tagdbId child = 0;
      st = _file->readtagdbId(child);
      ioNode->_ptr[i].id = child;
      if (st == Ok && (child <= 0 || child >= _nodeCount || currentVersion(child) <= 0)) st = Failure;
    }
  }
  if (st == Ok && _file->bytesLeft() > 0) st = Failure;  // a node is read exactly
  if (_file->close() != Ok) st = Failure;
  return st;
}

Status tagdbStore::loadNode(tagdbNode* ioNode)
{
  for (int attempt = 1;; ++attempt) {
    ioNode->clear();
    const tagdbId id = ioNode->_id;
    if (_controlVersion == 1 && id == 0 && !_written[0]) {
      ioNode->_count = 1;  // the empty root: one entry, no key, no record
      return Ok;
    }
    if (_controlVersion > 0 && readNodeFile(ioNode) == Ok) return Ok;
    ioNode->clear();
    // The file may have gone with a newer commit of another process.
    if (attempt >= LoadAttempts || start() != Reloaded) break;
  }
  report("Tagdb::S::loadNode " + std::to_string(ioNode->_id));
  return Failure;
}

Status tagdbStore::writeNode(tagdbNode* iNode, Boolean iSync)
{
  if (!iNode->_dirty || iNode->_count == 0) return Ok;
  const tagdbId id = iNode->_id;
  if (currentVersion(id) <= 0) {  // freed: its file would never be read
    iNode->_dirty = 0;
    return Ok;
  }
  if (!openNode(id, WriteMode)) {
    report("Tagdb::N::flush::openNode, !file ");
    dumpStore(id);
    return Failure;
  }
  const char* failed = nullptr;
  if (_file->writeInteger(iNode->_kind) != Ok || _file->writeInteger(iNode->_depth) != Ok ||
      _file->writeInteger(iNode->_count) != Ok)
    failed = "Tagdb::N::flush::writeInteger";
  for (int i = 0; i < iNode->_count && !failed; ++i) {
    tagdbKey* key = iNode->_key[i] ? iNode->_key[i] : _keyProto;
    if (key->write(_file) != Ok) {
      failed = "Tagdb::N::flush::key::write";
    } else if (iNode->isLeaf()) {
      tagdbRecord* rec = iNode->_ptr[i].rec ? iNode->_ptr[i].rec : _recProto;
      if (rec->write(_file) != Ok) failed = "Tagdb::N::flush::rec::write";
    } else if (_file->writetagdbId(iNode->_ptr[i].id) != Ok) {
      failed = "Tagdb::N::flush::file::writetagdbId";
    }
  }
  if (!failed && iSync && _file->sync() != Ok) failed = "Tagdb::N::flush::file::close";
  if (_file->close() != Ok && !failed) failed = "Tagdb::N::flush::file::close";
  if (failed) {
    report(failed);
    return Failure;
  }
  _written[static_cast<size_t>(id)] = 1;
  if (!iSync) _unsynced.push_back(id);
  iNode->_dirty = 0;
  return Ok;
}

void tagdbStore::dumpStore(tagdbId iFailed) const
{
  std::string out = "Node in error #" + std::to_string(iFailed) + "\nDUMPSTORE : \nNbUs:" + std::to_string(_nodeCount) +
                    " NbCnt:" + std::to_string(_cachedCount) + " Vrs:" + std::to_string(_controlVersion) +
                    " NVrs:" + std::to_string(_newControlVersion) + "\n";
  bool failedShown = false;
  for (tagdbId i = 0; i < _nodeCount; ++i) {
    const size_t k = static_cast<size_t>(i);
    out += "#" + std::to_string(i) + " up:" + std::to_string(_newVersions[k]) + " cu:" + std::to_string(_committed[k]) +
           " fl:" + std::to_string(_written[k]) + " ";
    tagdbCachedNode* entry;
    if (!const_cast<tagdbStore*>(this)->lookupNoTouch(i, entry)) {
      out += "NL! \n";
      continue;
    }
    const tagdbNode* n = entry->_node;
    if (!n) {
      out += "LO NO_Node!! \n";
      continue;
    }
    failedShown |= i == iFailed;
    out += "LO ID:" + std::to_string(n->_id) + " Nb:" + std::to_string(n->_count) + " dp:" + std::to_string(n->_depth) +
           " rc:" + std::to_string(n->_refCount) + " dr:" + std::to_string(n->_dirty) +
           " ca:" + std::to_string(n->_cached) + " ty:" + std::to_string(n->_kind) + " ";
    if (!n->isLeaf()) {
      out += "PtN: ";
      for (int c = 0; c < n->_count; ++c) {
        out += std::to_string(n->_ptr[c].id) + ",";
        if ((c + 1) % 40 == 0) out += "\n";
      }
    }
    out += "\n";
  }
  if (!failedShown) out += "Node in Error not cached !!!\n";
  NewCacheTraceInAbendFile(out, E_FAIL, _path8);
}

}  // namespace Tagdb
