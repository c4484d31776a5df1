#pragma once

#include "TagdbTypes.h"
#include "tagdbKey.h"
#include "tagdbNode.h"

namespace Tagdb {

class tagdbEngineBase;
class tagdbStore;

// Walks the engine's current store in key order from a prefix key, stopping
// at the first key the prefix does not match; skips keys without a record.
// The store restarts it before entries under it move or its node leaves the
// cache, and it resumes after the last key it gave. Same thread rules as the
// engine; destroy it before its store.
class KOSQVX_EXPORT tagdbItrBase : public tagdbNodeRef {
 public:
  // Takes ownership of iPrefix and registers with the engine's current store.
  tagdbItrBase(tagdbEngineBase* iDb, tagdbKey* iPrefix);
  tagdbItrBase(const tagdbItrBase&) = delete;
  tagdbItrBase& operator=(const tagdbItrBase&) = delete;
  ~tagdbItrBase() override;

  // Moves to the next entry with a record whose key the prefix matches;
  // oFound is 0 at the end (a later next starts again). 5, 6, or 1 when a
  // node failed to load.
  Status next(int& oFound);
  // The current key (owned by the store), null without a current entry.
  tagdbKey* getKey();
  // Replaces the current record, or deletes the entry when iRecord is null;
  // the next next gives the entry that followed. The store owns iRecord
  // whatever the status (5, 6, 1 without a current entry or on failure).
  Status _set(tagdbRecord* iRecord);

  // Called by the store before entries of node iId move or it leaves the cache.
  void restartIterator(tagdbId iId);

 private:
  Status advance();
  Status descend(tagdbKey* iKey, int iMode);
  void end();

  tagdbEngineBase* _db;
  tagdbStore* _store;
  tagdbNodeRef _holder;  // entry above the leaf holding its last key
  tagdbKey* _prefix;
  int _busy = 0;
  int _restarted = 0;
  tagdbKey* _lastKey = nullptr;
};

}  // namespace Tagdb
