#pragma once

#include "KOSUnicodeString.h"
#include "TagdbTypes.h"
#include "tagdbFile.h"
#include "tagdbKey.h"

namespace Tagdb {

class tagdbStore;
class tagdbNodeRef;

using FileFactory = tagdbFile* (*)();
using CacheSizeCallback = int (*)();

// What Tagdb users hold: up to 16 stores, one current, and one transaction
// over all of them. Takes no lock: all calls on one engine, its stores and its
// iterators come from one thread at a time. Not copyable.
class KOSQVX_EXPORT tagdbEngineBase {
 public:
  static constexpr int MaxStores = 16;

  // No store, no transaction, no callbacks; iOrder should lie in 3..2048.
  tagdbEngineBase(int iCacheSize, int iOrder, FileFactory iFactory);
  tagdbEngineBase(const tagdbEngineBase&) = delete;
  tagdbEngineBase& operator=(const tagdbEngineBase&) = delete;
  // Closes (aborting an active transaction).
  virtual ~tagdbEngineBase();

  // Stores created afterwards tell iCallback (not owned) of every file access.
  void informOnFileAccess(tagdbFileAccessObjFunc* iCallback) { _fileAccess = iCallback; }
  // Installs the callback that every store's eviction consults.
  void checkCacheSize(CacheSizeCallback iCallback) { _cacheSizeCallback = iCallback; }
  // A new current store on iPath (no file touched); 1 when 16 are open.
  Status open(const KOSUnicodeString& iPath, KeyReader iKeyReader, RecordReader iRecordReader);
  // The first store on iPath becomes current (none: no current store, 5);
  // an order in 3..2048 becomes the engine's.
  Status activate(const KOSUnicodeString& iPath, int iOrder);
  // 5 without a current store; 0 when a transaction runs already; else starts
  // every store: one that fails aborts everything (7).
  Status start(TransMode iMode);
  // The record of iKey in the current store (null when absent), owned by the
  // store until the next operation; 5, 6, or 1 when a node failed to load.
  Status get(tagdbKey& iKey, tagdbRecord*& oRecord);
  // Stores iRecord under a copy of iKey (null deletes iKey); the store owns
  // iRecord afterwards, and frees it when the set fails (1).
  Status set(tagdbKey& iKey, tagdbRecord* iRecord);
  // Prepares every store, switches every root, cleans up: 0; 5, 6; 7 after
  // an abort; 8 when a recovery failed (the transaction stays active).
  Status commit();
  // 5, 6, else aborts every store and returns 7.
  Status abort();
  // Aborts an active transaction and deletes every store; 0.
  Status close();
  // 0 with a current store and no transaction, else 1.
  Status hasNormalyEnded() const { return _current && !_active ? Ok : Failure; }

  int cacheSize() const { return _cacheSize; }
  int order() const { return _order; }
  TransMode transMode() const { return _transMode; }
  bool active() const { return _active != 0; }
  FileFactory fileFactory() const { return _factory; }
  CacheSizeCallback cacheSizeCallback() const { return _cacheSizeCallback; }
  tagdbFileAccessObjFunc* fileAccessCallback() const { return _fileAccess; }
  tagdbStore* currentStore() const { return _current; }
  int storeCount() const { return _storeCount; }
  tagdbStore* store(int iIndex) const { return _stores[iIndex]; }

 protected:
  Status _getRef(tagdbKey& iKey, tagdbNodeRef& oRef);

 private:
  Status abortAll();

  int _cacheSize;
  int _order;
  int _storeCount = 0;
  int _active = 0;
  TransMode _transMode = NoLock;
  tagdbStore* _current = nullptr;
  tagdbStore* _stores[MaxStores] = {};
  FileFactory _factory;
  CacheSizeCallback _cacheSizeCallback = nullptr;
  tagdbFileAccessObjFunc* _fileAccess = nullptr;
};

}  // namespace Tagdb
