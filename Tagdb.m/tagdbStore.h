#pragma once

#include <string>
#include <vector>

#include "KOSUnicodeString.h"
#include "TagdbTypes.h"
#include "tagdbFile.h"
#include "tagdbKey.h"
#include "tagdbNode.h"

namespace Tagdb {

class tagdbEngineBase;
class tagdbItrBase;

// One ordered map of keys to records kept under a path P as a copy-on-write
// B-tree: P holds the control version in force, P-x-v the versions of every
// node, P-id-ver one version of one node. Made, started, committed and
// aborted only by its engine; one thread at a time (the engine's callers
// serialise). Between processes, see the engine's notes on writers.
class KOSQVX_EXPORT tagdbStore {
 public:
  tagdbStore(tagdbEngineBase* iDb, const KOSUnicodeString& iPath, KeyReader iKeyReader, RecordReader iRecordReader);
  tagdbStore(const tagdbStore&) = delete;
  tagdbStore& operator=(const tagdbStore&) = delete;
  // Writes nothing; frees tables, cache, prototypes and the file.
  ~tagdbStore();

  // Transaction phases (see the engine): 0 success, 4 start reloaded after a
  // foreign commit, 1 failure with a report, 7 abort.
  Status start();
  Status tryload();
  Status prepare();
  Status commit();
  Status cleanup();
  Status recover();
  Status abort();

  // Node files and version tables.
  Status loadNode(tagdbNode* ioNode);
  // Writes a dirty node's file; without iSync its bytes are made durable by prepare.
  Status writeNode(tagdbNode* iNode, Boolean iSync = True);
  // A new empty leaf with a fresh or freed identifier (not cached); 1 when a
  // table cannot grow.
  Status newNode(tagdbNode*& oNode);
  void reclaim(tagdbId iId);
  void update(tagdbId iId);
  int currentVersion(tagdbId iId) const;
  static int nextVersion(int iVersion);

  std::string controlFilePath(int iVersion) const;
  std::string versionNodePath(tagdbId iId, int iVersion) const;
  std::string currentNodePath(tagdbId iId) const { return versionNodePath(iId, currentVersion(iId)); }
  // The store's file opened on the current node file, or null.
  tagdbFile* openNode(tagdbId iId, FileMode iMode);

  // Node cache.
  Status lookup(tagdbId iId, tagdbNode*& oNode);
  Boolean lookup(tagdbId iId, tagdbCachedNode*& oEntry);
  Status insert(tagdbNode* iNode);
  Status checkCache(tagdbNode* iNode);
  void remove(tagdbNode* iNode);
  // With iWrite, writes every cached node with a new version; without, drops
  // every cached node except those whose committed version equals iVersions'.
  Status dropCache(Boolean iWrite, const int* iVersions, tagdbId iCount = 0);
  // Cache probe that leaves the least-recently-used order alone.
  bool lookupNoTouch(tagdbId iId, tagdbCachedNode*& oEntry);

  // Tree.
  static tagdbNode::Value lookup(tagdbNode* iNode, tagdbKey* iKey, int iMode, int& oPosition, int& ioFound);
  Status locate(tagdbKey* iKey, int iMode, int& oFound, tagdbNodeRef& oRef, tagdbNodeRef& oParentRef);
  Status getRef(tagdbKey* iKey, tagdbNodeRef& oRef);
  // Deletes iKey (nothing when absent).
  Status removeKey(tagdbKey* iKey);
  // Deletes the leaf entry ioRef, whose key holder is ioParentRef.
  Status removeEntry(tagdbNodeRef& ioRef, tagdbNodeRef& ioParentRef);
  // Marks a node changed: a new version, dirty, and cached again when it left.
  Status markChanged(tagdbNode* iNode);

  // Open iterators.
  void registerItr(tagdbItrBase* iItr);
  void unregisterItr(tagdbItrBase* iItr);
  void restartIterator(tagdbId iId);

  const KOSUnicodeString& path() const { return _path; }
  const std::string& path8() const { return _path8; }
  tagdbEngineBase* engine() const { return _db; }
  int controlVersion() const { return _controlVersion; }
  tagdbId nodeCount() const { return _nodeCount; }
  int cachedCount() const { return _cachedCount; }
  unsigned reloads() const { return _reloads; }
  tagdbFile* file() const { return _file; }
  bool changed() const { return _changed != 0; }
  tagdbKey* keyPrototype() const { return _keyProto; }
  tagdbRecord* recordPrototype() const { return _recProto; }

 private:
  Status readRoot(int& oVersion);
  // Writes iVersion to P through a temporary file and a rename; iCreate only
  // when P does not exist yet, and never over a P made meanwhile (a rename
  // that refuses to replace, or a hard link where the file system lacks it).
  enum RootStep { RootOpen, RootWrite, RootClose };
  // oStep tells which step failed.
  Status writeRoot(int iVersion, bool iCreate, int* oStep = nullptr);
  Status readNodeFile(tagdbNode* ioNode);
  void resetTables(tagdbId iCount);
  void report(const std::string& iMessage) const;
  void dumpStore(tagdbId iFailed) const;
  void removeEntryAt(tagdbNode* iNode, int iIndex);

  tagdbEngineBase* _db;
  KOSUnicodeString _path;
  std::string _path8;
  KeyReader _keyReader;
  RecordReader _recordReader;
  int _controlVersion = 0;     // 0 nothing loaded, 1 the empty store
  int _newControlVersion = 0;  // what prepare writes
  tagdbId _capacity = 0;
  tagdbId _nodeCount = 0;
  tagdbId _freeScan = 0;
  std::vector<int> _committed;  // negative: free identifier
  std::vector<int> _newVersions;  // 0 unchanged, negative freed
  std::vector<int> _written;
  int _changed = 0;
  int _recoverFailed = 0;
  std::vector<tagdbId> _unsynced;  // node files written by evictions, synced at prepare  // the root may name either tree: abort removes nothing
  std::vector<tagdbListElem> _buckets;
  tagdbListElem _lru;  // most recent at the head
  int _cachedCount = 0;
  unsigned _reloads = 0;  // counts starts that reloaded the tables
  tagdbFile* _file;
  tagdbKey* _keyProto = nullptr;
  tagdbRecord* _recProto = nullptr;
  std::vector<tagdbItrBase*> _itrs;
};

}  // namespace Tagdb
