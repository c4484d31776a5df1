#include "tagdbItrBase.h"

#include "KOSFatalCheck.h"
#include "tagdbEngineBase.h"
#include "tagdbStore.h"

namespace Tagdb {

tagdbItrBase::tagdbItrBase(tagdbEngineBase* iDb, tagdbKey* iPrefix) : _db(iDb), _prefix(iPrefix)
{
  KOS_FATAL_CHECK(_db);
  _store = _db->currentStore();
  KOS_FATAL_CHECK(_store);
  _store->registerItr(this);
}

tagdbItrBase::~tagdbItrBase()
{
  if (_prefix) _prefix->release();
  if (_lastKey) _lastKey->release();
  if (_store) _store->unregisterItr(this);
  _holder.release();
  release();
}

tagdbKey* tagdbItrBase::getKey()
{
  if (_restarted) return _lastKey;
  if (!_node) return nullptr;
  if (!lastKey()) return key();
  return _holder._node ? _holder.key() : nullptr;
}

void tagdbItrBase::end()
{
  release();
  _holder.release();
}

void tagdbItrBase::restartIterator(tagdbId iId)
{
  if (_busy || _restarted) return;
  if (!((_node && _node->_id == iId) || (_holder._node && _holder._node->_id == iId))) return;
  tagdbKey* current = getKey();
  tagdbKey* copy = current ? current->copy() : nullptr;
  if (_lastKey) _lastKey->release();
  _lastKey = copy;
  _restarted = 1;
  end();
}

// Positions the iterator with the store's read descent. The store leaves it
// alone meanwhile: the descent holds its nodes, and iKey may be its last key.
Status tagdbItrBase::descend(tagdbKey* iKey, int iMode)
{
  int found = 0;
  _busy = 1;
  const Status st = _store->locate(iKey, iMode, found, *this, _holder);
  _busy = 0;
  return st;
}

// From a leaf's last entry to the first entry with a greater key.
Status tagdbItrBase::advance()
{
  if (_index < _node->_count - 1) {
    ++_index;
    return Ok;
  }
  tagdbKey* current = getKey();
  if (!current) {
    end();
    return Ok;
  }
  tagdbKey* from = current->copy();
  const Status st = descend(from, 1);
  if (st == Ok && _node) {
    tagdbKey* k = getKey();
    if (!k || k->compare(from) == 0) end();
  }
  from->release();
  return st;
}

Status tagdbItrBase::next(int& oFound)
{
  oFound = 0;
  if (!_store) return NoStore;
  if (!_db->active()) return NoTransaction;
  KOS_FATAL_CHECK(_prefix);
  Status st;
  if (!_node) {
    if (_restarted) {
      _restarted = 0;
      if (!_lastKey) return Ok;  // restarted at the end of the store
      st = descend(_lastKey, 1);
    } else {
      st = descend(_prefix, 0);
    }
    if (st != Ok) return Failure;
  } else if (advance() != Ok) {
    return Failure;
  }
  for (;;) {
    if (!_node) return Ok;
    tagdbKey* k = getKey();
    const int match = k ? _prefix->match(k) : 0;
    if (!match) {
      end();
      return Ok;
    }
    if (ptr().rec) {
      oFound = match;
      return Ok;
    }
    if (advance() != Ok) return Failure;
  }
}

Status tagdbItrBase::_set(tagdbRecord* iRecord)
{
  const Status refused = !_store ? NoStore : !_db->active() ? NoTransaction : !_node ? Failure : Ok;
  if (refused != Ok) {
    if (iRecord) iRecord->release();
    return refused;
  }
  if (iRecord) {
    tagdbNodeRef here = *this;  // caching may restart this iterator
    return here.set(iRecord);
  }
  tagdbKey* deleted = getKey();
  tagdbKey* resume = deleted ? deleted->copy() : nullptr;
  _busy = 1;
  const Status st = _store->removeEntry(*this, _holder);
  _busy = 0;
  // Resume after the deleted key, whatever moved under the iterator.
  if (_lastKey) _lastKey->release();
  _lastKey = resume;
  _restarted = 1;
  end();
  return st;
}

}  // namespace Tagdb
