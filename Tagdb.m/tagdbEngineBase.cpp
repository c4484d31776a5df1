/*
 * Runs transactions over all the stores an engine has opened, while lookups and changes go to the
 * current store only. Open or activate selects that store, start must precede get and set, and
 * commit or abort ends the transaction for every store together. The active flag guards these
 * calls.
 */
#include "tagdbEngineBase.h"

#include "KOSVVSCacheTrace.h"
#include "KOSFatalCheck.h"
#include "tagdbStore.h"

namespace Tagdb {

tagdbEngineBase::tagdbEngineBase(int iCacheSize, int iOrder, FileFactory iFactory)
    : _cacheSize(iCacheSize), _order(iOrder), _factory(iFactory)
{
}

tagdbEngineBase::~tagdbEngineBase() { close(); }

Status tagdbEngineBase::open(const KOSUnicodeString& iPath, KeyReader iKeyReader, RecordReader iRecordReader)
{
  if (_storeCount >= MaxStores) return Failure;
  tagdbStore* store = new tagdbStore(this, iPath, iKeyReader, iRecordReader);
  // The newest store becomes the current one, and the array owns it until close.
  _stores[_storeCount++] = store;
  _current = store;
  return Ok;
}

Status tagdbEngineBase::activate(const KOSUnicodeString& iPath, int iOrder)
{
  // Clearing the current store first means an unknown path leaves none selected. The order is
  // still updated then, if it lies within 3 to MaxOrder; any other value, such as 0, keeps the old
  // one.
  _current = nullptr;
  for (int i = 0; i < _storeCount && !_current; ++i)
    if (_stores[i]->path() == iPath) _current = _stores[i];
  if (iOrder >= 3 && iOrder <= MaxOrder) _order = iOrder;
  return _current ? Ok : NoStore;
}

Status tagdbEngineBase::start(TransMode iMode)
{
  if (!_current) return NoStore;
  if (_active) return Ok;
  _transMode = iMode;
  _active = 1;
  for (int i = 0; i < _storeCount; ++i) {
    // Only Failure stops the start; Reloaded counts as success. One failing store aborts all of
    // them, including those already started.
    if (_stores[i]->start() == Failure) {
      abortAll();
      return Aborted;
    }
  }
  return Ok;
}

Status tagdbEngineBase::get(tagdbKey& iKey, tagdbRecord*& oRecord)
{
  oRecord = nullptr;
  if (!_current) return NoStore;
  if (!_active) return NoTransaction;
  tagdbNodeRef ref, parentRef;
  int found = 0;
  if (_current->locate(&iKey, 0, found, ref, parentRef) != Ok) return Failure;
  if (found) ref.get(oRecord);
  return Ok;
}

Status tagdbEngineBase::set(tagdbKey& iKey, tagdbRecord* iRecord)
{
  // The engine takes over iRecord on entry, so each early failure must release it. A null record
  // means removal of the key.
  if (!_current || !_active) {
    if (iRecord) iRecord->release();
    return !_current ? NoStore : NoTransaction;
  }
  if (!iRecord) return _current->removeKey(&iKey);
  tagdbNodeRef ref;
  if (_current->getRef(&iKey, ref) != Ok) {
    iRecord->release();
    return Failure;
  }
  return ref.set(iRecord);
}

Status tagdbEngineBase::_getRef(tagdbKey& iKey, tagdbNodeRef& oRef)
{
  if (!_current) return NoStore;
  if (!_active) return NoTransaction;
  return _current->getRef(&iKey, oRef);
}

Status tagdbEngineBase::commit()
{
  if (!_current) {
    NewCacheTraceInAbendFile("Tagdb::EB::commit, !_store ", E_FAIL, "");
    return NoStore;
  }
  if (!_active) {
    NewCacheTraceInAbendFile("Tagdb::EB::commit, !_active", E_FAIL, _current->path8());
    return NoTransaction;
  }
  // Every store must prepare before the first one commits, so a failure here still finds no store
  // committed.
  for (int i = 0; i < _storeCount; ++i)
    if (_stores[i]->prepare() != Ok) return abortAll();
  for (int k = 0; k < _storeCount; ++k) {
    if (_stores[k]->commit() == Ok) continue;
    // Recovery covers the stores already committed and the one that failed. With three stores and
    // a failure at k = 1, stores 0 and 1 are recovered, store 2 was never committed, and then all
    // three are aborted.
    for (int i = 0; i <= k; ++i)
      if (_stores[i]->recover() != Ok) return RecoverFailed;
    return abortAll();
  }
  for (int i = 0; i < _storeCount; ++i) _stores[i]->cleanup();
  _active = 0;
  return Ok;
}

Status tagdbEngineBase::abortAll()
{
  for (int i = 0; i < _storeCount; ++i) _stores[i]->abort();
  _active = 0;
  return Aborted;
}

Status tagdbEngineBase::abort()
{
  if (!_current) return NoStore;
  if (!_active) return NoTransaction;
  return abortAll();
}

Status tagdbEngineBase::close()
{
  // An open transaction is aborted while the stores still exist, since abortAll calls into each of
  // them.
  if (_active) abortAll();
  for (int i = 0; i < _storeCount; ++i) {
    delete _stores[i];
    _stores[i] = nullptr;
  }
  _storeCount = 0;
  _current = nullptr;
  return Ok;
}

}  // namespace Tagdb
